/*
 * Builds the display texts for one computer from its listing, its stored profile and the private
 * note. ProfileFields turns a profile into labelled fields, and the details string, the copyable
 * text and the full disk and network texts are built from that list, so a field added there
 * reaches them together. PresentComputer fills Cells and Full from the listing, overlays the
 * profile, then joins both into Search. SummaryParts later splits some finished cells at their
 * line feeds, so the two must agree on cell layout. An empty record Key means there is no profile.
 */
#include "client/cmd/quarn-remote-client/computer_profile_text.h"

#include <re2/re2.h>

#include <ctime>

#include "client/cmd/quarn-remote-client/update_notice.h"
#include "client/internal/i18n/i18n.h"
#include "internal/base/text.h"
#include "internal/proto/version.h"

namespace quarn::remote_client {

namespace {

// Also a parsing mark: AgentRelease and ShortVersion cut a version text at its first occurrence,
// so changing it changes what they strip.
constexpr std::string_view kPartSeparator = " · ";

bool receivedSet(computers::Time t) { return t.time_since_epoch().count() != 0; }

// Rounds down rather than toward zero, so a time with a fraction of a second never lands in a
// later second.
std::chrono::sys_seconds receivedSeconds(computers::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

std::tm localParts(std::chrono::sys_seconds t) {
  const std::time_t seconds = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm parts{};
  // A time that cannot be converted yields an all-zero tm instead of an indeterminate one;
  // LongDate would print that as "0 Jan 1900".
  if (localtime_r(&seconds, &parts) == nullptr) return std::tm{};
  return parts;
}

std::string formatLocal(std::chrono::sys_seconds t, const char* layout) {
  const std::tm parts = localParts(t);
  char out[64];
  // strftime returns 0 when the result does not fit the buffer, which makes the returned string
  // empty rather than cut off.
  const std::size_t n = std::strftime(out, sizeof out, layout, &parts);
  return std::string(out, n);
}

// Keeps empty parts, unlike JoinParts: {"a", "", "b"} with ", " gives "a, , b". Search relies on
// nothing more than this plain join.
std::string joinWith(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// A labelled line whose continuation lines are indented by two spaces.
std::string labelledLine(std::string_view label, std::string_view value) {
  std::string out(label);
  out += ": ";
  for (char c : value) {
    out += c;
    // The indent follows the line feed, so a continuation line cannot be taken for a new label:
    // "first\nsecond" becomes "first", then "  second".
    if (c == '\n') out += "  ";
  }
  out += '\n';
  return out;
}

// Without a line feed, find gives npos and substr returns the whole text. The result is a view, so
// the text must outlive it.
std::string_view firstLineOf(std::string_view text) { return text.substr(0, text.find('\n')); }

// Returns an empty view for a one-line text and drops a third and later lines.
std::string_view secondLineOf(std::string_view text) {
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {};
  return firstLineOf(text.substr(nl + 1));
}

// Removes spaces and middle dots at both ends.
std::string trimSpacesAndDots(std::string_view s) {
  // The dot takes more than one byte in UTF-8, so it is compared and removed as a string, by its
  // size, not as a char.
  constexpr std::string_view kDot = "\u00b7";
  // Spaces and dots may alternate, so passes repeat until one removes nothing. " · LAN" loses the
  // space and the dot in the first pass, the next space in the second, and the third ends the loop
  // with "LAN".
  for (bool cut = true; cut;) {
    cut = false;
    if (s.starts_with(' ')) s.remove_prefix(1), cut = true;
    if (s.starts_with(kDot)) s.remove_prefix(kDot.size()), cut = true;
    if (s.ends_with(' ')) s.remove_suffix(1), cut = true;
    if (s.ends_with(kDot)) s.remove_suffix(kDot.size()), cut = true;
  }
  return std::string(s);
}

std::string coresText(std::uint32_t cores) {
  return i18n::N(static_cast<std::int64_t>(cores), "{n} core", "{n} cores");
}

// The service name is only the fallback; it can be a long form such as
// "desk._quarnremote._tcp.local." where the host name is "desk".
std::string shownName(const discovery::Service& s) {
  return s.Hostname.empty() ? s.Name : s.Hostname;
}

}  // namespace

// Skips empty parts, so callers pass an empty string for anything absent. The separator depends on
// the output so far and not on the index, which is why {"", "a", "", "b"} gives "a · b" with no
// leading separator.
std::string JoinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += kPartSeparator;
    out += p;
  }
  return out;
}

std::string MonthName(int month) {
  switch (month) {
    case 1:
      return i18n::T("Jan");
    case 2:
      return i18n::T("Feb");
    case 3:
      return i18n::T("Mar");
    case 4:
      return i18n::T("Apr");
    case 5:
      return i18n::T("May");
    case 6:
      return i18n::T("Jun");
    case 7:
      return i18n::T("Jul");
    case 8:
      return i18n::T("Aug");
    case 9:
      return i18n::T("Sep");
    case 10:
      return i18n::T("Oct");
    case 11:
      return i18n::T("Nov");
    // Covers 12 and also every number outside 1 to 12. The callers here pass tm_mon + 1, which
    // stays in range.
    default:
      return i18n::T("Dec");
  }
}

std::string ShortDate(std::chrono::sys_seconds t) {
  const std::tm parts = localParts(t);
  // tm_mon counts from 0, while MonthName counts from 1.
  return i18n::F("{day} {month}", "day", parts.tm_mday, "month", MonthName(parts.tm_mon + 1));
}

// The separator stands only between date and time: a space gives a one-line text, a line feed the
// two-line table cell. With kNone it is not used.
std::string LongDate(std::chrono::sys_seconds t, std::string_view separator, DayTime layout) {
  const std::tm parts = localParts(t);
  std::string out =
      i18n::F("{day} {month} {year}", "day", parts.tm_mday, "month", MonthName(parts.tm_mon + 1),
              "year", static_cast<std::int64_t>(parts.tm_year) + 1900);
  if (layout == DayTime::kNone) return out;
  out += separator;
  out += formatLocal(t, layout == DayTime::kMinutes ? "%H:%M" : "%H:%M:%S %Z");
  return out;
}

// Shows the two largest units and drops the rest. 88220 seconds are 1470 minutes, so 1 day, 24 %
// 24 = 0 hours and 30 minutes, printed as "1 d 0 h". A negative duration is raised to 0 and prints
// "0 min".
std::string ProfileUptime(std::chrono::seconds d) {
  const std::int64_t m = std::max<std::int64_t>(d.count() / 60, 0);
  const std::int64_t days = m / 1440;
  const std::int64_t hours = (m / 60) % 24;
  const std::int64_t minutes = m % 60;
  if (days > 0) return i18n::F("{days} d {hours} h", "days", days, "hours", hours);
  if (hours > 0) return i18n::F("{hours} h {minutes} min", "hours", hours, "minutes", minutes);
  return i18n::F("{minutes} min", "minutes", minutes);
}

std::string ExactBytes(std::uint64_t count) {
  return i18n::F("{size} ({bytes} bytes)", "size", profile::Bytes(count), "bytes", count);
}

std::string ProfileOSLabel(const profile::Profile& p) {
  return JoinParts({p.OSName(), p.OSBuild.empty() ? std::string()
                                                  : i18n::F("build {build}", "build", p.OSBuild)});
}

std::string ProfileCPULabel(const profile::Profile& p) {
  // Zero cores means the count was not reported; without this return the label would end in a
  // count of 0.
  if (p.Cores == 0) return p.CPU;
  return JoinParts({p.CPU, coresText(p.Cores)});
}

// The size is printed unconditionally, so the label is never empty. A scale or refresh of 0 counts
// as unknown and is left out.
std::string DisplayLabel(std::uint32_t width, std::uint32_t height, std::uint32_t scale,
                         std::uint32_t refresh, bool primary) {
  return JoinParts({std::to_string(width) + " × " + std::to_string(height),
                    scale > 0 ? std::to_string(scale) + "%" : std::string(),
                    refresh > 0 ? std::to_string(refresh) + " Hz" : std::string(),
                    primary ? i18n::T("primary") : std::string()});
}

// One head line with name, Wi-Fi and speed, then a line for each address, the gateways and the
// MAC. An adapter with nothing set gives an empty string, which makes ProfileFields drop it.
std::string NetworkLabel(const profile::Network& n) {
  std::string head = n.Name;
  // Joining through JoinParts lets an adapter without a name start with its Wi-Fi part instead of
  // a separator.
  if (!n.WiFi.empty()) head = JoinParts({head, "Wi-Fi " + n.WiFi});
  if (n.Speed > 0) head = JoinParts({head, profile::Speed(n.Speed)});
  std::vector<std::string> lines;
  if (!head.empty()) lines.push_back(head);
  for (const auto& ip : n.IPs) lines.push_back(ip);
  if (!n.Gateways.empty()) {
    lines.push_back(i18n::F("Gateway: {addresses}", "addresses", joinWith(n.Gateways, ", ")));
  }
  if (!n.MAC.empty()) lines.push_back("MAC: " + n.MAC);
  return joinWith(lines, "\n");
}

// The order of the add calls is the display order in the details panel and the copied text.
std::vector<ProfileField> ProfileFields(computers::Time received, const profile::Profile& p) {
  std::vector<ProfileField> fields;
  // Drops empty values, so an unreported fact leaves no bare label. The two flags let
  // PresentComputer pick out the disk and network fields without comparing translated labels.
  const auto add = [&](std::string label, std::string value, bool disk = false,
                       bool network = false) {
    if (value.empty()) return;
    fields.push_back({std::move(label), std::move(value), disk, network});
  };
  add(i18n::T("OS"), ProfileOSLabel(p));
  // LastBoot counts seconds since 1970, and 0 stands for not reported.
  if (p.LastBoot > 0) {
    const std::chrono::sys_seconds boot{std::chrono::seconds(p.LastBoot)};
    std::string value = LongDate(boot, " ", DayTime::kSecondsAndZone);
    // Compared in whole seconds: a boot time far ahead must not overflow.
    if (receivedSet(received) && receivedSeconds(received) > boot) {
      // Uptime runs from the boot to the moment the profile was received, not to now, so an old
      // record keeps the same text. A received time equal to or before the boot shows the boot
      // time alone.
      value = i18n::F("{time} · up {uptime}", "time", value, "uptime",
                      ProfileUptime(receivedSeconds(received) - boot));
    }
    add(i18n::T("Last boot"), std::move(value));
  }
  add(i18n::T("Agent version"), p.AgentVersion);
  add(i18n::T("Manufacturer"), p.Manufacturer);
  add(i18n::T("Model"), p.Model);
  add(i18n::T("CPU"), ProfileCPULabel(p));
  if (p.RAM > 0) add(i18n::T("RAM"), ExactBytes(p.RAM));
  for (const auto& g : p.GPUs) {
    add(i18n::T("Graphics"),
        g.Driver.empty() ? g.Name
                         : JoinParts({g.Name, i18n::F("driver {version}", "version", g.Driver)}));
  }
  for (std::size_t i = 0; i < p.Displays.size(); ++i) {
    const profile::Display& d = p.Displays[i];
    // Numbers start at 1 and appear only when there are several displays. As DisplayLabel is never
    // empty, no number is skipped.
    add(p.Displays.size() > 1 ? i18n::F("Display {number}", "number", i + 1) : i18n::T("Display"),
        DisplayLabel(d.Width, d.Height, d.Scale, d.Refresh, d.Primary));
  }
  // Power is optional: without it there is no battery line, whereas a charge of 0 is still
  // printed.
  if (p.Power) {
    const int percent = p.Power->Percent;
    add(i18n::T("Battery"), p.Power->OnAC ? i18n::F("{percent}% · on mains", "percent", percent)
                                          : i18n::F("{percent}% · on battery", "percent", percent));
  }
  for (const auto& disk : p.Disks) {
    // A Size of 0 means unknown, but Free is an optional, so a full disk still shows its 0 bytes
    // free. A disk with no media, size or free space joins to an empty value and gets no field.
    add(i18n::F("Disk {mount}", "mount", disk.Mount),
        JoinParts(
            {disk.Media,
             disk.Size > 0 ? i18n::F("{size} total", "size", ExactBytes(disk.Size)) : std::string(),
             disk.Free ? i18n::F("{size} free", "size", ExactBytes(*disk.Free)) : std::string()}),
        true);
  }
  for (const auto& n : p.Networks) add(i18n::T("Network"), NetworkLabel(n), false, true);
  add(i18n::T("Logged-in user"), p.User);
  return fields;
}

// Puts the fields on one run of text joined by separators; a network value keeps its own line
// feeds. The time comes last and is left out when missing.
std::string ProfileDetails(computers::Time received, const profile::Profile& p) {
  std::vector<std::string> parts;
  for (const auto& f : ProfileFields(received, p)) parts.push_back(f.Label + ": " + f.Value);
  if (receivedSet(received)) {
    parts.push_back(i18n::F("As of {time}", "time",
                            LongDate(receivedSeconds(received), " ", DayTime::kMinutes)));
  }
  return JoinParts(parts);
}

std::array<std::string, 2> ProfileCardLines(computers::Time received, const profile::Profile& p) {
  // Already formatted text, empty when there is nothing to show, so the word "free" is added only
  // around a real value.
  const std::string free = p.FreeLabel();
  return {
      JoinParts({p.OSName(), p.ModelLabel()}),
      JoinParts({p.ShortCPU(), p.RAM > 0 ? profile::Bytes(p.RAM) : std::string(),
                 free.empty() ? std::string() : i18n::F("{size} free", "size", free),
                 receivedSet(received)
                     ? i18n::F("as of {date}", "date", ShortDate(receivedSeconds(received)))
                     : std::string()}),
  };
}

PresentedComputer PresentComputer(const discovery::Service& listing,
                                  const computers::ProfileRecord& record, std::string_view note,
                                  std::string_view own) {
  using enum ComputerColumn;
  const auto at = [](ComputerColumn c) { return static_cast<std::size_t>(c); };
  PresentedComputer c;

  const std::string name = shownName(listing);
  std::string address = !listing.IPv4.empty() ? listing.IPv4 : listing.IPv6;
  // The listing's general address is a fallback for direct entries only; a relayed entry without
  // an IP keeps an empty address.
  if (address.empty() && listing.Relay.empty()) address = listing.Address();

  std::string status =
      listing.Relay.empty() ? i18n::T("LAN") : i18n::F("via {relay}", "relay", listing.Relay);
  // A protocol other than this viewer's replaces the LAN or relay wording. The exception is a
  // relayed listing with Protocol 0, which keeps its relay wording unless OtherProtocol is set; a
  // direct listing with 0 is flagged.
  if (listing.OtherProtocol || (listing.Protocol != proto::kProtocolVersion &&
                                (listing.Relay.empty() || listing.Protocol != 0))) {
    status = listing.ViewerOutdated(own) ? i18n::T("Update your viewer") : i18n::T("Needs update");
  }
  // Comes last so that it overrides both the route and the update wording.
  if (listing.ThisComputer) status = i18n::T("This computer");

  // Both arrays start from the listing. Columns not set here stay empty unless a profile fills
  // them below.
  for (auto* texts : {&c.Cells, &c.Full}) {
    (*texts)[at(kName)] = name;
    (*texts)[at(kUser)] = listing.Username;
    (*texts)[at(kIP)] = address;
    (*texts)[at(kQuarnID)] = listing.QuarnID;
    (*texts)[at(kAgent)] = listing.Version;
    (*texts)[at(kStatus)] = status;
  }
  // All three parts, empty ones included.
  c.Full[at(kName)] = name + std::string(kPartSeparator) + listing.Description +
                      std::string(kPartSeparator) + std::string(note);

  c.HasProfile = !record.Key.empty();
  if (c.HasProfile) {
    const profile::Profile& p = record.Profile;
    const bool has_time = receivedSet(record.Received);
    const std::chrono::sys_seconds received = receivedSeconds(record.Received);
    // The profile's values replace the listing's, empty ones too.
    c.Cells[at(kUser)] = p.User;
    // One-line forms come first because Full is copied from them; the table's two-line forms
    // replace them in Cells further down.
    c.Cells[at(kOS)] = p.OSLabel();
    c.Cells[at(kModel)] = p.ModelLabel();
    c.Cells[at(kCPU)] = p.CPULabel();
    c.Cells[at(kRAM)] = p.RAM > 0 ? profile::Bytes(p.RAM) : std::string();
    c.Cells[at(kDiskFree)] = p.FreeLabel();
    std::vector<std::string> ips;
    for (const auto& n : p.Networks) ips.insert(ips.end(), n.IPs.begin(), n.IPs.end());
    c.Cells[at(kIP)] = joinWith(ips, ", ");
    c.Cells[at(kAgent)] = p.AgentVersion;
    c.Cells[at(kAsOf)] = has_time ? LongDate(received, " ", DayTime::kMinutes) : std::string();

    c.CardLines = ProfileCardLines(record.Received, p);
    c.Details = ProfileDetails(record.Received, p);
    c.RAM = p.RAM;
    // HasDiskFree keeps a disk with 0 bytes free apart from one whose free space is unknown, as
    // DiskFree is 0 in both cases.
    if (auto free = p.DiskFree()) {
      c.DiskFree = *free;
      c.HasDiskFree = true;
    }
    c.Received =
        std::chrono::duration_cast<std::chrono::nanoseconds>(record.Received.time_since_epoch())
            .count();

    // Starts at 1 to keep the three-part name text in Full. It must run after the profile's values
    // are in Cells and before the two-line forms overwrite them.
    for (std::size_t i = 1; i < kComputerColumns; ++i) c.Full[i] = c.Cells[i];
    std::vector<std::string> disks;
    std::vector<std::string> networks;
    for (const auto& f : ProfileFields(record.Received, p)) {
      if (f.Disk) disks.push_back(f.Label + ": " + f.Value);
      if (f.Network) networks.push_back(f.Value);
    }
    c.Full[at(kDiskFree)] = joinWith(disks, kPartSeparator);
    c.Full[at(kIP)] = joinWith(networks, kPartSeparator);
    // Reads the one-line date, so it has to come before the cell is rewritten with a line feed.
    c.Full[at(kAsOf)] = i18n::F("As of {time}", "time", c.Cells[at(kAsOf)]);

    // The two-line forms of the table.
    std::string os = p.OSName() == p.OSVersion ? p.OSVersion + "\n" + p.OSBuild
                                               : p.OS + "\n" + JoinParts({p.OSVersion, p.OSBuild});
    // Trimming removes the line feed left when the build or version is missing. "Windows 11 Pro"
    // with build 22631 gives two lines starting with the version, while Linux gives "Linux\nUbuntu
    // 24.04".
    c.Cells[at(kOS)] = std::string(base::text::TrimSpace(os));
    c.Cells[at(kModel)] = p.Model + "\n" + p.Manufacturer;
    c.Cells[at(kCPU)] = p.ShortCPU() + (p.Cores > 0 ? "\n" + coresText(p.Cores) : std::string());
    if (auto disk = p.SummaryDisk(); disk && disk->Size > 0) {
      // The second line, for example "100 GiB\n/ 476.9 GiB", is what SummaryParts later splits off
      // as the disk column's lower text.
      c.Cells[at(kDiskFree)] += "\n/ " + profile::Bytes(disk->Size);
    }
    if (has_time) c.Cells[at(kAsOf)] = LongDate(received, "\n", DayTime::kMinutes);
  }

  if (std::string notice = ServiceUpdateNotice(listing, own); !notice.empty()) {
    // Only the full text takes the longer notice; the cell keeps the short status, which
    // SummaryParts also shows.
    c.Full[at(kStatus)] = std::move(notice);
  }
  // The listing's description takes the second line and the note appears only without one. Both
  // remain searchable through Full.
  if (!listing.Description.empty()) {
    c.Cells[at(kName)] += "\n" + listing.Description;
  } else if (!note.empty()) {
    c.Cells[at(kName)] += "\n" + std::string(note);
  }

  const std::vector<std::string> cells(c.Cells.begin(), c.Cells.end());
  const std::vector<std::string> full(c.Full.begin(), c.Full.end());
  // The listing's user name and version are added again because the profile's values may have
  // replaced them in both arrays. Empty parts are kept, so Search can hold double spaces.
  c.Search = joinWith(
      {
          joinWith(cells, " "),
          joinWith(full, " "),
          c.CardLines[0],
          c.CardLines[1],
          c.Details,
          ComputerDetailsText(note, listing, record),
          listing.Name,
          listing.Username,
          listing.Description,
          i18n::F("Private note: {note}", "note", note),
          "Quarn ID " + listing.QuarnID,
          "v" + listing.Version,
          joinWith(listing.Endpoints(), " "),
          listing.Group,
          status,
      },
      " ");
  return c;
}

// Needs the same record that c was built from, since some parts come from the cells and others
// straight from the profile. The last pair is left empty.
std::array<std::pair<std::string, std::string>, 7> SummaryParts(
    const PresentedComputer& c, const computers::ProfileRecord& record) {
  using enum ComputerColumn;
  const auto cell = [&](ComputerColumn col) -> const std::string& {
    return c.Cells[static_cast<std::size_t>(col)];
  };
  const bool profile = !record.Key.empty();
  const profile::Profile& p = record.Profile;
  std::array<std::pair<std::string, std::string>, 7> parts;
  parts[0] = {std::string(firstLineOf(cell(kName))),
              trimSpacesAndDots(cell(kQuarnID) + std::string(kPartSeparator) + cell(kStatus))};
  if (profile) {
    parts[1] = {p.OSName(), p.ModelLabel()};
    const std::string ram = p.RAM > 0 ? profile::Bytes(p.RAM) : std::string();
    const std::string cores = p.Cores > 0 ? coresText(p.Cores) : std::string();
    parts[2] = {p.ShortCPU(), JoinParts({ram, cores})};
  }
  // Without a profile this cell is empty, and so are both halves.
  parts[3] = {std::string(firstLineOf(cell(kDiskFree))),
              std::string(secondLineOf(cell(kDiskFree)))};
  parts[4] = {cell(kUser), cell(kIP)};
  if (profile) {
    std::string when;
    if (receivedSet(record.Received)) {
      const auto received = receivedSeconds(record.Received);
      when = ShortDate(received) + " " + formatLocal(received, "%H:%M");
    }
    parts[5] = {ShortVersion(p.AgentVersion), std::move(when)};
  } else {
    parts[5] = {ShortVersion(cell(kAgent)), std::string()};
  }
  return parts;
}

std::string CardMeta(const discovery::Service& listing, const computers::ProfileRecord& record) {
  std::string where;
  if (!listing.Relay.empty()) {
    // A relay that has a short name leaves this part empty, and JoinParts then drops it.
    if (listing.RelayShort.empty()) where = listing.Relay;
  } else {
    where = !listing.IPv4.empty()   ? listing.IPv4
            : !listing.IPv6.empty() ? listing.IPv6
                                    : listing.Address();
  }
  const std::string release = AgentRelease(listing, record);
  return JoinParts({listing.QuarnID.empty() ? std::string() : "Quarn ID " + listing.QuarnID, where,
                    release.empty() ? std::string() : "v" + ShortVersion(release)});
}

// The listing wins here, the reverse of the agent column in PresentComputer, where the profile's
// version replaces the listing's.
std::string AgentRelease(const discovery::Service& listing,
                         const computers::ProfileRecord& record) {
  if (!listing.Version.empty()) return listing.Version;
  std::string_view v = record.Profile.AgentVersion;
  // Cuts off what follows the version: "0.70.1 · windows" gives "0.70.1". Without a separator the
  // whole text stays.
  v = v.substr(0, v.find(kPartSeparator));
  return std::string(base::text::TrimSpace(v));
}

// Steps run from the outside in: "v0.70.1-3-g1a2b3c4-dirty · linux" loses " · linux", then the
// "v", then the build suffix, leaving "0.70.1". Trimming comes before the "v" test so that a
// leading space does not hide the letter.
std::string ShortVersion(std::string_view version) {
  // Byte-wise: the expression is ASCII and the text may not be valid UTF-8.
  static const RE2* const kSuffix = [] {
    // The expression is compiled on the first call and kept until the process ends; a const RE2
    // may be used from several threads at once.
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    // Both groups are optional and tied to the end, so a plain version matches an empty suffix and
    // stays as it is. Other endings such as "-beta" are kept.
    return new RE2(R"((-[0-9]+-g[0-9a-f]{4,40})?(-dirty|\+modified)?$)", options);
  }();
  version = version.substr(0, version.find(kPartSeparator));
  version = base::text::TrimSpace(version);
  if (version.starts_with('v')) version.remove_prefix(1);
  std::string text(version);
  std::string cut = text;
  RE2::Replace(&cut, *kSuffix, "");
  // A text that is nothing but a suffix, such as "-dirty", is returned whole rather than as an
  // empty string.
  return cut.empty() ? text : cut;
}

std::string ComputerDetailsText(std::string_view note, const discovery::Service& listing,
                                const computers::ProfileRecord& record) {
  const std::string name = shownName(listing);
  // With a profile stored, the listing's other facts and the private note do not appear in this
  // text.
  if (!record.Key.empty()) return ProfileText(name, record);
  std::string out;
  const auto line = [&](std::string_view label, std::string_view value) {
    if (!value.empty()) out += labelledLine(label, value);
  };
  line(i18n::T("Computer"), name);
  line("Quarn ID", listing.QuarnID);
  line(i18n::T("Description"), listing.Description);
  line(i18n::T("Private note"), note);
  line(i18n::T("Advertised user"), listing.Username);
  // One endpoint per line; labelledLine indents those after the first.
  line(i18n::T("Address"), joinWith(listing.Endpoints(), "\n"));
  line(i18n::T("Agent version"), listing.Version);
  out += "\n";
  out += i18n::T("System profile: Not received yet.");
  out += "\n";
  // Protocols 1 to 14 are told to update the agent. Protocol 0 and anything from 15 up get the
  // advice to connect instead.
  if (listing.Protocol >= 1 && listing.Protocol <= 14) {
    out += i18n::F(
        "This agent uses protocol {protocol}. Update the agent and reconnect to receive system "
        "details.",
        "protocol", static_cast<int>(listing.Protocol));
  } else {
    out += i18n::T("Connect to the computer to receive system details.");
  }
  out += "\n";
  return out;
}

// A head with name and time, a blank line, then one labelled entry per field, with the further
// lines of a network value indented.
std::string ProfileText(std::string_view name, const computers::ProfileRecord& record) {
  std::string out =
      i18n::F("Computer: {name}\nAs of: {time}", "name", name, "time",
              LongDate(receivedSeconds(record.Received), " ", DayTime::kSecondsAndZone));
  out += "\n\n";
  for (const auto& f : ProfileFields(record.Received, record.Profile)) {
    out += labelledLine(f.Label, f.Value);
  }
  return out;
}

}  // namespace quarn::remote_client
