/*
 * Runs argument lists through a small fixed set of flags and compares the values, the leftover
 * arguments, the error text and the printed output. A helper builds a fresh FlagSet for each list,
 * so no case sees values from another. The listing test registers its own flags instead, because
 * it needs defaults that are not zero.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::base {
namespace {

using FlagArgs = std::vector<std::string>;

struct ParsedFlags {
  bool B = false;
  bool H = false;
  int N = 0;
  std::string S;
  FlagArgs Rest;
  std::string Error;
  std::string Output;
};

// The sink appends each piece of text to Output, so the order of the printed parts can be checked.
// Error stays empty on success, and Rest is filled after a failed parse too.
ParsedFlags parseFlags(const FlagArgs& args) {
  ParsedFlags p;
  FlagSet flags("test", [&](std::string_view t) { p.Output += t; });
  flags.Bool(&p.B, "bool", "a flag");
  flags.Bool(&p.H, "x", "short");
  flags.Int(&p.N, "num", "a number");
  flags.String(&p.S, "str", "a text");
  auto st = flags.Parse(args);
  if (!st) p.Error = st.error().Message();
  p.Rest = flags.Args();
  return p;
}

TEST(FlagSetTest, Forms) {
  // Base prefixes count: 0x1f is 31, 010 is octal 8 and 0b11 is 3. A lone - stops the parse and
  // stays in Rest, while -- stops it and is dropped. A repeated flag keeps its last value.
  struct Case {
    FlagArgs Argv;
    bool B;
    int N;
    std::string S;
    FlagArgs Rest;
  } cases[] = {
      {{"-bool", "--num", "7", "-str=a=b"}, true, 7, "a=b", {}},
      {{"--bool=false", "-num=-12", "--str", ""}, false, -12, "", {}},
      {{"-bool", "false"}, true, 0, "", {"false"}},  // a bool takes no separate value
      {{"-num", "0x1f"}, false, 31, "", {}},
      {{"-num", "010"}, false, 8, "", {}},
      {{"-num", "0b11", "-str", "-bool"}, false, 3, "-bool", {}},
      {{"host", "-bool"}, false, 0, "", {"host", "-bool"}},
      {{"-", "-bool"}, false, 0, "", {"-", "-bool"}},
      {{"--", "-bool"}, false, 0, "", {"-bool"}},
      {{"-bool=T", "-bool=0", "-bool=True"}, true, 0, "", {}},
      {{"-num=2147483647"}, false, 2147483647, "", {}},
      {{"-num=-2147483648"}, false, -2147483648, "", {}},
  };
  // Argv[0] labels a failure, so a new case needs at least one argument.
  for (const auto& c : cases) {
    ParsedFlags p = parseFlags(c.Argv);
    EXPECT_EQ(p.Error, "") << c.Argv[0];
    EXPECT_EQ(p.B, c.B) << c.Argv[0];
    EXPECT_EQ(p.N, c.N) << c.Argv[0];
    EXPECT_EQ(p.S, c.S) << c.Argv[0];
    EXPECT_EQ(p.Rest, c.Rest) << c.Argv[0];
  }
}

TEST(FlagSetTest, ErrorsArePrintedWithTheUsage) {
  struct Case {
    FlagArgs Argv;
    std::string Error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-num"}, "flag needs an argument: -num"},
      {{"-num", "x"}, "invalid value \"x\" for flag -num: parse error"},
      {{"-num", "2147483648"}, "invalid value \"2147483648\" for flag -num: value out of range"},
      {{"-num", "99999999999999999999999"},
       "invalid value \"99999999999999999999999\" for flag -num: value out of range"},
      {{"-num=--1"}, "invalid value \"--1\" for flag -num: parse error"},
      {{"-num=0x"}, "invalid value \"0x\" for flag -num: parse error"},
      {{"-num=09"}, "invalid value \"09\" for flag -num: parse error"},
      {{"-bool=yes"}, "invalid boolean value \"yes\" for -bool: parse error"},
      {{"---bool"}, "bad flag syntax: ---bool"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    ParsedFlags p = parseFlags(c.Argv);
    EXPECT_EQ(p.Error, c.Error) << c.Argv[0];
    // With position 0, rfind can match only at the start, so this checks that the error line comes
    // first and the usage follows it.
    EXPECT_EQ(p.Output.rfind(c.Error + "\nUsage of test:\n", 0), 0u) << p.Output;
  }
}

TEST(FlagSetTest, HelpPrintsTheUsageOnly) {
  for (std::string arg : {"-h", "-help", "--help", "-h=1"}) {
    // The undefined -nope comes last: help has to stop the parse before it, or the error would
    // name that flag instead.
    ParsedFlags p = parseFlags({"-bool", arg, "-nope"});
    EXPECT_EQ(p.Error, "flag: help requested");
    EXPECT_EQ(p.Output.rfind("Usage of test:\n", 0), 0u) << p.Output;
  }
}

TEST(FlagSetTest, Listing) {
  std::string out;
  FlagSet flags("t", [&](std::string_view t) { out += t; });
  bool b = false;
  bool on = true;
  int n = 0;
  int three = 3;
  std::string s;
  std::string named = "a \"b\"";
  // The names are registered out of order, and the expected text lists them sorted. Defaults of
  // false, 0 and the empty string get no default note.
  flags.String(&s, "zeta", "last\nof all");
  flags.Bool(&b, "b", "short bool");
  flags.Bool(&on, "on", "on by default");
  flags.Int(&n, "num", "a number");
  flags.Int(&three, "three", "three");
  flags.String(&named, "named", "named");
  flags.PrintDefaults();
  EXPECT_EQ(out,
            "  -b\tshort bool\n"
            "  -named string\n    \tnamed (default \"a \\\"b\\\"\")\n"
            "  -num int\n    \ta number\n"
            "  -on\n    \ton by default (default true)\n"
            "  -three int\n    \tthree (default 3)\n"
            "  -zeta string\n    \tlast\n    \tof all\n");
}

}  // namespace
}  // namespace quarn::base
