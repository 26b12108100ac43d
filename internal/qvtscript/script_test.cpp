/*
 * Exercises the script parser end to end: small script files are assembled as strings, passed to
 * Parse, and the resulting Script is asked for its Header, For and Body answers. Refusals are
 * compared by their full message, so the wording of an error is part of what these tests hold
 * fixed. LiteralFor is also called directly on a hand-built Param, without Parse, to test escape
 * handling alone. The tests share only constant strings and can run in any order.
 */
#include "internal/qvtscript/script.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::qvtscript {
namespace {

// A script with the given header lines (after the first) and body text.
std::string scriptText(const std::string& header, const std::string& body = "Write-Output hi\n") {
  // `header` has to end with a newline; otherwise the closing "#>" would join the last header line
  // instead of standing on a line of its own.
  return "<#qvtscript 1\n" + header + "#>\n" + body;
}

// The smallest complete header, since does, context and changes are all required. It names no
// system, so scripts built from it are for Windows until a "system:" line is appended.
const std::string kBasic = "does: tidies up\ncontext: user\nchanges: nothing\n";

// One body for each system, every one opened by its marker line, as "system: any" expects.
const std::string kAnyBodies =
    "#qvtscript windows\nGet-ChildItem\n#qvtscript mac\nls\n#qvtscript linux\nls -l\n";

// kBasic is valid by itself, so a case that appends to it is refused for the appended line.
// Matching is exact: the field name runs up to the colon, so "does : text" yields the unknown
// field "does " with its space, and "Does" is unknown too. A default is checked while parsing, so
// "int = 0 (1..50)" fails here and not when the script is run.
TEST(ParseTest, RefusesBadFilesWithTheirPrefix) {
  struct Case {
    // Name and Text are the two arguments of Parse; Error is the whole message, including the file
    // name prefix.
    std::string Name, Text, Error;
  } cases[] = {
      {"Tidy", scriptText(kBasic),
       "Tidy.qvtscript: a script's file name is lowercase letters, digits, - and _"},
      {"-tidy", scriptText(kBasic),
       "-tidy.qvtscript: a script's file name is lowercase letters, digits, - and _"},
      {std::string(65, 'a'), scriptText(kBasic),
       std::string(65, 'a') +
           ".qvtscript: a script's file name is lowercase letters, digits, - and _"},
      {"tidy", scriptText(kBasic, std::string(258048, 'x')),
       "tidy.qvtscript: a script is UTF-8 text of at most 252 KiB"},
      {"tidy", scriptText(kBasic, "\xff\n"),
       "tidy.qvtscript: a script is UTF-8 text of at most 252 KiB"},
      {"tidy", scriptText(kBasic, std::string("a\0b", 3)),
       "tidy.qvtscript: a script is UTF-8 text of at most 252 KiB"},
      {"tidy", "<#qvtscript 2\n" + kBasic + "#>\n",
       "tidy.qvtscript: the first line must be \"<#qvtscript 1\""},
      {"tidy", "", "tidy.qvtscript: the first line must be \"<#qvtscript 1\""},
      {"tidy", "<#qvtscript 1\n" + kBasic, "tidy.qvtscript: the header ends with a line \"#>\""},
      {"tidy", scriptText("does: x\ncontext: user\n"),
       "tidy.qvtscript: the header needs does, context and changes"},
      {"tidy", scriptText(kBasic + "# a comment\n"),
       "tidy.qvtscript: cannot read header line \"# a comment\""},
      {"tidy", scriptText(kBasic + "does:\n"), "tidy.qvtscript: cannot read header line \"does:\""},
      {"tidy", scriptText(kBasic + "does : text\n"),
       "tidy.qvtscript: unknown header field \"does \""},
      {"tidy", scriptText(kBasic + "Does: text\n"),
       "tidy.qvtscript: unknown header field \"Does\""},
      {"tidy", scriptText(kBasic + "system: Windows\n"),
       "tidy.qvtscript: system is windows, mac, linux or any"},
      {"tidy", scriptText(kBasic + "context: root\n"), "tidy.qvtscript: context is user or admin"},
      {"tidy", scriptText(kBasic + "changes: all\n"),
       "tidy.qvtscript: changes is nothing or computer"},
      {"tidy", scriptText(kBasic + "param count: int = 0 (1..50). How many.\n"),
       "tidy.qvtscript: parameter count: its default: must be from 1 to 50"},
      {"tidy", scriptText(kBasic + "param on: bool = 1. Switch.\n"),
       "tidy.qvtscript: parameter on: its default: must be true or false"},
      {"tidy", scriptText(kBasic + "param n: int = 99999999999999999999. Big.\n"),
       "tidy.qvtscript: parameter n: its default: not a whole number"},
      {"tidy", scriptText(kBasic + "param s: string = \"\\q\". Bad escape.\n"),
       "tidy.qvtscript: parameter s: its default: a bad quoted string"},
      {"tidy", scriptText(kBasic + "param s: string (1..2). Ranged.\n"),
       "tidy.qvtscript: only an int parameter has a range"},
      {"tidy", scriptText(kBasic + "param count: int (5..1). Empty.\n"),
       "tidy.qvtscript: parameter count: its range is empty"},
      {"tidy", scriptText(kBasic + "param count: int. One.\nparam count: int. Two.\n"),
       "tidy.qvtscript: parameter count twice"},
      {"tidy", scriptText(kBasic + "param Count: int. Upper.\n"),
       "tidy.qvtscript: cannot read \"param Count: int. Upper.\"; write param NAME: "
       "int|string|bool [= DEFAULT] [(MIN..MAX)]. Description"},
      {"tidy", scriptText(kBasic + "param count: int = 5.\n"),
       "tidy.qvtscript: cannot read \"param count: int = 5.\"; write param NAME: "
       "int|string|bool [= DEFAULT] [(MIN..MAX)]. Description"},
      {"tidy", scriptText(kBasic + "param  count: int. Two spaces.\n"),
       "tidy.qvtscript: cannot read \"param  count: int. Two spaces.\"; write param NAME: "
       "int|string|bool [= DEFAULT] [(MIN..MAX)]. Description"},
      {"tidy", scriptText(kBasic + "system: linux\n", " \n\t\n"),
       "tidy.qvtscript: the Linux section is empty"},
      {"tidy", scriptText(kBasic + "system: mac\n", "\n"),
       "tidy.qvtscript: the Mac section is empty"},
      {"tidy", scriptText(kBasic + "system: any\n", "ls\n#qvtscript windows\ndir\n"),
       "tidy.qvtscript: a script for system any starts each body with \"#qvtscript windows\", "
       "\"#qvtscript mac\" or \"#qvtscript linux\""},
      {"tidy", scriptText(kBasic + "system: any\n", "#qvtscript bsd\nls\n"),
       "tidy.qvtscript: \"#qvtscript bsd\": a body is for windows, mac or linux"},
      {"tidy",
       scriptText(kBasic + "system: any\n", "#qvtscript windows\na\n#qvtscript windows\nb\n"),
       "tidy.qvtscript: two bodies for windows"},
      {"tidy", scriptText(kBasic + "system: any\n", "#qvtscript windows\na\n#qvtscript linux\nb\n"),
       "tidy.qvtscript: a script for system any needs a mac body"},
      {"tidy", scriptText(kBasic + "system: any\n", "#qvtscript mac\na\n#qvtscript windows\n\n"),
       "tidy.qvtscript: a script for system any needs a windows body"},
      {"tidy",
       scriptText(kBasic + "system: any\n",
                  "#qvtscript windows\na\n#qvtscript mac\nb\n#qvtscript linux\n  \n"),
       "tidy.qvtscript: the Linux section is empty"},
      {"tidy", scriptText(kBasic, "dir\n#qvtscript mac\n"),
       "tidy.qvtscript: \"#qvtscript mac\": only a script for system any has a body per system"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.Name, c.Text);
    // Stops at the first script that parses by mistake, because error() may only be read from a
    // failed result. The expected message identifies the case.
    ASSERT_FALSE(s.has_value()) << c.Error;
    EXPECT_EQ(s.error().Message(), c.Error);
  }
}

// Checks both sides of the limit: a file of exactly 258048 bytes parses, and one more byte is
// refused.
TEST(ParseTest, TheSizeLimitIsInclusive) {
  std::string text = scriptText(kBasic, "");
  // Fills the body up to the limit. The header part takes 64 bytes here, so 257984 "#" characters
  // are added.
  text += std::string(kMaxScriptSize - text.size(), '#');
  // Compares with the number and not the constant, so a change of kMaxScriptSize is noticed here.
  ASSERT_EQ(text.size(), 258048u);
  EXPECT_TRUE(Parse("tidy", text).has_value());
  EXPECT_EQ(Parse("tidy", text + "#").error().Message(),
            "tidy.qvtscript: a script is UTF-8 text of at most 252 KiB");
}

// Both ends of the range are allowed: 1s and 24h pass, 999ms and 24h0m1s do not. A unit is
// required, so "5" is refused, and a leading "+" is accepted. Header prints the value in normal
// form, not as written: 90s becomes 1m30s and 1000000 microseconds become 1s.
TEST(ParseTest, MaxTakesDurationsFromOneSecondToADay) {
  struct Case {
    const char* Max;
    const char* Summary;  // nullptr: refused
  } cases[] = {
      {"1s", "1s"},    {"24h", "24h0m0s"},   {"90s", "1m30s"},         {"1.5s", "1.5s"},
      {"+2m", "2m0s"}, {"1h30m", "1h30m0s"}, {"1000000\u00b5s", "1s"}, {"999ms", nullptr},
      {"0s", nullptr}, {"24h0m1s", nullptr}, {"5", nullptr},           {"-1m", nullptr},
  };
  for (const auto& c : cases) {
    auto s = Parse("tidy", scriptText(kBasic + "max: " + c.Max + "\n"));
    if (c.Summary == nullptr) {
      ASSERT_FALSE(s.has_value()) << c.Max;
      // Unreadable durations and those out of range share one message.
      EXPECT_EQ(s.error().Message(), "tidy.qvtscript: max is a duration from 1s to 24h, like 2m");
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.Max << ": " << s.error().Message();
    // The newline is part of the searched text, so the duration must end the line; without it,
    // "max 1s" would also match the start of a longer value.
    EXPECT_NE(s->Header().find(std::string("max ") + c.Summary + "\n"), std::string::npos)
        << s->Header();
  }
}

// Covers what the header tolerates: spaces around a field's value, blank lines, a repeated field,
// and a colon inside a description.
TEST(ParseTest, HeaderFieldsAndParameters) {
  auto s = Parse("tidy", scriptText("  does:   tidies up  \n\ncontext: admin\nchanges: computer\n"
                                    "max: 2m\nmax: 3m\n"
                                    "param s: string = 7. Text.\n"
                                    "param quoted: string = \"a \\\"b\\\"\". Quoted.\n"
                                    "param empty: string = \"\". Optional empty.\n"
                                    "param count: int = -3 (-99999999999999999999..5). Count.\n"
                                    "param flag: bool = true. A flag: with a colon.\n"
                                    "param need: int. Required.\n"));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Does, "tidies up");
  EXPECT_EQ(s->System, "windows");
  EXPECT_EQ(s->Context, "admin");
  // With "max" given twice, the later line wins: 3m replaces 2m.
  EXPECT_EQ(s->Max, std::chrono::minutes(3));
  ASSERT_EQ(s->Params.size(), 6u);
  EXPECT_EQ(s->Params[0].Default, "7");
  // Default keeps the quotes and backslashes as written. Unescaping is left to LiteralFor, which
  // relies on the opening quote to recognise a quoted value.
  EXPECT_EQ(s->Params[1].Default, "\"a \\\"b\\\"\"");
  // A range bound too large for 64 bits is clamped to the nearest limit, so -99999999999999999999
  // becomes the smallest int64. An int default that overflows is refused instead.
  EXPECT_EQ(s->Params[3].Min, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s->Params[3].Max, 5);
  // A parameter is required when it declares no default. An empty string default still counts as
  // one, because it is stored as two quote characters and not as empty text.
  EXPECT_TRUE(s->Params[5].Required);
  EXPECT_EQ(s->Header(),
            "tidy: tidies up\n"
            "  for Windows \u00b7 context admin \u00b7 changes computer \u00b7 max 3m0s\n"
            "  --param s=STRING (default 7): Text.\n"
            "  --param quoted=STRING (default \"a \\\"b\\\"\"): Quoted.\n"
            "  --param empty=STRING (default \"\"): Optional empty.\n"
            "  --param count=INT (default -3, -9223372036854775808..5): Count.\n"
            "  --param flag=BOOL (default true): A flag: with a colon.\n"
            "  --param need=INT (required): Required.\n");
}

// zsh ties `path` to the command search path and keeps `status` read-only, so assigning a
// parameter of that name before the body would break the script. PowerShell has no such conflict,
// so a Windows script may use both. System "any" is refused as well, since its parameters are also
// assigned in zsh bodies.
TEST(ParseTest, ZshNamesAreRefusedOutsideWindows) {
  const std::string params = "param path: string. x.\nparam status: int. y.\n";
  EXPECT_TRUE(Parse("tidy", scriptText(kBasic + params)).has_value());
  for (const char* system : {"mac", "linux", "any"}) {
    // Marker lines are not allowed in a script for a single system, so for mac and linux the
    // expected message also shows that parameter names are checked before the bodies.
    auto s = Parse("tidy", scriptText(kBasic + "system: " + system + "\n" + params, kAnyBodies));
    ASSERT_FALSE(s.has_value()) << system;
    EXPECT_EQ(s.error().Message(),
              "tidy.qvtscript: parameter path: zsh uses that name itself; choose another");
  }
}

// A script for "any" is cut at its marker lines, while a Windows script is sent whole. A byte
// order mark and CRLF line ends are accepted in both.
TEST(ParseTest, BodiesPerSystem) {
  const std::string bom_crlf =
      "\xEF\xBB\xBF<#qvtscript 1\r\ndoes: x\r\ncontext: user\r\nchanges: nothing\r\nsystem: any\r\n"
      "#>\r\n# comment before the first body\r\n\r\n#qvtscript windows\r\nGet-Date\r\n"
      "#qvtscript mac\r\ndate\rstill\r\n#qvtscript linux\r\ndate -u\r\n";
  auto any = Parse("tidy", bom_crlf);
  ASSERT_TRUE(any.has_value()) << any.error().Message();
  // The line break before the next marker belongs to the marker, so this body has no final
  // newline. The last body keeps its own, as the Linux one shows.
  EXPECT_EQ(*any->Body("windows", {}), "Get-Date");
  // CRLF pairs become "\n" in a split body, but a carriage return alone stays where it was.
  EXPECT_EQ(*any->Body("mac", {}), "date\rstill");
  EXPECT_EQ(*any->Body("linux", {}), "date -u\n");
  // Source is untouched: it still has the byte order mark and the CRLF line ends.
  EXPECT_EQ(any->Source, bom_crlf);

  const std::string windows_text = "<#qvtscript 1\r\n" + kBasic + "#>\r\nGet-Date\r\n";
  auto windows = Parse("tidy", "\xEF\xBB\xBF" + windows_text);
  ASSERT_TRUE(windows.has_value());
  // The Windows text includes the header, which PowerShell skips as a block comment. Only the byte
  // order mark is removed; the CRLF line ends stay.
  EXPECT_EQ(*windows->Body("windows", {}), windows_text);

  auto mac = Parse("tidy", scriptText(kBasic + "system: mac\n", "echo a\necho b"));
  ASSERT_TRUE(mac.has_value());
  // A Mac script loses its header, as zsh could not read it, and no final newline is added.
  EXPECT_EQ(*mac->Body("mac", {}), "echo a\necho b");
  EXPECT_EQ(mac->Body("windows", {}).error().Message(), "tidy has no body for Windows");

  // Spaces around a marker line are ignored, and the Linux body may be left out of a script for
  // "any".
  auto two = Parse("tidy", scriptText(kBasic + "system: any\n",
                                      "#qvtscript windows\ndir\n #qvtscript mac \nls\n"));
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  // Skips the title line. The system list comes from the bodies present, so Linux is not named,
  // and 10m0s is the default maximum.
  EXPECT_EQ(two->Header().substr(two->Header().find('\n') + 1),
            "  for Windows and Mac \u00b7 context user \u00b7 changes nothing \u00b7 max 10m0s\n");
}

// The message depends on the target: a missing Linux body is reported as a missing section,
// whatever the script is for, while a Windows or Mac mismatch says which system the script is for.
TEST(ScriptTest, ForNamesTheMissingSystem) {
  auto any = Parse(
      "tidy", scriptText(kBasic + "system: any\n", "#qvtscript windows\na\n#qvtscript mac\nb\n"));
  auto windows = Parse("tidy", scriptText(kBasic));
  auto mac = Parse("tidy", scriptText(kBasic + "system: mac\n", "b\n"));
  ASSERT_TRUE(any && windows && mac);
  EXPECT_TRUE(any->For("windows", "PC1"));
  EXPECT_TRUE(any->For("mac", "PC1"));
  EXPECT_EQ(any->For("linux", "PC1").error().Message(), "tidy has no Linux section for PC1");
  EXPECT_EQ(windows->For("mac", "PC1").error().Message(), "tidy is for Windows; PC1 is a Mac");
  EXPECT_EQ(windows->For("linux", "PC1").error().Message(), "tidy has no Linux section for PC1");
  EXPECT_EQ(mac->For("windows", "PC1").error().Message(), "tidy is for a Mac; PC1 is Windows");
}

// Assignments follow the order of declaration, not the sorted order of the value map: name comes
// before count. Numbers are rewritten, so "+007" becomes 7. In PowerShell, curly single quotes
// also end a string and are doubled like the plain one; zsh closes the string, adds an escaped
// quote and reopens it. Quoted values are checked after unescaping, so "\x00" and "\xff" are
// refused although their written form is plain ASCII.
TEST(ScriptTest, BodyWritesOneAssignmentPerParameter) {
  auto s = Parse("tidy", scriptText(kBasic + "system: any\n"
                                             "param name: string = \"n\\u00e9\". Who.\n"
                                             "param count: int (1..50). How many.\n"
                                             "param on: bool = false. Switch.\n",
                                    "#qvtscript windows\nrun-it\n#qvtscript mac\nrun-it\n"));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  struct Case {
    std::string System;
    std::map<std::string, std::string> Values;
    std::string Result;  // or the error
    // Selects how Result is read: the text of the body when true, the error message when false.
    bool OK;
  } cases[] = {
      {"windows",
       {{"count", "+007"}, {"name", "O\u2019Brien"}},
       "$name = 'O\u2019\u2019Brien'\n$count = 7\n$on = $false\nrun-it",
       true},
      {"mac",
       {{"count", "50"}, {"name", "it's"}, {"on", "true"}},
       "name='it'\\''s'\ncount=50\non=true\nrun-it\n",
       true},
      {"windows", {{"count", "1"}}, "$name = 'n\u00e9'\n$count = 1\n$on = $false\nrun-it", true},
      {"mac",
       {{"count", "2"}, {"name", "\"a\\tb\""}},
       "name='a\tb'\ncount=2\non=false\nrun-it\n",
       true},
      {"windows",
       {{"count", "2"}, {"name", "'\u2018\u201a\u201b'"}},
       "$name = '''\u2018\u2018\u201a\u201a\u201b\u201b'''\n$count = 2\n$on = $false\nrun-it",
       true},
      {"windows", {{"count", " 5"}}, "--param count: not a whole number", false},
      {"windows", {{"count", "51"}}, "--param count: must be from 1 to 50", false},
      {"windows", {{"count", "9223372036854775808"}}, "--param count: not a whole number", false},
      {"windows", {{"count", "5"}, {"on", "yes"}}, "--param on: must be true or false", false},
      {"windows", {{"count", "5"}, {"name", "\"open"}}, "--param name: a bad quoted string", false},
      {"windows",
       {{"count", "5"}, {"name", "\"a\"b\""}},
       "--param name: a bad quoted string",
       false},
      {"windows",
       {{"count", "5"}, {"name", std::string(4097, 'x')}},
       "--param name: must be text of at most 4096 bytes",
       false},
      {"windows",
       {{"count", "5"}, {"name", "\"\\x00\""}},
       "--param name: must be text of at most 4096 bytes",
       false},
      {"windows",
       {{"count", "5"}, {"name", "\"\\xff\""}},
       "--param name: must be text of at most 4096 bytes",
       false},
      {"windows", {}, "tidy needs --param count=VALUE", false},
      {"windows", {{"count", "5"}, {"extra", "1"}}, "tidy has no parameter extra", false},
      {"linux", {{"count", "5"}}, "tidy has no body for Linux", false},
  };
  for (const auto& c : cases) {
    // Body is const, so all cases can share one parsed script without affecting each other.
    auto text = s->Body(c.System, c.Values);
    if (c.OK) {
      ASSERT_TRUE(text.has_value()) << c.Result << ": " << text.error().Message();
      EXPECT_EQ(*text, c.Result);
    } else {
      ASSERT_FALSE(text.has_value()) << c.Result;
      EXPECT_EQ(text.error().Message(), c.Result);
    }
  }
}

// A value is unescaped only if it begins with a double quote; otherwise inner quotes are plain
// text. Octal \101 is 65, "A", and \x42 is 66, "B".
TEST(LiteralTest, QuotedStringsUnescapeLikeGo) {
  // Built without Parse, so only the conversion is tested. zsh single quotes leave backslashes and
  // double quotes alone, which makes the expected text simply the unescaped value in quotes.
  Param p{.Name = "s", .Type = "string"};
  struct Case {
    std::string In, Out;
  } cases[] = {
      {"\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\"", "'\a\b\f\n\r\t\v\\\"'"},
      {"\"\\101\\x42\\u00e9\\U0001F600\"", "'AB\u00e9\U0001F600'"},
      {"\"\"", "''"},
      {"plain \"inner\" quotes", "'plain \"inner\" quotes'"},
  };
  for (const auto& c : cases) {
    auto lit = p.LiteralFor("mac", c.In);
    ASSERT_TRUE(lit.has_value()) << c.In;
    EXPECT_EQ(*lit, c.Out);
  }
  // Refused in turn: a quote that never closes, an escaped single quote, octal 400 (256, more than
  // a byte), a surrogate, a code point above 10FFFF, a raw newline, and hex and octal escapes with
  // too few digits.
  for (const char* bad : {"\"", "\"\\'\"", "\"\\400\"", "\"\\ud800\"", "\"\\U00110000\"",
                          "\"a\nb\"", "\"\\x4\"", "\"\\1\""}) {
    // LiteralFor gives the bare reason; the "--param name:" or file name prefix seen in other
    // tests is added by its callers.
    EXPECT_EQ(p.LiteralFor("mac", bad).error().Message(), "a bad quoted string") << bad;
  }
}

}  // namespace
}  // namespace quarn::qvtscript
