/*
 * Writes one video track as an MP4 file: samples go to the sink as they come, while their index is
 * kept in memory and appended at the end. Write turns each packet into sample bytes, gives it a 90
 * kHz time and notes its offset, size and key flag in samples_. The first packet also passes
 * through begin, which makes the codec configuration and puts out ftyp and an open mdat header.
 * Finalize fills in the mdat size and appends the box that moov() builds from samples_.
 */
#include "internal/mkv/mp4_writer.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "internal/mkv/codec_config_internal.h"

namespace quarn::mkv {

namespace {

// __extension__ keeps GCC and Clang from warning about the non-standard type in pedantic builds.
__extension__ using U128 = unsigned __int128;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxSample = 16777216;
// Common frame rates divide this evenly: a frame lasts 3000 ticks at 30 fps and 375 at 240 fps.
constexpr std::uint64_t kTicksPerSecond = 90000;
constexpr std::uint64_t kMicrosPerSecond = 1000000;

// Timestamps come from the agent: products are taken in 128 bits and
// saturate instead of wrapping.
std::uint64_t saturate(U128 v) { return v > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(v); }
// At the ceiling the value repeats, so ticks stop rising there; moov() then still gives each
// sample a delta of 1.
std::uint64_t plusOne(std::uint64_t v) { return v == kMaxU64 ? v : v + 1; }

// Big-endian, as MP4 fields are. Only the low 16 bits are kept, and put32 relies on that when it
// passes its whole value.
void put16(base::Bytes& out, std::uint64_t v) {
  out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
void put32(base::Bytes& out, std::uint64_t v) {
  put16(out, v >> 16);
  put16(out, v);
}
void put64(base::Bytes& out, std::uint64_t v) {
  put32(out, v >> 32);
  put32(out, v);
}
void putType(base::Bytes& out, std::string_view type) {
  out.insert(out.end(), type.begin(), type.end());
}
void putZeros(base::Bytes& out, std::size_t n) { out.insert(out.end(), n, 0); }

// The caller keeps every box below 4 GiB (see the index size check).
base::Bytes mp4Box(std::string_view type, const base::Bytes& body) {
  base::Bytes out;
  out.reserve(8 + body.size());
  put32(out, 8 + body.size());
  putType(out, type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

base::Bytes mp4Full(std::string_view type, std::uint8_t version, std::uint32_t flags,
                    const base::Bytes& body) {
  base::Bytes inner;
  inner.reserve(4 + body.size());
  // Version 1 with flags 3 gives 0x01000003.
  put32(inner, (std::uint32_t{version} << 24) | (flags & 0xFFFFFF));
  inner.insert(inner.end(), body.begin(), body.end());
  return mp4Box(type, inner);
}

// Creation and modification times (0), `middle` and the duration: 32-bit
// fields (version 0) while the duration fits, else 64-bit (version 1).
std::pair<std::uint8_t, base::Bytes> mp4Times(const base::Bytes& middle, std::uint64_t duration) {
  base::Bytes body;
  // 90 kHz ticks outgrow 32 bits after about 13 hours, milliseconds only after about 49 days, so
  // boxes of one file can differ in version.
  if (duration <= kMaxU32) {
    putZeros(body, 8);
    body.insert(body.end(), middle.begin(), middle.end());
    put32(body, duration);
    return {0, body};
  }
  putZeros(body, 16);
  body.insert(body.end(), middle.begin(), middle.end());
  put64(body, duration);
  return {1, body};
}

void putMatrix(base::Bytes& out) {
  // The identity matrix: 1.0 is 0x00010000 in 16.16 fixed point, but the last value has 30
  // fraction bits, hence 0x40000000.
  for (std::uint32_t v : {0x00010000U, 0U, 0U, 0U, 0x00010000U, 0U, 0U, 0U, 0x40000000U}) {
    put32(out, v);
  }
}

base::Bytes concat(std::initializer_list<const base::Bytes*> parts) {
  base::Bytes out;
  for (const base::Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

std::string_view entryType(proto::Codec codec) {
  switch (codec) {
    case proto::Codec::kAV1:
      return "av01";
    case proto::Codec::kHEVC:
      return "hvc1";
    case proto::Codec::kH264:
      return "avc1";
  }
  return "avc1";
}

std::string_view configType(proto::Codec codec) {
  switch (codec) {
    case proto::Codec::kAV1:
      return "av1C";
    case proto::Codec::kHEVC:
      return "hvcC";
    case proto::Codec::kH264:
      return "avcC";
  }
  return "avcC";
}

}  // namespace

// Writes nothing yet. The writer goes on using the sink, which must outlive it.
base::Result<MP4Writer> NewMP4Writer(WriteSeeker& sink, const Video& video) {
  if (!video.Valid()) return base::Fail(ErrInvalidVideoFormat);
  return MP4Writer(sink, video);
}

// Runs for each packet while no sample is stored, so again if the first one fails later in Write.
// It then takes configuration and start time from the new packet, and header_written_ prevents a
// second header. The configuration comes before any output, so a packet refused here leaves the
// sink as it was.
base::Status MP4Writer::begin(const Packet& packet) {
  if (!packet.Keyframe) return base::Fail(ErrNotKeyframeStart);
  QUARN_ASSIGN_OR_RETURN(base::Bytes config, makeConfig(video_.Codec, packet.Data));
  if (config.size() > kMaxConfigRecord) return base::Fail(ErrInvalidConfig);
  private_ = std::move(config);
  first_ = last_micros_ = packet.AtMicros;
  if (video_.Codec == proto::Codec::kAV1)
    av1_sequence_.assign(private_.begin() + 4, private_.end());
  if (header_written_) return base::Ok();

  base::Bytes header;
  // 8 bytes of box header, 8 of major brand and version and 12 of brands.
  put32(header, 28);
  putType(header, "ftyp");
  putType(header, "isom");
  put32(header, 0x200);
  for (std::string_view brand : {"isom", "iso2", "mp41"}) putType(header, brand);
  // A size of 1 says that the real size is the 64-bit field after the type, which is 0 until
  // Finalize sets it. This lets mdat pass 4 GiB.
  put32(header, 1);
  putType(header, "mdat");
  put64(header, 0);
  auto at = sink_->Position();
  if (!at) {
    broken_ = true;
    return base::Fail(at.error());
  }
  mdat_ = *at + 28;
  if (auto st = sink_->Write(header); !st) {
    // Part of the header may already be out, so broken_ makes Write refuse every later packet.
    broken_ = true;
    return st;
  }
  header_written_ = true;
  return base::Ok();
}

base::Result<base::Bytes> MP4Writer::sampleBytes(const Packet& packet) const {
  ByteView data = packet.Data;
  if (video_.Codec == proto::Codec::kAV1) {
    // Drops a leading temporal delimiter, an OBU of type 2 with no payload. A delta that holds
    // nothing else becomes empty, and Write refuses it.
    if (data.size() >= 2 && data[0] == 0x12 && data[1] == 0x00) data = data.subspan(2);
    if (packet.Keyframe) return av1Keyframe(data, av1_sequence_);
    return base::Bytes(data.begin(), data.end());
  }
  QUARN_ASSIGN_OR_RETURN(const auto units, splitAnnexB(data));
  return lengthPrefixed(units);
}

base::Status MP4Writer::Write(const Packet& packet) {
  if (closed_ || broken_ || packet.Data.empty() || packet.Data.size() > kMaxSample ||
      samples_.size() >= kMaxU32) {
    return base::Fail(ErrInvalidPacket);
  }
  // begin sets last_micros_ to this packet's time, so the next check passes for it. Accepted times
  // never lie before first_, so elapsed cannot wrap.
  if (samples_.empty()) QUARN_RETURN_IF_ERROR(begin(packet));
  if (packet.AtMicros < last_micros_) return base::Fail(ErrTimestampBackward);

  const std::uint64_t elapsed = packet.AtMicros - first_;
  Sample sample{.Key = packet.Keyframe};
  const std::uint64_t fps = video_.FPS;
  if (fps != 0) {
    // Adding half a second's worth of micros rounds to the nearest slot. At 30 fps, 16,000 us
    // gives 980,000 / 1,000,000 = 0; if slot 0 is taken it becomes 1, which is tick 3000.
    sample.Slot = saturate((U128{elapsed} * fps + kMicrosPerSecond / 2) / kMicrosPerSecond);
    if (!samples_.empty()) sample.Slot = std::max(sample.Slot, plusOne(samples_.back().Slot));
    sample.Tick = saturate(U128{sample.Slot} * kTicksPerSecond / fps);
  } else {
    sample.Tick = saturate(U128{elapsed} * kTicksPerSecond / kMicrosPerSecond);
    // 0 and 5 us both come to tick 0, so the second sample is moved to 1.
    if (!samples_.empty()) sample.Tick = std::max(sample.Tick, plusOne(samples_.back().Tick));
  }

  QUARN_ASSIGN_OR_RETURN(const base::Bytes bytes, sampleBytes(packet));
  // Checked again after conversion, which can change the size, and before the sink is touched.
  if (bytes.empty() || bytes.size() > kMaxSample) return base::Fail(ErrPacketTooLarge);
  QUARN_ASSIGN_OR_RETURN(sample.Offset, sink_->Position());
  QUARN_RETURN_IF_ERROR(sink_->Write(bytes));
  sample.Size = static_cast<std::uint32_t>(bytes.size());
  // Stored only once the write went through, so the index names no failed sample.
  samples_.push_back(sample);
  last_micros_ = packet.AtMicros;
  return base::Ok();
}

base::Status MP4Writer::Finalize(std::uint64_t end_micros) {
  if (closed_) return base::Ok();
  // Set before any output, so the steps below run at most once and Write refuses packets from here
  // on, even if one of them fails.
  closed_ = true;
  if (samples_.empty()) return base::Ok();

  QUARN_ASSIGN_OR_RETURN(const std::int64_t end_of_data, sink_->Position());
  // The 64-bit size sits 8 bytes into the box and counts its 16-byte header too: one sample of 100
  // bytes gives 116.
  QUARN_RETURN_IF_ERROR(sink_->Seek(mdat_ + 8));
  base::Bytes size;
  put64(size, static_cast<std::uint64_t>(end_of_data - mdat_));
  QUARN_RETURN_IF_ERROR(sink_->Write(size));
  QUARN_RETURN_IF_ERROR(sink_->Seek(end_of_data));

  // The last sample lasts at least one tick. A start at 2,000,000 us and an end at 7,500,000 give
  // 5.5 s, or 495,000 ticks.
  std::uint64_t duration = plusOne(samples_.back().Tick);
  if (end_micros > first_) {
    duration = std::max(duration,
                        saturate(U128{end_micros - first_} * kTicksPerSecond / kMicrosPerSecond));
  }
  QUARN_ASSIGN_OR_RETURN(const base::Bytes index, moov(duration));
  return sink_->Write(index);
}

base::Result<base::Bytes> MP4Writer::moov(std::uint64_t duration) const {
  // Every box size is a 32-bit field: refuse an index that cannot be written
  // rather than wrap it (some hundred million samples).
  const U128 bound = U128{4096} + private_.size() + U128{samples_.size()} * 24;
  // A sample costs at most 24 bytes: 8 in stts, 4 in stss, 4 in stsz and 8 in co64. The 4096
  // allows for the fixed boxes.
  if (bound > kMaxU32) return base::Fail(ErrTooLongToIndex);

  base::Bytes stts_entries, stss_numbers, sizes, offsets;
  std::uint32_t stts_count = 0, stss_count = 0;
  std::uint64_t run = 0, run_delta = 0;
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    const Sample& s = samples_[i];
    const std::uint64_t next = i + 1 < samples_.size() ? samples_[i + 1].Tick : duration;
    const std::uint64_t delta =
        std::clamp<std::uint64_t>(next > s.Tick ? next - s.Tick : 0, 1, kMaxU32);
    // Equal deltas share one entry. Ticks 0, 3000, 6000 with duration 6001 have deltas 3000, 3000,
    // 1 and give the entries (2, 3000) and (1, 1).
    if (run != 0 && delta == run_delta) {
      ++run;
    } else {
      if (run != 0) {
        put32(stts_entries, run);
        put32(stts_entries, run_delta);
        ++stts_count;
      }
      run = 1;
      run_delta = delta;
    }
    if (s.Key) {
      // Sample numbers start at 1.
      put32(stss_numbers, i + 1);
      ++stss_count;
    }
    put32(sizes, s.Size);
    put64(offsets, static_cast<std::uint64_t>(s.Offset));
  }
  // The last run is still open here. Finalize calls this only with samples present, so it is not
  // empty.
  put32(stts_entries, run);
  put32(stts_entries, run_delta);
  ++stts_count;

  const std::uint64_t millis = saturate(U128{duration} * 1000 / kTicksPerSecond);
  const std::uint16_t display_width = video_.DisplayWidth();
  const std::uint16_t display_height = video_.DisplayHeight();

  // Sample entry with its configuration box.
  base::Bytes entry;
  putZeros(entry, 6);
  // Data reference 1, the only entry of dref below.
  put16(entry, 1);
  putZeros(entry, 4 + 12);
  put16(entry, video_.Width);
  put16(entry, video_.Height);
  put32(entry, 0x00480000);
  put32(entry, 0x00480000);
  put32(entry, 0);
  put16(entry, 1);
  putZeros(entry, 32);
  put16(entry, 0x0018);
  put16(entry, 0xFFFF);
  const base::Bytes config_box = mp4Box(configType(video_.Codec), private_);
  entry.insert(entry.end(), config_box.begin(), config_box.end());
  if (display_width != video_.Width || display_height != video_.Height) {
    base::Bytes clap;
    put32(clap, display_width);
    put32(clap, 1);
    put32(clap, display_height);
    put32(clap, 1);
    // The offset of the visible area's centre from the picture's, in halves so that odd
    // differences stay exact. Width 1920 showing 1916 from x 0 gives -4 / 2, two pixels to the
    // left; the negative number is stored in two's complement.
    put32(clap, static_cast<std::uint32_t>(int{display_width} + 2 * int{video_.VisibleX} -
                                           int{video_.Width}));
    put32(clap, 2);
    put32(clap, static_cast<std::uint32_t>(int{display_height} + 2 * int{video_.VisibleY} -
                                           int{video_.Height}));
    put32(clap, 2);
    base::Bytes pasp;
    put32(pasp, 1);
    put32(pasp, 1);
    const base::Bytes clap_box = mp4Box("clap", clap), pasp_box = mp4Box("pasp", pasp);
    entry.insert(entry.end(), clap_box.begin(), clap_box.end());
    entry.insert(entry.end(), pasp_box.begin(), pasp_box.end());
  }

  base::Bytes stsd_body;
  put32(stsd_body, 1);
  const base::Bytes entry_box = mp4Box(entryType(video_.Codec), entry);
  stsd_body.insert(stsd_body.end(), entry_box.begin(), entry_box.end());

  base::Bytes stts_body, stss_body, stsc_body, stsz_body, co64_body;
  put32(stts_body, stts_count);
  stts_body.insert(stts_body.end(), stts_entries.begin(), stts_entries.end());
  put32(stss_body, stss_count);
  stss_body.insert(stss_body.end(), stss_numbers.begin(), stss_numbers.end());
  // One entry: from chunk 1 on, one sample per chunk, description 1. That is why co64 holds an
  // offset for each sample.
  for (int i = 0; i < 4; ++i) put32(stsc_body, 1);
  // 0 means that sizes differ and a table follows.
  put32(stsz_body, 0);
  put32(stsz_body, samples_.size());
  stsz_body.insert(stsz_body.end(), sizes.begin(), sizes.end());
  put32(co64_body, samples_.size());
  co64_body.insert(co64_body.end(), offsets.begin(), offsets.end());

  const base::Bytes stsd = mp4Full("stsd", 0, 0, stsd_body);
  const base::Bytes stts = mp4Full("stts", 0, 0, stts_body);
  const base::Bytes stss = mp4Full("stss", 0, 0, stss_body);
  const base::Bytes stsc = mp4Full("stsc", 0, 0, stsc_body);
  const base::Bytes stsz = mp4Full("stsz", 0, 0, stsz_body);
  const base::Bytes co64 = mp4Full("co64", 0, 0, co64_body);
  const base::Bytes stbl = mp4Box("stbl", concat({&stsd, &stts, &stss, &stsc, &stsz, &co64}));

  base::Bytes vmhd_body;
  putZeros(vmhd_body, 8);
  const base::Bytes vmhd = mp4Full("vmhd", 0, 1, vmhd_body);
  base::Bytes dref_body;
  put32(dref_body, 1);
  // Flag 1 says that the media is in this same file, so no address is needed.
  const base::Bytes url = mp4Full("url ", 0, 1, {});
  dref_body.insert(dref_body.end(), url.begin(), url.end());
  const base::Bytes dref = mp4Full("dref", 0, 0, dref_body);
  const base::Bytes dinf = mp4Box("dinf", dref);
  const base::Bytes minf = mp4Box("minf", concat({&vmhd, &dinf, &stbl}));

  base::Bytes timescale_90k, timescale_1000, track_middle;
  put32(timescale_90k, kTicksPerSecond);
  put32(timescale_1000, 1000);
  put32(track_middle, 1);
  put32(track_middle, 0);

  auto [mdhd_version, mdhd_body] = mp4Times(timescale_90k, duration);
  // The language "und", five bits a letter: 21, 14 and 4.
  put16(mdhd_body, 0x55C4);
  put16(mdhd_body, 0);
  const base::Bytes mdhd = mp4Full("mdhd", mdhd_version, 0, mdhd_body);

  base::Bytes hdlr_body;
  put32(hdlr_body, 0);
  putType(hdlr_body, "vide");
  putZeros(hdlr_body, 12);
  putType(hdlr_body, "Quarn Zirare");
  hdlr_body.push_back(0);
  const base::Bytes hdlr = mp4Full("hdlr", 0, 0, hdlr_body);
  const base::Bytes mdia = mp4Box("mdia", concat({&mdhd, &hdlr, &minf}));

  auto [tkhd_version, tkhd_body] = mp4Times(track_middle, millis);
  putZeros(tkhd_body, 8 + 2 + 2 + 2 + 2);
  putMatrix(tkhd_body);
  // 16.16 fixed point: 1916 becomes 0x077C0000.
  put32(tkhd_body, std::uint64_t{display_width} << 16);
  put32(tkhd_body, std::uint64_t{display_height} << 16);
  // Flags 3 mark the track as enabled and used in the movie.
  const base::Bytes tkhd = mp4Full("tkhd", tkhd_version, 3, tkhd_body);
  const base::Bytes trak = mp4Box("trak", concat({&tkhd, &mdia}));

  auto [mvhd_version, mvhd_body] = mp4Times(timescale_1000, millis);
  put32(mvhd_body, 0x00010000);
  put16(mvhd_body, 0x0100);
  putZeros(mvhd_body, 2 + 8);
  putMatrix(mvhd_body);
  putZeros(mvhd_body, 24);
  // The next free track ID, as the only track has 1.
  put32(mvhd_body, 2);
  const base::Bytes mvhd = mp4Full("mvhd", mvhd_version, 0, mvhd_body);
  return mp4Box("moov", concat({&mvhd, &trak}));
}

}  // namespace quarn::mkv
