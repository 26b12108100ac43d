#include "client/internal/viewer/returned_pixels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quarn::viewer {
namespace {

TEST(ReturnedPixelsTest, GivesBackOnlyBuffersOfTheSizeAskedAndKeepsTheNewest) {
  ReturnedPixels r;
  EXPECT_TRUE(r.Take(16).empty());
  r.Give(base::Bytes{});  // nothing to keep
  EXPECT_TRUE(r.Take(0).empty());

  // One more than are kept: the oldest (the 8-byte one) goes.
  std::vector<const std::uint8_t*> given;
  for (std::size_t size : {8, 16, 16, 32, 16}) {
    base::Bytes b(size);
    given.push_back(b.data());
    r.Give(std::move(b));
  }
  EXPECT_TRUE(r.Take(8).empty());
  EXPECT_TRUE(r.Take(24).empty());
  EXPECT_EQ(r.Take(16).data(), given[4]) << "the newest of a size first";
  EXPECT_EQ(r.Take(32).data(), given[3]);
  EXPECT_EQ(r.Take(16).data(), given[2]);
  EXPECT_EQ(r.Take(16).data(), given[1]);
  EXPECT_TRUE(r.Take(16).empty());
}

}  // namespace
}  // namespace quarn::viewer
