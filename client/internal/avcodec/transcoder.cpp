/*
 * Turns compressed audio of several codecs into AAC frames with ADTS headers, timed in
 * microseconds. OpenTranscoder maps the codec name to a kind, checks the configuration and wraps
 * the opened handle in an AACTranscoder, which owns it until Close. Encode and Finish push input
 * or the end of the stream into the handle, then drain all the frames that are ready. Times are
 * the first packet's time plus the handle's own running timestamp, until Reset starts a new base.
 */
#include "client/internal/avcodec/transcoder.h"

#include <array>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "client/internal/avcodec/transcoder_zq.h"
#include "internal/presentation/adts.h"

namespace quarn::avcodec {

namespace {

// Holds a 64-bit timestamp times 1000000, which can exceed 64 bits; __extension__ keeps pedantic
// builds quiet about the non-standard type.
__extension__ using U128 = unsigned __int128;

// FFmpeg's text for a result code as the whole error text.
base::Error averror(int code) {
  std::array<char, 128> text{};
  av_strerror(code, text.data(), text.size());
  text.back() = '\0';
  return base::Error(std::string(text.data()));
}

// Zero stands for a codec that is not handled, and OpenTranscoder refuses it. The match is exact
// and case-sensitive.
int32_t kindOf(std::string_view codec) {
  if (codec == "vorbis") return ZQ_TC_VORBIS;
  if (codec == "opus") return ZQ_TC_OPUS;
  if (codec == "ac3") return ZQ_TC_AC3;
  if (codec == "eac3") return ZQ_TC_EAC3;
  if (codec == "dts") return ZQ_TC_DTS;
  if (codec == "flac") return ZQ_TC_FLAC;
  return 0;
}

class AACTranscoder final : public presentation::Transcoder {
 public:
  explicit AACTranscoder(ZQTranscode* handle)
      : handle_(handle),
        rate_(static_cast<std::uint32_t>(zq_tc_rate(handle))),
        channels_(static_cast<std::uint8_t>(zq_tc_channels(handle))) {}
  ~AACTranscoder() override { Close(); }
  AACTranscoder(const AACTranscoder&) = delete;
  AACTranscoder& operator=(const AACTranscoder&) = delete;

  void Close() override {
    zq_tc_close(handle_);
    // With the handle null, later calls to Encode, Finish and Reset do nothing. Format still
    // answers, from values copied at construction.
    handle_ = nullptr;
  }

  base::Status Encode(std::span<const std::uint8_t> data, std::uint64_t at,
                      std::vector<presentation::TimedFrame>& out) override {
    if (handle_ == nullptr || data.empty()) return base::Ok();
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return base::Fail(averror(AVERROR(EINVAL)));
    }
    // Only the first non-empty packet's time is used; later values of at are ignored, so a gap in
    // the input times does not show in the output until Reset.
    if (!started_) {
      base_ = at;
      started_ = true;
    }
    const int rc = zq_tc_send(handle_, data.data(), static_cast<std::int32_t>(data.size()));
    if (rc < 0) return base::Fail(averror(rc));
    return frames(out);
  }

  base::Status Finish(std::vector<presentation::TimedFrame>& out) override {
    // Without input there is nothing to flush, and base_ would not hold a time for this stream.
    if (handle_ == nullptr || !started_) return base::Ok();
    const int rc = zq_tc_finish(handle_);
    if (rc < 0) return base::Fail(averror(rc));
    return frames(out);
  }

  presentation::AudioFormat Format() const override { return {rate_, channels_}; }

  void Reset() override {
    if (handle_ != nullptr) zq_tc_reset(handle_);
    started_ = false;
  }

 private:
  // Drains the handle until it returns 0. out_ is reused on each turn, so the bytes are appended
  // behind an ADTS header to the frame's own buffer first. On an error the frames already added
  // stay in out.
  base::Status frames(std::vector<presentation::TimedFrame>& out) {
    for (;;) {
      std::int64_t timestamp = 0;
      const int n =
          zq_tc_next(handle_, out_.data(), static_cast<std::int32_t>(out_.size()), &timestamp);
      if (n == 0) return base::Ok();
      if (n < 0) return base::Fail(averror(n));
      presentation::TimedFrame frame{.At = at(timestamp)};
      QUARN_RETURN_IF_ERROR(presentation::AppendADTSLowComplexity(
          frame.Data, rate_, channels_, std::span(out_.data(), static_cast<std::size_t>(n))));
      out.push_back(std::move(frame));
    }
  }

  // base + timestamp in microseconds, saturating.
  std::uint64_t at(std::int64_t timestamp) const {
    // A timestamp at or below zero maps to the base itself, and a zero rate must not reach the
    // division. Timestamps count samples: 1024 at 48000 Hz adds 1024 * 1000000 / 48000 = 21333
    // microseconds, rounded down.
    if (timestamp <= 0 || rate_ == 0) return base_;
    const U128 offset = U128{static_cast<std::uint64_t>(timestamp)} * 1000000 / rate_;
    const U128 sum = U128{base_} + offset;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return sum > kMax ? kMax : static_cast<std::uint64_t>(sum);
  }

  ZQTranscode* handle_;
  std::uint32_t rate_;
  std::uint8_t channels_;
  std::uint64_t base_ = 0;
  bool started_ = false;
  std::array<std::uint8_t, 8192> out_{};
};

}  // namespace

base::Result<std::unique_ptr<presentation::Transcoder>> OpenTranscoder(
    const std::string& codec, std::span<const std::uint8_t> config, std::uint32_t rate,
    std::uint8_t channels) {
  const std::int32_t kind = kindOf(codec);
  if (kind == 0) return base::Fail(base::Errorf("{} cannot be transcoded", codec));
  // Vorbis and Opus cannot be opened without configuration bytes; the other kinds may pass none.
  // An oversized configuration gets the same error text.
  if (((kind == ZQ_TC_VORBIS || kind == ZQ_TC_OPUS) && config.empty()) ||
      config.size() > kMaxTranscoderConfig) {
    return base::Fail("no configuration");
  }
  // Clamped because the cast would turn a rate above the int32 maximum negative: 3000000000
  // becomes 2147483647.
  const auto clamped_rate = static_cast<std::int32_t>(
      std::min<std::uint32_t>(rate, std::numeric_limits<std::int32_t>::max()));
  std::int32_t code = 0;
  ZQTranscode* handle = zq_tc_open(kind, config.data(), static_cast<std::int32_t>(config.size()),
                                   clamped_rate, channels, &code);
  if (handle == nullptr) return base::Fail(averror(code));
  return std::make_unique<AACTranscoder>(handle);
}

}  // namespace quarn::avcodec
