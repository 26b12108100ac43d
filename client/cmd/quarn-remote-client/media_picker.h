// Choosing local media files and folders in the desktop's own file chooser,
// through the XDG desktop portal on the D-Bus session bus. Each choice runs
// on a connection of its own and blocks its caller until the person closes
// the dialogue, so callers run it off the frame loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::remote_client {

// The outcome of one choice: paths (possibly none) or an error to show.
struct PickedPresentation {
  std::vector<std::string> Paths;
  std::optional<base::Error> Err;
};

// Runs one choice: `folder` asks for one folder instead of files; `songs`
// asks for sound files for the playlist instead of media for the player.
// Paths and no error; no paths and no error when the person cancelled; or
// an error whose text is for the person (the context's own error when it
// ended first).
using PickFunc = std::function<base::Result<std::vector<std::string>>(const base::Context& ctx,
                                                                      bool folder, bool songs)>;

// The portal on the session bus at `address`; the user's session bus when
// empty.
PickFunc PortalPicker(std::string address = {});

// What OpenFile is asked, by the two flags.
struct PortalGlob {
  std::uint32_t Kind = 0;  // 0: a shell-style glob
  std::string Glob;
  bool operator==(const PortalGlob&) const = default;
};
struct PortalFilter {
  std::string Name;
  std::vector<PortalGlob> Patterns;
  bool operator==(const PortalFilter&) const = default;
};
struct PortalRequest {
  std::string Title;
  bool Multiple = false;
  bool Directory = false;
  std::vector<PortalFilter> Filters;  // none or one
};
PortalRequest PortalRequestFor(bool folder, bool songs);

// "quarn" and 24 lower-case hexadecimal digits from the cryptographic
// random source, or its error.
base::Result<std::string> PortalHandleToken();

// The local paths of the chosen URIs, in order; "Choose local files." when
// there are none or any one is not a local file.
base::Result<std::vector<std::string>> LocalPaths(const std::vector<std::string>& uris);

}  // namespace quarn::remote_client
