#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace quarn::base {
namespace {

TEST(Base64Test, RoundTripsAndRefusesMalformedText) {
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.raw)), c.text);
    auto d = Base64Decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(AsText(*d), c.raw);
  }
  EXPECT_EQ(AsText(*Base64Decode("Zm9v\r\nYmFy")), "foobar");  // line breaks skipped
  for (const char* bad : {"Zg=", "Zg", "Z===", "=Zg=", "Zg==Zg==", "Zm9v!", "Zm-_", "Zg=a"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarn::base
