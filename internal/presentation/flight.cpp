/*
 * Cuts one message at a time into chunks and keeps no more of them out than the window allows.
 * Starting a message and acknowledging a chunk both end in the same fill step, which sends while
 * there is room and then re-arms the deadline for the oldest chunk still out. Send times queue in
 * order, so an acknowledgement is matched to the front one.
 */
#include "internal/presentation/flight_internal.h"

#include <algorithm>
#include <utility>

namespace quarn::presentation {

base::Status PacketFlight::Start(const SendFunc& send, proto::AIPresentation message) {
  if (message.Data.empty() || message.Data.size() > kMaxFlightPacket) {
    return base::Fail(ErrPacketSize);
  }
  packet_ = std::move(message);
  return fill(send);
}

base::Status PacketFlight::fill(const SendFunc& send) {
  while (Sending() && sent_.size() < static_cast<std::size_t>(Limit())) {
    const std::size_t n = std::min(proto::kMaxPresentationData, packet_.Data.size());
    proto::AIPresentation chunk = packet_;
    chunk.Data = packet_.Data.Slice(0, n);
    chunk.More = n < packet_.Data.size();
    const base::SteadyTime at = clock_.Now();
    QUARN_RETURN_IF_ERROR(send(chunk));
    // Cut off only after the send succeeded, so a failed send leaves packet_ and sent_ as if this
    // chunk had not been tried.
    packet_.Data = chunk.More ? packet_.Data.Slice(n, packet_.Data.size() - n) : base::Blob();
    sent_.push_back(at);
  }
  timer_.Stop();
  timer_ = base::Timer();
  deadline_.reset();
  if (!sent_.empty()) {
    deadline_ = base::WithCancel(base::Context::Background());
    const base::SteadyTime when = sent_.front() + kFlightDeadline;
    if (when <= clock_.Now()) {
      deadline_->second();
    } else {
      timer_ = clock_.At(when, [cancel = deadline_->second] { cancel(); });
    }
  }
  return base::Ok();
}

base::Status PacketFlight::Acknowledge(const SendFunc& send) {
  if (sent_.empty()) return base::Ok();
  const auto turnaround = clock_.Now() - sent_.front();
  sent_.pop_front();
  if (fastest_.count() == 0 || fastest_ > turnaround) fastest_ = turnaround;
  using std::chrono::milliseconds;
  // With 10 ms as the fastest, 109 ms widens the window by one, 110 to 410 ms keep it and 411 ms
  // halves it.
  if (turnaround - fastest_ < milliseconds(100)) {
    window_ = std::min(Limit() + 1, kMaxFlightWindow);
  } else if (turnaround - fastest_ > milliseconds(400)) {
    window_ = std::max(Limit() / 2, 1);
  }
  return fill(send);
}

void PacketFlight::Clear() {
  timer_.Stop();
  timer_ = base::Timer();
  deadline_.reset();
  packet_ = proto::AIPresentation{};
  sent_.clear();
}

}  // namespace quarn::presentation
