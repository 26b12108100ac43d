// get and put as a user runs them against the fake still agent, whose sync
// channel the fake sync agent (or a raw script of the test) serves; the
// setup's and get's limits are shortened through the test hooks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/desktop_test_util.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "internal/base/sha256.h"
#include "internal/proto/sync.h"
#include "internal/quarnsync/fake_sync_agent.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;
using quarnsync::testing::FakeSyncAgent;
using quarnsync::testing::FakeSyncAgentOptions;
using quarnsync::testing::SyncAnswer;
using testing::Exit;
using testing::StillComputer;
using testing::StillComputerOptions;
using transport::testing::FakeAgentChannel;
using transport::testing::FakeStillAgent;

// The sequence of std::mt19937 is fixed by the standard, so the same size and seed give the same
// bytes in each run. Tests use a different seed where they need content of equal length that
// differs.
base::Bytes transferBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  base::Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(gen());
  return b;
}

void transferWrite(const fs::path& p, const base::Bytes& b) {
  // The unnamed stream closes at the end of this statement, so the bytes have left its buffer
  // before a test starts the program on the file.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

base::Bytes transferRead(const fs::path& p) {
  // A file that cannot be opened reads as empty, so comparing the result with non-empty content
  // also shows that the file exists.
  std::ifstream in(p, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat looks at the entry itself and not at what a link points to. The mask drops the file type
// and keeps the permission bits, so a private file compares equal to 0600.
std::uint32_t transferMode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The agent's end of a sync channel played by the test: what it read, and
// an answer to each message.
struct RawSyncScript {
  // Guards Read and Channel, and is held while Answer runs. Answer must therefore reply through
  // the channel it is given: calling Send or AckStatus from it would lock this mutex twice.
  std::mutex Mu;
  std::vector<proto::MessagePtr> Read;
  std::function<void(const proto::Message&, FakeAgentChannel&)> Answer;
  // The channel being served, under Mu.
  FakeAgentChannel* Channel = nullptr;

  // Returns false when no channel is being served. Holding Mu for the whole send keeps the channel
  // alive, because serveSync clears the pointer under the same lock before it returns.
  bool Send(const proto::Message& m) {
    std::lock_guard lock(Mu);
    return Channel != nullptr && Channel->Send(m).has_value();
  }
  // The final status the client gave offer `id`, or -1 when none came.
  int AckStatus(std::uint32_t id) {
    // Polls for about 5 s, 500 rounds of 10 ms. The lock is dropped before each sleep so that
    // serveSync can add messages meanwhile.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(Mu);
        for (const auto& m : Read) {
          const auto* a = proto::MessageAs<proto::SyncAck>(m.get());
          // Status 0 only reports progress and is passed over. Read is not cleared between offers,
          // so each offer of a test needs its own id, or an older answer would be found first.
          if (a != nullptr && a->ID == id && a->Status != 0) return a->Status;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
};

// An agent that stores whatever it is sent: the acknowledgements a put needs.
void acceptUploads(const proto::Message& m, FakeAgentChannel& ch) {
  // Carries the size from an offer to its chunks. Both are answered on the thread that serves the
  // channel, so they find the same map without a lock, and a new offer with a used id overwrites
  // the old size.
  static thread_local std::map<std::uint32_t, std::uint64_t> sizes;
  proto::SyncAck a;
  if (const auto* o = proto::MessageAs<proto::SyncOffer>(&m)) {
    sizes[o->ID] = o->Size;
    // An offer with content gets no answer of its own; the client goes on to its first chunk. An
    // empty file has no chunk to acknowledge, so its offer is answered as stored at once.
    if (o->Size != 0) return;
    a.ID = o->ID;
    a.Status = 1;
  } else if (const auto* c = proto::MessageAs<proto::SyncChunk>(&m)) {
    a.ID = c->ID;
    a.Written = c->Offset + c->Data.size();
    // For a 10-byte file the chunk at offset 0 gives Written 10, equal to the offered size, so the
    // status is 1. The first 16384 bytes of a 40000-byte file give status 0, and the client sends
    // on.
    a.Status = a.Written == sizes[c->ID] ? 1 : 0;
  } else {
    return;
  }
  (void)ch.Send(a);
}

// Runs the real program with a private home against a fake computer. The broker that the first
// command starts outlives that command, so the desktop and its sync link carry over from one run
// to the next within a test. Settings such as raw_, the waits and the rights have to be in place
// before start, which runs connect.
class TransferProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
  }
  void TearDown() override {
    // The order matters: the broker goes first and lets go of the desktop, then the computer,
    // whose callbacks use sync_, and sync_ last.
    testing::StopProfileBroker(profile_);
    computer_.reset();
    sync_.reset();
  }

  // The computer with its sync side, and a connected desktop.
  void start(FakeSyncAgentOptions sync = {},
             std::int64_t rights = testing::kAllAIRights & ~relay::kAIRightLAN) {
    // Created before the computer, because the callbacks below dereference sync_ as soon as the
    // client asks for a channel.
    sync_ = std::make_unique<FakeSyncAgent>(std::move(sync));
    StillComputerOptions o;
    o.Rights = rights;
    o.Agent.Sync = [this](const proto::Message& open, FakeAgentChannel& control) {
      // Counts requests to open Sync, while channels_ counts channels that were really served. An
      // open that is refused or left unanswered raises only this one, and 0 shows that the client
      // gave up before asking.
      opens_.fetch_add(1);
      (void)sync_->Answer(open, control);
    };
    transport::testing::FakeAgentOpening channel;
    channel.Script = [this](FakeAgentChannel& ch) { serveSync(ch); };
    o.Agent.Agent.ByRole[proto::ChannelRole::kSync] = std::move(channel);
    computer_ = std::make_unique<StillComputer>(std::move(o));
    computer_->SaveGateway(profile_);
    Exit c = run({"connect", "PC1"});
    ASSERT_EQ(c.Status, 0) << c.Err;
  }
  void serveSync(FakeAgentChannel& ch) {
    {
      std::lock_guard lock(mu_);
      channel_certificates_.push_back(
          ch.ClientCertificates().empty() ? base::Bytes{} : ch.ClientCertificates().front());
    }
    channels_.fetch_add(1);
    // With a raw script the test itself is the agent and sync_ takes no part in serving the
    // channel.
    if (raw_) {
      {
        std::lock_guard lock(raw_->Mu);
        raw_->Channel = &ch;
      }
      for (;;) {
        auto m = ch.Receive(60s);
        // Taken only after Receive returns, so the test can send through the script while this
        // thread waits. It stays held through Answer, which keeps the reference to the last
        // element of Read valid.
        std::lock_guard lock(raw_->Mu);
        if (!m) {
          raw_->Channel = nullptr;
          return;
        }
        raw_->Read.push_back(std::move(*m));
        if (raw_->Answer) raw_->Answer(*raw_->Read.back(), ch);
      }
    }
    sync_->Serve(ch.TakeStream());
    std::map<std::string, base::Bytes> outgoing;
    {
      std::lock_guard lock(mu_);
      // Copied so that mu_ is not held while the offers below are made. The copy is taken once per
      // channel, so a later change to outgoing_ reaches only the next channel.
      outgoing = outgoing_;
    }
    for (const auto& [name, content] : outgoing) EXPECT_TRUE(sync_->Offer(name, content));
  }

  FakeStillAgent& agent() { return computer_->Agent(); }
  testing::Env env() const {
    return {{"HOME", home_.Path().string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"QUARN_TEST_SYNC_SETUP_MS", sync_setup_ms_},
            {"QUARN_TEST_GET_MS", get_ms_}};
  }
  // Runs the program in the test's folder, where "./NAME" names its files.
  Exit run(const std::vector<std::string>& args) {
    return testing::RunProgram(args, env(), "", dir_.Path().string());
  }
  fs::path local(const std::string& name) const { return dir_.Path() / name; }

  // What the client sent on the current sync channel, of one kind.
  template <class T>
  std::vector<T> sent() {
    std::vector<T> out;
    for (const auto& m : sync_->Seen()) {
      if (const auto* t = proto::MessageAs<T>(m.get())) out.push_back(*t);
    }
    return out;
  }
  // Gives the first offer of that name, or 0 when there is none; the client's own ids start at 1.
  // A test that counts chunks should use each name for one put only.
  std::uint32_t offerID(const std::string& name) {
    for (const auto& o : sent<proto::SyncOffer>()) {
      if (o.Name == name) return o.ID;
    }
    return 0;
  }
  std::size_t chunksOf(std::uint32_t id) {
    std::size_t n = 0;
    for (const auto& c : sent<proto::SyncChunk>()) n += c.ID == id ? 1 : 0;
    return n;
  }
  std::vector<fs::path> sessionFolders() const {
    std::vector<fs::path> out;
    // With the error code, a sync-cache folder that does not exist gives an empty list instead of
    // an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(profile_.Dir / "sync-cache", ec)) {
      out.push_back(e.path());
    }
    return out;
  }

  testing::PrivateHome home_;
  Profile profile_;
  testkit::TempDir dir_;
  std::mutex mu_;
  std::map<std::string, base::Bytes> outgoing_;    // guarded by mu_
  std::vector<base::Bytes> channel_certificates_;  // guarded by mu_
  // Null unless a test sets it before start; then it replaces sync_ as the agent's end of the
  // channel.
  std::shared_ptr<RawSyncScript> raw_;
  // The broker's waits, taken when the first command starts it: the link's
  // setup keeps the product's 20 s unless a test waits it out, and a get
  // waits long enough for a loaded machine, not the product's 30 s.
  std::optional<std::string> sync_setup_ms_;
  std::string get_ms_ = "10000";
  std::atomic<int> opens_{0}, channels_{0};
  std::unique_ptr<FakeSyncAgent> sync_;
  std::unique_ptr<StillComputer> computer_;
};

TEST_F(TransferProgramTest, PutSendsOneChunkAtATimeAndTheAgentStoresTheSameBytes) {
  start();
  struct Case {
    std::string Name;
    std::size_t Size;
    std::size_t Chunks;
  };
  for (const Case& c :
       {Case{"f.bin", 100000, 7}, Case{"empty.bin", 0, 0}, Case{"exact.bin", 16384, 1}}) {
    const base::Bytes content = transferBytes(c.Size, static_cast<std::uint32_t>(c.Size));
    transferWrite(local(c.Name), content);
    Exit e = run({"put", "PC1", "./" + c.Name, c.Name});
    EXPECT_EQ(e.Status, 0) << c.Name << ": " << e.Err;
    EXPECT_EQ(e.Out, "ok\n") << c.Name;
    auto stored = sync_->WaitFile(c.Name);
    ASSERT_TRUE(stored) << c.Name;
    EXPECT_EQ(*stored, content) << c.Name;
    EXPECT_EQ(chunksOf(offerID(c.Name)), c.Chunks) << c.Name;
  }
  // A cancel here would mean that the client gave up an upload the agent had already stored.
  EXPECT_TRUE(sent<proto::SyncCancel>().empty());
  EXPECT_EQ(channels_.load(), 1) << "one link serves every transfer";
  // The sync channel was dialled with a renewed certificate of the relay.
  std::lock_guard lock(mu_);
  ASSERT_EQ(channel_certificates_.size(), 1u);
  EXPECT_FALSE(channel_certificates_[0].empty());
  EXPECT_NE(channel_certificates_[0], agent().ControlCertificates().at(0));
}

TEST_F(TransferProgramTest, ARefusalDecidesTheUploadAndSendsNoCancel) {
  // The status is the agent's own and put only repeats its number in the error text.
  start({.Refuse = 7});
  transferWrite(local("f.bin"), transferBytes(40000, 1));
  Exit e = run({"put", "PC1", "./f.bin", "f.bin"});
  EXPECT_EQ(e.Status, 1);
  EXPECT_NE(e.Err.find("the agent refused the upload (Sync status 7)"), std::string::npos) << e.Err;
  // A cancel would reach the agent on its own time, perhaps after the program has exited, so the
  // check for its absence waits a little.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sent<proto::SyncCancel>().empty());
}

TEST_F(TransferProgramTest, AWrongAcknowledgementOrAClientThatGoesCancelsTheUpload) {
  raw_ = std::make_shared<RawSyncScript>();
  // The first upload's first chunk is acknowledged with a wrong count; the
  // second's chunks are never acknowledged.
  raw_->Answer = [](const proto::Message& m, FakeAgentChannel& ch) {
    const auto* c = proto::MessageAs<proto::SyncChunk>(&m);
    if (c == nullptr || c->ID != 1) return;
    proto::SyncAck wrong;
    wrong.ID = 1;
    // The 40000 bytes go as chunks of 16384, 16384 and 7232, so the right count here is 16384. The
    // status stays 0, which is why the error below names status 0 although the upload failed.
    wrong.Written = 5;
    (void)ch.Send(wrong);
  };
  start();
  transferWrite(local("f.bin"), transferBytes(40000, 2));
  Exit e = run({"put", "PC1", "./f.bin", "f.bin"});
  EXPECT_EQ(e.Status, 1);
  EXPECT_NE(e.Err.find("the agent refused the upload (Sync status 0)"), std::string::npos) << e.Err;
  auto cancelled = [this](std::uint32_t id) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(raw_->Mu);
        for (const auto& m : raw_->Read) {
          const auto* c = proto::MessageAs<proto::SyncCancel>(m.get());
          if (c != nullptr && c->ID == id) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(cancelled(1));

  // Started as a child because it cannot finish: nothing acknowledges its chunks. It uses the same
  // link as the first put, so its offer has id 2.
  testing::Child putting({"put", "PC1", "./f.bin", "f.bin"}, env(), "", dir_.Path().string());
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(raw_->Mu);
      // The cancel of upload 1 has already been read and came after that upload's chunk. A chunk
      // at the end of Read can therefore only belong to the second put.
      if (!raw_->Read.empty() && proto::MessageAs<proto::SyncChunk>(raw_->Read.back().get())) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // SIGKILL leaves the program no chance to clean up, so the cancel has to come from the broker
  // when it notices that its client is gone.
  putting.Signal(SIGKILL);
  putting.Wait();
  EXPECT_TRUE(cancelled(2));
}

// The session's end cuts a waiting put or get short: "disconnected" with
// exit 4, as any command on a desktop that went away.
TEST_F(TransferProgramTest, ASessionThatEndsDuringATransferIsDisconnected) {
  // get waits for longer than the test does.
  get_ms_ = "60000";
  // An agent that neither acknowledges nor offers anything.
  raw_ = std::make_shared<RawSyncScript>();
  start();
  transferWrite(local("f.bin"), transferBytes(40000, 12));
  testing::Child putting({"--json", "put", "PC1", "./f.bin", "f.bin"}, env(), "",
                         dir_.Path().string());
  // Any message shows that the put has its channel and is under way; ending the session earlier
  // would test the setup instead of the transfer.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(raw_->Mu);
      if (!raw_->Read.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  agent().EndSession();
  Exit put = putting.Wait();
  EXPECT_EQ(put.Status, 4) << put.Err;
  EXPECT_EQ(put.Out, "{\"status\":\"disconnected\",\"exit_code\":4,\"computer\":\"PC1\"}\n");

  // The first session is gone, so the get needs a new desktop, and with it a new sync channel.
  ASSERT_EQ(run({"connect", "PC1"}).Status, 0);
  testing::Child getting({"get", "PC1", "never.txt", "./never.txt"}, env(), "",
                         dir_.Path().string());
  // The put used the first channel, so a count of 2 means that the get has its own and the session
  // can end under it.
  for (int i = 0; i < 1000 && channels_.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  agent().EndSession();
  Exit get = getting.Wait();
  EXPECT_EQ(get.Status, 4) << get.Err;
  EXPECT_EQ(get.Out, "disconnected\n");
  EXPECT_FALSE(fs::exists(local("never.txt")));
}

TEST_F(TransferProgramTest, GetCopiesTheNewestOfferAndNeverReplacesALocalFile) {
  const base::Bytes first = transferBytes(50000, 3), second = transferBytes(20000, 4);
  {
    // Filled before the first get, since that get opens the channel and serveSync then offers what
    // it finds here. The get asks for the name in lower case, so names must match without regard
    // to case.
    std::lock_guard lock(mu_);
    outgoing_["REPORT.PDF"] = first;
  }
  start();
  Exit got = run({"get", "PC1", "report.pdf", "./out.pdf"});
  EXPECT_EQ(got.Status, 0) << got.Err;
  EXPECT_EQ(got.Out, "ok\n");
  EXPECT_EQ(transferRead(local("out.pdf")), first);
  // The staging folder and the received file are private.
  const auto folders = sessionFolders();
  ASSERT_EQ(folders.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a test for the prefix.
  EXPECT_EQ(folders[0].filename().string().rfind("session-", 0), 0u);
  EXPECT_EQ(transferMode(folders[0]), 0700u);
  EXPECT_EQ(transferMode(profile_.Dir / "sync-cache"), 0700u);
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(folders[0])) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].filename().string().rfind("return-", 0), 0u);
  EXPECT_EQ(transferMode(kept[0]), 0600u);

  // A second offer of the name replaces the kept file.
  ASSERT_TRUE(sync_->Offer("Report.pdf", second));
  // Waits for two stored acknowledgements, one for each offer. Without this the next get could
  // find the first file still kept and copy that one at once.
  ASSERT_TRUE(sync_->WaitSeen([](const std::vector<proto::MessagePtr>& seen) {
    int stored = 0;
    for (const auto& m : seen) {
      const auto* a = proto::MessageAs<proto::SyncAck>(m.get());
      stored += a != nullptr && a->Status == 1 ? 1 : 0;
    }
    return stored == 2;
  }));
  Exit newer = run({"get", "PC1", "REPORT.pdf", "./newer.pdf"});
  EXPECT_EQ(newer.Status, 0) << newer.Err;
  EXPECT_EQ(transferRead(local("newer.pdf")), second);

  // An existing file stays as it was, and no temporary file is left.
  Exit exists = run({"get", "PC1", "report.pdf", "./out.pdf"});
  // The text names a link call because the finished temporary file gets its final name through a
  // hard link. That fails when the name exists, whereas a rename would replace the file.
  EXPECT_EQ(exists.Status, 1);
  EXPECT_NE(exists.Err.find("link "), std::string::npos) << exists.Err;
  EXPECT_NE(exists.Err.find(local("out.pdf").string() + ": file exists"), std::string::npos)
      << exists.Err;
  EXPECT_NE(exists.Err.find(".quarn-sync-"), std::string::npos) << exists.Err;
  EXPECT_EQ(transferRead(local("out.pdf")), first);
  // The temporary file is made in the destination's own folder, so this is where one would be left
  // behind after the failed copy.
  for (const auto& e : fs::directory_iterator(dir_.Path())) {
    EXPECT_EQ(e.path().filename().string().find(".quarn-sync-"), std::string::npos) << e.path();
  }

  // Nothing offers this name, so the command runs for the full wait in get_ms_, 10 s, before it
  // fails.
  Exit missing = run({"get", "PC1", "other.pdf", "./other.pdf"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_NE(missing.Err.find("the file did not arrive from Quarn Sync outgoing"), std::string::npos)
      << missing.Err;
  EXPECT_FALSE(fs::exists(local("other.pdf")));

  // The staging folder goes with the link.
  EXPECT_EQ(run({"disconnect", "PC1"}).Status, 0);
  // The folder may go a moment after the disconnect command has returned, hence the polling.
  for (int i = 0; i < 500 && !sessionFolders().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sessionFolders().empty());
}

TEST_F(TransferProgramTest, RequestsThatCannotTransferAreRefusedBeforeAnyChannel) {
  start();
  Exit cli = run({"put", "PC1", "./x", "../x"});
  EXPECT_EQ(cli.Status, 1);
  EXPECT_NE(cli.Err.find("use a local path and a Quarn Sync file name"), std::string::npos)
      << cli.Err;
  // Call reaches the broker without the command line's own check, so this shows that the broker
  // refuses a name with a directory by itself. No file x exists, so the refusal rests on the name.
  Request direct{.Operation = "put", .Target = "PC1", .Zirare = "a/b", .Local = local("x")};
  auto r = Call(base::Context::Background(), profile_, direct);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Error, "use a Quarn Sync file name without a directory");
  EXPECT_EQ(opens_.load(), 0);

  fs::create_directory(local("folder"));
  // Opening a pipe for reading normally blocks until a writer comes, and none does here. The put
  // must see that it is no regular file without getting stuck on it.
  ASSERT_EQ(::mkfifo(local("pipe").c_str(), 0600), 0);
  for (const char* name : {"folder", "pipe"}) {
    Exit e = run({"put", "PC1", std::string("./") + name, name});
    EXPECT_EQ(e.Status, 1) << name;
    EXPECT_NE(e.Err.find("use a regular file up to 2 GiB"), std::string::npos) << e.Err;
  }
}

TEST_F(TransferProgramTest, AGrantWithoutSyncOpensNoChannel) {
  // The file itself is fit to send, so the missing Sync right is the only reason left for the
  // refusal.
  start({}, testing::kAllAIRights & ~relay::kAIRightLAN & ~relay::kAIRightSync);
  transferWrite(local("f.bin"), transferBytes(10, 5));
  Exit e = run({"put", "PC1", "./f.bin", "f.bin"});
  EXPECT_EQ(e.Status, 1);
  EXPECT_NE(e.Err.find("this AI account does not have Sync access"), std::string::npos) << e.Err;
  EXPECT_EQ(opens_.load(), 0);
}

TEST_F(TransferProgramTest, AnUnavailableSyncGivesItsTextAndNoAnswerEndsTheDesktop) {
  // Shortens the 20 s setup wait, which the second put uses up in full.
  sync_setup_ms_ = "4000";
  // The answers are used in order: the first put is told that Sync is unavailable, the second gets
  // no reply. The first leaves the desktop usable, as the second put runs without a new connect;
  // only the silence ends the session.
  start({.Answers = {SyncAnswer::Unavailable(1, "Quarn Sync is off on this computer."),
                     SyncAnswer::None()}});
  transferWrite(local("f.bin"), transferBytes(10, 6));
  Exit off = run({"put", "PC1", "./f.bin", "f.bin"});
  EXPECT_EQ(off.Status, 1);
  EXPECT_NE(off.Err.find("Quarn Sync is off on this computer."), std::string::npos) << off.Err;
  Exit silent = run({"put", "PC1", "./f.bin", "f.bin"});
  EXPECT_EQ(silent.Status, 1);
  EXPECT_NE(silent.Err.find("context deadline exceeded"), std::string::npos) << silent.Err;
  EXPECT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) { return a.Ended() == 1; }));
  EXPECT_EQ(channels_.load(), 0);
}

TEST_F(TransferProgramTest, TheReceivingSideRefusesWhatItCannotKeep) {
  raw_ = std::make_shared<RawSyncScript>();
  raw_->Answer = acceptUploads;
  start();
  transferWrite(local("f.bin"), transferBytes(10, 7));
  // Offers from the agent need an open link, and a transfer is what opens one. This put does that,
  // and its staging folder is remembered to see it go later.
  ASSERT_EQ(run({"put", "PC1", "./f.bin", "f.bin"}).Status, 0);
  const fs::path first_folder = sessionFolders().at(0);

  // The hash is taken from the content, but the size can be set apart from it, so an offer can
  // claim a large file without having its bytes.
  auto offer = [this](std::uint32_t id, const std::string& name, const base::Bytes& content,
                      std::optional<std::uint64_t> size = std::nullopt) {
    base::Sha256Hash h;
    h.Update(content);
    proto::SyncOffer o;
    o.ID = id;
    o.Size = size.value_or(content.size());
    o.SHA256 = h.Sum();
    o.Name = name;
    return raw_->Send(o);
  };
  auto chunk = [this](std::uint32_t id, std::uint64_t offset, base::ByteView data) {
    proto::SyncChunk c;
    c.ID = id;
    c.Offset = offset;
    c.Data = base::Blob::Copy(data);
    return raw_->Send(c);
  };
  ASSERT_TRUE(offer(101, "a/b", base::Bytes{1}));
  EXPECT_EQ(raw_->AckStatus(101), 4);
  // One byte more than kMaxSyncFile, 2147483648. The claimed size alone decides, before any chunk
  // is sent.
  ASSERT_TRUE(offer(102, "huge.bin", {}, 2147483649ULL));
  EXPECT_EQ(raw_->AckStatus(102), 5);
  const base::Bytes ten = transferBytes(10, 8);
  ASSERT_TRUE(offer(103, "cut.bin", ten));
  // Only 4 of 10 bytes arrive before the cancel. The status 6 that follows shows that the partial
  // file was given up, which leaves the link free for the next offer.
  ASSERT_TRUE(chunk(103, 0, base::ByteView(ten).first(4)));
  proto::SyncCancel cancel;
  cancel.ID = 103;
  ASSERT_TRUE(raw_->Send(cancel));
  EXPECT_EQ(raw_->AckStatus(103), 6);
  // A damaged file is not kept.
  ASSERT_TRUE(offer(104, "bad.bin", ten));
  // Ten bytes from another seed: the length fits the offer and only the hash does not, so the
  // refusal comes from the digest.
  ASSERT_TRUE(chunk(104, 0, transferBytes(10, 9)));
  EXPECT_EQ(raw_->AckStatus(104), 2);
  // 256 names are kept; a new 257th is not, an old one is.
  for (std::uint32_t i = 0; i < 256; ++i) {
    const base::Bytes one{static_cast<std::uint8_t>(i)};
    ASSERT_TRUE(offer(200 + i, "n" + std::to_string(i), one));
    ASSERT_TRUE(chunk(200 + i, 0, one));
  }
  // Ids 200 to 455 hold n0 to n255. The messages are handled in order, so an answer to the last
  // means that the others are settled. That it is stored also shows that the refused offers above
  // took none of the 256 places.
  EXPECT_EQ(raw_->AckStatus(455), 1);
  ASSERT_TRUE(offer(600, "n256", base::Bytes{1}));
  EXPECT_EQ(raw_->AckStatus(600), 7);
  // N0 counts as the n0 already kept, so it replaces that file and the number stays at 256. The
  // get below proves it: n0 first held the byte 0 and now holds 1.
  ASSERT_TRUE(offer(601, "N0", base::Bytes{1}));
  ASSERT_TRUE(chunk(601, 0, base::Bytes{1}));
  EXPECT_EQ(raw_->AckStatus(601), 1);
  Exit kept = run({"get", "PC1", "n0", "./n0"});
  EXPECT_EQ(kept.Status, 0) << kept.Err;
  EXPECT_EQ(transferRead(local("n0")), base::Bytes{1});

  // A chunk out of place ends the link; the next transfer opens another.
  ASSERT_TRUE(offer(700, "n1", ten));
  // Nothing has been written for this offer, so the only valid offset is 0. A start at 3 breaks
  // the protocol, and the whole link ends, not just this file.
  ASSERT_TRUE(chunk(700, 3, base::ByteView(ten).first(4)));
  for (int i = 0; i < 500 && fs::exists(first_folder); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(first_folder));
  Exit again = run({"put", "PC1", "./f.bin", "g.bin"});
  EXPECT_EQ(again.Status, 0) << again.Err;
  // The desktop stayed connected: the put opened a second channel, with a fresh staging folder,
  // without a new connect.
  EXPECT_EQ(channels_.load(), 2);
  const auto folders = sessionFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_NE(folders[0], first_folder);
}

TEST_F(TransferProgramTest, AChangedGrantAtRenewalEndsTheDesktop) {
  start();
  // start connected without the LAN right, so granting all rights changes the grant. Even a wider
  // grant counts as a change, because the approval was given for the old one.
  computer_->Relay().SetAIGrant(testing::AIGrantWith(testing::kAllAIRights));
  transferWrite(local("f.bin"), transferBytes(10, 9));
  Exit e = run({"put", "PC1", "./f.bin", "f.bin"});
  EXPECT_EQ(e.Status, 1);
  EXPECT_NE(e.Err.find("this AI grant changed; reconnect for a new approval"), std::string::npos)
      << e.Err;
  EXPECT_TRUE(agent().WaitUntil([](const FakeStillAgent& a) { return a.Ended() == 1; }));
  // The change is found while the certificate is renewed, which comes before the request to open
  // Sync, so the agent sees no such request.
  EXPECT_EQ(opens_.load(), 0);
}

}  // namespace
}  // namespace quarn::remote_client_ai
