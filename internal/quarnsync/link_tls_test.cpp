// A link on a real sync channel: TLS on loopback to the fake agent, the
// channel asked for with SyncOpen and handed to the fake sync agent.
#include <gtest/gtest.h>

#include "internal/proto/sync.h"
#include "internal/quarnsync/fake_sync_agent.h"
#include "internal/quarnsync/link.h"
#include "internal/quarnsync/link_test_util.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/dial.h"
#include "internal/transport/fake_agent.h"

namespace quarn::quarnsync {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;

// Walks one session through three sync questions. The one answered as available goes on to dial
// the channel, run a link over it, move 1 << 20 = 1048576 bytes in each direction and then remove
// a file.
TEST(LinkOverTLSTest, AMebibyteTravelsEachWayOnTheAgentsSyncChannel) {
  transport::testing::FakeAgent agent;
  testkit::TempDir tmp;
  const base::Context bg = base::Context::Background();
  transport::DialOptions o;
  o.Address = agent.Address();
  o.Pins = std::make_shared<transport::Pins>(tmp / "fingerprints");
  o.Hello.Hostname = "viewer-host";
  o.Sync = true;
  auto session = transport::Dial(bg, o);
  ASSERT_TRUE(session) << session.error().Message();
  // These two channels are taken first, so that the next agent.Next() after the sync dial returns
  // the sync channel.
  auto video = agent.Next();
  auto control = agent.Next();
  ASSERT_TRUE(video && control);

  testing::FakeSyncAgent sync(
      {.Answers = {testing::SyncAnswer::None(),
                   testing::SyncAnswer::Unavailable(1, "Nobody is signed in."),
                   testing::SyncAnswer::Available("/home/ann/Quarn Sync")}});
  // The first question goes unanswered (the next answer read is the
  // second's), the second is answered as unavailable, the third as available.
  struct Question {
    bool Silent;
    int Reason;
    std::string Text;
  };
  for (const auto& [silent, reason, text] :
       {Question{true, 0, ""}, Question{false, 1, "Nobody is signed in."},
        Question{false, 0, "/home/ann/Quarn Sync"}}) {
    auto dial = (*session)->RequestSync();
    ASSERT_TRUE(dial) << dial.error().Message();
    auto open = (*control)->Receive();
    ASSERT_TRUE(open) << open.error().Message();
    // Each question uses up one of the prepared answers, so the rows of the loop must stay in the
    // order of Answers.
    ASSERT_TRUE(sync.Answer(**open, **control));
    // Without an answer there is nothing to receive for this question, and a Receive here would
    // wait for a message that was not sent.
    if (silent) continue;
    auto answer = (*session)->Control->Receive();
    ASSERT_TRUE(answer) << answer.error().Message();
    // A message of another type gives null, so the check has to end the test before state is
    // dereferenced.
    const auto* state = proto::MessageAs<proto::SyncState>(*answer);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->Reason, reason);
    EXPECT_EQ(state->Text, text);
    if (reason != 0) continue;

    auto peer = (*dial)(bg);
    ASSERT_TRUE(peer) << peer.error().Message();
    auto channel = agent.Next();
    ASSERT_TRUE(channel) << channel.error().Message();
    ASSERT_EQ((*channel)->Role(), proto::ChannelRole::kSync);
    sync.Serve((*channel)->TakeStream());

    auto sink = std::make_shared<testing::TestSink>();
    // The link's callbacks write finals and free under mu and notify cv; this thread reads them
    // under the same lock.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Progress> finals;
    std::vector<std::uint64_t> free;
    LinkConfig c;
    c.Peer = *peer;
    c.Sink = sink;
    c.Free = [&](std::uint64_t b) {
      std::lock_guard lock(mu);
      free.push_back(b);
      cv.notify_all();
    };
    // Progress before the end is left out, so finals counts finished work: one upload and one
    // download make 2, and the later removal makes 3.
    c.Progress = [&](const Progress& p) {
      if (!p.Final) return;
      std::lock_guard lock(mu);
      finals.push_back(p);
      cv.notify_all();
    };
    std::shared_ptr<Link> link = StartLink(bg, std::move(c));
    ASSERT_TRUE(link->SetHigh(true));

    const base::Bytes up = Pattern(1 << 20, 3);
    const base::Bytes down = Pattern(1 << 20, 7);
    ASSERT_TRUE(link->Push("to agent.bin", false, 1, testing::OpenMemory(up)));
    ASSERT_TRUE(sync.Offer("from agent.bin", down));
    {
      std::unique_lock lock(mu);
      // The two directions may finish in either order, so the check goes over both reports and
      // does not rely on their position.
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return finals.size() == 2; }));
      for (const Progress& p : finals) EXPECT_EQ(p.Status, kStatusStored) << p.Name;
    }
    EXPECT_EQ(sync.WaitFile("to agent.bin"), up);
    EXPECT_EQ(sink->Seen().Committed, std::vector<std::string>{"from agent.bin"});
    EXPECT_EQ(sink->Seen().Data, down);
    EXPECT_TRUE(sync.WaitReport([](const Progress& p) { return p.Final && !p.Outgoing; }));
    // The single entry comes from the SetHigh(true) call made right after the link started.
    EXPECT_EQ(sync.Priorities(), std::vector<bool>{true});
    EXPECT_EQ(sync.Offered(), std::vector<std::string>{"from agent.bin"});

    // A removal reaches the agent's end.
    ASSERT_TRUE(link->Push("to agent.bin", true, 0, nullptr));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return finals.size() == 3; }));
      EXPECT_TRUE(finals.back().Removed);
    }
    EXPECT_TRUE(sync.WaitSeen([](const std::vector<proto::MessagePtr>& seen) {
      return !seen.empty() && proto::MessageAs<proto::SyncRemove>(seen.back()) != nullptr;
    }));
    {
      // The agent reports its free space at the link's start, after its
      // incoming file and after its outgoing one.
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return free.size() == 3; }));
      EXPECT_EQ(free.back(), testing::FakeSyncAgentOptions{}.FreeBytes);
    }
    // The callbacks hold references to locals of this pass, so the link is stopped before they go
    // out of scope. A stop that was asked for leaves no error.
    link->Stop();
    EXPECT_FALSE(link->Err());
  }
}

}  // namespace
}  // namespace quarn::quarnsync
