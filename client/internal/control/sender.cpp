/*
 * Sends control messages from a worker thread, so callers of Enqueue do not wait for the sink.
 * Ordered messages go through a queue, while plain pointer moves and pointer-mode moves each wait
 * in a slot where a newer one replaces the older. run() wakes, drains the queue first, then sends
 * waiting moves at a limited pace, arming a timer when one is early. Sent positions and edge times
 * are kept for SentNear and EdgeSentAt. mu_ guards the shared state and is not held while sending;
 * a full queue or a failed send closes the sender for good.
 */
#include "client/internal/control/sender.h"

#include <cstdlib>
#include <utility>

#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"

namespace quarn::control {

namespace {

constexpr std::size_t kKeptPoints = 128;

bool isPlainMove(const proto::Message& msg) {
  const auto* p = proto::MessageAs<proto::Pointer>(&msg);
  return p != nullptr && p->Action == proto::PointerAction::kMove;
}

std::optional<proto::PointAction> pointAction(const proto::Message* msg) {
  const auto* p = proto::MessageAs<proto::Point>(msg);
  if (p == nullptr) return std::nullopt;
  return p->Action;
}

}  // namespace

bool IsEdge(const proto::Message& msg) {
  switch (msg.Type()) {
    case proto::kinds::kText:
    case proto::kinds::kKey:
    case proto::kinds::kWheel:
      return true;
    case proto::kinds::kPointer:
      return !isPlainMove(msg);
    default:
      return false;
  }
}

Sender::Sender(Sink& sink, base::Clock& clock) : sink_(sink), clock_(clock) {
  task_ = std::jthread([this] { run(); });
}

std::unique_ptr<Sender> NewSender(Sink& sink, base::Clock& clock) {
  return std::make_unique<Sender>(sink, clock);
}

Sender::~Sender() {
  {
    // The lock ends before the joins, since the worker takes mu_ too. Closing wake_ ends its wait,
    // and the timer is stopped last because the worker may arm it until joined.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_.Close();
  if (task_.joinable()) task_.join();
  if (aborter_.joinable()) aborter_.join();
  timer_.Stop();
}

void Sender::Enqueue(proto::MessagePtr msg) {
  if (!msg) return;
  bool wake = false;
  bool overflow = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    const auto action = pointAction(msg.get());
    if (isPlainMove(*msg)) {
      move_ = std::move(msg);
      wake = true;
    } else if (action == proto::PointAction::kHover || action == proto::PointAction::kDragMove) {
      point_move_ = std::move(msg);
      wake = true;
    } else {
      if (action && point_move_) {
        // A drag ends where it was last seen; a waiting hover is stale.
        if (*action == proto::PointAction::kDragEnd &&
            pointAction(point_move_.get()) == proto::PointAction::kDragMove) {
          queue_.push_back(std::move(point_move_));
        }
        point_move_.reset();
      }
      // A reset discards all that waits and is then queued itself.
      if (msg->Type() == proto::kinds::kInputReset) {
        queue_.clear();
        move_.reset();
        point_move_.reset();
      } else if (move_) {
        // The waiting move goes first, so a button press lands where the pointer was.
        queue_.push_back(std::move(move_));
      }
      if (queue_.size() < kMaxBacklog) {
        queue_.push_back(std::move(msg));
        wake = true;
      } else {
        // Held keys and buttons are released by the session's end rather
        // than arriving late.
        closed_ = true;
        queue_.clear();
        move_.reset();
        point_move_.reset();
        overflow = true;
      }
    }
  }
  if (overflow) {
    // Runs on its own thread so the caller does not wait for AbortInput. closed_ is already set,
    // so this branch is taken at most once.
    aborter_ = std::jthread([this] { sink_.AbortInput(ErrInputBacklog); });
    return;
  }
  if (wake) wake_.TrySend(true);
}

bool Sender::SentNear(int x, int y, base::SteadyTime since) {
  std::lock_guard lock(mu_);
  // Newest first, stopping at the first entry older than since, which relies on points_ being in
  // time order. A sent (101, 99) matches (100, 100), a sent (102, 100) does not.
  for (auto it = points_.rbegin(); it != points_.rend() && it->At >= since; ++it) {
    if (std::llabs(std::int64_t{it->X} - x) <= 1 && std::llabs(std::int64_t{it->Y} - y) <= 1) {
      return true;
    }
  }
  return false;
}

std::optional<base::SteadyTime> Sender::EdgeSentAt(std::uint64_t n) {
  std::lock_guard lock(mu_);
  // Edges count from 1 and the array is a ring: with S slots and S + 5 edges sent, number 5 has
  // been overwritten and 6 is the oldest left.
  if (n == 0 || n > edges_ || edges_ - n >= edge_at_.size()) return std::nullopt;
  return edge_at_[n % edge_at_.size()];
}

Sender::Next Sender::paced(proto::MessagePtr& waiting, std::optional<base::SteadyTime>& last,
                           base::SteadyTime now) {
  if (!last || now - *last >= kMoveInterval) {
    last = now;
    return Next{std::move(waiting), std::nullopt};
  }
  // One timer serves both kinds of move; when it fires, next() decides again.
  if (timer_pending_) return {};
  timer_pending_ = true;
  return Next{nullptr, *last + kMoveInterval};
}

Sender::Next Sender::next() {
  const base::SteadyTime now = clock_.Now();  // read before locking: the clock has its own lock
  std::lock_guard lock(mu_);
  if (closed_) return {};
  if (!queue_.empty()) {
    Next n{std::move(queue_.front()), std::nullopt};
    queue_.pop_front();
    return n;
  }
  // A pointer-mode move is not considered while a plain move is held back.
  if (move_) return paced(move_, last_move_, now);
  if (point_move_) return paced(point_move_, last_point_, now);
  return {};
}

void Sender::sent(const proto::Message& msg) {
  const base::SteadyTime now = clock_.Now();
  std::lock_guard lock(mu_);
  if (const auto* p = proto::MessageAs<proto::Pointer>(&msg)) {
    if (points_.size() == kKeptPoints) points_.pop_front();
    points_.push_back(SentPoint{now, p->X, p->Y});
  }
  if (IsEdge(msg)) {
    ++edges_;
    edge_at_[edges_ % edge_at_.size()] = now;
  }
}

void Sender::run() {
  const base::Context done = sink_.Done();
  for (;;) {
    if (!wake_.Recv(done) || done.Done()) break;
    for (;;) {
      Next n = next();
      if (n.ArmAt && clock_.Now() >= *n.ArmAt) {
        // The clock passed the time while next() decided on an older
        // reading: decide again rather than arm a timer that is already due.
        std::lock_guard lock(mu_);
        timer_pending_ = false;
        continue;
      }
      if (n.ArmAt) {
        // The previous timer has fired by now (a new one is armed only after
        // its callback cleared the pending flag): stopping it cannot wait
        // long.
        timer_ = clock_.At(*n.ArmAt, [this] {
          {
            // The flag must be cleared before the wake, or next() would arm no timer for a move
            // that is still early.
            std::lock_guard lock(mu_);
            timer_pending_ = false;
          }
          wake_.TrySend(true);
        });
      }
      if (!n.Msg) break;
      if (auto st = sink_.SendControl(*n.Msg); !st) {
        sink_.AbortInput(st.error());
        finish();
        return;
      }
      sent(*n.Msg);
    }
  }
  finish();
}

// Later messages are refused, but points_ and the edge times stay, so SentNear and EdgeSentAt
// still answer.
void Sender::finish() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    move_.reset();
    point_move_.reset();
    timer_pending_ = false;
  }
  // Outside the lock, because the timer's callback takes mu_.
  timer_.Stop();
}

}  // namespace quarn::control
