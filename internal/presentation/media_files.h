// Turning chosen files and folders into the pictures of a slide show or the
// sound files of a playlist. Folders give their own entries in natural
// order (img2 before img10) and are not entered further.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quarn::presentation {

struct PictureList {
  std::vector<std::string> Paths;
  // Paths given directly that are no picture; folders count none.
  int Skipped = 0;
};

// The pictures among the paths: a folder's PNG and JPEG files at its place,
// any other path kept when its name says picture. A path that cannot be
// read, or a folder that cannot be listed, is the error.
base::Result<PictureList> Pictures(const std::vector<std::string>& paths);
// The sound files among the paths, the same way (MP3, OGG, OGA, OPUS, FLAC).
base::Result<std::vector<std::string>> Sounds(const std::vector<std::string>& paths);

}  // namespace quarn::presentation
