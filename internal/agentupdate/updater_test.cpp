/*
 * Checks whole runs of the updater, and its version and state-reading helpers, against a fake
 * feed, a scripted agent and a fake clock. A typical fixture test publishes a signed release, sets
 * the agent's script, calls run(), and then compares the recorded steps, the error and the bytes
 * the agent received. run() keeps the updater on a thread of its own and moves the clock one poll
 * at a time, using the number of recorded dials to tell when the next question has been asked. So
 * a Dial that a test puts in place must go on recording in dials_ when run() drives a waiting
 * update. Events and dials cross threads and are read as copies under one mutex. Tests that cancel
 * a run call Updater::Run directly, because they must choose the moment of the cancel.
 */
#include "internal/agentupdate/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentupdate/updater_internal.h"
#include "internal/base/files.h"
#include "internal/testkit/memory_stream.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/fake_agent.h"
#include "internal/transport/fake_update_agent.h"
#include "internal/transport/pins.h"
#include "internal/updater/fake_feed.h"
#include "internal/updater/fake_release.h"

namespace quarn::agentupdate {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using transport::testing::FakeUpdateAgent;
using transport::testing::FakeUpdateRefusal;
using transport::testing::FakeUpdateScript;
using transport::testing::FakeUpdateState;

// Higher than 0.70.0, which the scripted agent reports unless a test gives it another version, so
// a default run has something to install.
constexpr const char* kRelease = "0.70.1";
// The release number is written out here, so this changes together with kRelease. The same name
// serves for the download path and for the file in the cache.
const std::string kWindowsFile = "quarn-remote-windows-setup-0.70.1.zip";

// The pattern repeats every 23 bytes, which does not divide the piece size, so a repeated or
// swapped piece shows up. The second piece, for instance, starts at byte 1048576, which is 6
// modulo 23, and so with 'g' instead of 'a'.
std::string packageOf(std::size_t size) {
  std::string p(size, '\0');
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<char>('a' + i % 23);
  return p;
}

// The main stream of a connection, letting the test act on each package
// frame the updater writes: move the fake clock, or fail the write.
class PieceHookStream final : public base::Stream {
 public:
  // Takes over the whole connection, not just its main stream, so that Main stays alive as long as
  // this wrapper does.
  PieceHookStream(std::unique_ptr<transport::UpdateConn> conn,
                  std::function<base::Status()> on_piece)
      : conn_(std::move(conn)), on_piece_(std::move(on_piece)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    return conn_->Main->Read(buf);
  }
  base::Result<std::size_t> Write(base::ByteView data) override {
    // Looks at the first byte of the write, so it counts on a frame's kind starting a write. The
    // hook runs before the bytes go on: an error from it keeps the frame from the agent, and a
    // clock step is already visible when the write returns.
    if (!data.empty() && data[0] == updatewire::kPackage) QUARN_RETURN_IF_ERROR(on_piece_());
    return conn_->Main->Write(data);
  }
  base::Status Close() override { return conn_->Main->Close(); }
  // Deadlines go through to the wrapped stream, so limits the updater sets keep working on a
  // hooked connection.
  void SetReadDeadline(std::optional<base::SteadyTime> d) override {
    conn_->Main->SetReadDeadline(d);
  }
  void SetWriteDeadline(std::optional<base::SteadyTime> d) override {
    conn_->Main->SetWriteDeadline(d);
  }
  base::Addr LocalAddr() const override { return conn_->Main->LocalAddr(); }
  base::Addr RemoteAddr() const override { return conn_->Main->RemoteAddr(); }

 private:
  std::unique_ptr<transport::UpdateConn> conn_;
  std::function<base::Status()> on_piece_;
};

// An updater on the fake feed (its own CA trusted in this client only), a
// scripted agent over in-memory pipes, a cache in a temporary folder and a
// fake clock that the run's waits follow.
class AgentUpdateTest : public ::testing::Test {
 protected:
  AgentUpdateTest() {
    updater_.Feed = updater::NewFeed(server_.BaseURL(), keys_.Fingerprint());
    updater_.Feed.Client = updater::NewHTTPClient({.ExtraRootCAs = server_.CAPEM()});
    updater_.Cache = dir_ / "updates";
    // Reads agent_ and wrap_ at each dial, so a test can replace either between runs without
    // building a new updater.
    updater_.Dial = [this](const base::Context& ctx, std::string_view request) {
      {
        // Recorded before the agent is dialled, so a dial that finds the agent away counts too.
        // run() would otherwise keep waiting for a question that had already been asked.
        std::lock_guard lock(mu_);
        dials_.push_back({std::string(request), clock_.Now()});
      }
      auto conn = agent_->Dial(ctx, request);
      // A failed dial is returned unwrapped, so a hook only ever receives a real connection.
      if (!conn || !wrap_) return conn;
      return wrap_(std::move(*conn));
    };
    updater_.Progress = [this](const Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
    // Back and Poll stay 0, so the defaults of 10 minutes and 5 seconds apply. run() depends on
    // that, since it advances the clock by kDefaultPoll.
    updater_.Clock = &clock_;
  }

  // A new agent starts with no received data and no requests, which is why loops call this for
  // each case. It must not be called during a run, as the old agent is destroyed here.
  void script(FakeUpdateScript s) { agent_ = std::make_unique<FakeUpdateAgent>(std::move(s)); }
  updater::testing::ReleaseFiles publish(const std::string& package,
                                         const std::string& version = kRelease) {
    auto files = updater::testing::MakeRelease(keys_, server_.BaseURL(), version,
                                               {{"windows-amd64", package}});
    server_.ServeRelease(files);
    return files;
  }

  // Runs the update on a thread of its own and moves the fake clock on by
  // the poll interval whenever the run waits on it, then lets it ask.
  base::Status run(const base::Context& ctx = base::Context::Background()) {
    // The result is written before done is set and read only after the join, so it needs no lock
    // of its own.
    std::atomic<bool> done{false};
    base::Status result;
    std::jthread runner([&] {
      result = updater_.Run(ctx);
      done = true;
    });
    while (!done.load()) {
      // The 20 ms are real time. A run that ends without ever waiting leaves no sleeper, so the
      // call gives up and the loop looks at done again.
      if (!clock_.WaitForSleepers(1, 20ms)) continue;
      // Counted before the clock moves; counted afterwards, the number could already hold the new
      // dial and the inner loop would wait for one more. After "status" and "update" it is 2, and
      // the loop below yields until it is 3. The last advance may end the run without a dial, so
      // done ends that loop too.
      const std::size_t asked = dials().size();
      clock_.Advance(kDefaultPoll);
      while (!done.load() && dials().size() == asked) std::this_thread::yield();
    }
    runner.join();
    return result;
  }

  // Returns a copy, so a test can walk through the events without holding the lock while a run
  // adds more.
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<int> steps() {
    std::vector<int> out;
    for (const auto& e : events()) out.push_back(static_cast<int>(e.Step));
    return out;
  }
  // Needs at least one event, since back() on an empty vector is undefined. The event is returned
  // by value because the copied vector is gone after the expression.
  Event last() { return events().back(); }
  int packageRequests() const {
    int n = 0;
    // Compares the whole path, so requests for the manifest, its signature and the key do not
    // count.
    for (const auto& r : server_.Requests()) n += r.Target == "/downloads/" + kWindowsFile;
    return n;
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // With the error code, a cache folder that does not exist gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "updates", ec)) {
      if (e.path().filename().string().starts_with("download-")) out.push_back(e.path());
    }
    return out;
  }
  struct Dialled {
    // At is fake time, so the gap between two dials is exactly what the clock was advanced by,
    // however slow the machine is.
    std::string Request;
    base::SteadyTime At;
  };
  std::vector<Dialled> dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }

  const updater::testing::ReleaseKeys& keys_ = updater::testing::ReleaseKeys::Shared();
  updater::testing::FakeFeed server_;
  testkit::TempDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<FakeUpdateAgent> agent_ = std::make_unique<FakeUpdateAgent>();
  // Its callbacks capture this fixture. A copy of the updater therefore reports to the same events
  // and dials until its Progress and Dial are replaced.
  Updater updater_;
  // Wraps each connection the agent gave.
  std::function<base::Result<std::unique_ptr<transport::UpdateConn>>(
      std::unique_ptr<transport::UpdateConn>)>
      wrap_;

  std::mutex mu_;
  std::vector<Event> events_;   // guarded by mu_
  std::vector<Dialled> dials_;  // guarded by mu_
};

TEST_F(AgentUpdateTest, AFullRunHandsTheSignedReleaseOverAndSeesTheAgentBack) {
  // The sizes sit around the edge of a piece: less than one, exactly one, and one byte more. The
  // middle case shows that a full last piece is not followed by an empty one.
  struct Case {
    std::size_t Size;
    std::vector<std::size_t> Pieces;
  };
  for (const Case& c :
       {Case{5, {5}}, Case{kPieceSize, {kPieceSize}}, Case{kPieceSize + 1, {kPieceSize, 1}}}) {
    SCOPED_TRACE(c.Size);
    script({});
    {
      std::lock_guard lock(mu_);
      events_.clear();
      dials_.clear();
    }
    std::error_code ec;
    // The three packages share one file name, so the folder goes between cases. Each run then has
    // to make it again, which the check of its mode at the end relies on.
    fs::remove_all(dir_ / "updates", ec);
    const std::string package = packageOf(c.Size);
    const auto files = publish(package);

    ASSERT_TRUE(run()) << last().Err->Message();
    // Step 3 comes twice, at the start and at the end of sending. The fake clock stands still
    // while the pieces go out, so no report falls in between.
    EXPECT_EQ(steps(), (std::vector<int>{0, 1, 2, 3, 3, 4, 5, 6}));
    const auto ev = events();
    EXPECT_EQ(ev[0].Version, "");
    EXPECT_EQ(ev[0].Target, "");
    EXPECT_EQ(ev[1].Version, "0.70.0");
    EXPECT_EQ(ev[1].Target, kRelease);
    EXPECT_EQ(ev[3].Done, 0);
    EXPECT_EQ(ev[3].Total, static_cast<std::int64_t>(c.Size));
    EXPECT_EQ(ev[4].Done, static_cast<std::int64_t>(c.Size));
    EXPECT_EQ(last().Version, kRelease);  // what the agent reported back
    EXPECT_FALSE(last().Err);

    const auto got = agent_->Received();
    EXPECT_EQ(base::AsText(got.Manifest), files.Files.at("manifest.json"));
    EXPECT_EQ(base::AsText(got.Signature), files.Files.at("manifest.json.sig"));
    EXPECT_EQ(base::AsText(got.PublicKey), files.Files.at("quarn-release.asc"));
    EXPECT_EQ(got.Pieces, c.Pieces);
    // Compared as a bool, so a mismatch does not print more than a megabyte of text.
    EXPECT_TRUE(base::AsText(got.Package) == package);
    EXPECT_TRUE(got.Ended && got.EndEmpty);
    // Kinds 2, 3 and 4 come once each before the package, then a 5 for each piece and one 6 for
    // the end. For kPieceSize + 1 bytes that makes 2, 3, 4, 5, 5, 6.
    std::vector<std::uint8_t> kinds = {2, 3, 4};
    kinds.insert(kinds.end(), c.Pieces.size(), 5);
    kinds.push_back(6);
    EXPECT_EQ(got.Kinds, kinds);
    EXPECT_EQ(agent_->Requests(), (std::vector<std::string>{"status", "update", "status"}));
    // The package stays in the cache for the next computer.
    EXPECT_EQ(*base::files::ReadFile(dir_ / "updates" / kWindowsFile), package);
    EXPECT_EQ(*base::files::Mode(dir_ / "updates"), 0700u);
  }
}

// Over TLS to the fake agent with its key pinned, as the programs dial: the
// agent restarts after the package (the next question finds it away) and
// comes back on the release.
TEST_F(AgentUpdateTest, TheUpdateRunsOverTheUpdateProtocolToAPinnedAgent) {
  const std::string package = packageOf(kPieceSize + 7);
  publish(package);
  // The agent closes without answering "installing". The run still reports step 4 and goes on
  // waiting, because a missing answer at that point counts as a hand-off.
  auto update = std::make_shared<FakeUpdateAgent>(
      FakeUpdateScript{.CloseAfterEnd = true, .AwayAfterHandOff = 1});
  transport::testing::FakeAgent agent({.Update = update});
  // Replaces the fixture's Dial, so agent_ and wrap_ play no part here. It still records each
  // dial, which run() needs to see that a question was asked.
  updater_.Dial = [&](const base::Context& ctx, std::string_view request) {
    {
      std::lock_guard lock(mu_);
      dials_.push_back({std::string(request), clock_.Now()});
    }
    transport::DialOptions o;
    o.Address = agent.Address();
    o.Identity = "service:agent-host";
    o.Pins = std::make_shared<transport::Pins>(dir_ / "fingerprints");
    return transport::DialUpdate(ctx, request, o);
  };
  ASSERT_TRUE(run()) << last().Err->Message();
  EXPECT_EQ(steps(), (std::vector<int>{0, 1, 2, 3, 3, 4, 5, 6}));
  EXPECT_EQ(last().Version, kRelease);
  // The question that found the agent away is counted here and not among the requests below: four
  // dials, but three requests.
  EXPECT_EQ(update->Away(), 1);
  EXPECT_EQ(update->Requests(), (std::vector<std::string>{"status", "update", "status"}));
  EXPECT_EQ(update->Received().Pieces, (std::vector<std::size_t>{kPieceSize, 7}));
  EXPECT_TRUE(base::AsText(update->Received().Package) == package);
}

// An agent on the release or above, or one whose version does not parse,
// ends the run before any download and before the cache exists. A
// development build compares as the release it was built from.
TEST_F(AgentUpdateTest, TheReleaseMustBeNewerThanTheAgent) {
  publish("the package");
  struct Case {
    std::string Agent;
    std::string Error;
    bool NotNewer;
  };
  // The messages quote the version as the agent reported it, though "0.70.1+dev" is compared as
  // 0.70.1. "0.70" lacks a part, and "-dev" is not an ending that ComparableVersion drops, so
  // neither of these parses.
  for (const Case& c : {
           Case{"0.70.1", "Quarn Zirare 0.70.1 is not newer than 0.70.1 on this computer.", true},
           Case{"0.71.0", "Quarn Zirare 0.70.1 is not newer than 0.71.0 on this computer.", true},
           Case{"0.70.1+dev", "Quarn Zirare 0.70.1 is not newer than 0.70.1+dev on this computer.",
                true},
           Case{"0.70", "Could not compare Quarn Zirare 0.70.1 with the computer's 0.70.", false},
           Case{"0.70.0-dev",
                "Could not compare Quarn Zirare 0.70.1 with the computer's 0.70.0-dev.", false},
       }) {
    SCOPED_TRACE(c.Agent);
    script({.Version = c.Agent});
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.Error);
    // The same error is found in two ways: by the ErrNotNewer sentinel and as a NotNewer value
    // with both versions. A failed comparison must match neither.
    EXPECT_EQ(base::Is(st.error(), ErrNotNewer), c.NotNewer);
    const auto* detail = st.error().As<NotNewer>();
    ASSERT_EQ(detail != nullptr, c.NotNewer);
    if (detail != nullptr) {
      EXPECT_EQ(detail->Version, c.Agent);
      EXPECT_EQ(detail->Target, kRelease);
    }
    EXPECT_EQ(steps(), (std::vector<int>{0, 7}));
    EXPECT_EQ(last().Version, c.Agent);
    // The target is already known here, because the release is fetched and verified before the
    // versions are compared.
    EXPECT_EQ(last().Target, kRelease);
    EXPECT_EQ(last().Err->Message(), c.Error);
    EXPECT_EQ(packageRequests(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "updates"));
    EXPECT_EQ(agent_->Requests(), std::vector<std::string>{"status"});
  }
}

// An agent that reports "0.70.0+dev" in its status and in "ready" is a
// development build of 0.70.0, which the viewer offers an update: it runs.
TEST_F(AgentUpdateTest, ADevelopmentBuildOfAnOlderReleaseIsUpdated) {
  publish("the package");
  script({.Version = "0.70.0+dev"});
  ASSERT_TRUE(run()) << last().Err->Message();
  EXPECT_EQ(steps(), (std::vector<int>{0, 1, 2, 3, 3, 4, 5, 6}));
  // Event 3 is the start of sending and carries the version from the "ready" answer, with its
  // suffix kept.
  EXPECT_EQ(events()[3].Version, "0.70.0+dev");
  EXPECT_EQ(last().Version, kRelease);
}

TEST_F(AgentUpdateTest, AReleaseWithoutAValidWindowsEntryEndsTheRun) {
  const std::string package = "the package";
  std::string manifest =
      updater::testing::ManifestFor(server_.BaseURL(), kRelease, {{"windows-amd64", package}});
  const std::string size = "\"size\":" + std::to_string(package.size());
  // Turns "size":11 into "size":0 before the manifest is signed below. The signature therefore
  // fits, and the run must fail on the entry itself. If the text were not found, replace would
  // throw.
  manifest.replace(manifest.find(size), size.size(), "\"size\":0");
  const std::map<std::string, std::string> invalid = {
      {"manifest.json", manifest},
      {"manifest.json.sig", std::string(base::AsText(keys_.Sign(base::AsBytes(manifest))))},
      {"quarn-release.asc", keys_.PublicKey()}};
  const auto linux_only =
      updater::testing::MakeRelease(keys_, server_.BaseURL(), kRelease, {{"linux-amd64", package}});
  // One release has no Windows entry and the other has one without a valid size; both must end in
  // the same error.
  for (const auto& files : {linux_only.Files, invalid}) {
    server_.ServeRelease({files});
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrNoWindowsRelease)) << st.error().Message();
    EXPECT_EQ(st.error().Message(), "There is no signed Windows release to update to.");
    EXPECT_EQ(steps(), (std::vector<int>{0, 7}));
    // Unlike a release that is merely not newer, one without a usable Windows package never
    // becomes the target.
    EXPECT_EQ(last().Target, "");
  }
}

TEST_F(AgentUpdateTest, ACachedPackageIsSentWhenItPassesItsCheckAndFetchedAgainWhenNot) {
  const std::string package = packageOf(3000);
  publish(package);
  ASSERT_TRUE(base::files::MakeDirs(dir_ / "updates", 0700));
  const fs::path cached = dir_ / "updates" / kWindowsFile;

  // An intact package put there by hand: the run must send it without a single download.
  ASSERT_TRUE(base::files::WriteAtomic(cached, package));
  ASSERT_TRUE(run()) << last().Err->Message();
  EXPECT_EQ(packageRequests(), 0);
  EXPECT_TRUE(base::AsText(agent_->Received().Package) == package);

  // One byte short: removed and downloaded again.
  script({});
  ASSERT_TRUE(base::files::WriteAtomic(cached, package.substr(0, package.size() - 1)));
  ASSERT_TRUE(run()) << last().Err->Message();
  // The first run added nothing to this count, so the one request belongs to the second run.
  EXPECT_EQ(packageRequests(), 1);
  EXPECT_EQ(*base::files::ReadFile(cached), package);
  EXPECT_TRUE(base::AsText(agent_->Received().Package) == package);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AgentUpdateTest, AFailedDownloadLeavesNothingBehind) {
  publish(packageOf(3000));
  // 2999 bytes and the "!" make 3000 again, with the last byte changed from 'j'. The size check
  // passes, so only the digest can reject the file.
  server_.Serve(kWindowsFile, packageOf(2999) + "!");  // the right size, another digest
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "The downloaded file failed its signed size or SHA-256 check.");
  EXPECT_EQ(steps(), (std::vector<int>{0, 1, 7}));
  // The folder itself may stay. What matters is that the rejected file never appears under its
  // final name, where a later run would look for it.
  EXPECT_TRUE(fs::exists(dir_ / "updates"));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(dir_ / "updates" / kWindowsFile));
  EXPECT_EQ(agent_->Requests(), std::vector<std::string>{"status"});
}

// Two runs for two computers share the cache: each downloads into a folder
// of its own, and both folders go when the runs end.
TEST_F(AgentUpdateTest, RunsOnOneCacheDownloadIntoTheirOwnFolders) {
  publish(packageOf(100));
  // The stalled answer holds both downloads open, so their folders exist at the same time and can
  // be counted.
  server_.Answer(kWindowsFile, {.Stall = true});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  FakeUpdateAgent second;
  // The copy shares the feed, the cache path and the clock. Its own agent and an empty Progress
  // keep the second run out of the fixture's records.
  Updater other = updater_;
  other.Progress = nullptr;
  other.Dial = [&second](const base::Context& c, std::string_view r) { return second.Dial(c, r); };
  base::Status first_result, second_result;
  {
    std::jthread a([&] { first_result = updater_.Run(ctx); });
    std::jthread b([&] { second_result = other.Run(ctx); });
    // Measured on the real clock, as nothing moves the fake one here.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (packageRequests() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(packageRequests(), 2);
    // Each run has made its folder before it asks for the package, so two requests mean two
    // folders.
    EXPECT_EQ(leftovers().size(), 2u);
    // Must come before the scope ends: the threads are joined there, and both are still held by
    // stalled downloads.
    cancel();
  }
  EXPECT_FALSE(first_result);
  EXPECT_FALSE(second_result);
  EXPECT_TRUE(leftovers().empty());
}

// The agent may restart into its installer before it answers: a run whose
// agent goes after the end of the package waits for it, asking every 5 s.
// Questions that find it away, or not yet an installed agent, keep the wait
// going.
TEST_F(AgentUpdateTest, AnAgentThatGoesAfterThePackageIsWaitedFor) {
  publish("the package");
  // Five questions follow: two find the agent away, one is refused with "not_installed", one still
  // gets 0.70.0, and the fifth gets the release. Only the last ends the wait.
  script({.CloseAfterEnd = true,
          .AwayAfterHandOff = 2,
          .AfterHandOff = {FakeUpdateRefusal("not_installed", "setting up"),
                           FakeUpdateState("result", "0.70.0"), [] {
                             auto s = FakeUpdateState("result", kRelease);
                             s.LastState = "installed";
                             s.LastTarget = kRelease;
                             return s;
                           }()}});
  ASSERT_TRUE(run()) << last().Err->Message();
  // Step 5 is reported once for the whole wait, not once per question.
  EXPECT_EQ(steps(), (std::vector<int>{0, 1, 2, 3, 3, 4, 5, 6}));
  EXPECT_EQ(last().Version, kRelease);
  EXPECT_EQ(agent_->Away(), 2);
  const auto d = dials();
  ASSERT_EQ(d.size(), 2u + 5u);  // status, update, then five questions
  // Starts at 2, the first question after the hand-off. It too comes a full poll after the
  // "update" dial, since the pause precedes each question and sending takes no fake time.
  for (std::size_t i = 2; i < d.size(); ++i) {
    EXPECT_EQ(d[i].Request, "status");
    EXPECT_EQ(d[i].At - d[i - 1].At, kDefaultPoll) << i;
  }
}

TEST_F(AgentUpdateTest, TheWaitEndsOnTheAgentsOwnVerdict) {
  publish("the package");
  const auto last_state = [](std::string version, std::string last) {
    auto s = FakeUpdateState("result", std::move(version));
    s.LastState = std::move(last);
    s.LastTarget = kRelease;
    s.LastError = "the disk is full";
    return s;
  };
  struct Case {
    updatewire::State Answer;
    std::string Error;
    std::string Version;
  };
  // A recorded failure ends the wait even when the agent already reports the new version; the
  // message then leaves out that an older one keeps running. A refusal other than "not_installed"
  // ends it as well and carries no version, so the last one seen, 0.70.0, stays.
  for (const Case& c : {
           Case{last_state("0.70.0", "failed"),
                "Installing Quarn Zirare 0.70.1 failed, and 0.70.0 keeps running: the disk is full",
                "0.70.0"},
           Case{last_state(kRelease, "failed"),
                "Installing Quarn Zirare 0.70.1 failed: the disk is full", kRelease},
           Case{FakeUpdateRefusal("no_right", "not allowed"), "not allowed", "0.70.0"},
       }) {
    SCOPED_TRACE(c.Error);
    // The first answer shows the old version without a verdict, so the run must go on to the
    // second question before it can fail.
    script({.AfterHandOff = {FakeUpdateState("result", "0.70.0"), c.Answer}});
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.Error);
    EXPECT_EQ(steps(), (std::vector<int>{0, 1, 2, 3, 3, 4, 5, 7}));
    EXPECT_EQ(last().Version, c.Version);
  }
}

TEST_F(AgentUpdateTest, AnAgentThatNeverComesBackOnTheReleaseTimesOut) {
  publish("the package");
  // This one answer has to serve the whole wait: 10 minutes at one question every 5 seconds are
  // about 120 questions.
  script({.AfterHandOff = {FakeUpdateState("result", "0.70.0")}});
  const base::SteadyTime start = clock_.Now();
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotBackInTime));
  EXPECT_EQ(st.error().Message(),
            "The computer did not come back on the new version in time. Check it, or try again.");
  EXPECT_EQ(last().Step, Step::kFailed);
  EXPECT_EQ(last().Version, "0.70.0");
  // The clock moves in steps of 5 seconds, so the end may be noticed up to one poll late: between
  // 600 and 605 seconds of fake time.
  EXPECT_GE(clock_.Now() - start, kDefaultBack);
  EXPECT_LE(clock_.Now() - start, kDefaultBack + kDefaultPoll);
}

TEST_F(AgentUpdateTest, RefusalsAndWrongAnswersEndTheRun) {
  publish("the package");
  struct Case {
    FakeUpdateScript Script;
    std::string Code;  // empty: no refusal
    std::string Error;
    std::vector<int> Steps;
  };
  // The steps show how far each run came. A refusal of "ready" or "send" comes before any package
  // byte, so step 3 is missing. One in place of "installing" comes after both sending reports and
  // is a failure, whereas a connection that merely closes there counts as a hand-off.
  const std::vector<Case> cases = {
      {{.InsteadOfResult = FakeUpdateRefusal("dnd", "Do not disturb")},
       "dnd",
       "Do not disturb",
       {0, 7}},
      {{.InsteadOfReady = FakeUpdateRefusal("busy", "An update is already running.")},
       "busy",
       "An update is already running.",
       {0, 1, 2, 7}},
      {{.InsteadOfSend = FakeUpdateRefusal("signature", "expired subkey")},
       "signature",
       "expired subkey",
       {0, 1, 2, 7}},
      {{.InsteadOfInstalling = FakeUpdateRefusal("hash", "size mismatch")},
       "hash",
       "size mismatch",
       {0, 1, 2, 3, 3, 7}},
      // The "ready" answer's version is compared again.
      {{.ReadyVersion = "0.70.1"},
       "",
       "Quarn Zirare 0.70.1 is not newer than 0.70.1 on this computer.",
       {0, 1, 2, 7}},
      {{.InsteadOfSend = FakeUpdateState("ready")},
       "",
       "The computer answered \"ready\" where the update expected \"send\".",
       {0, 1, 2, 7}},
  };
  // The cache is kept between the cases, so later ones find the package there. Step 1 is expected
  // all the same: it is reported before the cache is looked at.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Error);
    script(c.Script);
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.Error);
    const auto* refusal = st.error().As<updatewire::Refusal>();
    EXPECT_EQ(refusal != nullptr ? refusal->Code : "", c.Code);
    EXPECT_EQ(steps(), c.Steps);
    EXPECT_FALSE(agent_->HandedOff());
  }
}

TEST_F(AgentUpdateTest, ABrokenConnectionWhileSendingIsSaidSo) {
  publish(packageOf(10));
  // The status connection is wrapped too, but it carries no package frames, so the hook first
  // fails on the first piece of the update.
  wrap_ = [](std::unique_ptr<transport::UpdateConn> conn)
      -> base::Result<std::unique_ptr<transport::UpdateConn>> {
    auto main = std::make_unique<PieceHookStream>(
        std::move(conn), [] { return base::Status(base::Fail(base::ErrClosed)); });
    return std::make_unique<transport::UpdateConn>(std::move(main), nullptr, "key");
  };
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "The connection to the computer broke while sending the update: use of closed network "
            "connection");
  // The sentence for the user wraps the cause, so callers can still match the underlying error.
  EXPECT_TRUE(base::Is(st.error(), base::ErrClosed));
  EXPECT_EQ(steps(), (std::vector<int>{0, 1, 2, 3, 7}));
}

// While sending, step 3 comes at the start, then whenever more than 250 ms
// passed since the last one, and at the end.
TEST_F(AgentUpdateTest, SendingReportsAtMostFourTimesASecond) {
  // Five full pieces and one byte give six package frames, and the hook adds 100 ms before each.
  const std::size_t size = 5 * kPieceSize + 1;
  publish(packageOf(size));
  wrap_ = [this](std::unique_ptr<transport::UpdateConn> conn)
      -> base::Result<std::unique_ptr<transport::UpdateConn>> {
    auto main = std::make_unique<PieceHookStream>(std::move(conn), [this] {
      clock_.Advance(100ms);
      return base::Ok();
    });
    return std::make_unique<transport::UpdateConn>(std::move(main), nullptr, "key");
  };
  ASSERT_TRUE(run()) << last().Err->Message();
  std::vector<std::int64_t> done;
  for (const auto& e : events()) {
    if (e.Step == Step::kSending) done.push_back(e.Done);
  }
  const auto mib = static_cast<std::int64_t>(kPieceSize);
  // After the third frame 300 ms have passed, more than 250, so 3 MiB is reported and the count
  // starts again. The sixth frame reaches 300 ms once more and reports the full size, and the
  // report at the end repeats it.
  EXPECT_EQ(done, (std::vector<std::int64_t>{0, 3 * mib, 5 * mib + 1, 5 * mib + 1}));
}

// The end of the caller's context closes the connection, which ends a read
// that waits for an agent that says nothing.
TEST_F(AgentUpdateTest, TheEndOfTheContextClosesABlockedConnection) {
  // Keeps the far end of the pipe open until the test is over. If it were dropped inside Dial, the
  // read could end by itself and the cancel would prove nothing.
  base::StreamPtr silent;
  std::atomic<bool> dialled{false};
  updater_.Dial = [&](const base::Context&,
                      std::string_view) -> base::Result<std::unique_ptr<transport::UpdateConn>> {
    auto [near, far] = base::Pipe();
    silent = std::move(far);
    dialled = true;
    dialled.notify_all();
    return std::make_unique<transport::UpdateConn>(std::move(near), nullptr, "key");
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status result;
  std::jthread runner([&] { result = updater_.Run(ctx); });
  // Returns at once if the dial has already happened, so a notification sent before this line is
  // not missed.
  dialled.wait(false);
  cancel();
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "The computer ended the update: use of closed network connection");
  EXPECT_EQ(steps(), (std::vector<int>{0, 7}));
}

TEST_F(AgentUpdateTest, TheEndOfTheContextEndsTheWait) {
  publish("the package");
  script({.AfterHandOff = {FakeUpdateState("result", "0.70.0")}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Status result;
  {
    std::jthread runner([&] { result = updater_.Run(ctx); });
    // The pause comes before the first question, so this sleeper shows that the package was handed
    // over and nothing has been asked yet.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    const std::size_t asked = dials().size();
    clock_.Advance(kDefaultPoll);
    while (dials().size() == asked) std::this_thread::yield();
    ASSERT_TRUE(clock_.WaitForSleepers(1));  // asked once, and waits again
    cancel();
  }
  ASSERT_FALSE(result);
  // The caller's cancel must come through as itself and not as ErrNotBackInTime.
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled));
  EXPECT_EQ(last().Step, Step::kFailed);
  EXPECT_EQ(last().Version, "0.70.0");  // seen at the one question
}

TEST(AgentUpdateStateTest, ReadStateNamesWhatCame) {
  struct Case {
    std::string Bytes;
    std::string Error;
  };
  // Builds a frame with the real writer, so only the kind or the JSON is wrong in a case, never
  // the framing.
  const auto frame = [](std::uint8_t kind, std::string_view json) {
    testkit::MemoryStream out;
    (void)updatewire::WriteFrame(out, kind, base::AsBytes(json));
    auto b = out.Written();
    return std::string(b.begin(), b.end());
  };
  for (const Case& c : {
           // An empty stream, broken JSON and a frame of the wrong kind all read as the computer
           // ending the update. A refusal gives the agent's own text alone. The last case
           // succeeds, so the name of a JSON field may be in capitals.
           Case{"", "The computer ended the update: EOF"},
           Case{frame(updatewire::kState, "{"),
                "The computer ended the update: invalid update channel frame"},
           Case{frame(updatewire::kPackage, R"({"state":"ready"})"),
                "The computer ended the update: invalid update channel frame"},
           Case{frame(updatewire::kState, R"({"state":"send"})"),
                "The computer answered \"send\" where the update expected \"ready\"."},
           Case{frame(updatewire::kState, R"({"state":"refused","code":"dnd","text":"Away"})"),
                "Away"},
           Case{frame(updatewire::kState, R"({"STATE":"ready","version":"0.70.0"})"), ""},
       }) {
    testkit::MemoryStream in(base::Bytes(c.Bytes.begin(), c.Bytes.end()));
    auto st = internal::readState(in, "ready");
    EXPECT_EQ(st ? "" : st.error().Message(), c.Error);
  }
}

TEST(AgentUpdateVersionTest, ADevelopmentSuffixIsDroppedOnlyAtTheEnd) {
  EXPECT_EQ(ComparableVersion("0.70.0+dev"), "0.70.0");
  EXPECT_EQ(ComparableVersion("0.70.0"), "0.70.0");
  // Only one "+dev" is dropped, so what remains here still has a suffix.
  EXPECT_EQ(ComparableVersion("0.70.0+dev+dev"), "0.70.0+dev");
  EXPECT_EQ(ComparableVersion("+dev0.70.0"), "+dev0.70.0");
  EXPECT_TRUE(internal::newer("0.70.1", "0.70.0+dev"));
  EXPECT_FALSE(internal::newer("0.70.1", "0.70.1+dev"));
}

// Every form the viewer's offer reads as a release is one the update itself
// can compare, so an offered update never ends at "Could not compare".
TEST(AgentUpdateVersionTest, BuildsFromAWorkingTreeCountAsTheirRelease) {
  struct Case {
    std::string_view Agent;
    std::string_view Want;
  };
  // A leading "v" and the endings for commits and local changes go, also together. "-rc-gabc"
  // stays because "rc" is not a count of commits, and a lone "v" stays because nothing would be
  // left.
  for (const Case& c :
       {Case{"v0.70.0+dev", "0.70.0"}, Case{"v0.70.0", "0.70.0"}, Case{"0.70.0-dirty", "0.70.0"},
        Case{"0.70.0+modified", "0.70.0"}, Case{"0.70.0-3-g1a2b3c4", "0.70.0"},
        Case{"v0.70.0-12-g1a2b3c4d5e6f-dirty", "0.70.0"}, Case{"0.70.0-rc-gabc", "0.70.0-rc-gabc"},
        Case{"v", "v"}}) {
    EXPECT_EQ(ComparableVersion(c.Agent), c.Want) << c.Agent;
  }
  EXPECT_TRUE(internal::newer("0.70.1", "v0.70.0-3-g1a2b3c4-dirty"));
  // Without its prefix and suffix the agent's version equals the release, and equal is not newer.
  EXPECT_FALSE(internal::newer("0.70.1", "v0.70.1+dev"));
}

}  // namespace
}  // namespace quarn::agentupdate
