/*
 * Parses command-line options into variables owned by the caller. Registration stores a typed
 * pointer, the usage text and the default in text form; parsing then looks each option up by name,
 * converts its value by the stored kind and writes it through the pointer. Failures in parsing
 * pass through one function that prints the message and the usage before returning the error.
 * Options must be registered before parsing, since an unknown name is an error.
 */
#include "internal/base/flags.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace quarn::base {

namespace {

// A text in double quotes with quotes, backslashes and control bytes escaped.
std::string quoteFlagText(std::string_view s) {
  // Works on unsigned bytes, so UTF-8 bytes of 0x80 and above are not taken for control characters
  // and pass unchanged.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Just these spellings count; "yes" or "tRUE" gives nothing.
std::optional<bool> parseFlagBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A decimal, 0x hexadecimal, 0o or leading-zero octal or 0b binary integer
// with an optional sign.
Result<int> parseFlagInt(std::string_view s) {
  const Error syntax("parse error");
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test asks for a digit after the prefix. A bare "0x" falls through to the octal case
  // and fails there on the "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    // "010" is 8, while a lone "0" stays decimal.
    base = 8;
    s.remove_prefix(1);
  }
  // Refuses an empty rest, as after a lone "-", and a second sign, as in "+-5" or "0x-5".
  if (s.empty() || s.front() == '+' || s.front() == '-') return Fail(syntax);
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Checked before the range: from_chars consumes all matching digits even on overflow, so a long
  // number with trailing letters is a syntax error and not a range error.
  if (end != s.data() + s.size()) return Fail(syntax);
  // With a 32-bit int the limit is 2147483647, or 2147483648 after a minus sign.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<int>::max()) + (negative ? 1 : 0);
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Fail("value out of range");
  }
  if (ec != std::errc()) return Fail(syntax);
  // Negated in 64 bits, because the magnitude of the smallest int does not fit an int.
  if (negative) return static_cast<int>(-static_cast<std::int64_t>(magnitude));
  return static_cast<int>(magnitude);
}

}  // namespace

FlagSet::FlagSet(std::string name, Output output)
    : name_(std::move(name)), output_(std::move(output)) {}

void FlagSet::add(Flag flag) {
  if (find(flag.Name)) return;  // the first registration stands
  flags_.push_back(std::move(flag));
}

void FlagSet::Bool(bool* target, std::string name, std::string usage) {
  // A false, zero or empty start value is stored as empty text, which keeps "(default ...)" out of
  // the listing.
  add({std::move(name), std::move(usage), Kind::kBool, target, *target ? "true" : ""});
}

void FlagSet::Int(int* target, std::string name, std::string usage) {
  add({std::move(name), std::move(usage), Kind::kInt, target,
       *target ? std::to_string(*target) : ""});
}

void FlagSet::String(std::string* target, std::string name, std::string usage) {
  add({std::move(name), std::move(usage), Kind::kString, target,
       target->empty() ? "" : quoteFlagText(*target)});
}

// The pointer leads into the vector and holds only until the next option is added.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

void FlagSet::usage() const {
  if (usage_) {
    usage_();
    return;
  }
  output_(name_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  // Pointers are sorted, so the options themselves keep their registration order.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->Name;
    if (f->Type == Kind::kInt) line += " int";
    if (f->Type == Kind::kString) line += " string";
    // A one-letter bool keeps its text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of a usage text are indented like the first.
    for (char c : f->Usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!f->Default.empty()) line += fmt::format(" (default {})", f->Default);
    out += line + "\n";
  }
  output_(out);
}

Status FlagSet::fail(Error err) {
  output_(err.Message() + "\n");
  usage();
  return Fail(std::move(err));
}

// The kind was stored together with the pointer at registration, which is what makes the casts
// valid. A value that fails to parse leaves the target unchanged.
Status FlagSet::set(Flag& flag, std::string_view value) {
  switch (flag.Type) {
    case Kind::kBool: {
      auto b = parseFlagBool(value);
      if (!b) {
        return fail(Errorf("invalid boolean value {} for -{}: parse error", quoteFlagText(value),
                           flag.Name));
      }
      *static_cast<bool*>(flag.Target) = *b;
      return Ok();
    }
    case Kind::kInt: {
      auto n = parseFlagInt(value);
      if (!n) {
        return fail(Errorf("invalid value {} for flag -{}: {}", quoteFlagText(value), flag.Name,
                           n.error().Message()));
      }
      *static_cast<int*>(flag.Target) = *n;
      return Ok();
    }
    case Kind::kString:
      *static_cast<std::string*>(flag.Target) = std::string(value);
      return Ok();
  }
  return Ok();
}

// Options take effect one by one, so those before a faulty one have already been stored. The
// leftover arguments are replaced only on success.
Status FlagSet::Parse(std::span<const std::string> args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is an ordinary argument and ends the options, staying in the rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // Catches "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(Errorf("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Splits at the first "=": "-a=b=c" has the value "b=c", and "-a=" has an empty value, which
    // differs from none.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* flag = find(name);
    if (!flag) {
      // Reached only when no such option is registered, so a program can define its own "h" or
      // "help".
      if (name == "help" || name == "h") {
        usage();
        return Fail(ErrHelp);
      }
      return fail(Errorf("flag provided but not defined: -{}", name));
    }
    // A bool never takes the next argument: in "-v false" the option becomes true and "false" ends
    // the options.
    if (flag->Type == Kind::kBool) {
      QUARN_RETURN_IF_ERROR(set(*flag, value.value_or("true")));
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(Errorf("flag needs an argument: -{}", name));
      // Taken whatever it looks like, so "-n -5" passes "-5" as the value; the increment keeps it
      // from being read as an option.
      value = args[++i];
    }
    QUARN_RETURN_IF_ERROR(set(*flag, *value));
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace quarn::base
