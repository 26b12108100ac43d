/*
 * Checks the naming functions against tables of inputs and expected results. The prefix cases
 * cover names with nothing left, replaced characters, the 64-byte stop and invalid UTF-8; the
 * others cover clashes and where the number goes.
 */
#include "internal/quarnsync/names.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::quarnsync {
namespace {

TEST(NamesTest, ComputerPrefixes) {
  // In the row with 60 letters, the four spaces bring the result to 64 bytes, so the dots are not
  // read, and trimming then takes it back to 60.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Computer"},
      {"...", "Computer"},
      {"_ _", "Computer"},
      {"  Lab PC  ", "Lab PC"},
      {"Lab PC 2.1", "Lab PC 2_1"},
      {"PC:1/2", "PC_1_2"},
      {"a\\b<c>d\"e|f?g*h\ti\x7fj", "a_b_c_d_e_f_g_h_i_j"},
      {std::string(70, 'x'), std::string(64, 'x')},
      // Stops at 64 bytes or more, then trims: 63 letters and a 3-byte
      // character make 66 bytes.
      {std::string(63, 'k') + "\xe2\x82\xac" + "zzz", std::string(63, 'k') + "\xe2\x82\xac"},
      {std::string(60, 'y') + "    .....", std::string(60, 'y')},
      // An invalid byte counts as U+FFFD.
      {"PC\xff", "PC\xef\xbf\xbd"},
      {"Zoë's Mac", "Zoë's Mac"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ComputerPrefix(in), want) << in;
}

TEST(NamesTest, InboundNamesAndNumberedVariants) {
  EXPECT_EQ(InboundName("Lab PC", "12-34-56", "report.pdf", false), "Lab PC-report.pdf");
  EXPECT_EQ(InboundName("Lab PC", "12-34-56", "report.pdf", true), "Lab PC-123456-report.pdf");
  // Without a QuarnID a clash adds nothing to the name.
  EXPECT_EQ(InboundName("PC.1", "", "a.txt", true), "PC_1-a.txt");
  EXPECT_EQ(InboundName("", "", "a.txt", false), "Computer-a.txt");

  // The last dot decides: "archive.tar.gz" keeps only ".gz" behind the number.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 3, "archive.tar (3).gz"},
      {".env", 2, ".env (2)"},
      {"README", 999, "README (999)"},
      {"report.pdf", 1, "report.pdf"},
      {"report.pdf", 0, "report.pdf"},
      {"report.pdf", -4, "report.pdf"},
      {"Lab PC-notes.", 2, "Lab PC-notes (2)."},
  };
  for (const auto& [name, n, want] : cases) EXPECT_EQ(Numbered(name, n), want) << name << n;
}

}  // namespace
}  // namespace quarn::quarnsync
