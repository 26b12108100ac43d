/*
 * Checks that a title follows Number alone: Name and Covered change nothing, and -1 keeps its
 * sign.
 */
#include "internal/screenshare/screen.h"

#include <gtest/gtest.h>

namespace quarn::screenshare {
namespace {

TEST(ScreenTest, TitleIsScreenAndTheNumber) {
  EXPECT_EQ((Screen{1, "DP-1", false}).Title(), "Screen 1");
  EXPECT_EQ((Screen{12, "HDMI-A-2", true}).Title(), "Screen 12");
  EXPECT_EQ((Screen{-1, "", false}).Title(), "Screen -1");
}

}  // namespace
}  // namespace quarn::screenshare
