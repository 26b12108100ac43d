// The one path by which a session window sends input to the remote
// computer. The window enqueues without ever waiting on the network; the
// Sender's own thread sends in order on the control channel, lets at most
// one pointer move through every 10 ms (the newest wins), ends the session
// when input piles up, and remembers what it sent so the window can spot
// the remote pointer echoing its own moves and time the remote's reaction
// to clicks, wheel turns and keys.
//
// Threads: Enqueue, SentNear and EdgeSentAt may be called from any thread
// and hold the Sender's mutex only briefly. Exactly one thread sends. The
// Sink's methods are never called with the mutex held.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/internal/control/sink.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/proto/message.h"

namespace quarn::control {

// Waiting messages beyond which the Sender gives the session up.
inline constexpr std::size_t kMaxBacklog = 128;
// Least time between two pointer moves of one kind.
inline constexpr std::chrono::milliseconds kMoveInterval{10};

inline const base::Error ErrInputBacklog{
    "input event backlog exceeded 128; connection closed to release held input"};

// An edge is a click, wheel or key event: every Text, Key and Wheel message
// and every Pointer press or release. Edges are numbered 1, 2, 3, … in
// sending order, as the remote's frame telemetry counts them.
bool IsEdge(const proto::Message& msg);

class Sender {
 public:
  // Starts the sending thread. The sink and the clock must outlive the Sender.
  explicit Sender(Sink& sink, base::Clock& clock = base::RealClock());
  // Stops accepting input and joins the thread, waiting for a SendControl in
  // progress to return.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Queues a message for sending. Plain pointer moves and pointer-mode moves
  // (hover, drag move) are coalesced, the newest waiting one of each kind
  // kept; any other message first queues a waiting plain move, so a click
  // lands after the move that led to it. InputReset drops everything still
  // waiting. Ignored once the Sender has closed.
  void Enqueue(proto::MessagePtr msg);
  template <std::derived_from<proto::Message> M>
  void Enqueue(M msg) {
    Enqueue(std::make_unique<M>(std::move(msg)));
  }

  // True when a Pointer message sent at or after `since` lay within one
  // pixel of (x, y) on both axes; the last 128 are remembered.
  bool SentNear(int x, int y, base::SteadyTime since);
  // When edge n was sent, while it is among the last 128.
  std::optional<base::SteadyTime> EdgeSentAt(std::uint64_t n);

 private:
  struct SentPoint {
    base::SteadyTime At;
    int X = 0;
    int Y = 0;
  };
  struct Next {
    proto::MessagePtr Msg;
    std::optional<base::SteadyTime> ArmAt;  // wake the thread then
  };

  void run();
  Next next();
  Next paced(proto::MessagePtr& waiting, std::optional<base::SteadyTime>& last,
             base::SteadyTime now);
  void sent(const proto::Message& msg);
  void finish();

  std::mutex mu_;
  Sink& sink_;
  std::deque<proto::MessagePtr> queue_;
  proto::MessagePtr move_;        // newest plain move waiting
  proto::MessagePtr point_move_;  // newest hover or drag move waiting
  bool closed_ = false;
  base::Chan<bool> wake_{1};
  std::optional<base::SteadyTime> last_move_;
  std::optional<base::SteadyTime> last_point_;
  bool timer_pending_ = false;
  base::Clock& clock_;
  std::deque<SentPoint> points_;
  std::uint64_t edges_ = 0;
  std::array<base::SteadyTime, 128> edge_at_{};

  // Touched by the sending thread only (and by the destructor after it).
  base::Timer timer_;
  // Calls AbortInput when the backlog overflows, off the enqueuing thread.
  std::jthread aborter_;
  std::jthread task_;
};

// A Sender for the session behind `sink`, already sending.
std::unique_ptr<Sender> NewSender(Sink& sink, base::Clock& clock = base::RealClock());

}  // namespace quarn::control
