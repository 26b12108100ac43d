// Natural order of names and opening a video or sound file with the reader
// that fits it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/mkv/source.h"
#include "internal/mkv/video.h"
#include "internal/presentation/video_info_internal.h"

namespace quarn::presentation {

inline constexpr std::string_view kChooseVideo =
    "Choose an MKV or MP4 video, or an MP3, OGG or FLAC file.";
// Put before the Matroska reader's own error.
inline constexpr std::string_view kMKVNeeds =
    "MKV requires supported H.264, HEVC or AV1 video with a seek index";

// Negative, zero or positive as a sorts before, with or after b: runs of
// digits compare by their value, other characters after simple
// lower-casing.
int naturalCompare(std::string_view a, std::string_view b);

// An open video or sound file. Members end in reverse order: the info's
// sound reader and the reader go before the file they read.
struct OpenedVideo {
  std::unique_ptr<mkv::File> File;
  std::unique_ptr<mkv::PacketReader> Reader;
  VideoInfo Info;
};

// A folder means its "video.mkv". The file is opened plainly, never with
// a Sender's picture opener.
base::Result<OpenedVideo> openVideo(const std::string& path);

}  // namespace quarn::presentation
