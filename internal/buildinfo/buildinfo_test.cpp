/*
 * Checks the version texts on hand-filled values, given in the field order version, revision,
 * modified flag, build time and recorded settings, and then on the values of the running build.
 */
#include "internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace quarn::buildinfo {
namespace {

constexpr const char* kRev = "1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d";

TEST(BuildInfoTest, SummaryFormsFromLinkedValues) {
  Linked l{"0.70.1", kRev, "false", "2025-01-31T12:00:00Z", {}};
  EXPECT_EQ(Summary(l), "0.70.1 (1a2b3c4) \u00b7 protocol 48\nBuilt 2025-01-31T12:00:00Z");
  l.Built = "";
  EXPECT_EQ(Summary(l), "0.70.1 (1a2b3c4) \u00b7 protocol 48");
}

// Only the exact text "true" marks a modified tree, so "True" and "yes" add nothing. The "+dev"
// suffix needs a version to follow: a modified tree without one is plain "dev".
TEST(BuildInfoTest, DisplayCases) {
  struct Case {
    Linked L;
    const char* Want;
  } cases[] = {
      {{"0.70.1", kRev, "true", "", {}}, "0.70.1+dev (1a2b3c4)"},
      {{"0.70.1", kRev, "True", "", {}}, "0.70.1 (1a2b3c4)"},
      {{"0.70.1", kRev, "yes", "", {}}, "0.70.1 (1a2b3c4)"},
      {{"", kRev, "true", "", {}}, "dev (1a2b3c4)"},
      {{"", "", "", "", {}}, "dev"},
      {{"0.70.1", "", "true", "", {}}, "0.70.1+dev"},
      {{"0.70.1", "abc", "", "", {}}, "0.70.1 (abc)"},
      // Recorded settings stand in for an empty linked revision.
      {{"0.70.1", "", "false", "", {{"vcs.revision", kRev}, {"vcs.modified", "true"}}},
       "0.70.1+dev (1a2b3c4)"},
      // ... and are ignored when a revision was linked.
      {{"0.70.1", kRev, "false", "", {{"vcs.revision", "ffffffff"}, {"vcs.modified", "true"}}},
       "0.70.1 (1a2b3c4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Display(c.L), c.Want);
}

TEST(BuildInfoTest, CurrentBuildStartsWithItsVersion) {
  // Passes only when the build sets a version that begins with 0.70.1, since an empty one would
  // print "dev".
  EXPECT_EQ(Summary().rfind("0.70.1", 0), 0u) << Summary();
  EXPECT_NE(Summary().find(" \u00b7 protocol 48"), std::string::npos);
}

}  // namespace
}  // namespace quarn::buildinfo
