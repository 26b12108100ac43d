/*
 * Checks that Sha256Hash gives the same digest for uneven pieces as x509::Sha256 gives for the
 * whole buffer, and that one object can digest several messages in a row, starting with an empty
 * one.
 */
#include "internal/base/sha256.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/base/x509.h"

namespace quarn::base {
namespace {

TEST(Sha256HashTest, PiecesGiveTheDigestOfTheWholeAndSumStartsOver) {
  Sha256Hash h;
  EXPECT_EQ(text::LowerHex(h.Sum()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Bytes data(300000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const ByteView all(data);
  // The pieces are 1, 65535, 0 and 234464 bytes, which together cover all 300000.
  h.Update(all.first(1));
  h.Update(all.subspan(1, 65535));
  h.Update({});
  h.Update(all.subspan(65536));
  const Bytes whole = x509::Sha256(all);
  const Sha256Sum sum = h.Sum();
  EXPECT_TRUE(std::equal(sum.begin(), sum.end(), whole.begin(), whole.end()));
  h.Update(AsBytes("abc"));
  EXPECT_EQ(text::LowerHex(h.Sum()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quarn::base
