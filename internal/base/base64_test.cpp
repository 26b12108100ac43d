/*
 * Checks base64 in both directions against fixed pairs, then line breaks and malformed input.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace quarn::base {
namespace {

TEST(Base64Test, RoundTripsAndRefusesMalformedText) {
  struct Case {
    // The last pair reaches the end of the alphabet, index 63, and bytes above 0x7f.
    std::string Raw, Text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.Raw)), c.Text);
    auto d = Base64Decode(c.Text);
    ASSERT_TRUE(d) << c.Text;
    EXPECT_EQ(AsText(*d), c.Raw);
  }
  EXPECT_EQ(AsText(*Base64Decode("Zm9v\r\nYmFy")), "foobar");  // line breaks skipped
  // Covers bad lengths, misplaced padding and characters outside the alphabet.
  for (const char* bad : {"Zg=", "Zg", "Z===", "=Zg=", "Zg==Zg==", "Zm9v!", "Zm-_", "Zg=a"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarn::base
