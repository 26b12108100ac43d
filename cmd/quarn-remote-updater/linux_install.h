// The user's installation in ~/.local/bin.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "cmd/quarn-remote-updater/run.h"

namespace quarn::remote_updater {

// The programs of an installation, in order.
inline constexpr std::array<std::string_view, 4> kPrograms = {
    "quarn-remote-client", "quarn-remote-shell", "quarn-remote-client-ai", "quarn-remote-updater"};
inline constexpr std::string_view kUpdaterProgram = "quarn-remote-updater";
inline constexpr std::string_view kNoneInstalled = "none";
inline constexpr std::string_view kStagingPrefix = ".quarn-remote-update-";

class LinuxInstall final : public Installation {
 public:
  // `fingerprint` is the release key's, which names the history file.
  LinuxInstall(std::filesystem::path bin, std::string fingerprint)
      : bin_(std::move(bin)), fingerprint_(std::move(fingerprint)) {}

  base::Status Apply(const base::Context& ctx, const std::filesystem::path& package,
                     const std::string& installed_version, const std::string& release_version,
                     const std::function<void()>& installed) override;
  base::Result<updater::History> History() override;
  base::Result<std::function<void()>> Lock() override;
  base::Status RecoverUpdate() override;
  base::Result<std::filesystem::path> StagingDirectory() override;
  base::Result<LocalRelease> Version() override;

  const std::filesystem::path& Bin() const { return bin_; }

 private:
  std::filesystem::path bin_;
  std::string fingerprint_;
};

// A LinuxInstall on $HOME/.local/bin.
base::Result<std::unique_ptr<Installation>> Installed(const std::string& fingerprint);

// "updater-feed-<fingerprint in lower case>.json" in the folder QuarnRemote
// of $XDG_CONFIG_HOME (which must be absolute), else of $HOME/.config.
base::Result<std::filesystem::path> HistoryPath(std::string_view fingerprint);

}  // namespace quarn::remote_updater
