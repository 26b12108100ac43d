/*
 * Builds what the desktop's file chooser is asked and turns its answer into paths. Two flags
 * choose the title, mode and filter, a random token identifies the request, and the returned URIs
 * are converted all together or not at all.
 */
#include "client/cmd/quarn-remote-client/media_picker.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <string_view>

#include "client/internal/i18n/i18n.h"
#include "internal/base/file_uri.h"
#include "internal/base/text.h"

namespace quarn::remote_client {

namespace {

std::vector<PortalGlob> portalGlobs(std::initializer_list<std::string_view> globs) {
  std::vector<PortalGlob> out;
  for (std::string_view g : globs) out.push_back(PortalGlob{0, std::string(g)});
  return out;
}

}  // namespace

PortalRequest PortalRequestFor(bool folder, bool songs) {
  PortalRequest r;
  // A folder request returns early, so Multiple stays false and Filters empty; only file requests
  // carry those.
  if (folder) {
    r.Title =
        songs ? i18n::T("Add the songs in a folder") : i18n::T("Show the pictures in a folder");
    r.Directory = true;
    return r;
  }
  r.Multiple = true;
  if (songs) {
    r.Title = i18n::T("Add songs");
    r.Filters = {{i18n::T("Songs"), portalGlobs({"*.mp3", "*.ogg", "*.oga", "*.opus", "*.flac"})}};
  } else {
    r.Title = i18n::T("Show pictures or play a video");
    r.Filters = {{i18n::T("Pictures, video and sound"),
                  portalGlobs({"*.png", "*.jpg", "*.jpeg", "*.mkv", "*.mp4", "*.mp3", "*.ogg",
                               "*.oga", "*.opus", "*.flac"})}};
  }
  return r;
}

base::Result<std::string> PortalHandleToken() {
  // Each byte becomes two hexadecimal digits, so 12 bytes give the 24 that follow the prefix.
  std::array<std::uint8_t, 12> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // ERR_error_string_n cuts the text to the buffer and ends it with a NUL, so reading it as a C
    // string stays in bounds.
    std::array<char, 256> text{};
    ERR_error_string_n(ERR_get_error(), text.data(), text.size());
    return base::Fail(std::string(text.data()));
  }
  return "quarn" + base::text::LowerHex(bytes);
}

base::Result<std::vector<std::string>> LocalPaths(const std::vector<std::string>& uris) {
  if (uris.empty()) return base::Fail(i18n::T("Choose local files."));
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    auto path = base::FileURIPath(uri);
    // One bad URI drops the paths already gathered, so the caller never gets part of a choice.
    if (!path) return base::Fail(i18n::T("Choose local files."));
    paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace quarn::remote_client
