/*
 * Pins down what the command line accepts, what it refuses and with which exact words, without
 * contacting a broker. Tables of argument lines go through Parse: one table expects an error
 * message, the other runs a small check on the filled Invocation. Another test reads the help text
 * itself, turns its forms into argument lines and parses those, so help and parser cannot drift
 * apart unnoticed. The rest cover the JSON form of Request, the key codes from KeyChord and the
 * profile name rule. Limits are often split between the two tables, with the last accepted value
 * in one and the first refused value in the other, so a changed limit usually means editing both.
 */
#include "cmd/quarn-remote-client-ai/invocation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quarn::remote_client_ai {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Turns Parse's status and out parameter into one result for the table tests. A failure carries
// the error alone and drops the partly filled Invocation, so a test about what survives a failure
// has to call Parse directly.
base::Result<Invocation> parseArgs(const Args& args) {
  Invocation inv;
  if (auto st = Parse(args, inv); !st) return base::Fail(st.error());
  return inv;
}

// Builds the absolute path expected for a relative argument. The clean-up is purely lexical, so
// "../b.png" loses its ".." without the file having to exist. A trailing slash would stay, which
// is why the "songs/" row expects inCwd("songs").
std::string inCwd(const std::string& name) {
  return (fs::current_path() / name).lexically_normal().string();
}

// Many rows sit one step past a limit: screen 17, a 97-letter topic, 4097 command bytes, or
// 18446744073709551616, one more than 64 bits hold. Others fix which check speaks: "S+Ctrl" has
// valid key names and gets the proto message, while "Ctrl+" gets the one about key names. In play
// seek, 4294967296 is refused although the longer 2562047:47:16 is accepted further down, so a
// single field has a bound of its own besides the one on the total.
TEST(ParseTest, RefusesWithTheMessageOfTheFirstFault) {
  struct Case {
    Args Line;
    std::string Error;
  } cases[] = {
      {{}, "choose a command (see --help)"},
      {{"--json"}, "choose a command (see --help)"},
      {{"--as=", "status"}, "empty value for --as"},
      {{"--as", "", "status"}, "empty value for --as"},
      {{"status", "--as"}, "missing value for --as"},
      {{"--json=1", "status"}, "--json takes no value"},
      {{"--colour", "status"}, "unknown option --colour"},
      {{"--bogus", "--json", "status"}, "unknown option --bogus"},
      {{"---", "status"}, "unknown option ---"},
      {{"--screen=x", "shot"}, "invalid screen number"},
      {{"--screen", "0", "shot"}, "invalid screen number"},
      {{"--screen", "17", "shot"}, "invalid screen number"},
      {{"--help", "--json"}, "use --help on its own"},
      {{"--json", "--version"}, "use --version on its own"},
      {{"--", "--json"}, "unknown command (see --help)"},
      {{"frobnicate"}, "unknown command (see --help)"},
      {{"script", "frob"}, "unknown command (see --help)"},
      {{"status", "a", "b"}, "wrong arguments for status (see --help)"},
      {{"script", "run", "PC1"}, "wrong arguments for script-run (see --help)"},
      {{"play", "stop", "now"}, "wrong arguments for play-stop (see --help)"},
      {{"--lan", "host", "connect", "PC1"}, "--lan expects HOST:PORT"},
      {{"--lan", ":4771", "connect", "PC1"}, "--lan expects HOST:PORT"},
      {{"--lan", "a:b:4771", "connect", "PC1"}, "--lan expects HOST:PORT"},
      {{"--lan", "host:0", "connect", "PC1"}, "--lan expects HOST:PORT"},
      {{"--lan", "host:65536", "connect", "PC1"}, "--lan expects HOST:PORT"},
      {{"--lan", "[::1]", "connect", "PC1"}, "--lan expects HOST:PORT"},
      {{"--param", "=b", "script", "run", "PC1", "s"}, "--param takes NAME=VALUE"},
      {{"--param", "b", "script", "run", "PC1", "s"}, "--param takes NAME=VALUE"},
      {{"--param", "a=1", "--param=a=2", "script", "run", "PC1", "s"}, "--param a given twice"},
      {{"click", "17", "412", "230", "--screen", "2"}, "--screen is unavailable for click"},
      {{"--via", "g", "--screen", "2", "watch"}, "--via is unavailable for watch"},
      {{"--shot", "--wait", "ask", "1", "2", "3", "hi"}, "--wait is unavailable for ask"},
      {{"--target", "PC1", "connect", "PC1"}, "--target is unavailable for connect"},
      {{"click", "0", "10", "10"}, "use the numeric frame ID returned by shot"},
      {{"click", "x", "10", "10"}, "use the numeric frame ID returned by shot"},
      {{"click", "17", "-1", "10"}, "use non-negative picture coordinates"},
      {{"click", "17", "10", "65536"}, "use non-negative picture coordinates"},
      {{"click", "17", "1", "1", "--button", "back"}, "click button must be left, middle or right"},
      {{"scroll", "17", "1", "1", "down", "0"}, "scroll steps must be between 1 and 273"},
      {{"scroll", "17", "1", "1", "down", "70000"}, "scroll steps must be between 1 and 273"},
      {{"scroll", "17", "1", "1", "sideways", "3"},
       "scroll direction must be up, down, left or right"},
      {{"ask", "17", "1", "1", "a\nb\nc"}, "proto: invalid AI operation"},
      {{"type", "17", ""}, "proto: invalid AI operation"},
      {{"key", "17", "S+Ctrl"}, "proto: invalid AI operation"},
      {{"key", "17", "f25"}, "use a letter, digit, named key, or chord such as Ctrl+Shift+S"},
      {{"key", "17", "Ctrl+"}, "use a letter, digit, named key, or chord such as Ctrl+Shift+S"},
      {{"key", "17", "f1x"}, "use a letter, digit, named key, or chord such as Ctrl+Shift+S"},
      {{"key", "17", "f0"}, "use a letter, digit, named key, or chord such as Ctrl+Shift+S"},
      {{"key", "17", "ctrl+control"}, "a key chord cannot repeat a key"},
      {{"--target", "TEST-1", "shot", "TEST-1"}, "name the target once"},
      {{"record", "TEST-1"}, "choose --for DURATION or --until-stop"},
      {{"record", "TEST-1", "--for", "1m", "--until-stop"},
       "choose --for DURATION or --until-stop"},
      {{"record", "TEST-1", "--for", "0s"}, "--for takes a duration from 1ms to 24h"},
      {{"record", "TEST-1", "--for", "25h"}, "--for takes a duration from 1ms to 24h"},
      {{"record", "TEST-1", "--for", "-1s"}, "--for takes a duration from 1ms to 24h"},
      {{"record", "TEST-1", "--for", "5"}, "--for takes a duration from 1ms to 24h"},
      {{"record", "TEST-1", "--until-stop", "--keep", "video,,text"},
       "--keep takes video, shots or text, separated by commas"},
      {{"record", "TEST-1", "--until-stop", "--keep", "Video"},
       "--keep takes video, shots or text, separated by commas"},
      {{"learn", "start", "TEST-1", "a/b"},
       "use learn start COMPUTER TOPIC with a valid folder name for the topic"},
      {{"learn", "begin", "TEST-1", "topic"},
       "use learn start COMPUTER TOPIC with a valid folder name for the topic"},
      {{"learn", "start", "TEST-1", std::string(97, 'a')},
       "use learn start COMPUTER TOPIC with a valid folder name for the topic"},
      {{"play", "seek", "1:75"}, "use a playback time in seconds, m:ss or h:mm:ss"},
      {{"play", "seek", "1::2"}, "use a playback time in seconds, m:ss or h:mm:ss"},
      {{"play", "seek", "1:2:3:4"}, "use a playback time in seconds, m:ss or h:mm:ss"},
      {{"play", "seek", "-5"}, "use a playback time in seconds, m:ss or h:mm:ss"},
      {{"play", "seek", "4294967296"}, "use a playback time in seconds, m:ss or h:mm:ss"},
      {{"play", "seek", "2562047:47:17"}, "use a playback time in seconds, m:ss or h:mm:ss"},
      {{"play", "PC1", "a.mp4", "--from", "x"}, "use a playback time in seconds, m:ss or h:mm:ss"},
      {{"play", "PC1", "a.mp4", "--speed", "3"}, "use playback speed 1, 2 or 4"},
      {{"play", "speed", "8"}, "use playback speed 1, 2 or 4"},
      {{"play", "fullscreen", "yes"}, "use fullscreen on or off"},
      {{"show", "PC1", "a.jpg", "--interval", "4"}, "--interval takes 5 to 30 seconds"},
      {{"show", "PC1", "a.jpg", "--interval", "31"}, "--interval takes 5 to 30 seconds"},
      {{"share", "PC1", "1", "--bitrate", "max"}, "--bitrate takes high, medium or low"},
      {{"share", "PC1", "17"},
       "share COMPUTER SCREEN: give the number of this computer's screen to share"},
      {{"get", "PC1", "a/b", "local"}, "use a local path and a Quarn Sync file name"},
      {{"put", "PC1", "", "remote"}, "use a local path and a Quarn Sync file name"},
      {{"run", "PC1", ""}, "use a Shell command of 1\u20134096 bytes"},
      {{"run", "PC1", std::string(4097, 'x')}, "use a Shell command of 1\u20134096 bytes"},
      {{"postit", "append", "TEST-1", "   "}, "The post-it holds up to 4,000 characters of text."},
      {{"postit", "append", "TEST-1", std::string(4001, 'x')},
       "The post-it holds up to 4,000 characters of text."},
      {{"postit", "set", "TEST-1", "a\x01"}, "The post-it holds up to 4,000 characters of text."},
      {{"postit", "set", "TEST-1", "x"},
       "postit set needs --base VERSION: the version you read with `postit`"},
      {{"postit", "set", "TEST-1", "x", "--base", "-1"},
       "--base expects the post-it's version, as `postit` shows it"},
      {{"postit", "set", "TEST-1", "x", "--base", "18446744073709551616"},
       "--base expects the post-it's version, as `postit` shows it"},
      {{"skill", "install"}, "name the profile the skill is for with --as PROFILE"},
      {{"skill", "install", "--as", "Bad"},
       "use a profile name with 1\u201332 lowercase letters, digits, underscores or hyphens"},
      {{"skill", "install", "--as", "con"},
       "use a profile name with 1\u201332 lowercase letters, digits, underscores or hyphens"},
      {{"skill", "install", "--as", "a", "--target", "vim"},
       "--target for skill install is claude, codex or all"},
      {{"skill", "install", "--as", "default", "--print", "--dir", "/x"},
       "--print writes to stdout; leave out --dir and --target"},
      {{"skill", "install", "--as", "a", "--dir", "/x", "--target", "all"},
       "use --dir or --target, not both"},
  };
  for (const auto& c : cases) {
    auto inv = parseArgs(c.Line);
    // The error may be read only when there is no value, so an accepted line has to end the test
    // here. A wrong message below is merely recorded, and the remaining rows still run.
    ASSERT_FALSE(inv.has_value()) << ::testing::PrintToString(c.Line);
    EXPECT_EQ(inv.error().Message(), c.Error) << ::testing::PrintToString(c.Line);
  }
}

// The three calls share one Invocation on purpose: the second also shows that Parse clears what an
// earlier call left behind.
TEST(ParseTest, AFailureKeepsWhatWasReadBeforeIt) {
  Invocation inv;
  EXPECT_FALSE(Parse(Args{"--json", "--bogus", "status"}, inv));
  EXPECT_TRUE(inv.JSON);
  // The scan stops at --bogus and does not reach --json. The flag was true after the first call,
  // so finding it false proves both the early stop and the reset.
  EXPECT_FALSE(Parse(Args{"--bogus", "--json", "status"}, inv));
  EXPECT_FALSE(inv.JSON);
  // Frame 0 is refused only after the command word has been recognised, so the operation is
  // already set and an error report can name it.
  EXPECT_FALSE(Parse(Args{"--json", "click", "0", "1", "1"}, inv));
  EXPECT_EQ(inv.Request.Operation, "click");
  EXPECT_TRUE(inv.JSON);
}

// The help is what an AI reads to learn each command's options: every form
// it shows must parse, and every option it offers that form must be one the
// command takes.
TEST(ParseTest, EveryFormAndOptionTheHelpShowsIsTaken) {
  // "a|b|c" stands for its first choice, a placeholder for a value it takes.
  const std::map<std::string, std::string> values = {
      {"N", "1"},         {"SECONDS", "5"},     {"TIME", "0:10"}, {"DURATION", "1s"},
      {"VERSION", "1"},   {"HOST:PORT", "h:1"}, {"DIR", "/tmp"},  {"NAME=VALUE", "a=b"},
      {"FRAME", "1"},     {"X", "1"},           {"Y", "1"},       {"STEPS", "1"},
      {"TOPIC", "topic"}, {"SCREEN", "1"},      {"KEY", "a"}};
  // Makes a help word usable as an argument: "on|off" becomes "on", and DURATION becomes "1s". A
  // word without an entry in the map stands for itself, which suits command words and option
  // names. A new placeholder that needs a number or a special shape needs an entry above, or its
  // form is tried with the bare placeholder.
  const auto first = [&](const std::string& word) {
    std::string choice = word.substr(0, word.find('|'));
    auto value = values.find(choice);
    return value == values.end() ? choice : value->second;
  };
  const auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  const std::string usage(Usage());
  // Counted so that the test can tell at the end that it really found something to check.
  int forms = 0, options = 0;
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) {
    // A form starts two spaces in; its description, if any, after a gap.
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ' || line[2] == '[' ||
        line.compare(2, 2, "--") == 0) {
      // Skips headings, indented continuation lines, lines that open with a bracket and lines that
      // list options. The length test comes first because the later ones read the third character.
      continue;
    }
    // Cuts at the first double space after the indent. Without a description find returns npos,
    // and the count stays so large after subtracting 2 that substr simply runs to the end of the
    // line.
    std::string form = line.substr(2, line.find("  ", 2) - 2);
    Args base;
    std::vector<Args> offered;
    // Walks the form by hand because a bracketed group may contain spaces. Each branch moves `at`
    // forward, which is what ends the loop.
    for (std::size_t at = 0; at < form.size();) {
      if (form[at] == ' ') {
        ++at;
        continue;
      }
      if (form[at] == '[') {
        // An unclosed bracket ends the whole test, since the position arithmetic below would
        // otherwise start from npos.
        const std::size_t end = form.find(']', at);
        ASSERT_NE(end, std::string::npos) << line;
        // "[--a x | --b]" offers each choice; "[TOPIC]" is an optional word.
        std::string group = form.substr(at + 1, end - at - 1);
        // Moves past the bracket before the group is taken apart, so the `continue` below is
        // enough. If the bracket ended the form, `at` equals its size, which compare still allows.
        at = end + 1;
        if (form.compare(at, 3, "...") == 0) at += 3;
        // Takes one choice per round. For "--a x | --b" the first round sees "--a x" and the step
        // drops it together with the three characters of " | "; the second finds no bar and leaves
        // the group empty. The step also runs after the `continue` inside.
        for (std::size_t bar; !group.empty();
             group = bar == std::string::npos ? "" : group.substr(bar + 3)) {
          bar = group.find(" | ");
          Args option = words(group.substr(0, bar));
          // An optional word is left out altogether, so the form is tried in its shortest shape.
          if (option.empty() || option[0].rfind("--", 0) != 0) continue;
          for (auto& w : option) w = first(w);
          offered.push_back(option);
        }
        continue;
      }
      // The last word has no space after it; min turns npos into the end of the form.
      const std::size_t end = std::min(form.find(' ', at), form.size());
      // "..." only says the word before may repeat.
      if (form.compare(at, end - at, "...") != 0) base.push_back(first(form.substr(at, end - at)));
      at = end;
    }
    ++forms;
    Invocation inv;
    // Success becomes an empty string, so two outcomes can be compared as text. The Invocation is
    // reused between calls, and only the message matters here.
    const auto error = [&](const Args& args) {
      base::Status st = Parse(args, inv);
      return st ? std::string() : st.error().Message();
    };
    const std::string plain = error(base);
    for (const char* refusal : {"unknown command", "wrong arguments", "is unavailable for"}) {
      EXPECT_EQ(plain.find(refusal), std::string::npos) << line << ": " << plain;
    }
    // Options are added one at a time, so choices that exclude each other do not meet in one line.
    for (const Args& option : offered) {
      Args args = base;
      args.insert(args.end(), option.begin(), option.end());
      ++options;
      // The option changes nothing about whether the form parses.
      EXPECT_EQ(error(args), plain) << line << " " << option[0];
    }
  }
  // Without these floors a change in the help's layout could make the loop skip every line and the
  // test pass having checked nothing. They are lower bounds, so adding commands does not disturb
  // them.
  EXPECT_GT(forms, 40);
  EXPECT_GT(options, 30);
}

// Each row checks only the fields it is about. Playback times are kept in microseconds: 1:02:03 is
// 3600 + 120 + 3 = 3723 seconds, hence 3,723,000,000. The leading field may pass 59, as 90:00
// shows, but a later one may not, so 1:75 is refused above. 2562047:47:16 is the longest time
// taken; one second more is refused.
TEST(ParseTest, FillsTheInvocationAndRequest) {
  struct Case {
    Args Line;
    std::function<void(const Invocation&)> Check;
  } cases[] = {
      {{"--help"}, [](const Invocation& i) { EXPECT_EQ(i.Request.Operation, "--help"); }},
      {{"--version"}, [](const Invocation& i) { EXPECT_EQ(i.Request.Operation, "--version"); }},
      {{"--target", "--json", "shot"},
       [](const Invocation& i) {
         // An option that needs a value takes the next argument whatever it looks like, so --json
         // becomes the target here and the flag stays off.
         EXPECT_EQ(i.Request.Target, "--json");
         EXPECT_EQ(i.Request.Operation, "shot");
         EXPECT_FALSE(i.JSON);
       }},
      {{"shot", "TEST-1", "--json", "--screen=2", "--as", "ai-1"},
       [](const Invocation& i) {
         // Options may follow the command and its arguments, and the "=" form and the separate
         // form of a value can be mixed in one line.
         EXPECT_EQ(i.Request.Target, "TEST-1");
         EXPECT_EQ(i.Request.Action.Operation, "shot");
         EXPECT_EQ(i.Request.Action.Screen, 2);
         EXPECT_EQ(i.Profile, "ai-1");
         EXPECT_TRUE(i.ProfileGiven);
         EXPECT_TRUE(i.JSON);
       }},
      // The profile is checked where it is opened, not here.
      {{"--as", "Bad Name", "status"},
       [](const Invocation& i) { EXPECT_EQ(i.Profile, "Bad Name"); }},
      {{"status"},
       [](const Invocation& i) {
         EXPECT_EQ(i.Profile, "default");
         // Tells a defaulted profile from one that was asked for. The name alone cannot, since
         // "--as default" gives the same text, and skill install insists on an explicit --as.
         EXPECT_FALSE(i.ProfileGiven);
       }},
      {{"--param", "a=b=c", "--param", "e=", "script", "run", "PC1", "tidy"},
       [](const Invocation& i) {
         // Returns from this lambda only, before the empty optional would be dereferenced; the
         // loop below carries on with its own check.
         ASSERT_TRUE(i.Params.has_value());
         // The split is at the first "=", so the value keeps later ones. An empty value is fine,
         // while an empty name is refused.
         EXPECT_EQ(i.Params->at("a"), "b=c");
         EXPECT_EQ(i.Params->at("e"), "");
         EXPECT_EQ(i.Request.Operation, "script-run");
         EXPECT_EQ(i.Args, (Args{"PC1", "tidy"}));
       }},
      {{"click", "17", "412", "230", "--button", "right"},
       [](const Invocation& i) {
         const auto& a = i.Request.Action;
         EXPECT_EQ(a.Frame, 17u);
         // No argument supplies the generation, so it keeps its zero.
         EXPECT_EQ(a.Generation, 0u);
         EXPECT_EQ(a.X, 412);
         EXPECT_EQ(a.Y, 230);
         EXPECT_EQ(a.Button, "right");
       }},
      {{"--button=right", "click", "17", "412", "230"},
       [](const Invocation& i) { EXPECT_EQ(i.Request.Action.Button, "right"); }},
      {{"--wait", "--shot", "scroll", "18446744073709551615", "0", "65535", "down", "273"},
       [](const Invocation& i) {
         const auto& a = i.Request.Action;
         // The largest 64-bit frame ID must come through whole, which a detour through a signed or
         // floating type would spoil. The coordinate 65535 and the 273 steps are upper limits too.
         EXPECT_EQ(a.Frame, 18446744073709551615u);
         EXPECT_EQ(a.Y, 65535);
         EXPECT_EQ(a.Direction, "down");
         EXPECT_EQ(a.Steps, 273);
         EXPECT_TRUE(a.Wait);
         EXPECT_TRUE(a.Shot);
       }},
      {{"ask", "5", "1", "2", "Shall I?"},
       [](const Invocation& i) { EXPECT_EQ(i.Request.Action.Text, "Shall I?"); }},
      {{"key", "17", "Ctrl+Shift+S"},
       [](const Invocation& i) {
         // Ctrl is 17, Shift 16 and S 83, the Windows virtual-key codes, kept in the order typed.
         EXPECT_EQ(i.Request.Action.Keys, (std::vector<std::uint16_t>{17, 16, 83}));
       }},
      {{"key", "17", "f13"},
       [](const Invocation& i) {
         // Function keys count up from F1 at 112, so F13 is 112 + 12.
         EXPECT_EQ(i.Request.Action.Keys, (std::vector<std::uint16_t>{124}));
       }},
      {{"record", "TEST-1", "--for", "1ms"},
       [](const Invocation& i) {
         const auto& w = i.Request.Workflow;
         EXPECT_EQ(w.Operation, "record");
         // Without --keep everything is kept: 7 has the bits of video, shots and text all set.
         EXPECT_EQ(w.Keep, 7);
         EXPECT_EQ(w.DurationMS, 1u);
       }},
      {{"record", "TEST-1", "--for", "24h", "--keep", "shots,text,shots", "--screen", "3"},
       [](const Invocation& i) {
         const auto& w = i.Request.Workflow;
         // Naming shots twice changes nothing, because the kinds are combined as bits. Shots and
         // text together make 6, and video is the remaining 1; plain addition would have counted
         // shots twice.
         EXPECT_EQ(w.Keep, 6);
         EXPECT_EQ(w.Screen, 3);
         // 24 hours is 24 × 3600 × 1000 milliseconds, the longest duration taken.
         EXPECT_EQ(w.DurationMS, 86'400'000u);
       }},
      {{"record", "TEST-1", "--until-stop", "--keep=video"},
       [](const Invocation& i) {
         EXPECT_EQ(i.Request.Workflow.Keep, 1);
         // Zero stands for recording until stopped. It cannot be confused with a given length,
         // since --for refuses 0s.
         EXPECT_EQ(i.Request.Workflow.DurationMS, 0u);
       }},
      {{"learn", "start", "TEST-1", "invoices"},
       [](const Invocation& i) {
         // The sub-word "start" is not joined to the operation, unlike "stop", which turns both
         // learn and record into record-stop.
         EXPECT_EQ(i.Request.Operation, "learn");
         EXPECT_EQ(i.Request.Target, "TEST-1");
         EXPECT_EQ(i.Request.Text, "invoices");
         EXPECT_EQ(i.Request.Workflow.Operation, "learn");
         EXPECT_EQ(i.Request.Workflow.Keep, 7);
       }},
      {{"learn", "stop"},
       [](const Invocation& i) { EXPECT_EQ(i.Request.Operation, "record-stop"); }},
      {{"record", "stop"},
       [](const Invocation& i) {
         EXPECT_EQ(i.Request.Operation, "record-stop");
         EXPECT_EQ(i.Request.Action.Operation, "record-stop");
       }},
      {{"play", "seek", "1:02:03"},
       [](const Invocation& i) { EXPECT_EQ(i.Request.Presentation.From, 3723'000'000u); }},
      {{"play", "seek", "90:00"},
       [](const Invocation& i) { EXPECT_EQ(i.Request.Presentation.From, 5400'000'000u); }},
      {{"play", "seek", "90"},
       [](const Invocation& i) { EXPECT_EQ(i.Request.Presentation.From, 90'000'000u); }},
      {{"play", "seek", "2562047:47:16"},
       [](const Invocation& i) { EXPECT_EQ(i.Request.Presentation.From, 9'223'372'036'000'000u); }},
      {{"play-pause"}, [](const Invocation& i) { EXPECT_EQ(i.Request.Operation, "play-pause"); }},
      {{"play", "pause"},
       [](const Invocation& i) { EXPECT_EQ(i.Request.Operation, "play-pause"); }},
      {{"play", "speed", "4"},
       [](const Invocation& i) {
         EXPECT_EQ(i.Request.Operation, "play-speed");
         EXPECT_EQ(i.Request.Presentation.Speed, 4);
       }},
      {{"play", "PC1", "film.mp4", "--from", "1:30", "--speed", "2", "--fullscreen"},
       [](const Invocation& i) {
         const auto& p = i.Request.Presentation;
         EXPECT_EQ(i.Request.Local, inCwd("film.mp4"));
         // 1:30 is 90 seconds in microseconds.
         EXPECT_EQ(p.From, 90'000'000u);
         EXPECT_EQ(p.Speed, 2);
         EXPECT_TRUE(p.Fullscreen);
       }},
      {{"share", "fullscreen", "on"},
       [](const Invocation& i) {
         // The sub-word decides here: share and show lead to the same fullscreen operation, and
         // "on" or "off" travels in the flag.
         EXPECT_EQ(i.Request.Operation, "fullscreen");
         EXPECT_TRUE(i.Request.Presentation.Fullscreen);
       }},
      {{"show", "fullscreen", "off"},
       [](const Invocation& i) {
         EXPECT_EQ(i.Request.Operation, "fullscreen");
         EXPECT_FALSE(i.Request.Presentation.Fullscreen);
       }},
      {{"music", "next", "extra", "--loop"},
       [](const Invocation& i) {
         const auto& p = i.Request.Presentation;
         // With a further argument "next" is read as the computer's name; alone, as in the row
         // after this, it makes music-next. A computer of that name can therefore still be given
         // music.
         EXPECT_EQ(i.Request.Operation, "music");
         EXPECT_EQ(i.Request.Target, "next");
         EXPECT_EQ(p.Music, (Args{inCwd("extra")}));
         // For music, --loop sets the music's own flag and leaves the one used by show alone.
         EXPECT_TRUE(p.MusicLoop);
         EXPECT_FALSE(p.Loop);
       }},
      {{"music", "next"},
       [](const Invocation& i) { EXPECT_EQ(i.Request.Operation, "music-next"); }},
      {{"show", "TEST-1", "./a.jpg", "../b.png", "songs/", "--loop", "--screen", "2"},
       [](const Invocation& i) {
         const auto& r = i.Request;
         // Local repeats the first entry of Locals, so the two have to stay in step.
         EXPECT_EQ(r.Local, inCwd("a.jpg"));
         EXPECT_EQ(r.Locals, (Args{inCwd("a.jpg"), inCwd("../b.png"), inCwd("songs")}));
         EXPECT_EQ(r.Presentation.Speed, 1);
         EXPECT_EQ(r.Presentation.Screen, 2);
         EXPECT_TRUE(r.Presentation.Loop);
       }},
      {{"share", "PC1", "2"},
       [](const Invocation& i) {
         EXPECT_EQ(i.Request.Share.Screen, 2);
         // Medium applies when --bitrate is absent, although the field itself starts at 0, which
         // means high. Parse therefore has to set the level even when the option is not given.
         EXPECT_EQ(i.Request.Share.Level, 1);
         EXPECT_EQ(i.Request.Presentation.Speed, 1);
       }},
      {{"share", "PC1", "1", "--bitrate", "high"},
       [](const Invocation& i) { EXPECT_EQ(i.Request.Share.Level, 0); }},
      {{"get", "PC1", "report.pdf", "out/report.pdf"},
       [](const Invocation& i) {
         // get names the remote file first and the local path second; put takes them the other way
         // round. The remote name must be a bare file name, so "a/b" is refused above.
         EXPECT_EQ(i.Request.Zirare, "report.pdf");
         EXPECT_EQ(i.Request.Local, inCwd("out/report.pdf"));
       }},
      {{"put", "PC1", "/tmp//x.txt", "x.txt"},
       [](const Invocation& i) {
         EXPECT_EQ(i.Request.Zirare, "x.txt");
         // Absolute paths are tidied as well: the doubled slash is gone.
         EXPECT_EQ(i.Request.Local, "/tmp/x.txt");
       }},
      {{"--lan", "[fe80::1]:4771", "run", "PC1", "uptime"},
       [](const Invocation& i) {
         // The brackets let an address contain colons; without them "a:b:4771" is refused. The
         // text is passed on with its brackets.
         EXPECT_EQ(i.Request.LAN, "[fe80::1]:4771");
         EXPECT_EQ(i.Request.Text, "uptime");
       }},
      {{"postit", "set", "TEST-1", "", "--base", "3"},
       [](const Invocation& i) {
         EXPECT_EQ(i.Request.Base, 3u);
         // Empty text is allowed for set, while append refuses text that is only blanks.
         EXPECT_EQ(i.Request.Text, "");
       }},
      {{"postit", "append", "TEST-1", "a\r\nb\rc"},
       [](const Invocation& i) { EXPECT_EQ(i.Request.Text, "a\nb\nc"); }},
      {{"skill", "install", "--as", "default", "--target", "codex"},
       [](const Invocation& i) {
         EXPECT_EQ(i.SkillTarget, "codex");
         // The same --target option means something else for skill install, so it must not leak
         // into the request as a computer.
         EXPECT_EQ(i.Request.Target, "");
       }},
      {{"skill", "install", "--as", "a", "--print"},
       [](const Invocation& i) { EXPECT_TRUE(i.SkillPrint); }},
      {{"guide", "desktop"}, [](const Invocation& i) { EXPECT_EQ(i.Args, (Args{"desktop"})); }},
      {{"login", "relay.example:443#1234", "me@example.com/Vornik"},
       [](const Invocation& i) { EXPECT_EQ(i.Args.size(), 2u); }},
  };
  for (const auto& c : cases) {
    auto inv = parseArgs(c.Line);
    ASSERT_TRUE(inv.has_value()) << ::testing::PrintToString(c.Line) << ": "
                                 << inv.error().Message();
    // The checks do not know which row they belong to; the trace adds the argument line to any
    // failure inside them.
    SCOPED_TRACE(::testing::PrintToString(c.Line));
    c.Check(*inv);
    // --help and --version are recorded as operations but are not AI actions, so the two names are
    // compared only for real commands.
    if (inv->Request.Operation[0] != '-') {
      EXPECT_EQ(inv->Request.Action.Operation, inv->Request.Operation);
    }
  }
}

// Reads the keys in the order the record declares them. A field added to Request has to be added
// to this list as well.
TEST(ParseTest, RequestJSONKeepsEveryTopLevelKey) {
  auto inv = parseArgs({"show", "TEST-1", "./a.jpg", "./b.png"});
  ASSERT_TRUE(inv.has_value());
  auto v = base::json::ToValue(inv->Request);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Args{"Operation", "Target", "Via", "LAN", "Text", "Zirare", "Local", "Base",
                        "Locals", "ScriptParams", "Action", "Workflow", "Presentation", "Share"}));
  // No --param was given, so the map is absent and shows as null, while an unset string such as
  // Via stays an empty string.
  EXPECT_TRUE(v["ScriptParams"].is_null());
  EXPECT_EQ(v["Via"], "");
  EXPECT_EQ(v["Locals"].size(), 2u);
  // Nested records follow their own rules: Loop is false and missing here, whereas Fullscreen is
  // false and still written.
  EXPECT_EQ(base::json::Dump(v["Presentation"]),
            R"({"Screen":0,"Speed":1,"From":0,"Fullscreen":false})");
  EXPECT_EQ(base::json::Dump(v["Workflow"]), R"({"Operation":""})");
  EXPECT_EQ(base::json::Dump(v["Share"]), R"({"Screen":0,"Level":0})");
  EXPECT_EQ(base::json::Dump(v["Action"]),
            R"({"Operation":"show","Frame":0,"Generation":0,"X":0,"Y":0,"Screen":0,"Text":"",)"
            R"("Keys":null,"Wait":false,"Shot":false})");

  auto key = parseArgs({"key", "17", "alt+f4"});
  ASSERT_TRUE(key.has_value());
  // Alt is 18 and F4 is 112 + 3 = 115. The codes are written as a plain list of numbers.
  EXPECT_EQ(base::json::ToValue(key->Request)["Action"]["Keys"].dump(), "[18,115]");
  // The broker reads the same JSON back.
  auto back = base::json::Decode<Request>(base::json::Encode(key->Request));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Action.Keys, key->Request.Action.Keys);
}

// Names ignore case and the blanks around "+". Letters and digits use the code of their upper-case
// character, so "z" gives 90 and "0" gives 48. A leading zero in a function key does no harm:
// "f024" is 112 + 23 = 135.
TEST(KeyChordTest, NamesLettersDigitsAndFunctionKeys) {
  struct Case {
    const char* Text;
    std::vector<std::uint16_t> Codes;
  } cases[] = {
      {"Enter", {13}},
      {"RETURN", {13}},
      {" ctrl + alt + delete ", {17, 18, 46}},
      {"Win+L", {91, 76}},
      {"super+0", {91, 48}},
      {"F1", {112}},
      {"f024", {135}},
      {"Shift+Tab", {16, 9}},
      {"pageup", {33}},
      {"Escape", {27}},
      {"z", {90}},
  };
  for (const auto& c : cases) {
    auto codes = KeyChord(c.Text);
    ASSERT_TRUE(codes.has_value()) << c.Text;
    EXPECT_EQ(*codes, c.Codes) << c.Text;
  }
  // "+" and "ctrl++s" contain an empty part, "ab" is neither a single letter nor a known name, and
  // "f25" lies past the last function key.
  for (const char* bad : {"", "+", "ab", "f25", "f-1", "\u00e4", "ctrl++s"}) {
    EXPECT_FALSE(KeyChord(bad).has_value()) << bad;
  }
  // Repeats are found by code and not by spelling: both names give 27.
  EXPECT_EQ(KeyChord("esc+Escape").error().Message(), "a key chord cannot repeat a key");
}

// Only real device names are barred, so "con1" and "lpt0" pass while "com3" and "lpt1" do not.
TEST(ProfileNameTest, LowerCaseNamesThatAreNoDeviceNames) {
  for (const char* good : {"a", "default", "ai_2", "x-y", "0", "con1", "lpt0"}) {
    EXPECT_TRUE(ValidProfileName(good)) << good;
  }
  EXPECT_TRUE(ValidProfileName(std::string(32, 'a')));
  for (const char* bad :
       {"", "Ab", "-a", "_a", "a b", "a.b", "con", "com3", "lpt1", "nul", "\u00e9"}) {
    EXPECT_FALSE(ValidProfileName(bad)) << bad;
  }
  // One character over the limit; the 32-character name above is the longest that passes.
  EXPECT_FALSE(ValidProfileName(std::string(33, 'a')));
}

}  // namespace
}  // namespace quarn::remote_client_ai
