/*
 * Rewrites HEVC packets split by start codes so that their parameter sets announce a larger
 * picture buffer. The packet is walked unit by unit up to the first one of a type below the VPS;
 * each VPS or SPS on the way is unescaped, passed field by field from a bit reader to a bit writer
 * with low buffering values raised, and escaped again. The packet is then spliced together from
 * its old bytes and the new sets. It is all or nothing: one set that does not parse leaves the
 * whole packet as it was.
 */
#include "client/internal/avcodec/hevc_dpb_internal.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn::avcodec {
namespace {

// The smallest max_dec_pic_buffering_minus1 we let through: 6 pictures.
constexpr std::uint32_t kThreshold = 5;
constexpr int kTypeVPS = 32;
constexpr int kTypeSPS = 33;

struct StartCode {
  std::size_t Begin;  // first byte of the start code, a leading zero included
  std::size_t Unit;   // first byte of the NAL unit behind it
};

// Scans from p; the leading zero is taken only when it lies at or after p. 00 00 00 01 at p = 0
// matches at i = 1 and gives Begin 0, Unit 4.
std::optional<StartCode> nextStartCode(base::ByteView b, std::size_t p) {
  for (std::size_t i = p; i + 2 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      std::size_t begin = i > p && b[i - 1] == 0 ? i - 1 : i;
      return StartCode{begin, i + 3};
    }
  }
  return std::nullopt;
}

// Drops the emulation-prevention byte 03 after two or more zero bytes.
base::Bytes unescape(base::ByteView in) {
  base::Bytes out;
  out.reserve(in.size());
  int zeros = 0;
  for (std::uint8_t c : in) {
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Inserts 03 before any byte 00..03 that follows two zero bytes.
base::Bytes escape(base::ByteView in) {
  base::Bytes out;
  out.reserve(in.size() + in.size() / 16 + 1);
  int zeros = 0;
  for (std::uint8_t c : in) {
    if (zeros >= 2 && c <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(c);
    zeros = c == 0 ? zeros + 1 : 0;
  }
  return out;
}

class BitReader {
 public:
  explicit BitReader(base::Bytes data) : data_(std::move(data)) {}

  // Reading past the end yields 0 and sets a flag that is not cleared again, so a caller may read
  // a run of fields and test Failed() once before using the result.
  std::uint32_t Bit() {
    if (at_ >= 8 * data_.size()) {
      failed_ = true;
      return 0;
    }
    std::uint32_t b = (data_[at_ / 8] >> (7 - at_ % 8)) & 1;
    ++at_;
    return b;
  }

  // Only the position is put back; a peek past the end still counts as a failure.
  std::uint32_t Peek(int n) {
    const std::size_t saved = at_;
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | Bit();
    at_ = saved;
    return v;
  }

  // Unsigned Exp-Golomb; at most 31 leading zeros.
  std::uint32_t Ue() {
    int zeros = 0;
    for (;;) {
      if (failed_) return 0;
      if (Bit() == 1) break;
      if (failed_) return 0;
      if (zeros == 31) {
        failed_ = true;
        return 0;
      }
      ++zeros;
    }
    std::uint64_t rest = 0;
    for (int i = 0; i < zeros; ++i) rest = rest << 1 | Bit();
    if (failed_) return 0;
    // For 00110 there are 2 zeros and rest is 2, so 4 + 2 - 1 = 5. With 31 zeros the largest
    // result is 2^32 - 2, which still fits.
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) + rest - 1);
  }

  // Position of the payload's last 1 bit (the stop bit), or -1.
  std::int64_t LastOne() const {
    for (std::size_t i = data_.size(); i-- > 0;) {
      if (data_[i] != 0) {
        return static_cast<std::int64_t>(8 * i + 7) - std::countr_zero(data_[i]);
      }
    }
    return -1;
  }

  std::int64_t At() const { return static_cast<std::int64_t>(at_); }
  bool Failed() const { return failed_; }

 private:
  base::Bytes data_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

class BitWriter {
 public:
  void Put(std::uint32_t b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b != 0) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
    ++count_;
  }

  // Shortest Exp-Golomb form: 0 is "1", 5 is "00110".
  void Ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    const int digits = std::bit_width(x);
    for (int i = 1; i < digits; ++i) Put(0);
    for (int i = digits - 1; i >= 0; --i) Put(static_cast<std::uint32_t>(x >> i) & 1);
  }

  bool Aligned() const { return count_ % 8 == 0; }
  const base::Bytes& Bytes() const { return bytes_; }

 private:
  base::Bytes bytes_;
  std::size_t count_ = 0;
};

struct Widened {
  bool Ok = false;
  std::optional<base::Bytes> Wide;  // none when the set needs no change
};

// Rewrites one VPS or SPS (2 header bytes, then the escaped payload).
Widened widenSet(base::ByteView unit, bool vps) {
  if (unit.size() < 4) return {};
  BitReader r(unescape(unit.subspan(2)));
  BitWriter w;
  auto copy = [&](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) w.Put(r.Bit());
  };
  // Writing a value back gives the same bits, as a value has just one Exp-Golomb code.
  auto copy_ue = [&] { w.Ue(r.Ue()); };

  copy(vps ? 12 : 4);
  // Peeked first, so that the copy below still passes the bits on. Three bits give at most 7,
  // which keeps the loops within the arrays of 8.
  const std::uint32_t sub_layers = r.Peek(3);  // max_sub_layers_minus1
  copy(4);
  if (vps) copy(16);

  // profile_tier_level
  copy(96);
  bool profile_present[8] = {};
  bool level_present[8] = {};
  // The flags of all sub-layers come before the first sub-layer body, so they are kept for the
  // second loop.
  for (std::uint32_t j = 0; j < sub_layers; ++j) {
    const std::uint32_t flags = r.Peek(2);
    profile_present[j] = (flags & 2) != 0;
    level_present[j] = (flags & 1) != 0;
    copy(2);
  }
  if (sub_layers > 0) copy(2 * (8 - sub_layers));
  for (std::uint32_t j = 0; j < sub_layers; ++j) {
    if (profile_present[j]) copy(88);
    if (level_present[j]) copy(8);
  }

  if (!vps) {
    copy_ue();  // sps_seq_parameter_set_id
    const std::uint32_t chroma_format = r.Ue();
    w.Ue(chroma_format);
    if (chroma_format == 3) copy(1);
    copy_ue();  // pic_width_in_luma_samples
    copy_ue();  // pic_height_in_luma_samples
    const bool window = r.Peek(1) == 1;
    copy(1);
    if (window) {
      for (int i = 0; i < 4; ++i) copy_ue();
    }
    for (int i = 0; i < 3; ++i) copy_ue();  // bit depths, log2_max_pic_order_cnt_lsb_minus4
  }

  const bool all_sub_layers = r.Peek(1) == 1;  // sub_layer_ordering_info_present_flag
  copy(1);
  bool changed = false;
  // With sub_layers = 2 this reads entries 0, 1 and 2 when the flag is set, else a single one.
  for (std::uint32_t i = all_sub_layers ? 0 : sub_layers; i <= sub_layers; ++i) {
    const std::uint32_t buffering = r.Ue();
    if (buffering < kThreshold) changed = true;
    w.Ue(std::max(buffering, kThreshold));
    copy_ue();  // max_num_reorder_pics
    copy_ue();  // max_latency_increase_plus1
  }

  // The last 1 bit must not lie before the read position, or the fields have run into the trailing
  // bits. This is tested before the unchanged case, so a broken set is refused even when its
  // values are high enough.
  const std::int64_t stop = r.LastOne();
  if (r.Failed() || stop < r.At()) return {};
  if (!changed) return {true, std::nullopt};
  while (r.At() < stop) w.Put(r.Bit());
  // A raised value can take more bits (2 is 011, 5 is 00110), which shifts all that follows, so
  // the stop bit and padding are made anew rather than copied.
  w.Put(1);
  while (!w.Aligned()) w.Put(0);
  if (r.Failed()) return {};

  base::Bytes wide(unit.begin(), unit.begin() + 2);
  base::Bytes payload = escape(w.Bytes());
  wide.insert(wide.end(), payload.begin(), payload.end());
  return {true, std::move(wide)};
}

}  // namespace

bool NeedsWiderHEVCBuffer(std::string_view codec, std::string_view encoder) {
  return codec == "hevc" && encoder.find("DX12 Encoder") != std::string_view::npos;
}

std::optional<base::Bytes> widenHEVCPacket(base::ByteView packet) {
  struct Set {
    std::size_t From;
    std::size_t To;
    std::optional<base::Bytes> Wide;
  };
  std::vector<Set> sets;
  bool saw_vps = false;
  bool any_wide = false;
  std::size_t p = 0;
  for (;;) {
    const auto code = nextStartCode(packet, p);
    if (!code || packet.size() - code->Unit < 2) break;
    const std::size_t from = code->Unit;
    // The type sits in bits 1 to 6 of the first header byte: 0x40 gives 32, 0x42 gives 33.
    const int type = (packet[from] >> 1) & 0x3F;
    if (type < kTypeVPS) break;  // parameter sets after the first slice stay as they are
    const auto next = nextStartCode(packet, from);
    const std::size_t to = next ? next->Begin : packet.size();
    if (type == kTypeVPS || type == kTypeSPS) {
      Widened set = widenSet(packet.subspan(from, to - from), type == kTypeVPS);
      if (!set.Ok) return std::nullopt;
      saw_vps = saw_vps || type == kTypeVPS;
      any_wide = any_wide || set.Wide.has_value();
      sets.push_back({from, to, std::move(set.Wide)});
    }
    p = to;
  }
  if (!saw_vps || !any_wide) return std::nullopt;

  base::Bytes out;
  out.reserve(packet.size() + 16 * sets.size());
  std::size_t copied = 0;
  for (const Set& set : sets) {
    if (!set.Wide) continue;
    out.insert(out.end(), packet.begin() + copied, packet.begin() + set.From);
    out.insert(out.end(), set.Wide->begin(), set.Wide->end());
    copied = set.To;
  }
  out.insert(out.end(), packet.begin() + copied, packet.end());
  return out;
}

base::Bytes WidenHEVCBuffer(base::Bytes packet) {
  std::optional<base::Bytes> wide = widenHEVCPacket(packet);
  // The view left packet untouched, and returning the parameter moves it, so the caller gets its
  // own buffer back without a copy.
  if (!wide) return packet;
  return std::move(*wide);
}

}  // namespace quarn::avcodec
