// The viewer's sound transcoder for presentations: Vorbis, Opus, AC-3,
// E-AC-3, DTS and FLAC become AAC Low Complexity in ADTS frames.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/presentation/transcoder.h"

namespace quarn::avcodec {

// Largest codec configuration accepted.
inline constexpr std::size_t kMaxTranscoderConfig = 1048576;

// Opens a transcoder for a track of `codec` ("vorbis", "opus", "ac3",
// "eac3", "dts", "flac") with its configuration; `rate` and `channels` are
// the track's and count only when the decoder reports none. Serves as the
// presentation engine's TranscoderOpener.
base::Result<std::unique_ptr<presentation::Transcoder>> OpenTranscoder(
    const std::string& codec, std::span<const std::uint8_t> config, std::uint32_t rate,
    std::uint8_t channels);

}  // namespace quarn::avcodec
