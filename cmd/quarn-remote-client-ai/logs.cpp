/*
 * Writes and reads two logs in the profile's work directory: readable lines about actions, and
 * tab-separated records of connections. Field texts are cleaned or flattened before writing, so
 * that a tab or line break inside a value cannot shift the fields the parser counts. Both logs go
 * through one append helper; a failed write is returned by LogLine, noted in the text by Record
 * and ignored by LogConnection. Connections reads the end of its log back through the parser, and
 * the address lookup and the listing then go through the entries from the newest.
 */
#include "cmd/quarn-remote-client-ai/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/base/text.h"

namespace quarn::remote_client_ai {

namespace {

// Drops what could break a log line or fake its separators: control and
// format characters (bidirectional marks among them), the line and
// paragraph separators and the middle dot itself.
std::string cleanLogField(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Decoded as whole characters, because the middle dot is the two bytes C2 B7 in UTF-8 and B7
    // alone also occurs inside other characters.
    const base::text::Rune r = base::text::DecodeRune(s, i);
    i += r.Size;
    const char32_t c = r.Value;
    // U+2028 and U+2029 have categories of their own, neither control nor format, so they are
    // named one by one.
    if (base::text::IsControl(c) || base::text::IsFormat(c) || c == 0x2028 || c == 0x2029 ||
        c == 0x00B7) {
      continue;
    }
    base::text::AppendRune(out, c);
  }
  return out;
}

// Tab, line feed and carriage return become spaces in a connection record.
std::string flattenField(std::string_view s) {
  std::string out(s);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return out;
}

std::tm localTime(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  // Zeroed first, so the fields are defined even if the conversion fails on a value from a damaged
  // file.
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// Appends to a log in one write; the file is made 0600 when missing.
base::Status appendLine(const fs::path& path, std::string_view text, std::string_view what) {
  // O_APPEND puts each write at the current end of the file, so programs that share the log do not
  // overwrite one another.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail(
        base::Wrap(base::ErrnoError("open", path.string(), errno), fmt::format("open {}", what)));
  }
  base::files::Fd file(fd);
  std::vector<base::Error> errors;
  // Repeats only when a signal interrupted the call before anything was written. A short write is
  // reported and not continued, since another program's line could land between the two parts.
  for (;;) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errors.push_back(base::ErrnoError("write", path.string(), errno));
    } else if (static_cast<std::size_t>(n) != text.size()) {
      errors.push_back(base::Wrap(base::ErrShortWrite, "write " + path.string()));
    }
    break;
  }
  // Closed explicitly, because some write errors appear only here and a destructor could not
  // return them.
  if (file.Close() != 0) errors.push_back(base::ErrnoError("close", path.string(), errno));
  if (!errors.empty()) return base::Fail(base::Join(std::move(errors)));
  return base::Ok();
}

// Pads with blanks to `width` characters, on the right or (for `right`) the
// left; longer texts stay whole.
std::string pad(std::string_view s, std::size_t width, bool right = false) {
  // Counts characters and not bytes: "é" padded to 3 gets two blanks although it takes two bytes.
  const std::size_t n = base::text::RuneCount(s);
  if (n >= width) return std::string(s);
  std::string fill(width - n, ' ');
  return right ? fill + std::string(s) : std::string(s) + fill;
}

// Accepts an optional sign and then digits to the very end; on failure `out` keeps its old value.
bool parseInt64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  std::uint64_t v = 0;
  // The negative range reaches one further than the positive one, to 2^63.
  const std::uint64_t limit = neg ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. For a positive number ending in
    // 922337203685477580, a next digit 7 passes, while 8 makes the quotient 922337203685477579 and
    // is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negated while unsigned, so that 2^63 turns into the smallest value without signed overflow.
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// end - start, negative when the clock was set back; values from a damaged
// file saturate instead of overflowing.
std::chrono::nanoseconds connectionLength(const ConnectionEntry& e) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t seconds = 0;
  if (__builtin_sub_overflow(e.End, e.Start, &seconds)) seconds = e.End > e.Start ? kMax : kMin;
  std::int64_t nanos = 0;
  // Nanoseconds hold about 292 years: 10,000,000,000 seconds would be 10^19, above the limit of
  // about 9.22 * 10^18, and become kMax.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &nanos)) {
    nanos = seconds > 0 ? kMax : kMin;
  }
  return std::chrono::nanoseconds(nanos);
}

}  // namespace

// Returns an empty string unless the fingerprint has exactly 64 characters; one that starts with
// 3fa9c1 gives 3fa-9c1.
std::string ShortID(std::string_view fingerprint) {
  if (fingerprint.size() != 64) return "";
  return std::string(fingerprint.substr(0, 3)) + "-" + std::string(fingerprint.substr(3, 3));
}

std::string ActionLine(const Profile& p, const Request& req, const Response& r,
                       base::WallTime now) {
  const std::tm tm =
      localTime(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const std::string who = cleanLogField(r.AIName.empty() ? p.Name : r.AIName);
  std::string computer = cleanLogField(r.Computer);
  // Tested after cleaning, so a name made up only of dropped characters also becomes a dash.
  if (computer.empty()) computer = "-";
  std::string action = cleanLogField(req.Operation);
  const proto::AIRequest& a = req.Action;
  // These operations aim at a point in a frame, so the position is added. A left click at 10,20 in
  // frame 3 reads "click left 10,20 (frame 3)", and scrolling down 2 steps there "scroll down 2
  // 10,20 (frame 3)".
  if (a.Operation == "ask" || a.Operation == "click" || a.Operation == "point" ||
      a.Operation == "scroll") {
    if (a.Operation == "click" && !a.Button.empty()) {
      action = "click " + cleanLogField(a.Button);
    } else if (a.Operation == "scroll") {
      action = fmt::format("scroll {} {}", cleanLogField(a.Direction), a.Steps);
    }
    action = fmt::format("{} {},{} (frame {})", action, a.X, a.Y, a.Frame);
  }
  return fmt::format("{:02}:{:02}:{:02} {} \u00b7 {} \u00b7 {} \u00b7 {}", tm.tm_hour, tm.tm_min,
                     tm.tm_sec, who, computer, action, r.Status);
}

std::string Record(const Profile& p, const Request& req, const Response& r, base::WallTime now) {
  std::string line = ActionLine(p, req, r, now);
  // The note goes only into the returned text; the action itself is still reported when its line
  // could not be stored.
  if (!LogLine(p, line)) line += " (action log unavailable)";
  return line;
}

base::Status LogLine(const Profile& p, std::string_view line) {
  std::string text(line);
  text += '\n';
  return appendLine(p.Work / kActionLog, text, "action log");
}

// Does nothing without a work directory and drops write errors, so logging cannot make the
// caller's connection fail.
void LogConnection(const Profile& p, ConnectionEntry e) {
  if (p.Work.empty()) return;
  // Seven fields in the order ParseConnections expects; a change here has to be made there too.
  const std::string record = fmt::format(
      "{}\t{}\t{}\t{}\t{}\t{}\t{}\n", e.Start, e.End, flattenField(e.Computer), flattenField(e.ID),
      flattenField(e.Via), flattenField(e.Address), flattenField(e.Result));
  (void)appendLine(p.Work / kConnectionLog, record, "connection log");
}

std::vector<ConnectionEntry> ParseConnections(std::string_view data) {
  std::vector<ConnectionEntry> entries;
  while (!data.empty()) {
    auto lf = data.find('\n');
    // Without a line feed `lf` is npos and the substring is the whole rest, so an unfinished last
    // line is parsed as well.
    std::string_view line = data.substr(0, lf);
    data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
    // No record of ours is this long; skipped, so that later ones still count.
    if (line.size() > kMaxConnectionLine) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    // Empty fields are kept, so a record without an address still has its seven.
    for (;;) {
      auto tab = line.find('\t');
      fields.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    ConnectionEntry e;
    // A damaged record is skipped alone; the ones after it are still read.
    if (fields.size() != 7 || !parseInt64(fields[0], e.Start) || !parseInt64(fields[1], e.End)) {
      continue;
    }
    e.Computer = fields[2];
    e.ID = fields[3];
    e.Via = fields[4];
    e.Address = fields[5];
    e.Result = fields[6];
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<ConnectionEntry> Connections(const Profile& p) {
  int fd = ::open((p.Work / kConnectionLog).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  base::files::Fd file(fd);
  // The log only grows: its newest records, the ones that count for the
  // listing and the LAN address, are read from the end.
  struct stat st {};
  bool tail = false;
  // One byte more, from just before the last kMaxConnectionLog: the line
  // feed that may end the line before them.
  std::size_t limit = kMaxConnectionLog;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > kMaxConnectionLog) {
    // For a file 100 bytes over the maximum, reading starts at offset 99. If that byte is a line
    // feed, only it is cut below and the first full record survives. When the seek fails, `tail`
    // stays false and nothing is cut.
    tail = ::lseek(fd, st.st_size - static_cast<off_t>(kMaxConnectionLog) - 1, SEEK_SET) >= 0;
    if (tail) limit = kMaxConnectionLog + 1;
  }
  std::string data;
  char buf[65536];
  // A read may return less than asked, hence the loop; the limit also bounds it if the log grows
  // meanwhile.
  while (data.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    // An error ends the reading like the end of the file, and what has arrived so far is still
    // parsed.
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // Reading from the middle of the file: up to its first line feed is the
  // end of a line that began before.
  if (tail) {
    const std::size_t lf = data.find('\n');
    data.erase(0, lf == std::string::npos ? data.size() : lf + 1);
  }
  return ParseConnections(data);
}

std::string LastLAN(const Profile& p, std::string_view fingerprint) {
  const std::string id = ShortID(fingerprint);
  const auto entries = Connections(p);
  // Starts at the newest record, so an older address is returned only when no later successful LAN
  // connection recorded one.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->ID == id && it->Via == "lan" && it->Result == "ok" && !it->Address.empty()) {
      return it->Address;
    }
  }
  return "";
}

std::string FormatConnections(const std::vector<ConnectionEntry>& entries) {
  if (entries.empty()) return "no connections yet\n";
  std::string text;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::tm start = localTime(it->Start);
    const std::tm end = localTime(it->End);
    const std::string length = base::FormatDuration(connectionLength(*it));
    // The year is widened before 1900 is added, as a damaged time could bring tm_year close to the
    // limit of int. The widths are minimums: a longer name shifts its line but is not cut.
    text += fmt::format("{:04}-{:02}-{:02} {:02}:{:02} -> {:02}:{:02}  {}  {} {} {} {}\n",
                        static_cast<std::int64_t>(start.tm_year) + 1900, start.tm_mon + 1,
                        start.tm_mday, start.tm_hour, start.tm_min, end.tm_hour, end.tm_min,
                        pad(length, 7, true), pad(it->Computer + " (" + it->ID + ")", 20),
                        pad(it->Via, 5), pad(it->Address, 24), it->Result);
  }
  return text;
}

void PrintConnections(const Profile& p, std::ostream& out) {
  out << FormatConnections(Connections(p)) << std::flush;
}

}  // namespace quarn::remote_client_ai
