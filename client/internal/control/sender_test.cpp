/*
 * Runs a real Sender, with its own thread, against a recording sink and a fake clock, and checks
 * what arrives, in which order and at what clock time. The tests follow the thread through the
 * sink: they wait for a count of begun sends, finished sends or aborts before they take the next
 * step. Holding a send parks the Sender's thread inside SendControl, so that input piles up behind
 * it in a known state. Tests of held-back moves wait for the armed timer before they advance the
 * clock.
 */
#include "client/internal/control/sender.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"

namespace quarn::control {
namespace {

using namespace std::chrono_literals;
using proto::PointAction;

// What the sink saw of one sent message.
struct Seen {
  proto::MsgType Type = 0;
  int Action = -1;  // Pointer and Point
  int X = 0;
  int Y = 0;
  int Key = 0;
  base::SteadyTime At;
};

// A session that records what it is sent, can hold a send until released,
// and ends when input is aborted.
class FakeSink : public Sink {
 public:
  // Delegates so that the context and its cancel function, which come as a pair from one
  // WithCancel call, can both be set in the initialiser list.
  explicit FakeSink(base::Clock& clock)
      : FakeSink(clock, base::WithCancel(base::Context::Background())) {}

  void AbortInput(const base::Error& err) override {
    {
      std::lock_guard lock(mu_);
      aborts_.push_back(err);
      cv_.notify_all();
    }
    // Cancelled after mu_ is released, so whatever reacts to the end of the session can call into
    // this sink again.
    cancel_.Cancel(err);
  }
  base::Context Done() override { return ctx_; }
  base::Status SendControl(const proto::Message& msg) override {
    std::unique_lock lock(mu_);
    // Counted before the hold, so WaitEntered can tell that a send is in progress while seen_ does
    // not show it yet.
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    // fail_at_ counts calls from 1, and 0 means no failure. A failed call leaves no entry in
    // seen_.
    if (fail_at_ != 0 && entered_ == fail_at_) return base::Fail("write: broken pipe");
    Seen s;
    s.Type = msg.Type();
    // Read after the hold, so a held message carries the time of its release, not the time at
    // which the call began.
    s.At = clock_.Now();
    if (const auto* p = proto::MessageAs<proto::Pointer>(&msg)) {
      s = Seen{s.Type, static_cast<int>(p->Action), p->X, p->Y, 0, s.At};
    } else if (const auto* p = proto::MessageAs<proto::Point>(&msg)) {
      s = Seen{s.Type, static_cast<int>(p->Action), p->X, p->Y, 0, s.At};
    } else if (const auto* k = proto::MessageAs<proto::Key>(&msg)) {
      s.Key = k->VirtualKey;
    }
    seen_.push_back(s);
    cv_.notify_all();
    return {};
  }

  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  void FailAt(int n) {
    std::lock_guard lock(mu_);
    fail_at_ = n;
  }
  void End() { cancel_(); }

  // Waits (at most 10 s of real time) until pred holds under the lock.
  bool WaitUntil(const std::function<bool()>& pred) {
    // pred runs with mu_ held and must read the fields directly; calling SeenMessages or Aborts in
    // it would lock mu_ twice.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, pred);
  }
  bool WaitSeen(std::size_t n) {
    return WaitUntil([&] { return seen_.size() >= n; });
  }
  bool WaitAborts(std::size_t n) {
    return WaitUntil([&] { return aborts_.size() >= n; });
  }
  bool WaitEntered(int n) {
    return WaitUntil([&] { return entered_ >= n; });
  }
  // Waits until a message more than n was sent or a timer waits on `clock`.
  bool WaitSentOrTimer(std::size_t n, base::FakeClock& clock) {
    // Arming a timer does not signal cv_, so this polls: each round looks at the clock, then waits
    // up to 1 ms for a send.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until;) {
      if (clock.Timers() > 0) return true;
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, 1ms, [&] { return seen_.size() > n; })) return true;
    }
    return false;
  }

  // Returns a copy, so a test can go through it while the Sender's thread is still adding entries.
  std::vector<Seen> SeenMessages() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<base::Error> Aborts() {
    std::lock_guard lock(mu_);
    return aborts_;
  }

 private:
  FakeSink(base::Clock& clock, std::pair<base::Context, base::CancelFunc> session)
      : clock_(clock), ctx_(session.first), cancel_(session.second) {}

  base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int entered_ = 0;
  int fail_at_ = 0;
  std::vector<Seen> seen_;
  std::vector<base::Error> aborts_;
};

// Leaves Action at its default, which makes this a plain move that the Sender may hold back or
// replace by a newer one.
proto::Pointer move(int x, int y = 0) {
  proto::Pointer p;
  p.X = x;
  p.Y = y;
  return p;
}

proto::Pointer press(int x, int y) {
  proto::Pointer p = move(x, y);
  p.Action = proto::PointerAction::kPress;
  p.Button = proto::PointerButton::kPrimary;
  return p;
}

proto::Point point(PointAction action, int x) {
  proto::Point p;
  p.Action = action;
  p.X = x;
  return p;
}

proto::Key key(int vk) {
  proto::Key k;
  k.VirtualKey = static_cast<std::uint16_t>(vk);
  k.Down = true;
  return k;
}

proto::Text text(const char* t) {
  proto::Text m;
  m.Text = t;
  return m;
}

// Waits, for at most a minute of real time, until what the sender's own thread
// records shows; it offers no signal of its own.
bool recorded(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::yield();
  }
  return false;
}

class SenderTest : public testing::Test {
 protected:
  // Declared before sink_, which keeps a reference to it. A Sender is a local of the test body, so
  // it is gone before either of them.
  base::FakeClock clock_;
  FakeSink sink_{clock_};
};

TEST_F(SenderTest, MovesAreThinnedToOnePer10msAndTheLastArrives) {
  Sender s(sink_, clock_);
  const base::SteadyTime t0 = clock_.Now();
  // 50 moves, 0.5 ms apart. After each step the sender is let settle: it has
  // sent, or it holds the move back behind a timer.
  for (int i = 0; i < 50; ++i) {
    const std::size_t before = sink_.SeenMessages().size();
    s.Enqueue(move(i));
    ASSERT_TRUE(sink_.WaitSentOrTimer(before, clock_));
    const bool armed = clock_.Timers() > 0;
    const std::size_t sent = sink_.SeenMessages().size();
    clock_.Advance(500us);
    // The timer was armed before the step and is gone after it, so the step fired it. Without
    // waiting for that send, the next Enqueue could replace the move that is due: move 19 is
    // queued at 9.5 ms and must leave at 10 ms before move 20 arrives.
    if (armed && clock_.Timers() == 0) {
      ASSERT_TRUE(sink_.WaitSeen(sent + 1));  // the timer fired: the newest move goes
    }
  }
  for (;;) {
    // The clock now stands at 25 ms and move 49 is held until 30 ms. The count is read before the
    // check, so a send that slips in between ends the wait below at once.
    const std::size_t sent = sink_.SeenMessages().size();
    if (sink_.SeenMessages().back().X == 49) break;
    ASSERT_TRUE(sink_.WaitSentOrTimer(sent, clock_));
    if (sink_.SeenMessages().size() == sent) clock_.Advance(1ms);  // the timer waits
  }

  auto seen = sink_.SeenMessages();
  ASSERT_EQ(seen.size(), 4u);
  const int want_x[] = {0, 19, 39, 49};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].X, want_x[i]);
    EXPECT_EQ(seen[i].At - t0, 10ms * static_cast<int>(i));
  }
}

TEST_F(SenderTest, WaitingMoveGoesBeforeTheNextDiscreteMessage) {
  struct Case {
    const char* Name;
    std::function<void(Sender&)> Then;
    proto::MsgType Type;
  };
  const Case cases[] = {
      {"press", [](Sender& s) { s.Enqueue(press(3, 3)); }, proto::kinds::kPointer},
      {"pointer-mode click", [](Sender& s) { s.Enqueue(point(PointAction::kClick, 3)); },
       proto::kinds::kPoint},
      {"key", [](Sender& s) { s.Enqueue(key(3)); }, proto::kinds::kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new sink and Sender for each case, so the counts start at zero; the Sender is declared
    // second and joins its thread before the sink goes away.
    FakeSink sink(clock_);
    Sender s(sink, clock_);
    s.Enqueue(move(1));
    ASSERT_TRUE(sink.WaitSeen(1));
    s.Enqueue(move(2));  // held back: 10 ms have not passed
    ASSERT_TRUE(clock_.WaitForTimers(1));
    c.Then(s);
    ASSERT_TRUE(sink.WaitSeen(3));
    auto seen = sink.SeenMessages();
    EXPECT_EQ(seen[1].X, 2);
    EXPECT_EQ(seen[1].Action, 0);
    EXPECT_EQ(seen[2].Type, c.Type);
    // The clock was not advanced in this case, so equal times show that the message released move
    // 2 without waiting for the timer.
    EXPECT_EQ(seen[2].At, seen[0].At);  // within the same 10 ms
  }
}

// A pointer-mode move that is due waits while a plain move is held back,
// and follows it when the timer fires.
TEST_F(SenderTest, HeldPlainMoveHoldsPointModeMoves) {
  Sender s(sink_, clock_);
  const base::SteadyTime t0 = clock_.Now();
  s.Enqueue(point(PointAction::kHover, 5));
  ASSERT_TRUE(sink_.WaitSeen(1));
  // Ends the interval of the first hover, so from here on only the plain move can hold back the
  // next one.
  clock_.Advance(10ms);
  sink_.Hold(true);
  s.Enqueue(move(1));
  ASSERT_TRUE(sink_.WaitEntered(2));
  // Both wait while the move is being sent: the next plain move is not due
  // for 10 ms, the hover is.
  s.Enqueue(move(2));
  s.Enqueue(point(PointAction::kHover, 6));
  sink_.Hold(false);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Hover 5 and move 1 only: hover 6 has been due since 10 ms but must not overtake move 2.
  EXPECT_EQ(sink_.SeenMessages().size(), 2u);
  clock_.Advance(10ms);
  ASSERT_TRUE(sink_.WaitSeen(4));
  auto seen = sink_.SeenMessages();
  EXPECT_EQ(seen[2].Type, proto::kinds::kPointer);
  EXPECT_EQ(seen[2].X, 2);
  EXPECT_EQ(seen[3].Type, proto::kinds::kPoint);
  EXPECT_EQ(seen[3].X, 6);
  // Move 1 went out at 10 ms, so move 2 is due at 20 ms and the hover goes right behind it.
  EXPECT_EQ(seen[3].At - t0, 20ms);
}

TEST_F(SenderTest, WaitingPointModeMoves) {
  struct Case {
    const char* Name;
    PointAction Held;
    PointAction Then;
    std::vector<int> WantActions;  // after the first, sent move
  };
  // The numbers are PointAction values as sent: 2 is the click, 4 the drag move, 5 the drag end
  // and 6 the clear.
  const Case cases[] = {
      {"hover dropped by a click", PointAction::kHover, PointAction::kClick, {2}},
      {"drag move kept before the drag end", PointAction::kDragMove, PointAction::kDragEnd, {4, 5}},
      {"drag move dropped by a clear", PointAction::kDragMove, PointAction::kClear, {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeSink sink(clock_);
    Sender s(sink, clock_);
    s.Enqueue(point(c.Held, 1));
    ASSERT_TRUE(sink.WaitSeen(1));
    s.Enqueue(point(c.Held, 2));
    ASSERT_TRUE(clock_.WaitForTimers(1));
    s.Enqueue(point(c.Then, 3));
    // The timer firing later finds nothing; a key then shows what came before.
    clock_.Advance(10ms);
    s.Enqueue(key(65));
    ASSERT_TRUE(sink.WaitSeen(c.WantActions.size() + 2));
    auto seen = sink.SeenMessages();
    // The exact count proves the drop: a held move that survived would be due by now and would
    // show up ahead of the key. The 2 added are the first move and that key.
    ASSERT_EQ(seen.size(), c.WantActions.size() + 2);
    for (std::size_t i = 0; i < c.WantActions.size(); ++i) {
      EXPECT_EQ(seen[i + 1].Action, c.WantActions[i]) << i;
    }
    // Only the drag end case expects two actions; X = 2 shows that the kept move is the waiting
    // one, not the first one again.
    if (c.WantActions.size() == 2) {
      EXPECT_EQ(seen[1].X, 2);
    }
    EXPECT_EQ(seen.back().Key, 65);
  }
}

TEST_F(SenderTest, InputResetDropsWaitingInput) {
  Sender s(sink_, clock_);
  sink_.Hold(true);
  s.Enqueue(key(10));
  ASSERT_TRUE(sink_.WaitEntered(1));
  // Key 10 is already inside SendControl, so the reset can't take it back. These 20 keys and the
  // move are still waiting and must vanish, while the reset itself and the key after it are sent.
  for (int i = 0; i < 20; ++i) s.Enqueue(key(20 + i));
  s.Enqueue(move(5));
  s.Enqueue(proto::InputReset{});
  s.Enqueue(key(99));
  sink_.Hold(false);
  ASSERT_TRUE(sink_.WaitSeen(3));
  auto seen = sink_.SeenMessages();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Key, 10);
  EXPECT_EQ(seen[1].Type, proto::kinds::kInputReset);
  EXPECT_EQ(seen[2].Key, 99);
}

TEST_F(SenderTest, BacklogOverflowAbortsOnce) {
  for (bool with_move : {false, true}) {
    SCOPED_TRACE(with_move ? "a waiting move counts" : "keys only");
    FakeSink sink(clock_);
    {
      // The inner scope destroys the Sender before the results are read, so a late second abort or
      // send would be counted too.
      Sender s(sink, clock_);
      sink.Hold(true);
      s.Enqueue(key(1));
      ASSERT_TRUE(sink.WaitEntered(1));
      // Key 1 is being sent and no longer counts as waiting. Either 128 keys or 127 keys and a
      // move fill the backlog exactly; key 3 makes it 129 and ends the session.
      const int fill = with_move ? 127 : 128;
      for (int i = 0; i < fill; ++i) s.Enqueue(key(2));
      if (with_move) s.Enqueue(move(7));
      EXPECT_TRUE(sink.Aborts().empty());
      s.Enqueue(key(3));
      // Seen while the send is still held, so the abort does not depend on the sending thread
      // getting free.
      ASSERT_TRUE(sink.WaitAborts(1));
      s.Enqueue(key(4));
      s.Enqueue(proto::InputReset{});
      // Must come before the scope ends: the destructor joins the thread, which is parked in
      // SendControl until the hold is lifted.
      sink.Hold(false);
    }  // joins everything
    auto aborts = sink.Aborts();
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_TRUE(aborts[0].Is(ErrInputBacklog));
    EXPECT_EQ(aborts[0].Message(),
              "input event backlog exceeded 128; connection closed to release held input");
    EXPECT_EQ(sink.SeenMessages().size(), 1u);  // the key already being sent
  }
}

TEST_F(SenderTest, SendFailureAbortsAndCloses) {
  // Key 1 goes out, key 2 fails, and key 3 must not be tried. The abort carries the error that
  // SendControl returned.
  sink_.FailAt(2);
  {
    Sender s(sink_, clock_);
    s.Enqueue(key(1));
    s.Enqueue(key(2));
    s.Enqueue(key(3));
    ASSERT_TRUE(sink_.WaitAborts(1));
  }
  auto aborts = sink_.Aborts();
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].Message(), "write: broken pipe");
  auto seen = sink_.SeenMessages();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Key, 1);
}

TEST_F(SenderTest, NothingIsSentAfterTheSessionEnded) {
  {
    Sender s(sink_, clock_);
    // The session ends before the key is queued. The Sender must then drop the key and report no
    // abort, as there is no session left to end.
    sink_.End();
    s.Enqueue(key(1));
  }
  EXPECT_TRUE(sink_.SeenMessages().empty());
  EXPECT_TRUE(sink_.Aborts().empty());
}

TEST_F(SenderTest, SentNearLooksAtRecentPointerMessages) {
  Sender s(sink_, clock_);
  const base::SteadyTime t0 = clock_.Now();
  s.Enqueue(move(10, 10));
  // Waits on SentNear rather than on the sink, because the position is recorded only after
  // SendControl has returned.
  ASSERT_TRUE(recorded([&] { return s.SentNear(10, 10, t0); }));
  clock_.Advance(20ms);
  const base::SteadyTime t1 = clock_.Now();
  s.Enqueue(press(101, 99));
  s.Enqueue(point(PointAction::kHover, 50));  // pointer mode: not a Pointer
  // The hover also serves as a barrier: one thread sends in order, so once the sink has seen it,
  // the press before it has been recorded.
  ASSERT_TRUE(sink_.WaitSeen(3));

  struct Case {
    int X, Y;
    base::SteadyTime Since;
    bool Want;
  };
  // The press lies at (101, 99). (102, 98) is one pixel off on each axis and matches, while (99,
  // 100) is two off in x and (100, 101) two off in y. (10, 10) counts only when looking back to
  // t0, and the hover at (50, 0) does not count at all.
  const Case cases[] = {
      {100, 100, t1, true}, {102, 98, t1, true}, {99, 100, t1, false}, {100, 101, t1, false},
      {10, 10, t1, false},  {10, 10, t0, true},  {50, 0, t0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.SentNear(c.X, c.Y, c.Since), c.Want) << c.X << "," << c.Y;
  }
}

TEST_F(SenderTest, EdgesAreNumberedAndTheLast128Kept) {
  Sender s(sink_, clock_);
  std::vector<base::SteadyTime> sent_at(201);
  std::size_t messages = 0;
  for (int n = 1; n <= 200; ++n) {
    // Adds two messages that are not edges every tenth round; if either were counted, the edge
    // numbers would run ahead of n.
    if (n % 10 == 0) {
      s.Enqueue(move(n));  // not an edge, queued ahead of the next one
      s.Enqueue(point(PointAction::kClick, n));
      messages += 2;
    }
    switch (n % 4) {
      case 0:
        s.Enqueue(key(65));
        break;
      case 1:
        s.Enqueue(text("a"));
        break;
      case 2:
        s.Enqueue(proto::Wheel{});
        break;
      default:
        s.Enqueue(press(1, 1));
        break;
    }
    ++messages;
    ASSERT_TRUE(sink_.WaitSeen(messages));
    // The sender records the send once SendControl has returned.
    ASSERT_TRUE(recorded([&] { return s.EdgeSentAt(n).has_value(); }));
    // The clock has stood still since the Enqueue, so this is the time of sending. The 1 ms step
    // below gives each edge a time of its own, so a number off by one would be noticed.
    sent_at[n] = clock_.Now();
    clock_.Advance(1ms);
  }
  // After 200 edges the last 128 are 73 to 200, so 72 is the newest one forgotten. Numbering
  // starts at 1, and 201 has not been sent.
  EXPECT_FALSE(s.EdgeSentAt(0));
  EXPECT_FALSE(s.EdgeSentAt(72));
  EXPECT_FALSE(s.EdgeSentAt(201));
  EXPECT_EQ(s.EdgeSentAt(73), sent_at[73]);
  EXPECT_EQ(s.EdgeSentAt(150), sent_at[150]);
  EXPECT_EQ(s.EdgeSentAt(200), sent_at[200]);
}

TEST(IsEdgeTest, ClicksWheelKeysAndText) {
  EXPECT_TRUE(IsEdge(key(1)));
  EXPECT_TRUE(IsEdge(proto::Text{}));
  EXPECT_TRUE(IsEdge(proto::Wheel{}));
  EXPECT_TRUE(IsEdge(press(0, 0)));
  proto::Pointer release = press(0, 0);
  release.Action = proto::PointerAction::kRelease;
  EXPECT_TRUE(IsEdge(release));
  EXPECT_FALSE(IsEdge(move(0)));
  // A pointer-mode click is a Point message and is not numbered, although it is a click.
  EXPECT_FALSE(IsEdge(point(PointAction::kClick, 0)));
  EXPECT_FALSE(IsEdge(proto::InputReset{}));
}

}  // namespace
}  // namespace quarn::control
