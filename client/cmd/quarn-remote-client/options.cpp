/*
 * Ties the command line to the options record and answers questions about the filled record.
 * RegisterOptions binds each flag to its field before parsing; the other functions only read the
 * result. Parsing accepts any text for the string options, so ValidateLinuxOptions has to run
 * before the codec, bitrate and quality values are relied on.
 */
#include "client/cmd/quarn-remote-client/options.h"

#include <system_error>

#include "internal/preferences/preferences.h"

namespace quarn::remote_client {

namespace fs = std::filesystem;

// The flag set is given the addresses of the fields and of `version`, and parsing writes through
// them, so both must outlive the parse.
void RegisterOptions(base::FlagSet& flags, LinuxOptions& o, bool& version) {
  flags.Int(&o.DeviceLossAfter, "debug-device-loss",
            "recreate graphics once after this many seconds");
  flags.Bool(&o.FullscreenCycle, "debug-fullscreen-cycle",
             "Diagnostic: enter/exit fullscreen during a bounded presentation test");
  flags.Bool(&o.SoftwareDecode, "debug-software-decode",
             "force software decoding through the GPU conversion path");
  flags.Bool(&o.SoftwarePicture, "debug-software-picture",
             "Diagnostic: draw decoded frames as an RGBA image instead of with the GPU renderer");
  flags.Bool(&o.NoExact, "debug-no-exact",
             "Diagnostic baseline only: do not ask for the lossless refinement of a still picture");
  flags.Bool(&o.BilinearFit, "debug-bilinear-fit",
             "Diagnostic baseline only: scale a smaller picture bilinearly, without the "
             "reduction filter");
  flags.Bool(&o.NoTLS, "debug-no-tls", "Explicit plaintext debug measurements");
  flags.Bool(&o.Fingerprint, "fingerprint",
             "Print this Linux user's viewer public-key fingerprint and exit");
  flags.Bool(&o.Admin, "admin",
             "Prompt for the local offline admin password when the relay is unreachable");
  flags.String(&o.Quality, "quality",
               "Initial manual colour mode: fast or hq; empty uses this computer's saved choice");
  flags.String(&o.Address, "address", "Connect to IPv4, IPv6 or hostname[:port]");
  flags.String(&o.StateDir, "state-dir", "use a separate local data directory");
  flags.String(&o.Codec, "codec", "request h264, hevc or av1 (default: av1, hevc, h264)");
  flags.String(&o.Bitrate, "bitrate",
               "Initial bitrate level: high, medium or low; empty uses this computer's saved "
               "choice");
  flags.String(&o.Report, "report", "Diagnostic JSON result path");
  flags.Bool(&o.ViewOnly, "view-only", "disable remote input and clipboard");
  flags.Bool(&o.Fullscreen, "fullscreen", "Start the viewer fullscreen; F11 toggles, Escape exits");
  flags.Int(&o.Seconds, "seconds",
            "Diagnostic: close after this many seconds (0 keeps window open)");
  flags.Bool(&version, "version", "Print build identifier and protocol, then exit");
}

// Empty passes each check and means no choice was made. The first bad value ends the checks, so
// "x" for the codec with "max" for the bitrate reports only the codec.
base::Status ValidateLinuxOptions(const LinuxOptions& o) {
  if (o.Codec != "" && o.Codec != "h264" && o.Codec != "hevc" && o.Codec != "av1") {
    return base::Fail("--codec must be h264, hevc or av1");
  }
  if (o.Bitrate != "" && o.Bitrate != "high" && o.Bitrate != "medium" && o.Bitrate != "low") {
    return base::Fail("--bitrate must be high, medium or low");
  }
  if (o.Quality != "" && o.Quality != "fast" && o.Quality != "hq") {
    return base::Fail("--quality must be fast or hq");
  }
  return base::Ok();
}

bool Diagnostic(const LinuxOptions& o) {
  // An address is required in either case. Zero or negative seconds do not count as closing by
  // itself, so such a run needs a report path to qualify.
  return !o.Address.empty() && (o.Seconds >= 1 || !o.Report.empty());
}

base::Result<fs::path> ViewerDirectory(const LinuxOptions& o) {
  if (o.StateDir.empty()) return preferences::Directory();
  std::error_code ec;
  // Only a relative path depends on the working directory, which is why a failure is reported
  // under "getwd".
  fs::path dir = fs::absolute(o.StateDir, ec);
  if (ec) return base::Fail(base::ErrnoError("getwd", "", ec.value()));
  // Works on the text alone: "/a/./b/../c" becomes "/a/c" without looking at the disk, so a
  // symbolic link at b is not followed.
  dir = dir.lexically_normal();
  // Normalising keeps a trailing separator, which shows as an empty filename: "/s/" becomes "/s"
  // here. The root also has no filename, and the last test leaves it as it is.
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) {
    dir = dir.parent_path();  // no trailing separator
  }
  return dir;
}

}  // namespace quarn::remote_client
