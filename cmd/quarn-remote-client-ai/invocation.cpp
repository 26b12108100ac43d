/*
 * Turns command-line arguments into an Invocation with a filled-in Request. Parse runs the stages
 * in a fixed order: scan separates options from positional words, commandWord picks the operation,
 * two tables check the argument count and the options, and operationArguments converts the rest.
 * Options may come before the command word, so scan stores their values at once and notes their
 * names, and whether they fit the operation is decided later. ScanState carries what the last
 * stage needs but the request cannot express, such as whether a value was given at all. The first
 * failure ends the parse with a message for the user.
 */
#include "cmd/quarn-remote-client-ai/invocation.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "internal/base/duration.h"
#include "internal/base/text.h"
#include "internal/postit/postit.h"
#include "internal/proto/script.h"
#include "internal/proto/sync.h"

namespace quarn::remote_client_ai {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Fail;
using base::Status;

// kValue takes a value, attached with = or as the next argument; kFlag takes none; kAlone must be
// the whole command line.
enum class OptionKind { kValue, kFlag, kAlone };

struct OptionSpec {
  std::string_view Name;
  OptionKind Kind;
};

// scan refuses a name that is not listed here. A new option also needs its effect in applyOption
// or applyFlag and a rule in optionAllowed, which otherwise turns it down for each operation.
constexpr std::array kOptionTable = {
    OptionSpec{"--as", OptionKind::kValue},        OptionSpec{"--json", OptionKind::kFlag},
    OptionSpec{"--target", OptionKind::kValue},    OptionSpec{"--via", OptionKind::kValue},
    OptionSpec{"--lan", OptionKind::kValue},       OptionSpec{"--screen", OptionKind::kValue},
    OptionSpec{"--button", OptionKind::kValue},    OptionSpec{"--wait", OptionKind::kFlag},
    OptionSpec{"--shot", OptionKind::kFlag},       OptionSpec{"--keep", OptionKind::kValue},
    OptionSpec{"--for", OptionKind::kValue},       OptionSpec{"--until-stop", OptionKind::kFlag},
    OptionSpec{"--speed", OptionKind::kValue},     OptionSpec{"--from", OptionKind::kValue},
    OptionSpec{"--fullscreen", OptionKind::kFlag}, OptionSpec{"--loop", OptionKind::kFlag},
    OptionSpec{"--interval", OptionKind::kValue},  OptionSpec{"--fade", OptionKind::kFlag},
    OptionSpec{"--bitrate", OptionKind::kValue},   OptionSpec{"--base", OptionKind::kValue},
    OptionSpec{"--param", OptionKind::kValue},     OptionSpec{"--dir", OptionKind::kValue},
    OptionSpec{"--print", OptionKind::kFlag},      OptionSpec{"--help", OptionKind::kAlone},
    OptionSpec{"--version", OptionKind::kAlone},
};

struct ArgCount {
  std::string_view Operation;
  // Both ends are inclusive and count what is left after the command word and its sub-word.
  std::size_t Min, Max;
};

// This table also decides which commands exist: an operation without a row is reported as unknown.
// Names are the joined form, so "play seek 90" is looked up as play-seek with one argument. The
// 1001 for show and music is one computer and up to 1000 files.
constexpr std::array kArgCounts = {
    ArgCount{"guide", 0, 1},         ArgCount{"skill-install", 0, 0},
    ArgCount{"skill-update", 0, 0},  ArgCount{"script-run", 2, 2},
    ArgCount{"script-list", 0, 0},   ArgCount{"script-show", 1, 1},
    ArgCount{"connections", 0, 0},   ArgCount{"watch", 0, 0},
    ArgCount{"login", 2, 2},         ArgCount{"logout", 0, 0},
    ArgCount{"computers", 0, 0},     ArgCount{"connect", 1, 1},
    ArgCount{"update", 1, 1},        ArgCount{"status", 0, 1},
    ArgCount{"disconnect", 0, 1},    ArgCount{"shot", 0, 1},
    ArgCount{"clear", 0, 1},         ArgCount{"point", 3, 3},
    ArgCount{"ask", 4, 4},           ArgCount{"click", 3, 3},
    ArgCount{"scroll", 5, 5},        ArgCount{"type", 2, 2},
    ArgCount{"key", 2, 2},           ArgCount{"do", 0, 0},
    ArgCount{"record", 1, 1},        ArgCount{"record-stop", 0, 0},
    ArgCount{"learn", 3, 3},         ArgCount{"play", 2, 2},
    ArgCount{"play-pause", 0, 0},    ArgCount{"play-resume", 0, 0},
    ArgCount{"play-stop", 0, 0},     ArgCount{"play-seek", 1, 1},
    ArgCount{"play-speed", 1, 1},    ArgCount{"show", 2, 1001},
    ArgCount{"show-next", 0, 0},     ArgCount{"show-prev", 0, 0},
    ArgCount{"show-pause", 0, 0},    ArgCount{"show-resume", 0, 0},
    ArgCount{"show-clear", 0, 0},    ArgCount{"music", 2, 1001},
    ArgCount{"music-next", 0, 0},    ArgCount{"music-prev", 0, 0},
    ArgCount{"music-stop", 0, 0},    ArgCount{"music-pause", 0, 0},
    ArgCount{"music-resume", 0, 0},  ArgCount{"share", 2, 2},
    ArgCount{"share-stop", 0, 0},    ArgCount{"share-pause", 0, 0},
    ArgCount{"share-resume", 0, 0},  ArgCount{"fullscreen", 0, 0},
    ArgCount{"run", 2, 2},           ArgCount{"get", 3, 3},
    ArgCount{"put", 3, 3},           ArgCount{"postit", 1, 1},
    ArgCount{"postit-append", 2, 2}, ArgCount{"postit-set", 2, 2},
    ArgCount{"_broker", 0, 0},
};

bool oneOfWords(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Which operations take an option; --as and --json go with every one.
bool optionAllowed(std::string_view option, std::string_view op) {
  if (option == "--as" || option == "--json") return true;
  if (option == "--target") {
    // These operations have no required computer among their arguments. For skill-install the
    // option means something else, and operationArguments moves its value away.
    return oneOfWords(op,
                      {"do",          "ask",          "key",        "shot",        "type",
                       "clear",       "click",        "point",      "scroll",      "status",
                       "disconnect",  "fullscreen",   "play-seek",  "play-stop",   "play-pause",
                       "play-resume", "play-speed",   "show-next",  "show-prev",   "show-pause",
                       "show-resume", "show-clear",   "music-next", "music-prev",  "music-stop",
                       "music-pause", "music-resume", "share-stop", "share-pause", "share-resume",
                       "record-stop", "skill-install"});
  }
  if (option == "--via") {
    // A list of exceptions, unlike the other rules here: a new operation accepts --via unless it
    // is added to it.
    return !oneOfWords(op, {"guide", "watch", "_broker", "connections", "script-list",
                            "script-show", "skill-update", "skill-install"});
  }
  if (option == "--lan") return oneOfWords(op, {"connect", "run", "script-run", "update"});
  if (option == "--screen") {
    return oneOfWords(op, {"shot", "record", "play", "show", "music", "share"});
  }
  if (option == "--button") return op == "click";
  if (option == "--wait") return oneOfWords(op, {"click", "scroll", "key", "type"});
  if (option == "--shot") return oneOfWords(op, {"ask", "click", "scroll", "key", "type"});
  if (option == "--keep") return oneOfWords(op, {"record", "learn"});
  if (option == "--for" || option == "--until-stop") return op == "record";
  if (option == "--speed" || option == "--from") return op == "play";
  if (option == "--fullscreen") return oneOfWords(op, {"play", "show", "share"});
  if (option == "--loop") return oneOfWords(op, {"show", "music"});
  if (option == "--interval" || option == "--fade") return op == "show";
  if (option == "--bitrate") return op == "share";
  if (option == "--base") return op == "postit-set";
  if (option == "--param") return op == "script-run";
  if (option == "--dir" || option == "--print") return op == "skill-install";
  // Reached by an option without a rule. --help and --version do not get here, as scan returns
  // before noting them.
  return false;
}

// A decimal number of ASCII digits only (leading zeros allowed) up to `max`.
std::optional<std::uint64_t> decimal(std::string_view s, std::uint64_t max) {
  // An empty string is refused here, or it would come out as 0.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot overflow even when max is UINT64_MAX. With max 65535
    // and v 6553, the digit 5 gives a limit of 6553 and passes, while 6 gives 6552 and fails. The
    // subtraction is unsigned, so max must be at least 9.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// HOST:PORT with an IPv6 host in brackets: the host non-empty, the port 1 to
// 65535.
bool validHostPort(std::string_view s) {
  std::string_view host, port;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    // The bracket must be followed directly by a colon. In [::1]:8080 it closes at 4, the host is
    // ::1 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    // The split is at the last colon, so another one left in the host means an IPv6 address
    // without brackets, as in ::1:80, which is ambiguous and refused.
    if (host.find_first_of(":[]") != std::string_view::npos) return false;
  }
  auto p = decimal(port, 65535);
  // Port 0 passes decimal and is refused here. The host is not resolved or checked any further.
  return !host.empty() && p && *p >= 1;
}

// A path made absolute against the current directory and cleaned: "." and
// ".." resolved as text, repeated and trailing separators dropped.
base::Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  // An empty path stands for the current directory.
  fs::path abs = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec);
  if (ec) return Fail(base::ErrnoError("getwd", "", ec.value()));
  // lexically_normal does not look at the disk, so the path need not exist and symbolic links are
  // not followed. It can leave one trailing slash, which the loop removes, except for the root
  // itself.
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Keeps the order of the paths, and the first one that fails ends the whole list.
base::Result<std::vector<std::string>> absolutePaths(std::span<const std::string> paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    QUARN_ASSIGN_OR_RETURN(std::string abs, absolutePath(p));
    out.push_back(std::move(abs));
  }
  return out;
}

// Shared by --from and play seek, which both parse with playTime.
const Error kPlayTimeError{"use a playback time in seconds, m:ss or h:mm:ss"};

// Seconds, m:ss or h:mm:ss (the first part unlimited) in microseconds.
base::Result<std::uint64_t> playTime(std::string_view s) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    auto colon = s.find(':', start);
    auto part = s.substr(start, colon == std::string_view::npos ? s.size() - start : colon - start);
    // An empty part, as in "1:" or ":30", fails in decimal.
    auto v = decimal(part, 0xFFFFFFFFULL);
    // The limit of 59 applies from the second part on, so 90:00 is accepted as ninety minutes
    // while 1:90 is refused.
    if (!v || (!parts.empty() && *v > 59)) return Fail(kPlayTimeError);
    parts.push_back(*v);
    // Tested after the push, so a fourth part is what fails.
    if (parts.size() > 3) return Fail(kPlayTimeError);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::uint64_t seconds = 0;
  // Each further part moves the earlier ones up by a factor of 60: 1:02:03 goes 1, 62, 3723, which
  // is returned as 3,723,000,000.
  for (auto p : parts) seconds = seconds * 60 + p;
  // Past this the microseconds would not fit a signed 64-bit number.
  if (seconds >= 9'223'372'037ULL) return Fail(kPlayTimeError);
  return seconds * 1'000'000;
}

// The --keep list as the bits video 1, shots 2, text 4; all three when absent.
base::Result<std::uint8_t> recordingFormats(const std::optional<std::string>& keep) {
  // Seven is all three bits, 1 + 2 + 4.
  if (!keep || keep->empty()) return std::uint8_t{7};
  std::uint8_t bits = 0;
  std::string_view rest = *keep;
  for (;;) {
    auto comma = rest.find(',');
    // Without a comma the count is npos, which takes the whole rest.
    auto item = rest.substr(0, comma);
    if (item == "video") {
      bits |= 1;
    } else if (item == "shots") {
      bits |= 2;
    } else if (item == "text") {
      bits |= 4;
    } else {
      // An empty item ends up here too, so a trailing or doubled comma is an error.
      return Fail("--keep takes video, shots or text, separated by commas");
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // "shots,text" gives 2 + 4 = 6; naming a format twice sets the same bit again and does no harm.
  return bits;
}

// What the scan learnt beyond the invocation's own fields.
struct ScanState {
  // Checked against the operation once the command word is known.
  std::vector<std::string> Options;  // names in the order given
  std::optional<std::string> Keep;
  // Compared with UntilStop for record, where exactly one of the two must be present.
  std::optional<std::chrono::nanoseconds> For;
  bool UntilStop = false;
  // The Given marks separate an option left out from one whose value equals the field's initial
  // value: bitrate high is level 0, and 0 is also a version that --base accepts.
  bool SpeedGiven = false;
  bool BitrateGiven = false;
  bool BaseGiven = false;
};

// Checks and stores one value without knowing the operation. Values with limits are checked here,
// others such as --as and --target are taken as they come. When an option is repeated the last
// value wins, except for --param, which refuses a repeated name.
Status applyOption(std::string_view name, const std::string& value, Invocation& inv,
                   ScanState& st) {
  Request& req = inv.Request;
  if (name == "--as") {
    inv.Profile = value;
    inv.ProfileGiven = true;
  } else if (name == "--target") {
    req.Target = value;
  } else if (name == "--via") {
    req.Via = value;
  } else if (name == "--lan") {
    if (!validHostPort(value)) return Fail("--lan expects HOST:PORT");
    req.LAN = value;
  } else if (name == "--screen") {
    auto n = decimal(value, proto::kMaxAIScreen);
    if (!n || *n < 1) return Fail("invalid screen number");
    // The screen goes to Action whatever the operation; operationArguments copies it to the part
    // of the request that needs it.
    req.Action.Screen = static_cast<std::uint8_t>(*n);
  } else if (name == "--button") {
    req.Action.Button = value;
  } else if (name == "--keep") {
    st.Keep = value;
  } else if (name == "--for") {
    auto d = base::ParseDuration(value);
    // The upper bound also matters for the later conversion: 24 hours are 86,400,000 ms, which fit
    // the 32-bit field of a recording.
    if (!d || *d < std::chrono::milliseconds(1) || *d > std::chrono::hours(24)) {
      return Fail("--for takes a duration from 1ms to 24h");
    }
    st.For = *d;
  } else if (name == "--speed") {
    if (!oneOfWords(value, {"1", "2", "4"})) return Fail("use playback speed 1, 2 or 4");
    // The value is one character at this point, so '4' - '0' gives 4.
    req.Presentation.Speed = static_cast<std::uint8_t>(value[0] - '0');
    st.SpeedGiven = true;
  } else if (name == "--from") {
    QUARN_ASSIGN_OR_RETURN(req.Presentation.From, playTime(value));
  } else if (name == "--interval") {
    auto n = decimal(value, 30);
    if (!n || *n < 5) return Fail(base::Errorf("--interval takes {} to {} seconds", 5, 30));
    req.Presentation.Interval = static_cast<std::uint8_t>(*n);
  } else if (name == "--bitrate") {
    if (value == "high") {
      req.Share.Level = 0;
    } else if (value == "medium") {
      req.Share.Level = 1;
    } else if (value == "low") {
      req.Share.Level = 2;
    } else {
      return Fail("--bitrate takes high, medium or low");
    }
    st.BitrateGiven = true;
  } else if (name == "--base") {
    auto n = decimal(value, UINT64_MAX);
    if (!n) return Fail("--base expects the post-it's version, as `postit` shows it");
    req.Base = *n;
    st.BaseGiven = true;
  } else if (name == "--param") {
    auto eq = value.find('=');
    // The first = separates name and value, so a=b=c sets a to b=c. The name must not be empty,
    // but the value may be.
    if (eq == std::string::npos || eq == 0) return Fail("--param takes NAME=VALUE");
    std::string key = value.substr(0, eq);
    // The map is created with the first --param, so an absent map means that none was given.
    if (!inv.Params) inv.Params.emplace();
    if (inv.Params->contains(key)) return Fail("--param " + key + " given twice");
    (*inv.Params)[key] = value.substr(eq + 1);
  } else if (name == "--dir") {
    inv.SkillDir = value;
  }
  return base::Ok();
}

// The tests do not exclude each other because a name matches at most one. --until-stop goes to the
// scan state, since it is checked against --for and not stored in the request.
void applyFlag(std::string_view name, Invocation& inv, ScanState& st) {
  Request& req = inv.Request;
  if (name == "--json") inv.JSON = true;
  if (name == "--wait") req.Action.Wait = true;
  if (name == "--shot") req.Action.Shot = true;
  if (name == "--until-stop") st.UntilStop = true;
  if (name == "--fullscreen") req.Presentation.Fullscreen = true;
  if (name == "--loop") req.Presentation.Loop = true;
  if (name == "--fade") req.Presentation.Fade = true;
  if (name == "--print") inv.SkillPrint = true;
}

// Step 1 and 2: the options and the positional arguments. Sets `done` for
// --help and --version, which end the parse.
Status scan(std::span<const std::string> args, Invocation& inv, ScanState& st,
            std::vector<std::string>& positional, bool& done) {
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After a lone -- everything is positional, which is how a text that begins with two dashes
    // can be passed.
    if (options_end) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    // A single dash does not make an option, so "-" and "-x" are treated as ordinary arguments.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      positional.push_back(arg);
      continue;
    }
    const auto eq = arg.find('=');
    // Without = the count is npos and the name is the whole argument. With --param=a=b the name is
    // --param and the value a=b.
    const std::string name = arg.substr(0, eq);
    const bool attached = eq != std::string::npos;
    auto spec = std::find_if(kOptionTable.begin(), kOptionTable.end(),
                             [&](const OptionSpec& o) { return o.Name == name; });
    if (spec == kOptionTable.end()) return Fail("unknown option " + name);
    switch (spec->Kind) {
      case OptionKind::kAlone:
        // Must be the only argument, so "--help --json" is an error.
        if (args.size() != 1) return Fail("use " + name + " on its own");
        if (attached) return Fail(name + " takes no value");
        inv.Request.Operation = name;
        inv.Request.Action.Operation = name;
        // Parse stops here, so this operation needs no row in kArgCounts.
        done = true;
        return base::Ok();
      case OptionKind::kFlag:
        if (attached) return Fail(name + " takes no value");
        applyFlag(name, inv, st);
        break;
      case OptionKind::kValue: {
        std::string value;
        if (attached) {
          value = arg.substr(eq + 1);
        } else {
          if (i + 1 >= args.size()) return Fail("missing value for " + name);
          // The next argument is taken whatever it looks like: "--as --json" makes --json the
          // profile name. Moving i keeps it from being scanned again.
          value = args[++i];
        }
        // Applies to both forms, "--as=" and an empty next argument.
        if (value.empty()) return Fail("empty value for " + name);
        QUARN_RETURN_IF_ERROR(applyOption(name, value, inv, st));
        break;
      }
    }
    // Reached after the option was applied without error. A repeated option is noted again, which
    // only repeats the later check.
    st.Options.push_back(name);
  }
  return base::Ok();
}

// Step 3: the command word and its sub-word.
Status commandWord(std::vector<std::string> positional, Invocation& inv) {
  if (positional.empty()) return Fail("choose a command (see --help)");
  std::string word = positional.front();
  std::vector<std::string> args(positional.begin() + 1, positional.end());
  std::string op = word;
  // On a match this joins the word and sub-word into op and removes the sub-word from args;
  // otherwise it changes nothing and the next branch is tried. With exactly_one the sub-word
  // counts only as the sole argument, so "show next a.png" still shows a picture on a computer
  // called next. Commands whose sub-words take arguments of their own pass false.
  const auto sub = [&](std::initializer_list<std::string_view> words, bool exactly_one) {
    if (args.empty() || (exactly_one && args.size() != 1)) return false;
    if (!oneOfWords(args.front(), words)) return false;
    op = word + "-" + args.front();
    args.erase(args.begin());
    return true;
  };
  // Both forms end the same operation. They are handled before the general case, where stop would
  // be read as the computer to record.
  if ((word == "record" || word == "learn") && args.size() == 1 && args[0] == "stop") {
    op = "record-stop";
    args.clear();
  } else if (word == "skill" && sub({"install", "update"}, true)) {
  } else if (word == "script" && sub({"run", "list", "show"}, false)) {
  } else if (word == "postit" && sub({"append", "set"}, false)) {
  } else if (word == "play" && sub({"seek", "stop", "pause", "speed", "resume"}, false)) {
  } else if (word == "music" && sub({"next", "prev", "stop", "pause", "resume"}, true)) {
  } else if (word == "share" && sub({"stop", "pause", "resume"}, true)) {
  } else if (word == "show" && sub({"next", "prev", "clear", "pause", "resume"}, true)) {
  } else if (oneOfWords(word, {"play", "show", "share"}) && args.size() == 2 &&
             args[0] == "fullscreen") {
    inv.Request.Operation = "fullscreen";
    inv.Request.Action.Operation = "fullscreen";
    // Fullscreen takes its state from this word, so args can be cleared and the operation has no
    // arguments left to count.
    if (args[1] != "on" && args[1] != "off") return Fail("use fullscreen on or off");
    inv.Request.Presentation.Fullscreen = args[1] == "on";
    op = "fullscreen";
    args.clear();
  }
  // A word without a matching sub-word is kept as it is. "script" alone has no row in kArgCounts
  // and is then reported as unknown.
  inv.Request.Operation = op;
  inv.Request.Action.Operation = op;
  inv.Args = std::move(args);
  return base::Ok();
}

// These give one message for each kind of mistake in the arguments of the desktop actions.
const Error kFrameError{"use the numeric frame ID returned by shot"};
const Error kPositionError{"use non-negative picture coordinates"};

// Step 6 for the desktop actions, ending in the action check.
Status actionArguments(Invocation& inv) {
  // Relies on Parse having checked the number of arguments, as args is indexed without another
  // test. The frame comes first in all six actions and no computer is among the arguments; that
  // comes from --target.
  proto::AIRequest& a = inv.Request.Action;
  const std::string& op = inv.Request.Operation;
  const auto& args = inv.Args;
  auto frame = decimal(args[0], UINT64_MAX);
  // Zero is refused along with anything that is not a number.
  if (!frame || *frame == 0) return Fail(kFrameError);
  a.Frame = *frame;
  if (oneOfWords(op, {"point", "click", "ask", "scroll"})) {
    // The limit matches the 16-bit fields, so the casts below lose nothing.
    auto x = decimal(args[1], 65535);
    auto y = decimal(args[2], 65535);
    if (!x || !y) return Fail(kPositionError);
    a.X = static_cast<std::uint16_t>(*x);
    a.Y = static_cast<std::uint16_t>(*y);
  }
  // The position took arguments 1 and 2, so ask has its text at 3, and scroll its direction at 3
  // and its steps at 4.
  if (op == "ask") a.Text = args[3];
  if (op == "scroll") {
    a.Direction = args[3];
    auto steps = decimal(args[4], 65535);
    if (!steps) return Fail(proto::ErrScrollSteps);
    a.Steps = static_cast<std::uint16_t>(*steps);
  }
  // type and key have no position, so their second argument follows the frame directly.
  if (op == "type") a.Text = args[1];
  if (op == "key") {
    QUARN_ASSIGN_OR_RETURN(a.Keys, KeyChord(args[1]));
  }
  // The agent checks generation and frame together; the command line knows
  // only the frame, so the check runs with a stand-in generation.
  a.Generation = 1;
  Status st = a.Validate();
  // The result is held in st so that the generation is cleared on failure as well as on success.
  a.Generation = 0;
  return st;
}

// Step 6: the arguments of each operation.
Status operationArguments(Invocation& inv, const ScanState& st) {
  Request& req = inv.Request;
  const std::string& op = req.Operation;
  const auto& args = inv.Args;
  if (op == "play" || op == "show") {
    // Parse has checked the count, so the arguments can be indexed. The computer is the first
    // argument here.
    req.Target = args[0];
    QUARN_ASSIGN_OR_RETURN(req.Local, absolutePath(args[1]));
    if (op == "show") {
      // Locals holds all the pictures, while Local keeps the first one.
      QUARN_ASSIGN_OR_RETURN(req.Locals, absolutePaths(std::span(args).subspan(1)));
    }
    req.Presentation.Screen = req.Action.Screen;
    // Speed 1 is the normal rate; a value from --speed must not be overwritten.
    if (!st.SpeedGiven) req.Presentation.Speed = 1;
  } else if (op == "music") {
    req.Target = args[0];
    QUARN_ASSIGN_OR_RETURN(req.Presentation.Music, absolutePaths(std::span(args).subspan(1)));
    // applyFlag put --loop into Loop. For music it is moved to MusicLoop, and Loop is cleared so
    // the request does not ask for both.
    req.Presentation.MusicLoop = req.Presentation.Loop;
    req.Presentation.Loop = false;
    req.Presentation.Screen = req.Action.Screen;
  } else if (op == "share") {
    req.Target = args[0];
    auto screen = decimal(args[1], proto::kMaxAIScreen);
    if (!screen || *screen < 1) {
      return Fail("share COMPUTER SCREEN: give the number of this computer's screen to share");
    }
    // This is the screen of the computer the command runs on. The one chosen with --screen goes
    // into Presentation below.
    req.Share.Screen = static_cast<std::uint8_t>(*screen);
    // Level 1 is medium. Testing for 0 instead of the mark would turn an explicit high into
    // medium.
    if (!st.BitrateGiven) req.Share.Level = 1;
    req.Presentation.Screen = req.Action.Screen;
    req.Presentation.Speed = 1;
  } else if (op == "record") {
    req.Target = args[0];
    // Both sides are equal when both options were given or neither was, so this one test refuses
    // both cases.
    if (st.For.has_value() == st.UntilStop) return Fail("choose --for DURATION or --until-stop");
    QUARN_ASSIGN_OR_RETURN(std::uint8_t keep, recordingFormats(st.Keep));
    req.Workflow.Operation = "record";
    req.Workflow.Keep = keep;
    req.Workflow.Screen = req.Action.Screen;
    if (st.For) {
      // Fractions of a millisecond are dropped, so 1.5ms becomes 1. With --until-stop the duration
      // is left alone.
      req.Workflow.DurationMS = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*st.For).count());
    }
  } else if (op == "learn") {
    // "learn stop" became record-stop in commandWord, so start is the one first word left. The
    // topic must pass as a folder name and stay within the script name limit.
    if (args[0] != "start" || args[2].size() > proto::kMaxScriptName ||
        !proto::ValidSyncName(args[2])) {
      return Fail("use learn start COMPUTER TOPIC with a valid folder name for the topic");
    }
    req.Target = args[1];
    req.Text = args[2];
    QUARN_ASSIGN_OR_RETURN(std::uint8_t keep, recordingFormats(st.Keep));
    req.Workflow.Operation = "learn";
    req.Workflow.Keep = keep;
    req.Workflow.Screen = req.Action.Screen;
  } else if (oneOfWords(op, {"point", "click", "ask", "scroll", "type", "key"})) {
    return actionArguments(inv);
  } else if (oneOfWords(op, {"shot", "clear", "status", "disconnect"})) {
    if (args.size() == 1) {
      // Giving the computer twice is refused even when both names are the same.
      if (!req.Target.empty()) return Fail("name the target once");
      req.Target = args[0];
    }
  } else if (op == "get" || op == "put") {
    req.Target = args[0];
    // The order follows the direction of the copy: get takes computer, remote, local and put takes
    // computer, local, remote.
    const std::string& remote = op == "get" ? args[1] : args[2];
    const std::string& local = op == "get" ? args[2] : args[1];
    if (local.empty() || !proto::ValidSyncName(remote)) {
      return Fail("use a local path and a Quarn Sync file name");
    }
    req.Zirare = remote;
    // Resolved here, against the directory in which the command was typed.
    QUARN_ASSIGN_OR_RETURN(req.Local, absolutePath(local));
  } else if (op == "run") {
    req.Target = args[0];
    const std::string& command = args[1];
    if (command.empty() || command.size() > proto::kMaxShellCommand ||
        command.find('\0') != std::string::npos) {
      return Fail("use a Shell command of 1\u20134096 bytes");
    }
    req.Text = command;
  } else if (oneOfWords(op, {"postit", "update", "connect"})) {
    req.Target = args[0];
  } else if (op == "postit-append" || op == "postit-set") {
    req.Target = args[0];
    // Cleaned first, so the checks below judge the text that is sent and not the one typed.
    req.Text = postit::Clean(args[1]);
    if (!proto::ValidPostitText(req.Text) ||
        (op == "postit-append" && base::text::TrimSpace(req.Text).empty())) {
      return Fail("The post-it holds up to 4,000 characters of text.");
    }
    // Asks whether the option was given and not whether Base is zero, because 0 can be given.
    if (op == "postit-set" && !st.BaseGiven) {
      return Fail("postit set needs --base VERSION: the version you read with `postit`");
    }
  } else if (op == "play-seek") {
    QUARN_ASSIGN_OR_RETURN(req.Presentation.From, playTime(args[0]));
  } else if (op == "play-speed") {
    // play-speed takes the number as an argument and not through --speed, hence the same check
    // again.
    if (!oneOfWords(args[0], {"1", "2", "4"})) return Fail("use playback speed 1, 2 or 4");
    req.Presentation.Speed = static_cast<std::uint8_t>(args[0][0] - '0');
  } else if (op == "skill-install") {
    // Here --target did not name a computer but one of the three words checked below, so it is
    // moved out of the request.
    inv.SkillTarget = req.Target;
    req.Target.clear();
    // Profile may hold a name that nobody typed, so the mark is what shows that --as was used.
    if (!inv.ProfileGiven) return Fail("name the profile the skill is for with --as PROFILE");
    // Parse checks the profile name for this operation alone; for the others it passes the name on
    // unchecked.
    if (!ValidProfileName(inv.Profile)) return Fail(ErrProfileName);
    if (!inv.SkillTarget.empty() && !oneOfWords(inv.SkillTarget, {"claude", "codex", "all"})) {
      return Fail("--target for skill install is claude, codex or all");
    }
    // Printing leaves no place to choose, so it goes with neither option. --dir and --target
    // exclude each other as well.
    if (inv.SkillPrint && (!inv.SkillDir.empty() || !inv.SkillTarget.empty())) {
      return Fail("--print writes to stdout; leave out --dir and --target");
    }
    if (!inv.SkillDir.empty() && !inv.SkillTarget.empty()) {
      return Fail("use --dir or --target, not both");
    }
  }
  // Operations without a branch, such as guide, keep their words in inv.Args and need nothing
  // converted.
  return base::Ok();
}

}  // namespace

bool ValidProfileName(std::string_view name) {
  // This size test comes before name[0] is read, which needs at least one character.
  if (name.empty() || name.size() > 32) return false;
  const auto lower_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // The first character is held to a narrower set: ai-2 passes, while -ai and _ai do not.
  if (!lower_or_digit(name[0])) return false;
  for (char c : name) {
    if (!lower_or_digit(c) && c != '_' && c != '-') return false;
  }
  // The name must also pass as a Quarn Sync name, which can refuse one that meets the rules above.
  return proto::ValidSyncName(name);
}

Status Parse(std::span<const std::string> args, Invocation& out) {
  // Clears what an earlier parse left behind. After a failure out may be partly filled and should
  // not be used.
  out = Invocation{};
  ScanState st;
  std::vector<std::string> positional;
  bool done = false;
  QUARN_RETURN_IF_ERROR(scan(args, out, st, positional, done));
  // --help and --version have set their operation and skip the table checks.
  if (done) return base::Ok();
  QUARN_RETURN_IF_ERROR(commandWord(std::move(positional), out));
  const std::string op = out.Request.Operation;
  auto count = std::find_if(kArgCounts.begin(), kArgCounts.end(),
                            [&](const ArgCount& c) { return c.Operation == op; });
  if (count == kArgCounts.end()) return Fail("unknown command (see --help)");
  // Comes before operationArguments, which indexes its arguments on the strength of this check.
  if (out.Args.size() < count->Min || out.Args.size() > count->Max) {
    return Fail("wrong arguments for " + op + " (see --help)");
  }
  for (const auto& option : st.Options) {
    // "click --loop 7 10 20" passes the count and fails here, because --loop goes with show and
    // music.
    if (!optionAllowed(option, op)) return Fail(option + " is unavailable for " + op);
  }
  return operationArguments(out, st);
}

// Splits at each plus sign and turns every part into one code, in the order typed. Spaces around a
// part and letter case do not matter: "Ctrl + Shift + S" gives 17, 16, 83. The first part that
// fits no rule fails the whole chord.
base::Result<std::vector<std::uint16_t>> KeyChord(std::string_view text) {
  struct Named {
    std::string_view Name;
    std::uint16_t Code;
  };
  // The codes agree with the Windows virtual-key numbers. Several names share one, such as ctrl
  // and control.
  static constexpr Named kNamedKeys[] = {
      {"backspace", 8}, {"tab", 9},      {"enter", 13},    {"return", 13}, {"shift", 16},
      {"ctrl", 17},     {"control", 17}, {"alt", 18},      {"esc", 27},    {"escape", 27},
      {"space", 32},    {"pageup", 33},  {"pagedown", 34}, {"end", 35},    {"home", 36},
      {"left", 37},     {"up", 38},      {"right", 39},    {"down", 40},   {"insert", 45},
      {"delete", 46},   {"win", 91},     {"super", 91},
  };
  const Error unknown{"use a letter, digit, named key, or chord such as Ctrl+Shift+S"};
  std::vector<std::uint16_t> codes;
  std::size_t start = 0;
  for (;;) {
    auto plus = text.find('+', start);
    auto raw =
        text.substr(start, plus == std::string_view::npos ? text.size() - start : plus - start);
    const std::string part = base::text::ToLower(base::text::TrimSpace(raw));
    std::optional<std::uint16_t> code;
    for (const auto& k : kNamedKeys) {
      if (k.Name == part) code = k.Code;
    }
    if (!code && part.size() == 1 && part[0] >= 'a' && part[0] <= 'z') {
      // The part is lower case by now, and letters use the code of the capital: s becomes 83.
      code = static_cast<std::uint16_t>(part[0] - 'a' + 'A');
    }
    if (!code && part.size() == 1 && part[0] >= '0' && part[0] <= '9') {
      code = static_cast<std::uint16_t>(part[0]);
    }
    // A lone f has one character and was taken as the letter above, so this sees f followed by
    // more.
    if (!code && part.size() > 1 && part[0] == 'f') {
      auto n = decimal(std::string_view(part).substr(1), 1000);
      // F1 is 112 and F24 is 135.
      if (n && *n >= 1 && *n <= 24) code = static_cast<std::uint16_t>(111 + *n);
    }
    // An empty part gets here too, so "Ctrl+" and an empty text are refused.
    if (!code) return Fail(unknown);
    // Compares codes and not names, so "ctrl+control" counts as a repeat.
    if (std::find(codes.begin(), codes.end(), *code) != codes.end()) {
      return Fail("a key chord cannot repeat a key");
    }
    codes.push_back(*code);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return codes;
}

}  // namespace quarn::remote_client_ai
