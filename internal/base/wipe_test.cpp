#include "internal/base/wipe.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::base {
namespace {

TEST(WipeTest, EveryWayOutOverwritesTheText) {
  std::string short_text = "hunter2";  // kept inside the string object
  std::string long_text(100, 's');     // kept on the heap
  {
    WipeOnExit a(short_text);
    WipeOnExit b(long_text);
  }
  EXPECT_EQ(short_text, std::string(7, '\0'));
  EXPECT_EQ(long_text, std::string(100, '\0'));

  Wipe(short_text);
  EXPECT_TRUE(short_text.empty());
}

// Tasks that capture a shared secret hold the one text, which its last
// holder's end overwrites; nothing is copied that would escape that.
TEST(WipeTest, ASharedSecretIsOneTextForAllItsHolders) {
  const SharedSecret secret("hunter2");
  const SharedSecret copy = secret;
  auto task = [held = copy] { return held.Text().size(); };
  EXPECT_EQ(&copy.Text(), &secret.Text());
  EXPECT_EQ(secret.Text(), "hunter2");
  EXPECT_EQ(task(), 7u);
}

}  // namespace
}  // namespace quarn::base
