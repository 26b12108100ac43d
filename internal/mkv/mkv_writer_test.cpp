/*
 * Checks the Matroska writer from two sides: its output is compared byte by byte or walked by a
 * small element parser, and it is read back through the package's own reader. Helpers build H.264
 * packets, and writerElements cuts a byte range into elements, which writerSegment, writerChildren
 * and writerWithID narrow down to clusters, cues or track fields. Tests that read a file back call
 * Finalize first, since the reader needs the Cues. HalfWriteSink makes one chosen write fail, so
 * that recovery can be tried at each write of a recording.
 */
#include "internal/mkv/mkv_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "internal/mkv/codec_config_internal.h"
#include "internal/mkv/matroska_reader.h"
#include "internal/mkv/mkv_test_util.h"

namespace quarn::mkv {
namespace {

using testing::Cat;

// A rate of 0 makes times follow milliseconds instead of frame slots. The 64 by 48 picture shows
// up as the bytes 0x40 and 0x30 in the golden Tracks element.
Video writerH264(std::uint16_t fps = 30) {
  return Video{.Codec = proto::Codec::kH264, .Width = 64, .Height = 48, .FPS = fps};
}

Packet writerKey(std::uint64_t at) {
  return Packet{.AtMicros = at, .Keyframe = true, .Data = testing::H264Keyframe()};
}
// The start code is added here, so callers pass the bare NAL unit. In the file a four-byte length
// takes its place, which the size test counts on.
Packet writerDelta(std::uint64_t at, base::Bytes unit = testing::H264Slice()) {
  return Packet{.AtMicros = at, .Keyframe = false, .Data = Cat({testing::StartCode(), unit})};
}

base::Bytes writerText(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// One element as a test reads it back.
struct WriterElement {
  std::uint32_t ID = 0;
  std::size_t Offset = 0;  // of the ID
  std::size_t Data = 0;    // of the payload
  std::size_t End = 0;     // unknown sizes run to the end of `file`
};

// The elements found one after another in [at, end).
std::vector<WriterElement> writerElements(const base::Bytes& file, std::size_t at,
                                          std::size_t end) {
  std::vector<WriterElement> out;
  while (at < end) {
    WriterElement e{.Offset = at};
    // The leading zero bits of the first byte give the length of an ID: 0x1A has three, so the ID
    // is the four bytes 0x1A45DFA3. The marker bit stays in, which is why the tests compare with
    // the full written form.
    const int id_len = std::countl_zero(file[at]) + 1;
    for (int i = 0; i < id_len; ++i) e.ID = (e.ID << 8) | file[at++];
    // A size is coded the same way but loses its marker bit: 0x40 0x7F has one leading zero, so
    // two bytes; 0x40 & 0x3F leaves 0, and 0x7F then makes it 127.
    const int size_len = std::countl_zero(file[at]) + 1;
    std::uint64_t size = file[at++] & (0xFF >> size_len);
    // Value bits that are all ones mean an unknown size. For 0x01 and seven 0xFF bytes the mask is
    // 0, so the first byte passes as 0 == 0 and the loop below checks the other seven.
    bool unknown = size == (0xFFU >> size_len);
    for (int i = 1; i < size_len; ++i) {
      unknown = unknown && file[at] == 0xFF;
      size = (size << 8) | file[at++];
    }
    e.Data = at;
    // An unknown size, as the Segment has, takes all that is left of the range. The clamp keeps a
    // size that reaches too far from leading the walk outside it.
    e.End = unknown ? end : std::min<std::size_t>(end, at + size);
    out.push_back(e);
    at = e.End;
  }
  return out;
}

std::vector<WriterElement> writerChildren(const base::Bytes& file, const WriterElement& parent) {
  return writerElements(file, parent.Data, parent.End);
}

// The Segment's children (the EBML header is the first top-level element).
std::vector<WriterElement> writerSegment(const base::Bytes& file) {
  const auto top = writerElements(file, 0, file.size());
  // Without a Segment the result is empty, so top[1] is not read out of range.
  if (top.size() < 2) return {};
  return writerChildren(file, top[1]);
}

std::vector<WriterElement> writerWithID(const std::vector<WriterElement>& all, std::uint32_t id) {
  std::vector<WriterElement> out;
  for (const auto& e : all) {
    if (e.ID == id) out.push_back(e);
  }
  return out;
}

// Every packet of the file through the folder's Matroska reader, which
// needs the Cues.
std::vector<Packet> writerReadBack(const base::Bytes& file, Reader** keep = nullptr) {
  // Both live on after the return, because `keep` hands out a bare pointer to the reader, which
  // reads from src. The next call on the same thread replaces them, so a pointer from an earlier
  // call must not be used after it.
  static thread_local std::unique_ptr<MemorySource> src;
  static thread_local std::unique_ptr<Reader> reader;
  src = std::make_unique<MemorySource>(file);
  auto opened = Reader::Open(*src, file.size());
  // The message is evaluated only when the check fails, so error() is not called on a good result.
  // EXPECT does not leave the function, hence the separate return.
  EXPECT_TRUE(opened.has_value()) << opened.error().Message();
  if (!opened) return {};
  reader = std::move(*opened);
  if (keep != nullptr) *keep = reader.get();
  std::vector<Packet> out;
  for (;;) {
    auto p = reader->Next();
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    // Stops on a failed read, reported above, or on an empty optional, which marks the end of the
    // file. The reader is then at its end, so a caller that took `keep` must Seek before reading
    // packets again.
    if (!p || !*p) break;
    out.push_back(std::move(**p));
  }
  return out;
}

TEST(MKVWriter, OneKeyframeGoldenBytes) {
  BufferSink sink;
  Writer w = NewWriter(sink, writerH264());
  ASSERT_TRUE(w.Write(writerKey(0)));
  ASSERT_TRUE(w.Finalize(0));

  auto avcc = makeConfig(proto::Codec::kH264, testing::H264Keyframe());
  ASSERT_TRUE(avcc.has_value());
  // The size is pinned because three size bytes below depend on it: 0x96 is 22 for the codec
  // private data, 0xC7 is 71 for the track entry around it and 0xC9 is 73 for Tracks.
  ASSERT_EQ(avcc->size(), 22U);
  const base::Bytes ebml = Cat({{0x1A, 0x45, 0xDF, 0xA3, 0xA3},
                                {0x42, 0x86, 0x81, 0x01},
                                {0x42, 0xF7, 0x81, 0x01},
                                {0x42, 0xF2, 0x81, 0x04},
                                {0x42, 0xF3, 0x81, 0x08},
                                {0x42, 0x82, 0x88},
                                writerText("matroska"),
                                {0x42, 0x87, 0x81, 0x04},
                                {0x42, 0x85, 0x81, 0x02}});
  // The Segment's size stays unknown even after Finalize: eight bytes with every value bit set.
  const base::Bytes segment = {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The position is a fixed eight-byte field (0x88) of which only the last byte is filled here,
  // enough for positions up to 255. Each entry is 21 bytes whatever the position.
  const auto seek = [](base::Bytes id, std::uint8_t at) {
    return Cat(
        {{0x4D, 0xBB, 0x92, 0x53, 0xAB, 0x84}, id, {0x53, 0xAC, 0x88, 0, 0, 0, 0, 0, 0, 0, at}});
  };
  // Info at 68, Tracks at 68 + 53, Cues behind the one cluster.
  const base::Bytes seek_head = Cat({{0x11, 0x4D, 0x9B, 0x74, 0xBF},
                                     seek({0x15, 0x49, 0xA9, 0x66}, 68),
                                     seek({0x16, 0x54, 0xAE, 0x6B}, 121),
                                     seek({0x1C, 0x53, 0xBB, 0x6B}, 248)});
  // The tick is 0x0F4240 = 1,000,000 ns, one millisecond. The duration is the double 1.0: a sole
  // frame at 0 with no end time counts as one tick.
  const base::Bytes info = Cat({{0x15, 0x49, 0xA9, 0x66, 0xB0},
                                {0x2A, 0xD7, 0xB1, 0x83, 0x0F, 0x42, 0x40},
                                {0x4D, 0x80, 0x8C},
                                writerText("Quarn Zirare"),
                                {0x57, 0x41, 0x8C},
                                writerText("Quarn Zirare"),
                                {0x44, 0x89, 0x88, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}});
  // The default duration 0x01FCA055 is 33,333,333 ns, one frame at 30 fps rounded down.
  const base::Bytes tracks = Cat({{0x16, 0x54, 0xAE, 0x6B, 0xC9, 0xAE, 0xC7},
                                  {0xD7, 0x81, 0x01},
                                  {0x73, 0xC5, 0x81, 0x01},
                                  {0x83, 0x81, 0x01},
                                  {0x9C, 0x81, 0x00},
                                  {0x86, 0x8F},
                                  writerText("V_MPEG4/ISO/AVC"),
                                  {0x23, 0xE3, 0x83, 0x84, 0x01, 0xFC, 0xA0, 0x55},
                                  {0x63, 0xA2, 0x96},
                                  *avcc,
                                  {0xE0, 0x86, 0xB0, 0x81, 0x40, 0xBA, 0x81, 0x30}});
  // The size 0x25 is 37: three bytes of cluster time, two of block ID and size, and 32 of block.
  // Those 32 are four bytes of track, relative time and keyframe flag, then 28 bytes of units,
  // each behind its four-byte length.
  const base::Bytes cluster = Cat({{0x1F, 0x43, 0xB6, 0x75, 0x01, 0, 0, 0, 0, 0, 0, 0x25},
                                   {0xE7, 0x81, 0x00},
                                   {0xA3, 0xA0, 0x81, 0x00, 0x00, 0x80},
                                   {0, 0, 0, 7},
                                   testing::H264SPS(),
                                   {0, 0, 0, 4},
                                   testing::H264PPS(),
                                   {0, 0, 0, 5},
                                   testing::H264IDR()});
  // One CuePoint: time 0, track 1, the cluster at 199.
  const base::Bytes cues = {0x1C, 0x53, 0xBB, 0x6B, 0x8D, 0xBB, 0x8B, 0xB3, 0x81,
                            0x00, 0xB7, 0x86, 0xF7, 0x81, 0x01, 0xF1, 0x81, 0xC7};
  const base::Bytes want = Cat({ebml, segment, seek_head, info, tracks, cluster, cues});
  EXPECT_EQ(sink.Data(), want);
  // The EBML header and the Segment's own ID and size take 52 bytes. The elements from there to
  // the cluster take 199, the position that the cue stores as 0xC7.
  ASSERT_EQ(ebml.size() + segment.size() + seek_head.size() + info.size() + tracks.size(),
            52U + 199U);
}

TEST(MKVWriter, TicksFollowFrameSlotsOrMilliseconds) {
  struct Case {
    const char* Name;
    std::uint16_t FPS;
    std::vector<std::uint64_t> At;
    std::vector<std::uint64_t> WantMillis;
  };
  // In the second case 16 ms after the start is slot 0.48, which rounds to the taken slot 0 and
  // moves on to 1; 17 ms is slot 0.51, rounds to 1 and moves on to 2. At 240 fps slot 3 is 12.5
  // ms, stored as 13. Without a rate times are cut to milliseconds, and one that does not rise
  // becomes the previous plus one, so 7999 us turns into 8 after a 7.
  const std::vector<Case> cases = {
      {"three at 0, 30 fps", 30, {0, 0, 0}, {0, 33, 67}},
      {"slots round to the nearest", 30, {1000000, 1016000, 1017000}, {1000, 1033, 1067}},
      {"240 fps slots strictly rise", 240, {0, 1, 2, 3}, {0, 4, 8, 13}},
      {"same time, no rate", 0, {5000123, 5000123}, {5000, 5001}},
      {"no rate keeps milliseconds", 0, {7000, 7999, 9500}, {7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    BufferSink sink;
    Writer w = NewWriter(sink, writerH264(c.FPS));
    for (std::size_t i = 0; i < c.At.size(); ++i) {
      ASSERT_TRUE(w.Write(i == 0 ? writerKey(c.At[i]) : writerDelta(c.At[i])));
    }
    ASSERT_TRUE(w.Finalize(0));
    const auto packets = writerReadBack(sink.Data());
    ASSERT_EQ(packets.size(), c.At.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].AtMicros, c.WantMillis[i] * 1000) << i;
    }
  }
}

TEST(MKVWriter, RefusedPackets) {
  BufferSink sink;
  Writer w = NewWriter(sink, writerH264());
  // A recording begins at a keyframe; nothing is written before it.
  auto st = w.Write(writerDelta(0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkv: the recording must begin at a keyframe");
  EXPECT_TRUE(sink.Data().empty());

  // All are keyframes, so the refusal is due to the packet itself and not to the rule above.
  // 16777217 is one byte over 16 MiB, and 9223372036854776 is the first count of microseconds
  // whose nanoseconds no longer fit a signed 64-bit integer.
  const struct {
    const char* Name;
    Packet P;
  } invalid[] = {
      {"empty", Packet{.AtMicros = 0, .Keyframe = true}},
      {"over 16 MiB", Packet{.AtMicros = 0, .Keyframe = true, .Data = base::Bytes(16777217, 1)}},
      {"time beyond nanoseconds",
       Packet{.AtMicros = 9223372036854776ULL, .Keyframe = true, .Data = testing::H264Keyframe()}},
  };
  for (const auto& c : invalid) {
    st = w.Write(c.P);
    ASSERT_FALSE(st) << c.Name;
    EXPECT_EQ(st.error().Message(), "mkv: invalid packet") << c.Name;
  }
  // The refusals wrote nothing and did not close the writer, which takes a good keyframe next.
  EXPECT_TRUE(sink.Data().empty());

  // A later keyframe begins the file; the largest time is taken.
  ASSERT_TRUE(w.Write(writerKey(9223372036854775ULL - 1000)));
  st = w.Write(writerDelta(9223372036854775ULL - 1001));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkv: packet timestamp moved backward");
  ASSERT_TRUE(w.Write(writerDelta(9223372036854775ULL)));

  ASSERT_TRUE(w.Finalize(0));
  // A copy, not a reference, so that the file can be compared with its state before the calls
  // below.
  const base::Bytes done = sink.Data();
  st = w.Write(writerDelta(9223372036854775ULL));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkv: invalid packet");
  // A second Finalize succeeds and changes nothing, even with a later end time.
  ASSERT_TRUE(w.Finalize(9223372036854775ULL * 2));
  EXPECT_EQ(sink.Data(), done);
  EXPECT_EQ(writerReadBack(done).size(), 2U);
}

TEST(MKVWriter, FinalizeWithNoPacketLeavesTheOutputEmpty) {
  BufferSink sink;
  Writer w = NewWriter(sink, writerH264());
  ASSERT_TRUE(w.Finalize(5000000));
  EXPECT_TRUE(sink.Data().empty());
  // Finalize closes the writer also when nothing was recorded, so even a good keyframe is refused
  // afterwards.
  EXPECT_FALSE(w.Write(writerKey(0)));
}

TEST(MKVWriter, ClustersAndCues) {
  BufferSink sink;
  Writer w = NewWriter(sink, writerH264(0));
  ASSERT_TRUE(w.Write(writerKey(1000000)));               // cluster 1 with a cue
  // A block holds its time relative to the cluster as a signed 16-bit number, so 32,767 ticks is
  // the furthest that a cluster can reach.
  ASSERT_TRUE(w.Write(writerDelta(1000000 + 32767000)));  // 32,767 ms: same cluster
  ASSERT_TRUE(w.Write(writerDelta(1000000 + 32768000)));  // beyond: cluster 2, no cue
  ASSERT_TRUE(w.Write(writerKey(1000000 + 32769000)));    // a keyframe: cluster 3 with a cue
  ASSERT_TRUE(w.Write(writerDelta(1000000 + 32770000)));
  ASSERT_TRUE(w.Finalize(0));
  const base::Bytes& file = sink.Data();
  const auto segment = writerSegment(file);
  const auto clusters = writerWithID(segment, 0x1F43B675);
  ASSERT_EQ(clusters.size(), 3U);
  const std::size_t payload = writerElements(file, 0, file.size())[1].Data;
  const std::vector<std::uint64_t> want_blocks = {2, 1, 2};
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    // The size field was patched to 8 bytes: 01 and 7 bytes of size.
    EXPECT_EQ(file[clusters[i].Offset + 4], 0x01);
    EXPECT_EQ(writerWithID(writerChildren(file, clusters[i]), 0xA3).size(), want_blocks[i]);
  }
  const auto cues = writerWithID(segment, 0x1C53BB6B);
  ASSERT_EQ(cues.size(), 1U);
  const auto points = writerChildren(file, cues[0]);
  ASSERT_EQ(points.size(), 2U);
  // Each cue names a cluster's position relative to the Segment's payload.
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Child 0 of a cue point is its time and child 1 its track positions; within those, child 0 is
    // the track and child 1 the cluster position.
    const auto positions = writerChildren(file, writerChildren(file, points[i])[1]);
    const auto& at = positions[1];
    std::uint64_t offset = 0;
    for (std::size_t b = at.Data; b < at.End; ++b) offset = (offset << 8) | file[b];
    // The second cue belongs to the third cluster, because the second one was opened by a delta
    // and got no cue.
    EXPECT_EQ(offset + payload, clusters[i == 0 ? 0 : 2].Offset) << i;
  }
  EXPECT_EQ(writerReadBack(file).size(), 5U);
}

TEST(MKVWriter, SizesTakeTheShortestLengthNotAllOnes) {
  // A block of data length d has size d + 4; 126 fits one byte, 127 takes two.
  const struct {
    // Length of the bare unit. Its length prefix and the block header add 4 bytes each, so 118
    // gives 126, or 0xFE. 119 gives 127, which in one byte would be 0xFF, the unknown size, hence
    // 0x40 0x7F. 16375 gives 16383 and moves to three bytes for the same reason.
    std::size_t Unit;
    base::Bytes Size;
  } cases[] = {
      {118, {0xFE}}, {119, {0x40, 0x7F}}, {16374, {0x7F, 0xFE}}, {16375, {0x20, 0x3F, 0xFF}}};
  for (const auto& c : cases) {
    BufferSink sink;
    Writer w = NewWriter(sink, writerH264(0));
    ASSERT_TRUE(w.Write(writerKey(0)));
    // The delta joins the open cluster, so its block starts exactly where the output ends now.
    const std::size_t at = sink.Data().size();
    // The filler has no zero byte, so no start code can appear inside the unit. 0x41 is the NAL
    // header of a non-IDR slice.
    base::Bytes unit(c.Unit, 0x5A);
    unit[0] = 0x41;
    ASSERT_TRUE(w.Write(writerDelta(1000, unit)));
    const base::Bytes& file = sink.Data();
    EXPECT_EQ(file[at], 0xA3) << c.Unit;
    EXPECT_EQ(base::Bytes(file.begin() + at + 1, file.begin() + at + 1 + c.Size.size()), c.Size)
        << c.Unit;
  }
}

TEST(MKVWriter, TooManySeekPoints) {
  // A sink that only counts, for a quarter million clusters.
  class WriterCountingSink final : public WriteSeeker {
   public:
    base::Status Write(std::span<const std::uint8_t> data) override {
      // The position still follows writes and seeks, so going back to patch a size works as in a
      // real file.
      at_ += static_cast<std::int64_t>(data.size());
      end_ = std::max(end_, at_);
      return base::Ok();
    }
    base::Status Seek(std::int64_t position) override {
      at_ = position;
      return base::Ok();
    }
    base::Result<std::int64_t> Position() override { return at_; }

   private:
    std::int64_t at_ = 0, end_ = 0;
  } sink;
  Writer w = NewWriter(sink, writerH264(0));
  const Packet key = writerKey(0);
  // 2^18 keyframes, 1 ms apart, fill the seek points exactly up to the limit.
  for (std::uint64_t i = 0; i < 262144; ++i) {
    Packet p = key;
    p.AtMicros = i * 1000;
    ASSERT_TRUE(w.Write(p)) << i;
  }
  // A delta needs no seek point, so it is still taken; the keyframe after it goes over the limit.
  // Finalize must succeed all the same.
  ASSERT_TRUE(w.Write(writerDelta(262144 * 1000)));
  auto st = w.Write(writerKey(262145 * 1000));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkv: recording has too many seek points");
  EXPECT_TRUE(w.Finalize(0));
}

TEST(MKVWriter, CropFieldsAndDuration) {
  // A visible size of 0 means the full size on that axis, and neither it nor an equal size gives a
  // crop field. 1920 - 1916 and 1080 - 1076 both leave 4 pixels to cut.
  const struct {
    std::uint16_t VisibleWidth, VisibleHeight;
    bool CropRight, CropBottom;
  } cases[] = {{1916, 0, true, false}, {1920, 1080, false, false}, {0, 1076, false, true}};
  for (const auto& c : cases) {
    BufferSink sink;
    Writer w = NewWriter(sink, Video{.Codec = proto::Codec::kH264,
                                     .Width = 1920,
                                     .Height = 1080,
                                     .VisibleWidth = c.VisibleWidth,
                                     .VisibleHeight = c.VisibleHeight});
    ASSERT_TRUE(w.Write(writerKey(2000000)));
    ASSERT_TRUE(w.Finalize(7500000));
    const base::Bytes& file = sink.Data();
    const auto tracks = writerWithID(writerSegment(file), 0x1654AE6B);
    ASSERT_EQ(tracks.size(), 1U);
    const auto entry = writerChildren(file, tracks[0]);
    const auto video = writerWithID(writerChildren(file, entry[0]), 0xE0);
    ASSERT_EQ(video.size(), 1U);
    const auto fields = writerChildren(file, video[0]);
    const auto right = writerWithID(fields, 0x54DD), bottom = writerWithID(fields, 0x54AA);
    ASSERT_EQ(right.size(), c.CropRight ? 1U : 0U) << c.VisibleWidth;
    ASSERT_EQ(bottom.size(), c.CropBottom ? 1U : 0U) << c.VisibleHeight;
    if (c.CropRight) {
      EXPECT_EQ(file[right[0].Data], 4);
    }
    if (c.CropBottom) {
      EXPECT_EQ(file[bottom[0].Data], 4);
    }
    // No frame rate: no DefaultDuration.
    EXPECT_TRUE(writerWithID(writerChildren(file, entry[0]), 0x23E383).empty());
    // The end time beyond the last frame is the duration, in milliseconds.
    Reader* reader = nullptr;
    EXPECT_EQ(writerReadBack(file, &reader).size(), 1U);
    ASSERT_NE(reader, nullptr);
    // The duration counts from time zero, not from the first packet at 2 s: 7.5 s and not 5.5 s.
    EXPECT_EQ(reader->DurationUS, 7500000U);
  }
}

TEST(MKVWriter, AV1KeyframesCarryTheSequenceHeader) {
  const base::Bytes seq = testing::AV1Sequence();
  const base::Bytes td = testing::AV1TemporalDelimiter();
  const base::Bytes frame = testing::AV1Frame();
  BufferSink sink;
  Writer w = NewWriter(sink, Video{.Codec = proto::Codec::kAV1, .Width = 64, .Height = 48});
  ASSERT_TRUE(w.Write(Packet{.AtMicros = 0, .Keyframe = true, .Data = Cat({td, seq, frame})}));
  ASSERT_TRUE(w.Write(Packet{.AtMicros = 1000, .Keyframe = false, .Data = Cat({td, frame})}));
  ASSERT_TRUE(w.Write(Packet{.AtMicros = 2000, .Keyframe = true, .Data = Cat({td, frame})}));
  ASSERT_TRUE(w.Write(Packet{.AtMicros = 3000, .Keyframe = true, .Data = frame}));
  ASSERT_TRUE(w.Finalize(0));
  const base::Bytes& file = sink.Data();
  std::vector<base::Bytes> blocks;
  for (const auto& cluster : writerWithID(writerSegment(file), 0x1F43B675)) {
    for (const auto& b : writerWithID(writerChildren(file, cluster), 0xA3)) {
      // Skips the block header: one byte of track number, two of relative time and one of flags.
      blocks.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(b.Data) + 4,
                          file.begin() + static_cast<std::ptrdiff_t>(b.End));
    }
  }
  // The third packet lacks the sequence header and gets it right after the temporal delimiter; the
  // fourth has no delimiter, so the header goes first. The first keyframe gets no second copy, and
  // the delta stays as it was.
  const std::vector<base::Bytes> want = {Cat({td, seq, frame}), Cat({td, frame}),
                                         Cat({td, seq, frame}), Cat({seq, frame})};
  EXPECT_EQ(blocks, want);
  // The codec private data is the av1C with the same sequence header.
  const auto tracks = writerWithID(writerSegment(file), 0x1654AE6B);
  const auto priv = writerWithID(writerChildren(file, writerChildren(file, tracks[0])[0]), 0x63A2);
  ASSERT_EQ(priv.size(), 1U);
  // The av1C record has four fixed bytes before the sequence header.
  EXPECT_EQ(base::Bytes(file.begin() + static_cast<std::ptrdiff_t>(priv[0].Data) + 4,
                        file.begin() + static_cast<std::ptrdiff_t>(priv[0].End)),
            seq);
}

// A file sink in memory whose k-th write stores half its bytes and fails,
// as a full disk does; the writes after it succeed.
class HalfWriteSink final : public WriteSeeker {
 public:
  // Writes are counted from 1, so 0 gives a sink that does not fail by itself.
  explicit HalfWriteSink(int fail_at) : fail_at_(fail_at) {}
  base::Status Write(std::span<const std::uint8_t> data) override {
    if (++writes_ == fail_at_) {
      (void)inner_.Write(data.first(data.size() / 2));
      return base::Fail("no space left on device");
    }
    return inner_.Write(data);
  }
  // Seek and Truncate are not counted, so cutting the file back does not shift which write fails.
  base::Status Seek(std::int64_t position) override { return inner_.Seek(position); }
  base::Result<std::int64_t> Position() override { return inner_.Position(); }
  base::Status Truncate(std::int64_t size) override { return inner_.Truncate(size); }
  const base::Bytes& Data() const { return inner_.Data(); }
  int Writes() const { return writes_; }

 private:
  int fail_at_;
  int writes_ = 0;
  BufferSink inner_;
};

TEST(MKVWriter, AFailedWriteCutBackStillFinalizesAWholeFile) {
  // Keyframes start clusters (with a patch of the one before), deltas are
  // two writes each.
  const std::vector<Packet> packets = {
      writerKey(0),        writerDelta(33333), writerDelta(66666),    writerKey(100000),
      writerDelta(133333), writerKey(166666),  writerDelta(40000000), writerDelta(40033333)};
  // A dry run counts the writes, so that the loop below can fail each in turn. It does not call
  // Finalize, so the total covers the packets alone.
  HalfWriteSink count(0);
  {
    Writer w = NewWriter(count, writerH264());
    for (const auto& p : packets) ASSERT_TRUE(w.Write(p));
  }
  const int total = count.Writes();
  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    HalfWriteSink sink(k);
    Writer w = NewWriter(sink, writerH264());
    std::size_t written = 0;
    for (const auto& p : packets) {
      // As the recording appends: note the offset, and on failure cut the
      // file back and return there.
      const std::int64_t at = *sink.Position();
      if (w.Write(p)) {
        ++written;
        continue;
      }
      ASSERT_TRUE(sink.Truncate(at));
      // The failed write may have been a patch further up in the file, so the position has to
      // return to the end as well.
      ASSERT_TRUE(sink.Seek(at));
      break;
    }
    // Each k falls within the packets' writes, so a run in which every packet passes means that an
    // error got lost.
    ASSERT_LT(written, packets.size());
    ASSERT_TRUE(w.Finalize(0));
    // With the first packet lost there is nothing to index, and Finalize must leave the emptied
    // sink alone.
    if (written == 0) {
      EXPECT_TRUE(sink.Data().empty());
      continue;
    }
    Reader* reader = nullptr;
    const auto back = writerReadBack(sink.Data(), &reader);
    ASSERT_EQ(back.size(), written);
    for (std::size_t i = 0; i < written; ++i) {
      // Times are not compared with the packets given, because at 30 fps they are moved to frame
      // slots.
      EXPECT_EQ(back[i].Keyframe, packets[i].Keyframe) << i;
    }
    // Every cue leads to a cluster that holds its keyframe.
    for (std::size_t i = 0; i < written; ++i) {
      if (!packets[i].Keyframe) continue;
      // Seeks the time as stored, so that a cue to a wrong place shows up as another time or as a
      // delta.
      auto reached = reader->Seek(back[i].AtMicros);
      ASSERT_TRUE(reached.has_value()) << reached.error().Message();
      EXPECT_EQ(*reached, back[i].AtMicros);
      auto next = reader->Next();
      ASSERT_TRUE(next.has_value() && next->has_value());
      EXPECT_TRUE((*next)->Keyframe);
      EXPECT_EQ((*next)->AtMicros, back[i].AtMicros);
    }
  }
}

}  // namespace
}  // namespace quarn::mkv
