// Labels of a computer's card and details.
#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/profile/profile.h"

namespace quarn::profile {

namespace {

// Turns the raw fields of a profile into short display texts, and byte and bit counts into scaled
// numbers with a unit. The labels read the profile without changing it, and leave out what is
// missing instead of reporting an error. Most of them hand their parts to one joining helper that
// skips empty ones, so callers need not test each field. The free-space label picks a disk first,
// then takes its free bytes, then scales them.
constexpr std::string_view kSeparator = " \u00b7 ";

// The separator goes in only once something has been written, so an empty first part leaves no
// leading dot and all-empty parts give "".
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += kSeparator;
    out += p;
  }
  return out;
}

template <std::size_t N>
std::string scaled(std::uint64_t n, double divisor, const std::array<std::string_view, N>& units) {
  double d = static_cast<double>(n);
  std::size_t unit = 0;
  // The second condition keeps the index inside the array: the last unit takes whatever is left,
  // so 2^61 bytes read "2048 PiB".
  while (d >= divisor && unit + 1 < N) {
    d /= divisor;
    ++unit;
  }
  // The unit is chosen before rounding, so 1048575 bytes read "1024 KiB".
  std::string num = fmt::format("{:.1f}", d);
  // Whole numbers lose their decimal: 512 is formatted as "512.0" and shown as "512", while 1536
  // bytes stay "1.5 KiB".
  if (num.ends_with(".0")) num.resize(num.size() - 2);
  return num + " " + std::string(units[unit]);
}

// A maker or model text that firmware fills in when it knows nothing.
std::string realValue(std::string_view s) {
  std::string_view t = base::text::TrimSpace(s);
  std::string lower = base::text::ToLower(t);
  for (std::string_view placeholder :
       {"none", "o.e.m.", "default string", "not applicable", "system manufacturer",
        "system product name", "to be filled by o.e.m."}) {
    // Only a text that is a placeholder as a whole is dropped; one that merely contains such words
    // is kept.
    if (lower == placeholder) return "";
  }
  return std::string(t);
}

void removeAll(std::string& s, std::string_view what) {
  // The search resumes at the cut, where the following text has moved up. The text to remove must
  // not be empty, or the loop would not end.
  for (std::size_t i = s.find(what); i != std::string::npos; i = s.find(what, i)) {
    s.erase(i, what.size());
  }
}

void cutAt(std::string& s, std::string_view what) {
  std::size_t i = s.find(what);
  if (i != std::string::npos) s.resize(i);
}

void trimPrefix(std::string& s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
}

}  // namespace

std::string Bytes(std::uint64_t count) {
  static constexpr std::array<std::string_view, 6> kUnits = {"B",   "KiB", "MiB",
                                                             "GiB", "TiB", "PiB"};
  return scaled(count, 1024, kUnits);
}

std::string Speed(std::uint64_t bits_per_second) {
  static constexpr std::array<std::string_view, 5> kUnits = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s",
                                                             "Tbit/s"};
  return scaled(bits_per_second, 1000, kUnits);
}

std::string Profile::OSName() const {
  // A version text that already begins with the system's name stands alone, so the name is not
  // shown twice.
  if (!OS.empty() && OSVersion.starts_with(OS)) return OSVersion;
  return join({OS, OSVersion});
}

std::string Profile::OSLabel() const {
  std::string build = OSBuild.empty() ? "" : "build " + OSBuild;
  return join({OSName(), build});
}

std::string Profile::ModelLabel() const {
  std::string m = realValue(Manufacturer);
  std::string d = realValue(Model);
  // Without a space, find gives npos and the whole maker text is taken. This is a view into m, so
  // m must stay unchanged until the comparison is done.
  std::string_view w = std::string_view(m).substr(0, m.find(' '));
  // An empty or one-letter first word is too weak a sign that the model repeats the maker.
  if (w.size() > 1) {
    std::string_view word = w;
    while (!word.empty() && (word.back() == ',' || word.back() == '.')) word.remove_suffix(1);
    // "LENOVO" with "Lenovo ThinkPad": the model already names the maker.
    if (base::text::ToLower(d).starts_with(base::text::ToLower(word))) m.clear();
  }
  return join({m, d});
}

std::string Profile::CPULabel() const {
  if (Cores == 0) return CPU;
  return join({CPU, fmt::format("{} cores", Cores)});
}

std::string Profile::ShortCPU() const {
  std::string s = CPU;
  // The marks go first because the later searches expect plain spaces: "12th Gen Intel(R) Core(TM)
  // i7 @ 2 GHz" becomes "12th Gen Intel Core i7 @ 2 GHz", then "Core i7 @ 2 GHz", "Core i7" and
  // finally "i7".
  removeAll(s, "(R)");
  removeAll(s, "(TM)");
  constexpr std::string_view kGen = " Gen Intel ";
  if (std::size_t i = s.find(kGen); i != std::string::npos) s.erase(0, i + kGen.size());
  cutAt(s, " @ ");
  cutAt(s, " with Radeon");
  cutAt(s, " w/ Radeon");
  // Each prefix is tried once at the start of the text, so the maker has to go before "Core " can
  // match.
  trimPrefix(s, "Intel ");
  trimPrefix(s, "AMD ");
  trimPrefix(s, "Core ");
  return std::string(base::text::TrimSpace(s));
}

std::optional<Disk> Profile::SummaryDisk() const {
  for (const Disk& d : Disks) {
    if (d.Mount == "/" || base::text::EqualFold(d.Mount, "C:\\")) return d;
  }
  if (Disks.empty()) return std::nullopt;
  return Disks.front();
}

std::optional<std::uint64_t> Profile::DiskFree() const {
  std::optional<Disk> d = SummaryDisk();
  if (!d) return std::nullopt;
  // This may be empty too: no value means either no disk or a disk whose free space is unknown.
  return d->Free;
}

std::string Profile::FreeLabel() const {
  std::optional<std::uint64_t> free = DiskFree();
  // A known 0 reads "0 B"; only an unknown amount gives an empty label.
  return free ? Bytes(*free) : "";
}

}  // namespace quarn::profile
