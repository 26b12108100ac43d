// What a run of the updater found or did, and how it is printed.
#pragma once

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace quarn::remote_updater {

// The steps of a run, in order; each is also a progress line of "now".
inline constexpr std::array<std::string_view, 5> kSteps = {
    "Finding the update", "Checking the signature", "Downloading and checking the package",
    "Installing", "Checking that the new version runs"};
enum Step : int {
  kStepFind = 0,
  kStepSignature = 1,
  kStepDownload = 2,
  kStepInstall = 3,
  kStepCheck = 4,
};

inline constexpr std::string_view kStateCurrent = "current";
inline constexpr std::string_view kStateAvailable = "available";
inline constexpr std::string_view kStateOlder = "older";
inline constexpr std::string_view kStateInstalled = "installed";
inline constexpr std::string_view kStateFailed = "failed";

struct Report {
  // The installed version ("none" when no program is installed; empty when
  // the run failed before the version probe ended); after an installation,
  // the new one.
  std::string Installed;
  // The version before a successful installation.
  std::string Previous;
  // The verified release's version.
  std::string Latest;
  // When the release was verified.
  std::optional<base::WallTime> Checked;
  std::string State;
  // The step during which a run failed, and why.
  std::string Step;
  std::string Error;
};

// The report as one compact JSON object, times in UTC with their fraction.
std::string ReportJSON(const Report& report);

// Prints the report (JSON on standard output, or the text of its state) and
// returns the exit code: 1 when the run failed, else 0.
int PrintReport(bool json, const Report& report, std::ostream& out, std::ostream& err);

// "2026-12-08T13:20:01.5Z": RFC 3339 in UTC with the fraction's digits up to
// the last that is not zero.
std::string UTCTime(base::WallTime t);
// "2026-12-08T14:20:01+01:00": RFC 3339 in the local time zone, whole
// seconds ("Z" where the offset is zero).
std::string LocalTime(base::WallTime t);

}  // namespace quarn::remote_updater
