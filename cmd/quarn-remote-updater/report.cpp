/*
 * Turns a finished updater report into one line of JSON or text and derives the exit code from its
 * state. PrintReport picks the form: JSON goes through ReportJSON and carries UTC times, while the
 * status text shows local time. Nothing is kept between calls, so a report can be printed more
 * than once.
 */
#include "cmd/quarn-remote-updater/report.h"

#include <ctime>
#include <tuple>

#include <fmt/format.h>

#include "internal/base/json.h"

namespace quarn::remote_updater {

namespace {

// The JSON form: keys in this order, the optional ones left out when empty.
struct ReportJSONRecord {
  std::string Installed;
  std::string Previous;
  std::string Latest;
  std::string Checked;
  std::string State;
  std::string Step;
  std::string Error;
  // "installed" and "state" are written even when empty. A report without a check time has no
  // "last_check" key at all, since ReportJSON passes an empty string for it.
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("installed", &ReportJSONRecord::Installed),
      base::json::Field("previous", &ReportJSONRecord::Previous, base::json::kOmitEmpty),
      base::json::Field("latest", &ReportJSONRecord::Latest, base::json::kOmitEmpty),
      base::json::Field("last_check", &ReportJSONRecord::Checked, base::json::kOmitEmpty),
      base::json::Field("state", &ReportJSONRecord::State),
      base::json::Field("step", &ReportJSONRecord::Step, base::json::kOmitEmpty),
      base::json::Field("error", &ReportJSONRecord::Error, base::json::kOmitEmpty));
};

// Works on the absolute offset so that the sign appears once: -12600 gives 12600 / 3600 = 3 and
// 210 % 60 = 30, hence "-03:30". Seconds beyond a whole minute are dropped.
std::string offsetText(long seconds) {
  if (seconds == 0) return "Z";
  char sign = seconds < 0 ? '-' : '+';
  long a = seconds < 0 ? -seconds : seconds;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

}  // namespace

std::string UTCTime(base::WallTime t) {
  auto since = t.time_since_epoch();
  // Rounding down keeps the remainder non-negative before 1970: -0.5 s becomes second -1 plus
  // 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    // Padding to nine digits keeps the leading zeros: 45 ms is "045000000" and ends as ".045".
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  return out + "Z";
}

std::string LocalTime(base::WallTime t) {
  std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offsetText(tm.tm_gmtoff));
}

std::string ReportJSON(const Report& report) {
  // The values are matched by position, so they must follow the member order of ReportJSONRecord;
  // all are strings, and a swap would still compile.
  ReportJSONRecord j{report.Installed, report.Previous,
                     report.Latest,    report.Checked ? UTCTime(*report.Checked) : std::string(),
                     report.State,     report.Step,
                     report.Error};
  return base::json::Encode(j);
}

int PrintReport(bool json, const Report& report, std::ostream& out, std::ostream& err) {
  // Set before the form is chosen: a failure printed as JSON goes to out, not err, and still
  // returns 1.
  int code = report.State == kStateFailed ? 1 : 0;
  if (json) {
    out << ReportJSON(report) << "\n";
  } else if (report.State == kStateFailed) {
    err << report.Error << "\n";
  } else if (report.State == kStateInstalled) {
    out << "Installed Quarn Zirare " << report.Latest << "\n";
  } else {
    out << "Installed " << report.Installed << " \u00b7 latest " << report.Latest
        << " \u00b7 checked " << (report.Checked ? LocalTime(*report.Checked) : std::string())
        << "\n";
  }
  out.flush();
  err.flush();
  return code;
}

}  // namespace quarn::remote_updater
