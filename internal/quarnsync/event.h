// One entry of the viewer's sync log: what the sync service records as files
// are queued, sent, received, refused and removed, and as computers leave.
// The panel and the toolbar button read the log through the chat model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace quarn::quarnsync {

// The kinds of events, as texts.
using EventKind = std::string;
inline constexpr std::string_view kEventSent = "sent";
inline constexpr std::string_view kEventReceived = "received";
inline constexpr std::string_view kEventFailed = "failed";
inline constexpr std::string_view kEventRemoved = "removed";
inline constexpr std::string_view kEventDisconnected = "disconnected";

struct Event {
  EventKind Kind;
  // The distribution round that queued an outgoing file; 0 for incoming
  // files, removals and notices.
  std::uint64_t Distribution = 0;
  // The outgoing distribution was abandoned for this computer.
  bool Cancelled = false;
  // From the viewer to the computer.
  bool Outgoing = false;
  // The file's name; for a stored incoming file the name it got in inbound.
  std::string File;
  // The computer's name; empty for refusals that concern no computer.
  std::string Computer;
  // Bytes acknowledged (outgoing) or written (incoming).
  std::int64_t Bytes = 0;
  std::int64_t Size = 0;
  // This computer's transfer of the file has ended, well or not.
  bool Done = false;
  // It ended stored and checked.
  bool Verified = false;
  // Why it failed, or the notice text.
  std::string Reason;
  // When it was logged.
  base::WallTime Time{};
  // When the transfer began; zero for events not made from transfer
  // progress.
  base::WallTime Started{};
};

}  // namespace quarn::quarnsync
