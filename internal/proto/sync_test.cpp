/*
 * Pins down the byte format, limits and error texts of the sync records, and the rules for synced
 * file names. Records are built by hand and sent through the shared helpers for round trips and
 * cut payloads, while hand-made payloads go through DecodePayload to reach the refusals. Limits
 * are tried at the last value allowed, the first one refused, or both. Each test builds its own
 * data, so they can run in any order.
 */
#include "internal/proto/sync.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/proto/kinds.h"
#include "internal/proto/proto_test_util.h"

namespace quarn::proto {
namespace {

using testing::DecodePayload;
using testing::ErrorOf;
using testing::ExpectRoundTrip;
using testing::PayloadOf;

// Fields are given values that a faulty codec would visibly change, since a field left at its
// default could be lost without a difference.
TEST(SyncTest, EveryKindRoundTripsAndRefusesCuts) {
  SyncOpen open;
  SyncState state;
  state.Reason = 2;
  state.Text = "Sync is busy";
  SyncOffer offer;
  offer.ID = 9;
  // Needs 34 bits, so a size cut to 32 bits would come back as 0.
  offer.Size = 1ull << 33;
  // Gives each position its own value, the last being 31 * 7 = 217, so swapped or shifted bytes
  // show and none overflows.
  for (std::size_t i = 0; i < offer.SHA256.size(); ++i) offer.SHA256[i] = std::uint8_t(i * 7);
  // The umlaut takes two bytes in UTF-8, so a length counted in characters would be too small.
  offer.Name = "Bericht für März.pdf";
  SyncChunk chunk;
  chunk.ID = 9;
  chunk.Offset = 65536;
  chunk.Data = base::Blob::Copy("file bytes");
  SyncAck ack;
  ack.ID = 9;
  ack.Written = 1ull << 33;
  // The highest status allowed, kMaxStatus.
  ack.Status = 7;
  SyncCancel cancel;
  cancel.ID = 0xFFFFFFFF;
  SyncRemove remove;
  remove.Name = "old.txt";
  SyncFree free_space;
  free_space.Bytes = 123456789012;
  SyncPriority prio;
  prio.High = true;

  ExpectRoundTrip(open);
  ExpectRoundTrip(state);
  ExpectRoundTrip(offer);
  ExpectRoundTrip(chunk);
  ExpectRoundTrip(ack);
  ExpectRoundTrip(cancel);
  ExpectRoundTrip(remove);
  ExpectRoundTrip(free_space);
  ExpectRoundTrip(prio);
  // In these records the size is fixed or given by a length field, so a shortened payload cannot
  // pass for a whole one. The chunk is left out and handled below.
  const Message* exact[] = {&open, &state, &offer, &ack, &cancel, &remove, &free_space, &prio};
  for (const Message* m : exact) testing::ExpectCutsFail(*m);
  // A chunk has no length field, so one cut within its data is still a valid, shorter chunk;
  // has_tail tells the helper about this.
  testing::ExpectCutsFail(chunk, /*has_tail=*/true);

  EXPECT_EQ(testing::RoundTrip(offer).SHA256, offer.SHA256);
  EXPECT_TRUE(testing::RoundTrip(prio).High);
}

TEST(SyncTest, ValidSyncName) {
  // One character of three bytes. Repeated 300 times it makes 900 bytes, which is under the
  // 1024-byte limit but over 200 characters, so only the character count can refuse it.
  std::string three = "\xe2\x82\xac";
  std::string c300;
  for (int i = 0; i < 300; ++i) c300 += three;
  // The cases come in near pairs that mark where a rule ends: "COM1" against "COM0", "CON" against
  // "CONSOLE.txt", and 200 characters against 201.
  struct Case {
    std::string Name;
    bool Valid;
  } cases[] = {
      {"report.pdf", true},
      {"CON", false},
      {"con.txt", false},
      {"Con .log", false},
      {"LPT9.doc", false},
      {"COM1", false},
      {"nul", false},
      {"COM0", true},
      {"LPT0.txt", true},
      {"CONSOLE.txt", true},
      {"AUX1", true},
      {"a..b", false},
      {".hidden", true},
      {"ends.", false},
      {"ends ", false},
      {" begins", false},
      {"a:b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"dir/file", false},
      {"dir\\file", false},
      {"what?", false},
      {"", false},
      {"\xff.txt", false},
      {std::string(200, 'n'), true},
      {std::string(201, 'n'), false},
      {c300, false},  // 900 bytes, 300 characters
      {"Thumbs.db", false},
      {"~lock.docx", false},
      {"report.tmp.txt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSyncName(c.Name), c.Valid) << c.Name;
}

TEST(SyncTest, SkipSyncName) {
  for (std::string skipped :
       {".DS_Store", "Thumbs.db", "DESKTOP.INI", "~report.docx", "film.PART", "a.tmp",
        // Full case mapping: the Kelvin sign lowers to a plain k.
        "DES\u212ATOP.INI"}) {
    EXPECT_TRUE(SkipSyncName(skipped)) << skipped;
  }
  // Each name holds a skipped pattern in the wrong place: ".tmp" not at the end, "~" not at the
  // start, a full name with more after it, and "part" without its dot.
  for (std::string kept : {"report.tmp.txt", "a~b", "thumbs.db.bak", "part"}) {
    EXPECT_FALSE(SkipSyncName(kept)) << kept;
  }
}

TEST(SyncTest, LengthsAndRanges) {
  SyncOffer offer;
  offer.Name = std::string(1024, 'n');
  // 46 head bytes and 1024 bytes of name.
  EXPECT_EQ(PayloadOf(offer).size(), 1070u);
  EXPECT_EQ(testing::RoundTrip(offer).Name, offer.Name);
  offer.Name = std::string(1025, 'n');
  EXPECT_EQ(ErrorOf(offer.EncodePayload()), "proto: invalid sync name");
  offer.Name = "";
  EXPECT_EQ(ErrorOf(offer.EncodePayload()), "proto: invalid sync name");
  SyncRemove remove;
  // The first byte of a two-byte character with the second one missing: the length is fine, but it
  // is not valid UTF-8.
  remove.Name = "\xc3";
  EXPECT_EQ(ErrorOf(remove.EncodePayload()), "proto: invalid sync name");

  SyncChunk chunk;
  chunk.Data = base::Bytes(65536, 1);
  EXPECT_EQ(testing::RoundTrip(chunk).Data.size(), 65536u);
  chunk.Data = base::Bytes(65537, 1);
  EXPECT_EQ(ErrorOf(chunk.EncodePayload()), "proto: invalid sync chunk");
  // An empty chunk is refused with the same error as one that is too large.
  chunk.Data = base::Blob();
  EXPECT_EQ(ErrorOf(chunk.EncodePayload()), "proto: invalid sync chunk");

  SyncAck ack;
  // One above kMaxStatus. The encoder names the status, while the decoder reports the same value
  // as an invalid ack.
  ack.Status = 8;
  EXPECT_EQ(ErrorOf(ack.EncodePayload()), "proto: invalid sync status");
  SyncState state;
  state.Reason = 7;
  EXPECT_EQ(ErrorOf(state.EncodePayload()), "proto: invalid sync state");
  state.Reason = 0;
  state.Text = std::string(513, 't');
  EXPECT_EQ(ErrorOf(state.EncodePayload()), "proto: invalid sync state");

  // Reason 0, then the text length 15 with the high byte first, which is the length of dest.
  // Building the bytes by hand fixes the byte order, which a round trip alone would not show.
  base::Bytes available = {0, 0, 15};
  std::string dest = "/home/user/Sync";
  available.insert(available.end(), dest.begin(), dest.end());
  auto m = DecodePayload(kinds::kSyncState, available);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(MessageAs<SyncState>(*m)->Reason, 0);
  EXPECT_EQ(MessageAs<SyncState>(*m)->Text, dest);
}

TEST(SyncTest, DecoderErrors) {
  // An offer up to its name: 4 bytes of ID, 8 of Size and 32 of SHA256. The two length bytes are
  // left to with_name, so each case can choose a length that does not match its name.
  base::Bytes offer_head(44, 0);
  auto with_name = [&](base::Bytes name16) {
    base::Bytes p = offer_head;
    p.insert(p.end(), name16.begin(), name16.end());
    return p;
  };
  // Two kinds of refusal are mixed here. Payloads one byte over a kind's limit, 1071 for an offer
  // and 65549 for a chunk, fail with the limit's error; the others get the error of the record's
  // decoder.
  struct Case {
    const char* Name;
    MsgType Kind;
    base::Bytes Payload;
    std::string Error;
  } cases[] = {
      {"state reason 7", kinds::kSyncState, {7, 0, 0}, "proto: invalid sync state"},
      {"state text not UTF-8", kinds::kSyncState, {1, 0, 1, 0xff}, "proto: invalid sync state"},
      {"state text past the end", kinds::kSyncState, {1, 0, 2, 'a'}, "proto: invalid sync state"},
      {"offer empty name", kinds::kSyncOffer, with_name({0, 0}), "proto: invalid sync offer"},
      {"offer name not UTF-8", kinds::kSyncOffer, with_name({0, 1, 0xc3}),
       "proto: invalid sync offer"},
      {"offer byte after name", kinds::kSyncOffer, with_name({0, 1, 'a', 'b'}),
       "proto: invalid sync offer"},
      {"offer name over the limit", kinds::kSyncOffer, base::Bytes(1071, 0),
       "proto: message 36 exceeds payload limit 1070"},
      {"chunk without data", kinds::kSyncChunk, base::Bytes(12, 0), "proto: invalid sync chunk"},
      {"chunk over the limit", kinds::kSyncChunk, base::Bytes(65549, 0),
       "proto: message 37 exceeds payload limit 65548"},
      {"ack status 8",
       kinds::kSyncAck,
       {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 8},
       "proto: invalid sync ack"},
      {"ack short", kinds::kSyncAck, base::Bytes(12, 0), "proto: invalid sync ack"},
      {"cancel short", kinds::kSyncCancel, base::Bytes(3, 0), "proto: invalid sync cancel"},
      {"remove empty name", kinds::kSyncRemove, {0, 0}, "proto: invalid sync remove"},
      {"remove byte after name",
       kinds::kSyncRemove,
       {0, 1, 'a', 'b'},
       "proto: invalid sync remove"},
      {"free short", kinds::kSyncFree, base::Bytes(7, 0), "proto: invalid sync free space"},
      {"priority 2", kinds::kSyncPriority, {2}, "proto: invalid sync priority"},
      {"priority empty", kinds::kSyncPriority, {}, "proto: invalid sync priority"},
  };
  // The text is compared in full, so a payload refused for a different reason than intended fails
  // the test.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(DecodePayload(c.Kind, c.Payload)), c.Error) << c.Name;
  }
  // Not reachable through the read limit of 0, but the decoder still checks.
  EXPECT_EQ(ErrorOf(SyncOpen::Decode(base::Bytes{0})), "proto: invalid sync open");
}

}  // namespace
}  // namespace quarn::proto
