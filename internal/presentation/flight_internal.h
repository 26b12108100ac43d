// The packet flight: one large message (a video packet, a picture, a slide)
// leaves in chunks of at most 16384 bytes with a small window of chunks
// unacknowledged, sized from the turnaround times the flight measures, and
// a deadline that passes when the agent stops acknowledging.
//
// Belongs to the one thread that runs its job; takes no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/proto/ai_presentation.h"

namespace quarn::presentation {

// Writes one whole message on the session's control channel.
using SendFunc = std::function<base::Status(const proto::Message&)>;

inline constexpr std::size_t kMaxFlightPacket = 16777216;
inline constexpr int kMaxFlightWindow = 8;
// No acknowledgement this long after the oldest unacknowledged chunk: the
// connection is too slow.
inline constexpr std::chrono::seconds kFlightDeadline{8};

inline const base::Error ErrPacketSize{"The video contains a packet outside the supported size."};

class PacketFlight {
 public:
  explicit PacketFlight(base::Clock& clock) : clock_(clock) {}
  PacketFlight(const PacketFlight&) = delete;
  PacketFlight& operator=(const PacketFlight&) = delete;

  // Begins cutting `message` (its Data 1 byte to 16 MiB) and sends what the
  // window allows.
  base::Status Start(const SendFunc& send, proto::AIPresentation message);
  // One acknowledgement: measures the oldest chunk's turnaround, adjusts
  // the window and sends more. Nothing happens with nothing unacknowledged.
  base::Status Acknowledge(const SendFunc& send);
  // Forgets the packet, the unacknowledged chunks and the deadline; the
  // window and the fastest turnaround stay for the job's next packet.
  void Clear();
  // Drops the rest of the packet being cut; sent chunks stay unacknowledged.
  void Discard() { packet_.Data = {}; }

  int Limit() const { return window_ < 1 ? 1 : window_; }
  bool Sending() const { return !packet_.Data.empty(); }
  // A new packet may start.
  bool Open() const { return !Sending() && sent_.size() < static_cast<std::size_t>(Limit()); }
  bool Busy() const { return Sending() || !sent_.empty(); }
  // Ends when the deadline passes; none while nothing is unacknowledged.
  const base::Context* Deadline() const { return deadline_ ? &deadline_->first : nullptr; }
  std::size_t Unacknowledged() const { return sent_.size(); }

 private:
  base::Status fill(const SendFunc& send);

  base::Clock& clock_;
  proto::AIPresentation packet_;
  std::deque<base::SteadyTime> sent_;
  base::Timer timer_;
  std::optional<std::pair<base::Context, base::CancelFunc>> deadline_;
  int window_ = 0;
  std::chrono::nanoseconds fastest_{0};
};

}  // namespace quarn::presentation
