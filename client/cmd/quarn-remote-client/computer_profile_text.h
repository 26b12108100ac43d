// Every text the Computers page shows or searches for one computer, made
// from its listing, its stored system profile and the user's private note:
// the table's cells, a card's profile lines and meta line, the labelled
// profile fields of the details panel, the search text and the sort keys,
// with the date, uptime, size, display and network wordings they share.
//
// Pure functions: they read their arguments and the active catalogue;
// nothing is kept. Dates are in local time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/computers/store.h"
#include "internal/discovery/service.h"
#include "internal/profile/profile.h"

namespace quarn::remote_client {

// The table's columns, in the order the sort numbers them.
enum class ComputerColumn : std::uint8_t {
  kName,
  kUser,
  kOS,
  kModel,
  kCPU,
  kRAM,
  kDiskFree,
  kIP,
  kQuarnID,
  kAgent,
  kStatus,
  kAsOf,
};
inline constexpr std::size_t kComputerColumns = 12;

// What the page shows of one computer; built on every use, never kept.
struct PresentedComputer {
  // One text per column; several hold two lines.
  std::array<std::string, kComputerColumns> Cells{};
  // Each column's full text (all disks and adapters); only for Search.
  std::array<std::string, kComputerColumns> Full{};
  // A card's two profile lines; empty without a profile.
  std::array<std::string, 2> CardLines{};
  std::string Details;  // ProfileDetails; empty without a profile
  std::string Search;   // what the computer search matches against
  std::uint64_t RAM = 0;
  std::uint64_t DiskFree = 0;
  std::int64_t Received = 0;  // nanoseconds since 1970; 0 without a profile
  bool HasProfile = false;    // the record's Key is set
  bool HasDiskFree = false;   // the summary disk reports its free space
};

// One labelled line of a profile, in display order.
struct ProfileField {
  std::string Label;
  std::string Value;  // may hold line feeds
  bool Disk = false;
  bool Network = false;
};

// The time of day a long date ends with.
enum class DayTime : std::uint8_t {
  kNone,
  kMinutes,         // 14:05
  kSecondsAndZone,  // 14:05:09 CET
};

// Shared wordings.
std::string JoinParts(const std::vector<std::string>& parts);
std::string MonthName(int month);
std::string ShortDate(std::chrono::sys_seconds t);
std::string LongDate(std::chrono::sys_seconds t, std::string_view separator, DayTime layout);
std::string ProfileUptime(std::chrono::seconds d);
std::string ExactBytes(std::uint64_t count);
std::string ProfileOSLabel(const profile::Profile& p);
std::string ProfileCPULabel(const profile::Profile& p);
std::string DisplayLabel(std::uint32_t width, std::uint32_t height, std::uint32_t scale,
                         std::uint32_t refresh, bool primary);
std::string NetworkLabel(const profile::Network& n);

// A profile as labelled fields, as one details text, and as a card's two
// lines. A received time at the epoch stands for a missing time.
std::vector<ProfileField> ProfileFields(computers::Time received, const profile::Profile& p);
std::string ProfileDetails(computers::Time received, const profile::Profile& p);
std::array<std::string, 2> ProfileCardLines(computers::Time received, const profile::Profile& p);

// Everything the page shows of a listed computer. `record` is the profile
// stored under the entry's store identity (empty when none), `note` the
// private note, `own` this viewer's release text for the version notice.
PresentedComputer PresentComputer(const discovery::Service& listing,
                                  const computers::ProfileRecord& record, std::string_view note,
                                  std::string_view own);

// A table row's seven columns as (first line, second line).
std::array<std::pair<std::string, std::string>, 7> SummaryParts(
    const PresentedComputer& c, const computers::ProfileRecord& record);

// A card's small meta line: Quarn ID, relay or address, agent release.
std::string CardMeta(const discovery::Service& listing, const computers::ProfileRecord& record);

// The agent's release as listed, else as its profile reports it.
std::string AgentRelease(const discovery::Service& listing, const computers::ProfileRecord& record);
// The bare release number: "v0.70.1-3-g1a2b3c4-dirty · linux" gives
// "0.70.1".
std::string ShortVersion(std::string_view version);

// The copyable details text of the details panel: the profile's when one
// is stored, else the listing's facts and why there is no profile yet.
std::string ComputerDetailsText(std::string_view note, const discovery::Service& listing,
                                const computers::ProfileRecord& record);
// The details text of a computer with a profile, under its shown name.
std::string ProfileText(std::string_view name, const computers::ProfileRecord& record);

}  // namespace quarn::remote_client
