// The viewer's command-line options: one record, filled by the parser before
// anything else runs and only read afterwards.
#pragma once

#include <filesystem>
#include <string>

#include "internal/base/error.h"
#include "internal/base/flags.h"

namespace quarn::remote_client {

struct LinuxOptions {
  int DeviceLossAfter = 0;  // seconds
  bool FullscreenCycle = false;
  bool SoftwareDecode = false;
  bool SoftwarePicture = false;
  bool NoExact = false;
  bool BilinearFit = false;
  bool NoTLS = false;
  bool Fingerprint = false;
  bool Admin = false;
  std::string Quality;
  std::string Address;
  std::string StateDir;
  std::string Codec;
  std::string Bitrate;
  std::string Report;
  bool ViewOnly = false;
  bool Fullscreen = false;
  int Seconds = 0;

  bool operator==(const LinuxOptions&) const = default;
};

// Registers every option of the record, and --version into `version`.
void RegisterOptions(base::FlagSet& flags, LinuxOptions& options, bool& version);

// Checks --codec, --bitrate and --quality, in that order, exactly as typed.
base::Status ValidateLinuxOptions(const LinuxOptions& options);

// A run with an address that closes by itself or writes a report: it opens
// only that one window.
bool Diagnostic(const LinuxOptions& options);

// --state-dir made absolute against the working directory, else the default
// state directory. Not created here.
base::Result<std::filesystem::path> ViewerDirectory(const LinuxOptions& options);

}  // namespace quarn::remote_client
