/*
 * Turns a raw AAC frame into an ADTS frame by writing a 7-byte header in front of it.
 * AppendADTSLowComplexity checks the rate and channels, looks up the rate's index and hands over
 * to appendADTS, which checks the size and packs the bits. Both refuse before the first byte is
 * written, so a failed call leaves dst as it was.
 */
#include "internal/presentation/adts.h"

#include <array>

#include "internal/presentation/adts_internal.h"

namespace quarn::presentation {

std::optional<std::uint8_t> sampleRateIndex(std::uint32_t rate) {
  // The position is the value written to the header, so the order must stay: 44100 gives 4.
  static constexpr std::array<std::uint32_t, 13> kRates = {
      96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  for (std::size_t i = 0; i < kRates.size(); ++i) {
    if (kRates[i] == rate) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

base::Status appendADTS(base::Bytes& dst, std::uint8_t profile, std::uint8_t rate_index,
                        std::uint8_t channel_config, std::span<const std::uint8_t> raw) {
  // A longer frame would wrap the 13-bit length and corrupt the stream.
  if (raw.size() > kMaxADTSPayload) {
    return base::Fail(
        base::Errorf("AAC frame of {} bytes does not fit an ADTS header", raw.size()));
  }
  const std::size_t length = raw.size() + 7;
  dst.reserve(dst.size() + length);
  dst.push_back(0xFF);
  // The lowest bit says that no CRC follows, which is why the header is 7 bytes and not 9.
  dst.push_back(0xF1);
  dst.push_back(static_cast<std::uint8_t>(((profile & 3) << 6) | ((rate_index & 0x0F) << 2) |
                                          ((channel_config >> 2) & 1)));
  // The length is split 2, 8 and 3 bits over this byte and the next two: 11 gives 0, 1 and 3,
  // hence 0x80, 0x01 and 0x7F for two channels.
  dst.push_back(static_cast<std::uint8_t>(((channel_config & 3) << 6) | ((length >> 11) & 3)));
  dst.push_back(static_cast<std::uint8_t>(length >> 3));
  dst.push_back(static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F));
  dst.push_back(0xFC);
  dst.insert(dst.end(), raw.begin(), raw.end());
  return base::Ok();
}

base::Status AppendADTSLowComplexity(base::Bytes& dst, std::uint32_t rate, std::uint8_t channels,
                                     std::span<const std::uint8_t> frame) {
  const auto index = sampleRateIndex(rate);
  // The header has three bits for the channels; 8 would be masked to 0.
  if (!index || channels == 0 || channels > 7) {
    return base::Fail(base::Errorf("AAC cannot carry {} Hz with {} channels", rate, channels));
  }
  return appendADTS(dst, 1, *index, channels, frame);
}

}  // namespace quarn::presentation
