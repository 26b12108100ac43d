/*
 * Reads a script file made of a comment-like header and one or more bodies, and later builds the
 * text to run on a given system. Parse() checks the bytes, splits them into lines, reads the
 * header into a Script and hands the rest to split(), which fills one body per system. Body() then
 * puts one assignment per parameter in front of the chosen body, with each value written by
 * LiteralFor() as a literal of the target shell. Defaults pass through LiteralFor() while parsing
 * as well, so a bad default fails there and not at run time. Failures travel as error values, and
 * Parse() adds the script's file name to its own.
 */
#include "internal/qvtscript/script.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/base/duration.h"
#include "internal/base/text.h"

namespace quarn::qvtscript {

namespace {

using base::Fail;
using base::text::Quote;

// The fixed tables, made once and only read afterwards.
struct Tables {
  // Groups in order: name, type, default, minimum, maximum, description. "param days: int = 7
  // (1..30). How far back" gives days, int, 7, 1, 30 and "How far back". readParam() depends on
  // these numbers, so a new group must not shift them.
  re2::RE2 ParamLine{
      R"(^param ([a-z][a-z0-9_]{0,31}): (int|string|bool)(?: = ("(?:[^"\\]|\\.)*"|-?[0-9]+|true|false))?(?: \((-?[0-9]+)\.\.(-?[0-9]+)\))?\. (.+)$)"};
  // One to 64 characters, the first a letter or digit, so a name cannot start with - or _.
  re2::RE2 ScriptName{R"(^[a-z0-9][a-z0-9_-]{0,63}$)"};
  // Names zsh gives a meaning of its own; a parameter so named would clobber it.
  std::set<std::string, std::less<>> ZshReserved{"aliases",
                                                 "argv",
                                                 "builtins",
                                                 "cdpath",
                                                 "commands",
                                                 "dirstack",
                                                 "dis_aliases",
                                                 "dis_builtins",
                                                 "dis_functions",
                                                 "dis_galiases",
                                                 "dis_patchars",
                                                 "dis_reswords",
                                                 "dis_saliases",
                                                 "fignore",
                                                 "fpath",
                                                 "funcfiletrace",
                                                 "funcsourcetrace",
                                                 "funcstack",
                                                 "functions",
                                                 "functrace",
                                                 "galiases",
                                                 "histchars",
                                                 "history",
                                                 "historywords",
                                                 "jobdirs",
                                                 "jobstates",
                                                 "jobtexts",
                                                 "mailpath",
                                                 "manpath",
                                                 "module_path",
                                                 "modules",
                                                 "nameddirs",
                                                 "options",
                                                 "parameters",
                                                 "patchars",
                                                 "path",
                                                 "pipestatus",
                                                 "prompt",
                                                 "psvar",
                                                 "reswords",
                                                 "saliases",
                                                 "signals",
                                                 "status",
                                                 "userdirs",
                                                 "usergroups",
                                                 "watch",
                                                 "widgets",
                                                 "zsh_eval_context",
                                                 "zsh_scheduled_events"};
  // The characters PowerShell reads as a single quote.
  std::array<char32_t, 5> PowerShellQuotes{0x0027, 0x2018, 0x2019, 0x201A, 0x201B};
};

// Built on the first call, which C++ makes safe when threads race for it, and const from then on.
const Tables& tables() {
  static const Tables kTables;
  return kTables;
}

// The trailing space is part of the marker: a trimmed line "#qvtscript" with nothing after it is
// an ordinary comment.
constexpr std::string_view kMarker = "#qvtscript ";

std::string_view trim(std::string_view s) { return base::text::TrimSpace(s); }

bool blank(std::string_view s) { return trim(s).empty(); }

// Joins the half-open range [from, to) with newlines between lines, none after the last. A text
// ending in a newline was split with an empty last line, so "a", "" joins back to "a\n".
std::string joinLines(const std::vector<std::string_view>& lines, std::size_t from,
                      std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// "a Mac", "Linux" or "Windows": how messages name a system.
std::string_view systemWord(std::string_view system) {
  if (system == "mac") return "a Mac";
  if (system == "linux") return "Linux";
  return "Windows";
}

// A decimal number with an optional minus; past the signed 64-bit range it
// counts as the range's end.
std::int64_t saturatingInt(std::string_view s) {
  // Expects what ParamLine matched, an optional minus and digits; other characters are not checked
  // for.
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  // The largest magnitude allowed: 2^63 for a negative number, one less for a positive one.
  const std::uint64_t limit =
      neg ? std::uint64_t{1} << 63
          : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d > limit without overflowing. For the positive limit 9223372036854775807 and
    // v = 922337203685477580, a next digit 7 still fits, while 8 lowers the quotient to
    // 922337203685477579 and saturates.
    if (v > (limit - d) / 10) {
      v = limit;
      break;
    }
    v = v * 10 + d;
  }
  // Negated while unsigned, because the magnitude 2^63 has no positive signed counterpart.
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// A signed 64-bit decimal integer: an optional sign, then digits only.
std::optional<std::int64_t> wholeNumber(std::string_view s) {
  // Stricter than saturatingInt(): a lone sign, a space or a value out of range gives nullopt, so
  // a value from the caller is refused rather than altered.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::uint64_t limit =
      neg ? std::uint64_t{1} << 63
          : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One double-quoted literal with backslash escapes, as the whole text.
std::optional<std::string> unquote(std::string_view s) {
  // The length check keeps a single quote character from counting as both ends.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  if (s.find('\n') != std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    // Escaped quotes are consumed together with their backslash below, so a quote seen here would
    // end the literal early.
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      const base::text::Rune r = base::text::DecodeRune(s, i);
      // Without escapes the text must be UTF-8; within an escaped one an
      // invalid byte reads as U+FFFD.
      if (r.Value == base::text::kReplacement && r.Size == 1 &&
          s.find('\\') == std::string_view::npos) {
        return std::nullopt;
      }
      base::text::AppendRune(out, r.Value);
      i += r.Size;
      continue;
    }
    // The content ends in a lone backslash, which means the closing quote was itself escaped.
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    // From here i stands after the escape letter, or after the first octal digit.
    i += 2;
    // In the cases, continue goes on with the outer loop; only default leaves the switch for the
    // numeric escapes.
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      default:
        break;
    }
    // Octal takes exactly three digits, the first already in e. "\101" runs through 1, 8 and 65,
    // the letter A; "\400" would be 256 and is refused as more than a byte.
    if (e >= '0' && e <= '7') {
      if (i + 2 > s.size()) return std::nullopt;
      int v = e - '0';
      for (int k = 0; k < 2; ++k) {
        const char o = s[i++];
        if (o < '0' || o > '7') return std::nullopt;
        v = v * 8 + (o - '0');
      }
      if (v > 255) return std::nullopt;
      out += static_cast<char>(v);
      continue;
    }
    // Digit counts are fixed: two after x, four after u, eight after U. Eight hex digits just fill
    // the 32-bit v, so it cannot overflow.
    int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + static_cast<std::size_t>(digits) > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      const int h = hexDigit(s[i++]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    if (e == 'x') {
      out += static_cast<char>(v);
      continue;
    }
    // Surrogates and values past the last code point have no UTF-8 form.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    base::text::AppendRune(out, v);
  }
  return out;
}

bool isPowerShellQuote(char32_t c) {
  const auto& q = tables().PowerShellQuotes;
  return std::find(q.begin(), q.end(), c) != q.end();
}

base::Error scriptError(std::string_view name, std::string_view message) {
  return base::Error(fmt::format("{}{}: {}", name, kExtension, message));
}

// Splits the lines after "#>" into the bodies of a script for system any.
base::Status splitAny(const std::vector<std::string_view>& lines, std::size_t first,
                      std::map<std::string, std::string, std::less<>>& bodies) {
  std::string current;
  std::size_t start = 0;
  const auto store = [&](std::size_t end) {
    if (!current.empty()) bodies[current] = joinLines(lines, start, end);
  };
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (line.size() >= kMarker.size() && line.substr(0, kMarker.size()) == kMarker) {
      const std::string_view system = line.substr(kMarker.size());
      if (system != "windows" && system != "mac" && system != "linux") {
        return Fail(fmt::format("{}: a body is for windows, mac or linux", Quote(line)));
      }
      // bodies holds only finished sections, so the one still open has to be compared separately.
      if (bodies.contains(system) || current == system) {
        return Fail(fmt::format("two bodies for {}", system));
      }
      // Must run before current and start change, as it stores the previous section under them.
      store(i);
      current = system;
      start = i + 1;
      continue;
    }
    // Before the first marker only blank lines and # comments may stand; they end up in no body.
    if (current.empty() && !line.empty() && line[0] != '#') {
      return Fail(
          "a script for system any starts each body with \"#qvtscript windows\", \"#qvtscript "
          "mac\" or \"#qvtscript linux\"");
    }
  }
  // The last section has no marker after it to trigger the store.
  store(lines.size());
  for (const char* system : {"windows", "mac"}) {
    auto it = bodies.find(system);
    if (it == bodies.end() || blank(it->second)) {
      return Fail(fmt::format("a script for system any needs a {} body", system));
    }
  }
  // Linux may be left out, but a marker with nothing under it is an error.
  if (auto it = bodies.find("linux"); it != bodies.end() && blank(it->second)) {
    return Fail("the Linux section is empty");
  }
  return base::Ok();
}

// The bodies of a script for one system: a Windows script runs as the whole
// file (it is PowerShell through and through), the others run what follows
// the header.
base::Status split(const Script& s, std::string_view text,
                   const std::vector<std::string_view>& lines, std::size_t first,
                   std::map<std::string, std::string, std::less<>>& bodies) {
  if (s.System == "any") return splitAny(lines, first, bodies);
  // A marker here suggests a wrong system field; without this check the sections would run
  // together as one body.
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (line.size() >= kMarker.size() && line.substr(0, kMarker.size()) == kMarker) {
      return Fail(
          fmt::format("{}: only a script for system any has a body per system", Quote(line)));
    }
  }
  if (s.System == "windows") {
    // The text here still has its CRLF endings, unlike lines. The header needs no removal, because
    // PowerShell reads <# ... #> as a block comment.
    bodies["windows"] = std::string(text);
    return base::Ok();
  }
  std::string body = joinLines(lines, first, lines.size());
  // A blank Mac body is refused like a Linux one: it would run nothing.
  if (blank(body))
    return Fail(s.System == "mac" ? "the Mac section is empty" : "the Linux section is empty");
  bodies[s.System] = std::move(body);
  return base::Ok();
}

// One "param " header line into a parameter.
base::Status readParam(std::string_view line, std::vector<Param>& params) {
  // Group 0 is the whole match, so the six groups of ParamLine need seven places.
  re2::StringPiece groups[7];
  if (!tables().ParamLine.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(),
                                re2::RE2::ANCHOR_BOTH, groups, 7)) {
    return Fail(fmt::format(
        "cannot read {}; write param NAME: int|string|bool [= DEFAULT] [(MIN..MAX)]. Description",
        Quote(line)));
  }
  Param p;
  p.Name = std::string(groups[1].data(), groups[1].size());
  p.Type = std::string(groups[2].data(), groups[2].size());
  p.Description = std::string(groups[6].data(), groups[6].size());
  for (const auto& other : params) {
    if (other.Name == p.Name) return Fail(fmt::format("parameter {} twice", p.Name));
  }
  // A group that took no part in the match has a null data pointer, which tells an absent range or
  // default from an empty one.
  if (groups[4].data() != nullptr) {
    if (p.Type != "int") return Fail("only an int parameter has a range");
    // Bounds past 64 bits are clamped, so (0..99999999999999999999) accepts every value from 0
    // that wholeNumber() can return.
    p.Min = saturatingInt(std::string_view(groups[4].data(), groups[4].size()));
    p.Max = saturatingInt(std::string_view(groups[5].data(), groups[5].size()));
    p.Ranged = true;
    if (p.Max < p.Min) return Fail(fmt::format("parameter {}: its range is empty", p.Name));
  }
  if (groups[3].data() != nullptr) {
    p.Default = std::string(groups[3].data(), groups[3].size());
    // Checked after the range is set, so "= 50 (1..30)" is refused. Any system would do here: it
    // changes how a literal is spelled, not which values pass. Default keeps the text as written,
    // quotes included, and is converted again in Body().
    if (auto lit = p.LiteralFor("windows", p.Default); !lit) {
      return Fail(fmt::format("parameter {}: its default: {}", p.Name, lit.error().Message()));
    }
  } else {
    p.Required = true;
  }
  params.push_back(std::move(p));
  return base::Ok();
}

// Optional fields, so that parseScript() can tell a header line that never came from one that did.
struct HeaderValues {
  std::optional<std::string> Does, Context, Changes;
};

// One KEY: VALUE header line.
base::Status readField(std::string_view line, Script& s, HeaderValues& seen) {
  // Splits at the first colon, so a value may contain more of them. The key is not trimmed: "does
  // : x" fails as an unknown field.
  const auto colon = line.find(':');
  const std::string_view key = colon == std::string_view::npos ? "" : line.substr(0, colon);
  const std::string_view value =
      colon == std::string_view::npos ? "" : trim(line.substr(colon + 1));
  if (colon == std::string_view::npos || value.empty()) {
    return Fail(fmt::format("cannot read header line {}", Quote(line)));
  }
  if (key == "does") {
    seen.Does = std::string(value);
  } else if (key == "max") {
    auto d = base::ParseDuration(value);
    if (!d || *d < std::chrono::seconds(1) || *d > std::chrono::hours(24)) {
      return Fail("max is a duration from 1s to 24h, like 2m");
    }
    // max and system are written straight into the Script and may be omitted, in which case its
    // initial values stay; the fields in seen are required.
    s.Max = *d;
  } else if (key == "system") {
    if (value != "windows" && value != "mac" && value != "linux" && value != "any") {
      return Fail("system is windows, mac, linux or any");
    }
    s.System = std::string(value);
  } else if (key == "changes") {
    if (value != "nothing" && value != "computer") return Fail("changes is nothing or computer");
    seen.Changes = std::string(value);
  } else if (key == "context") {
    if (value != "user" && value != "admin") return Fail("context is user or admin");
    seen.Context = std::string(value);
  } else {
    return Fail(fmt::format("unknown header field {}", Quote(key)));
  }
  return base::Ok();
}

using Bodies = std::map<std::string, std::string, std::less<>>;

// Fills `s` and `bodies`; on failure the caller drops both.
base::Status parseScript(std::string_view name, std::string_view bytes, Script& s, Bodies& bodies) {
  if (!ValidScriptName(name))
    return Fail("a script's file name is lowercase letters, digits, - and _");
  // The size counts the bytes as given, including a byte order mark and carriage returns.
  if (bytes.size() > kMaxScriptSize || !base::text::ValidUTF8(bytes) ||
      bytes.find('\0') != std::string_view::npos) {
    return Fail("a script is UTF-8 text of at most 252 KiB");
  }
  std::string_view text = bytes;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string unix_text;
  unix_text.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only in front of a line feed; one standing alone remains in the
    // text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix_text += text[i];
  }
  // Views into unix_text, which must therefore stay unchanged until split() has copied the bodies
  // out.
  std::vector<std::string_view> lines;
  // Yields at least one line even for empty input, so lines[0] below exists. "a\nb\n" gives "a",
  // "b" and "".
  for (std::size_t start = 0;;) {
    const auto lf = unix_text.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(std::string_view(unix_text).substr(start));
      break;
    }
    lines.push_back(std::string_view(unix_text).substr(start, lf - start));
    start = lf + 1;
  }
  if (trim(lines[0]) != "<#qvtscript 1") return Fail("the first line must be \"<#qvtscript 1\"");

  s.Name = std::string(name);
  // The bytes exactly as given, before the byte order mark and line endings are dealt with.
  s.Source = std::string(bytes);
  HeaderValues seen;
  // Index of the "#>" line; the bodies start after it.
  std::optional<std::size_t> end;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (line == "#>") {
      end = i;
      break;
    }
    if (line.empty()) continue;
    if (line.substr(0, 6) == "param ") {
      QUARN_RETURN_IF_ERROR(readParam(line, s.Params));
    } else {
      QUARN_RETURN_IF_ERROR(readField(line, s, seen));
    }
  }
  if (!end) return Fail("the header ends with a line \"#>\"");
  if (!seen.Does || !seen.Context || !seen.Changes) {
    return Fail("the header needs does, context and changes");
  }
  s.Does = *seen.Does;
  s.Context = *seen.Context;
  s.Changes = *seen.Changes;
  // Waits until the header is complete, because the system line may follow the params. Linux
  // scripts are held to the zsh names too.
  if (s.System != "windows") {
    for (const auto& p : s.Params) {
      if (tables().ZshReserved.contains(p.Name)) {
        return Fail(fmt::format("parameter {}: zsh uses that name itself; choose another", p.Name));
      }
    }
  }
  // text is passed for the Windows case, lines for the others.
  return split(s, text, lines, *end + 1, bodies);
}

}  // namespace

bool ValidScriptName(std::string_view name) {
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), tables().ScriptName);
}

base::Result<Script> Parse(std::string_view name, std::string_view bytes) {
  Script s;
  Bodies bodies;
  // The script and its bodies are locals that are joined only on success, so a half-filled Script
  // does not reach the caller.
  if (auto st = parseScript(name, bytes, s, bodies); !st) {
    return Fail(scriptError(name, st.error().Message()));
  }
  s.bodies_ = std::move(bodies);
  return s;
}

// Turns a value into source text for the target: PowerShell for windows, a POSIX-style shell
// otherwise. Whether a value is accepted does not depend on the system.
base::Result<std::string> Param::LiteralFor(std::string_view system, std::string_view value) const {
  const bool windows = system == "windows";
  if (Type == "int") {
    auto n = wholeNumber(value);
    if (!n) return Fail("not a whole number");
    if (Ranged && (*n < Min || *n > Max))
      return Fail(fmt::format("must be from {} to {}", Min, Max));
    // Printed from the number and not copied, so "+007" becomes 7.
    return std::to_string(*n);
  }
  if (Type == "bool") {
    if (value != "true" && value != "false") return Fail("must be true or false");
    // PowerShell spells its booleans $true and $false.
    return windows ? "$" + std::string(value) : std::string(value);
  }
  std::string text(value);
  // A value that starts with a double quote must be one complete literal; anything else is taken
  // as it stands, backslashes included.
  if (!text.empty() && text[0] == '"') {
    auto unquoted = unquote(text);
    if (!unquoted) return Fail("a bad quoted string");
    text = std::move(*unquoted);
  }
  // Checked after unquoting, since escapes can produce a NUL or invalid bytes and change the
  // length.
  if (text.size() > kMaxStringValue || !base::text::ValidUTF8(text) ||
      text.find('\0') != std::string::npos) {
    return Fail(fmt::format("must be text of at most {} bytes", kMaxStringValue));
  }
  // Single quotes, because neither shell expands variables or commands inside them; only the quote
  // itself needs care.
  std::string out = "'";
  // Goes by code point rather than byte, as four of the five PowerShell quotes take several bytes.
  for (std::size_t i = 0; i < text.size();) {
    const base::text::Rune r = base::text::DecodeRune(text, i);
    const std::string_view piece = std::string_view(text).substr(i, r.Size);
    if (windows && isPowerShellQuote(r.Value)) {
      // PowerShell reads a doubled quote as one: it's becomes 'it''s'.
      out.append(piece).append(piece);
    } else if (!windows && r.Value == '\'') {
      // A POSIX shell has no escape inside single quotes, so this closes the string, adds an
      // escaped quote and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.append(piece);
    }
    i += r.Size;
  }
  out += "'";
  return out;
}

std::string Script::Header() const {
  std::string systems;
  if (System == "any") {
    // Linux is the one optional body of a script for any system, so the stored bodies decide the
    // wording.
    systems = bodies_.contains("linux") ? "Windows, Mac and Linux" : "Windows and Mac";
  } else if (System == "mac") {
    systems = "Mac";
  } else if (System == "linux") {
    systems = "Linux";
  } else {
    systems = "Windows";
  }
  std::string out =
      fmt::format("{}: {}\n  for {} \u00b7 context {} \u00b7 changes {} \u00b7 max {}\n", Name,
                  Does, systems, Context, Changes, base::FormatDuration(Max));
  for (const auto& p : Params) {
    // The default is shown as written in the file, with its quotes and escapes.
    std::string def = p.Required ? "required" : "default " + p.Default;
    if (p.Ranged) def += fmt::format(", {}..{}", p.Min, p.Max);
    out += fmt::format("  --param {}={} ({}): {}\n", p.Name, base::text::ToUpper(p.Type), def,
                       p.Description);
  }
  return out;
}

// Succeeds exactly when Body() would find a body for the system; computer only serves the message.
base::Status Script::For(std::string_view system, std::string_view computer) const {
  if (bodies_.contains(system)) return base::Ok();
  if (system == "linux") return Fail(fmt::format("{} has no Linux section for {}", Name, computer));
  return Fail(fmt::format("{} is for {}; {} is {}", Name, systemWord(System), computer,
                          systemWord(system)));
}

base::Result<std::string> Script::Body(std::string_view system,
                                       const std::map<std::string, std::string>& values) const {
  auto body = bodies_.find(system);
  if (body == bodies_.end()) {
    return Fail(fmt::format("{} has no body for {}", Name, systemWord(system)));
  }
  // Unknown names are refused first, so a misspelt parameter is not silently replaced by its
  // default.
  for (const auto& [name, _] : values) {
    const bool declared =
        std::any_of(Params.begin(), Params.end(), [&](const Param& p) { return p.Name == name; });
    if (!declared) return Fail(fmt::format("{} has no parameter {}", Name, name));
  }
  std::string out;
  // Follows the order of declaration, not of the map, and assigns every parameter, so the body can
  // count on each being set.
  for (const auto& p : Params) {
    std::string value;
    // A given value wins over the default, even when it is empty.
    if (auto given = values.find(p.Name); given != values.end()) {
      value = given->second;
    } else if (!p.Required) {
      value = p.Default;
    } else {
      return Fail(fmt::format("{} needs --param {}=VALUE", Name, p.Name));
    }
    auto literal = p.LiteralFor(system, value);
    if (!literal) return Fail(fmt::format("--param {}: {}", p.Name, literal.error().Message()));
    // For days with value 7 this writes "$days = 7" on Windows and "days=7" elsewhere, where
    // spaces around = would make the shell run days as a command.
    out += system == "windows" ? fmt::format("${} = {}\n", p.Name, *literal)
                               : fmt::format("{}={}\n", p.Name, *literal);
  }
  return out + body->second;
}

}  // namespace quarn::qvtscript
