/*
 * Tests the clipboard messages from single fields up to whole transfers. Pieces are built by hand
 * with chunk where a rule has to be broken, and by SplitClipboard where a text travels through an
 * in-memory stream and back. The later tests feed one ClipboardTransfer a series of good and bad
 * pieces, so the order of their calls and the rising IDs matter.
 */
#include "internal/proto/clipboard.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "internal/proto/kinds.h"
#include "internal/proto/proto_test_util.h"
#include "internal/testkit/memory_stream.h"

namespace quarn::proto {
namespace {

using testing::DecodePayload;
using testing::ErrorOf;

// Sets the fields without calling Validate, so tests can also build pieces that break the rules.
ClipboardChunk chunk(std::uint64_t id, std::uint32_t total, std::uint32_t offset,
                     std::string_view data) {
  ClipboardChunk c;
  c.TransferID = id;
  c.Total = total;
  c.Offset = offset;
  c.Data = base::Blob::Copy(data);
  return c;
}

TEST(ClipboardTest, KindsRoundTripAndRefuseCuts) {
  ClipboardState on;
  on.Enabled = true;
  EXPECT_TRUE(testing::RoundTrip(on).Enabled);
  // Offset 4 plus 6 bytes of data ends exactly at Total 10, so the piece is valid.
  ClipboardChunk c = chunk(0x0102030405060708, 10, 4, "world!");
  ClipboardChunk back = testing::RoundTrip(c);
  EXPECT_EQ(back.TransferID, c.TransferID);
  EXPECT_EQ(back.Total, 10u);
  EXPECT_EQ(back.Offset, 4u);
  EXPECT_EQ(back.Data.Text(), "world!");

  testing::ExpectCutsFail(on);
  // The data has no length field of its own: a payload cut after "wor" still decodes as a shorter
  // valid piece, hence has_tail.
  testing::ExpectCutsFail(c, /*has_tail=*/true);
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kClipboardState, base::Bytes{2})),
            "proto: invalid clipboard state");
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kClipboardState, base::Bytes{})),
            "proto: invalid clipboard state");
  // 15 bytes is one less than the fixed head of 16.
  EXPECT_EQ(ErrorOf(DecodePayload(kinds::kClipboardChunk, base::Bytes(15, 1))),
            "proto: short clipboard piece");
}

// Each case is checked three ways: by Validate, by the encoder and by the decoder. The empty piece
// at offset 5 of 5 passes the offset and room checks and fails only because a non-empty text may
// not have an empty piece.
TEST(ClipboardTest, PieceRules) {
  struct Case {
    const char* Name;
    ClipboardChunk Piece;
    bool Ok;
  } cases[] = {
      {"empty text", chunk(1, 0, 0, ""), true},
      {"last byte", chunk(1, 5, 4, "x"), true},
      {"whole text in one piece", chunk(1, 5, 0, "abcde"), true},
      {"TransferID 0", chunk(0, 1, 0, "x"), false},
      {"no data of a text", chunk(1, 5, 0, ""), false},
      {"empty piece at the end", chunk(1, 5, 5, ""), false},
      {"offset past the end", chunk(1, 5, 6, ""), false},
      {"data past the end", chunk(1, 5, 3, "abc"), false},
      {"text over 1 MiB", chunk(1, kMaxClipboardText + 1, 0, "x"), false},
      {"piece over 32 KiB", chunk(1, 40000, 0, std::string(32769, 'a')), false},
  };
  for (const auto& c : cases) {
    std::string want = c.Ok ? "" : "proto: invalid clipboard piece";
    EXPECT_EQ(ErrorOf(c.Piece.Validate()), want) << c.Name;
    EXPECT_EQ(ErrorOf(c.Piece.EncodePayload()), want) << c.Name;
    // The same fields on the wire, bypassing the encoder.
    WireWriter w;
    w.U64(c.Piece.TransferID);
    w.U32(c.Piece.Total);
    w.U32(c.Piece.Offset);
    w.Raw(c.Piece.Data.View());
    auto payload = w.Take();
    // The bound is 16 head bytes plus 32768 data bytes. Only the case with 32769 data bytes, 32785
    // in all, is skipped.
    if (payload.size() > 32784) continue;  // the read limit answers first
    EXPECT_EQ(ErrorOf(DecodePayload(kinds::kClipboardChunk, payload)), want) << c.Name;
  }
}

// Covers both edges of the size limit, then a NUL and a cut character. "a\0b" is given its length
// 3 because the string would otherwise end at the NUL, and "caf\xc3" ends in a lead byte without
// its continuation byte.
TEST(ClipboardTest, TextRule) {
  EXPECT_TRUE(ValidateClipboardText(""));
  EXPECT_TRUE(ValidateClipboardText(std::string(kMaxClipboardText, 'a')));
  for (std::string bad :
       {std::string(kMaxClipboardText + 1, 'a'), std::string("a\0b", 3), std::string("caf\xc3")}) {
    auto st = ValidateClipboardText(bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidClipboardText));
    EXPECT_EQ(st.error().Message(), "proto: invalid clipboard text (UTF-8, no NUL, maximum 1 MiB)");
  }
}

// Texts cut into pieces, sent as real frames and put together again.
TEST(ClipboardTest, SplitSendAndReassemble) {
  // 32767 bytes and then a two-byte character: the cut falls inside it.
  std::string split_char = std::string(32767, 'a') + "\xc3\xa9" + "b";
  // Sizes lists the expected data length of each piece. The split_char text has 32770 bytes, so
  // its second piece holds the last byte of the two-byte character and the "b".
  struct Case {
    std::string Text;
    std::vector<std::uint32_t> Sizes;
  } cases[] = {
      {"", {0}},
      {std::string(32768, 'x'), {32768}},
      {std::string(32769, 'x'), {32768, 1}},
      {split_char, {32768, 2}},
      {std::string(kMaxClipboardText, 'y'), std::vector<std::uint32_t>(32, 32768)},
  };
  // Counter and receiver are shared by all cases: each transfer needs a higher ID than the one
  // before, and the receiver must be reusable after each finished text.
  std::uint64_t counter = 0;
  ClipboardTransfer rx;
  for (const auto& c : cases) {
    auto id = NextClipboardTransferID(counter);
    ASSERT_TRUE(id);
    auto pieces = SplitClipboard(*id, c.Text);
    ASSERT_TRUE(pieces) << pieces.error().Message();
    ASSERT_EQ(pieces->size(), c.Sizes.size());
    testkit::MemoryStream wire;
    std::uint32_t off = 0;
    for (std::size_t i = 0; i < pieces->size(); ++i) {
      const auto& p = (*pieces)[i];
      EXPECT_EQ(p.TransferID, *id);
      EXPECT_EQ(p.Total, c.Text.size());
      EXPECT_EQ(p.Offset, off);
      EXPECT_EQ(p.Data.size(), c.Sizes[i]);
      off += c.Sizes[i];
      ASSERT_TRUE(WriteMsg(wire, p));
    }
    testkit::MemoryStream in(wire.Written());
    std::optional<std::string> got;
    for (std::size_t i = 0; i < pieces->size(); ++i) {
      auto m = ReadMsg(in);
      ASSERT_TRUE(m) << m.error().Message();
      const auto* piece = MessageAs<ClipboardChunk>(*m);
      ASSERT_NE(piece, nullptr);
      auto r = rx.Add(*piece);
      ASSERT_TRUE(r) << r.error().Message();
      // The text may appear with the last piece only, not earlier.
      EXPECT_EQ(r->has_value(), i + 1 == pieces->size());
      if (*r) got = **r;
    }
    // For the empty text this also tells a finished "" from no result at all, since got starts
    // without a value.
    EXPECT_EQ(got, c.Text);
    EXPECT_FALSE(rx.Active());
  }
  // The first transfer was numbered 1.
  EXPECT_EQ(counter, std::size(cases));

  // The ID 9 is valid, so the text alone causes these failures.
  auto too_long = SplitClipboard(9, std::string(kMaxClipboardText + 1, 'z'));
  EXPECT_EQ(ErrorOf(too_long), "proto: invalid clipboard text (UTF-8, no NUL, maximum 1 MiB)");
  EXPECT_FALSE(SplitClipboard(9, std::string("\0", 1)));
}

TEST(ClipboardTest, TransferIDsRunOutCleanly) {
  std::uint64_t counter = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(ErrorOf(NextClipboardTransferID(counter)), "clipboard transfer ID exhausted");
  // A failed call must leave the counter where it was.
  EXPECT_EQ(counter, std::numeric_limits<std::uint64_t>::max());
}

// Uses a new, higher ID after every failure, because a dropped transfer's ID stays used up. Each
// error string shows which check answered.
TEST(ClipboardTest, StaleAndOutOfOrderPiecesDropTheTransfer) {
  ClipboardTransfer rx;
  ASSERT_TRUE(rx.Add(chunk(4, 6, 0, "ab")));
  EXPECT_TRUE(rx.Active());
  // ID 4 repeats the running transfer and drops it; ID 3 is then below the last one started and is
  // stale even with nothing in progress.
  for (std::uint64_t id : {4, 3}) {
    EXPECT_EQ(ErrorOf(rx.Add(chunk(id, 6, 0, "ab"))), "proto: stale clipboard transfer");
    EXPECT_FALSE(rx.Active());
  }
  // Transfer 4 was dropped: its next piece continues nothing.
  EXPECT_EQ(ErrorOf(rx.Add(chunk(4, 6, 2, "cd"))), "proto: out-of-order clipboard piece");

  ASSERT_TRUE(rx.Add(chunk(5, 6, 0, "ab")));
  // Two bytes have arrived, so offset 3 leaves a gap.
  EXPECT_EQ(ErrorOf(rx.Add(chunk(5, 6, 3, "def"))), "proto: out-of-order clipboard piece");
  ASSERT_TRUE(rx.Add(chunk(6, 6, 0, "ab")));
  // The offset is right here, but Total changed from 6 to 7 within the transfer.
  EXPECT_EQ(ErrorOf(rx.Add(chunk(6, 7, 2, "cd"))), "proto: out-of-order clipboard piece");
  ASSERT_TRUE(rx.Add(chunk(7, 6, 0, "ab")));
  // The empty piece breaks the piece's own rules, which are checked before the order.
  EXPECT_EQ(ErrorOf(rx.Add(chunk(7, 6, 2, ""))), "proto: invalid clipboard piece");
  EXPECT_FALSE(rx.Active());

  // A higher transfer starts cleanly after all that.
  ASSERT_TRUE(rx.Add(chunk(8, 4, 0, "ab")));
  auto done = rx.Add(chunk(8, 4, 2, "cd"));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, std::optional<std::string>("abcd"));
}

TEST(ClipboardTest, BadTextInValidPiecesIsNotComplete) {
  ClipboardTransfer rx;
  // This piece is accepted despite its NUL, because piece checks look at sizes and not at content.
  // The error comes with the piece that completes the text.
  ASSERT_TRUE(rx.Add(chunk(1, 4, 0, std::string("a\0", 2))));
  auto r = rx.Add(chunk(1, 4, 2, "bc"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "proto: invalid clipboard text (UTF-8, no NUL, maximum 1 MiB)");
  EXPECT_FALSE(rx.Active());

  EXPECT_EQ(ErrorOf(rx.Add(chunk(2, 1, 0, "\xff"))),
            "proto: invalid clipboard text (UTF-8, no NUL, maximum 1 MiB)");
  // The ID of a failed transfer cannot start again.
  EXPECT_EQ(ErrorOf(rx.Add(chunk(2, 1, 0, "x"))), "proto: stale clipboard transfer");
}

}  // namespace
}  // namespace quarn::proto
