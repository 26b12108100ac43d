/*
 * Checks the text helpers against literal expectations, partly through tables of input and wanted
 * output, partly through single calls. The tests share no state and can run in any order. Invalid
 * bytes recur among the inputs, because the helpers handle each such byte as a character of its
 * own instead of failing. LowerIs is compared with ToLower rather than with fixed answers, so the
 * two must agree on every pair of the sample texts.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace quarn::base::text {
namespace {

TEST(TextTest, Utf8Validation) {
  struct Case {
    std::string S;
    bool Valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xEF\xBF\xBD", true},  // U+FFFD itself
      {"\xC3", false},
      {"\xC0\x80", false},
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE0\x80\x80", false},      // overlong
      {"\xF0\x9F\x98\x80", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.S), c.Valid) << c.S;
  // Each invalid byte gets its own U+FFFD, so two bad bytes give two replacements, not one for the
  // run. The literals are split before the b because a hex escape would take it as a further
  // digit.
  EXPECT_EQ(ReplaceInvalidUTF8("a\xff\xfe"
                               "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  // Four bytes, three characters: a, the two-byte U+00E9 and the stray 0xff.
  EXPECT_EQ(RuneCount("a\xC3\xA9\xff"), 3u);
}

TEST(TextTest, TrimAndClasses) {
  EXPECT_EQ(TrimSpace("\u00a0\u2003 a b\t\n\u3000"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  // The stray byte is not white space, so trimming from the end stops there and keeps it.
  EXPECT_EQ(TrimSpace("x\xff "), "x\xff");
  EXPECT_TRUE(IsControl(0x7F));
  EXPECT_TRUE(IsControl(0x85));
  EXPECT_TRUE(IsFormat(0x200B));  // zero-width space
  EXPECT_TRUE(IsFormat(0xFEFF));
  EXPECT_FALSE(IsFormat('a'));
  EXPECT_TRUE(HasControlOrFormat("a\u202eb"));
  EXPECT_FALSE(HasControlOrFormat("\u00e9t\u00e9"));
  EXPECT_TRUE(IsPrint(' '));
  // Tab is white space but also a control character; U+0020 is the one space that counts as
  // printing.
  EXPECT_FALSE(IsPrint('\t'));
  // Decimal digits of any script have a value; superscripts and letters not.
  EXPECT_EQ(DigitValue('7'), 7);
  EXPECT_EQ(DigitValue(0x0663), 3);   // Arabic-Indic three
  EXPECT_EQ(DigitValue(0x00B2), -1);  // superscript two
  EXPECT_EQ(DigitValue('x'), -1);
}

TEST(TextTest, CaseMapping) {
  // U+1E9E takes three bytes and its lower case U+00DF two, so the byte length may change although
  // the character count does not.
  EXPECT_EQ(ToLower("\u00c9COLE Stra\u1e9eE"), "\u00e9cole stra\u00dfe");
  EXPECT_EQ(ToUpper("stra\u00dfe"), "STRA\u00dfE");  // one character in, one out
  EXPECT_EQ(ToLowerFull("\u0130"), "i\u0307");       // full mapping may grow
  // The one-to-one mapping has no room for the combining dot U+0307 that the full mapping adds.
  EXPECT_EQ(ToLower("\u0130"), "i");
  EXPECT_EQ(ToLowerRune(U'\u00c9'), U'\u00e9');
  // A lone surrogate has no case and comes back unchanged.
  EXPECT_EQ(ToLowerRune(0xD800), char32_t{0xD800});
  EXPECT_TRUE(EqualFold("HQ", "hq"));
  EXPECT_TRUE(EqualFold("\u00c9t\u00e9", "\u00e9T\u00c9"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_EQ(TruncateRunes("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
}

TEST(TextTest, LowerIsComparesWithToLower) {
  // Every pair, each way round: LowerIs(a, ToLower(b)) is ToLower(a) == ToLower(b),
  // and a lowered text that differs from the mapping in any byte is refused.
  const std::string texts[] = {"",
                               "a",
                               "A",
                               "ab",
                               "Report.PDF",
                               "report.pdf",
                               "report.pd",
                               "\u00c9t\u00e9",
                               "\u00e9T\u00c9",
                               "\u0130",
                               "i",
                               "I",
                               "stra\u1e9e",
                               "stra\u00df",
                               "\xff",
                               "\xff\x41",
                               "\xff\x61",
                               "\xc3",
                               "\xc3\xa9",
                               "\xc3\x89",
                               "a\xe2\x82",
                               "\xf0\x9f\x98\x80",
                               "K",
                               "\u212a"};
  // The Kelvin sign U+212A lowers to a plain k, so it must match K although one takes three bytes
  // and the other one.
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      EXPECT_EQ(LowerIs(a, ToLower(b)), ToLower(a) == ToLower(b)) << Quote(a) << " " << Quote(b);
    }
    EXPECT_TRUE(LowerIs(a, ToLower(a))) << Quote(a);
    // An extra byte at the end catches a comparison that stops once `s` is used up.
    EXPECT_FALSE(LowerIs(a, ToLower(a) + "x")) << Quote(a);
    if (!a.empty()) {
      // The empty text is left out because substr(1) on it would throw.
      EXPECT_FALSE(LowerIs(a, ToLower(a).substr(1))) << Quote(a);
    }
  }
}

// The control bytes are built with an explicit length of 3, since a string made from the bare
// literal would end at its leading NUL.
TEST(TextTest, QuoteWritesWhatGoWrites) {
  struct Case {
    std::string In, Out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
      {"a\tb\nc\r\a\b\f\v", "\"a\\tb\\nc\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\u00e9t\u00e9 \u2028 \u00a0 \u202e", "\"\u00e9t\u00e9 \\u2028 \\u00a0 \\u202e\""},
      {"\U000e0001 \U0001f600", "\"\\U000e0001 \U0001f600\""},
      {"Start", "\"Start\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.In), c.Out) << c.In;
}

// 0x00 and 0x09 show that leading zeros are kept, 0x0a that letters start after 9.
TEST(TextTest, LowerHex) {
  const std::uint8_t bytes[] = {0x00, 0x09, 0x0a, 0x7f, 0xa5, 0xff};
  EXPECT_EQ(LowerHex(bytes), "00090a7fa5ff");
  EXPECT_EQ(LowerHex({}), "");
}

TEST(TextTest, QuoteEscapesWhatDoesNotPrint) {
  struct Case {
    std::string S;
    std::string Quoted;
  } cases[] = {
      {"", R"("")"},
      {"1.2", R"("1.2")"},
      {"../manifest.json", R"("../manifest.json")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\nbell\a", R"("tab\tnl\nbell\a")"},
      {std::string("nul\0", 4) + "\x7f", R"("nul\x00\x7f")"},
      {"\xff.\xc3", R"("\xff.\xc3")"},  // invalid bytes one by one
      {"\u00e9t\u00e9 \u65e5", "\"\u00e9t\u00e9 \u65e5\""},
      {"\u200b\u00a0", R"("\u200b\u00a0")"},  // format and no-break space
      {"\U000e0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.S), c.Quoted) << c.S;
}

}  // namespace
}  // namespace quarn::base::text
