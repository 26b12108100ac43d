// The two logs of a work folder: actions.log, one line per command for the
// person who lets the AI work, and connections, one tab-separated record
// per connection to a computer.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/response.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace quarn::remote_client_ai {

inline constexpr std::string_view kActionLog = "actions.log";
inline constexpr std::string_view kConnectionLog = "connections";
// What the connection log reader takes: the file's first 8 MiB, lines of at
// most 64 KiB.
inline constexpr std::size_t kMaxConnectionLog = 8 << 20;
inline constexpr std::size_t kMaxConnectionLine = 64 << 10;

// One record of the connection log.
struct ConnectionEntry {
  // Unix seconds: the attempt's start and the moment the record was written.
  std::int64_t Start = 0;
  std::int64_t End = 0;
  std::string Computer;
  // The computer's short identifier ("abc-def"), empty when unknown.
  std::string ID;
  // "lan" or "relay"; empty without a route.
  std::string Via;
  // The LAN address dialled, for "lan".
  std::string Address;
  // "ok", or why the connection failed or ended.
  std::string Result;
};

// The first three hexadecimal digits of a 64-digit fingerprint, "-" and the
// next three; empty for anything else.
std::string ShortID(std::string_view fingerprint);

// Builds the action line of a command, appends it to actions.log and
// returns it; " (action log unavailable)" is added when it could not be
// written.
std::string Record(const Profile& p, const Request& req, const Response& r,
                   base::WallTime now = std::chrono::system_clock::now());

// The action line alone: "HH:MM:SS who · computer · action · status".
std::string ActionLine(const Profile& p, const Request& req, const Response& r, base::WallTime now);

// Appends a line and a line feed to actions.log in one write.
base::Status LogLine(const Profile& p, std::string_view line);

// Appends a record to the connection log; failures are ignored.
void LogConnection(const Profile& p, ConnectionEntry entry);

// The records of the connection log in file order, from its last
// kMaxConnectionLog bytes; an unreadable log has none.
std::vector<ConnectionEntry> Connections(const Profile& p);
// The records in `data`: lines of 7 tab-separated fields whose first two are
// decimal numbers; a line over kMaxConnectionLine bytes is skipped.
std::vector<ConnectionEntry> ParseConnections(std::string_view data);

// The LAN address that last worked for the computer with this fingerprint,
// or empty.
std::string LastLAN(const Profile& p, std::string_view fingerprint);

// The connections command: the log newest first, or "no connections yet".
void PrintConnections(const Profile& p, std::ostream& out);
// The lines PrintConnections writes for these records.
std::string FormatConnections(const std::vector<ConnectionEntry>& entries);

}  // namespace quarn::remote_client_ai
