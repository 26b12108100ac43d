// Media files for the media command tests, made on first use: small PNG
// pictures, MP3 songs made by Debian's ffmpeg (8 kHz mono, ten seconds
// repeated) and a file that only says it is an MP3.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/stream.h"
#include "internal/exact/codec.h"
#include "internal/testkit/ffmpeg.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client_ai::testing {

// The path of a made file: "pictures" (a folder of a.png, b.png and c.png),
// one of those, "long.mp3" (3800 s), "a.mp3", "b.mp3", "c.mp3" (60 s each)
// or "bad.mp3"; empty when it could not be made.
inline std::string MediaFile(const std::string& name) {
  // Removed when the test program ends.
  static std::recursive_mutex mu;
  static testkit::TempDir folder;
  static std::map<std::string, std::string> files;
  testkit::TempDir* dir = &folder;
  std::map<std::string, std::string>* made = &files;
  std::lock_guard lock(mu);
  if (auto it = made->find(name); it != made->end()) return it->second;
  const std::filesystem::path pictures = dir->Path() / "pictures";
  const std::filesystem::path songs = dir->Path() / "songs";
  std::filesystem::create_directories(pictures);
  std::filesystem::create_directories(songs);
  std::string path;
  if (name == "pictures") {
    for (const char* picture : {"a.png", "b.png", "c.png"}) {
      std::vector<std::uint8_t> pix(16 * 16 * 4, static_cast<std::uint8_t>(picture[0]));
      base::Bytes png;
      if (!exact::codec::EncodePNG({.Pix = pix.data(), .Stride = 16 * 4, .Width = 16, .Height = 16},
                                   png)) {
        return "";
      }
      std::ofstream(pictures / picture, std::ios::binary)
          .write(reinterpret_cast<const char*>(png.data()),
                 static_cast<std::streamsize>(png.size()));
    }
    path = pictures.string();
  } else if (name.ends_with(".png")) {
    if (MediaFile("pictures").empty()) return "";
    path = (pictures / name).string();
  } else if (name == "bad.mp3") {
    std::ofstream(songs / name) << "not an mp3 at all";
    path = (songs / name).string();
  } else if (name == "ten.mp3") {
    const std::filesystem::path out = dir->Path() / name;
    if (!testkit::MakeWithFFmpeg(
            "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=10 -ac 1 -c:a libmp3lame "
            "-b:a 8k",
            out)) {
      return "";
    }
    path = out.string();
  } else if (name.ends_with(".mp3")) {
    // Ten seconds repeated without encoding again: quick even for an hour.
    const std::string ten = MediaFile("ten.mp3");
    if (ten.empty()) return "";
    const int repeats = name == "long.mp3" ? 379 : 5;
    const std::filesystem::path out = songs / name;
    if (!testkit::MakeWithFFmpeg(
            "-stream_loop " + std::to_string(repeats) + " -i '" + ten + "' -c copy", out)) {
      return "";
    }
    path = out.string();
  }
  if (!path.empty() && std::filesystem::exists(path)) (*made)[name] = path;
  return path;
}

}  // namespace quarn::remote_client_ai::testing
