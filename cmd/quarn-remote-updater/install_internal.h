// The Linux installation's parts below LinuxInstall: unpacking the release
// archive, putting its files into place with a backup journal, and rolling
// back. For LinuxInstall, the tests and the fuzz target.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::remote_updater::internal {

// The viewer's FFmpeg libraries, relative to the installation and to the
// archive's root, in order.
inline constexpr std::array<std::string_view, 4> kLibraries = {
    "lib/quarn-remote-codecs/libavcodec.so.62", "lib/quarn-remote-codecs/libavutil.so.60",
    "lib/quarn-remote-codecs/libswscale.so.9", "lib/quarn-remote-codecs/libswresample.so.6"};
inline constexpr std::string_view kBackupDirectory = ".quarn-remote-update-previous";
inline constexpr std::uint64_t kMaxExpandedArchive = 536870912;
inline constexpr std::int64_t kMaxArchiveEntry = 134217728;

// The file calls that replace and restore installed files; tests make one
// fail.
struct FileCalls {
  std::function<int(const char* from, const char* to)> Rename = ::rename;
};

// Puts the package's files into place (see LinuxInstall::Apply).
base::Status apply(const std::filesystem::path& bin, const base::Context& ctx,
                   const std::filesystem::path& package, const std::string& installed_version,
                   const std::string& release_version, const std::function<void()>& installed,
                   const FileCalls& calls = {});

// Turns an installation with a backup directory back into what it was.
base::Status restore(const std::filesystem::path& bin, const FileCalls& calls = {});

// Unpacks the wanted files of a gzip-compressed tar archive into
// `destination`, checking every entry and the whole archive first.
base::Status unpackPrograms(const std::filesystem::path& archive,
                            const std::filesystem::path& destination,
                            const std::vector<std::string>& wanted);

// Writes exactly `size` bytes from `read` to a new file with `mode`.
using ReadFunc = std::function<base::Result<std::size_t>(std::span<std::uint8_t>)>;
base::Status unpackProgram(const ReadFunc& read, const std::filesystem::path& path,
                           std::int64_t size, mode_t mode);

// Creates "lib" and "lib/quarn-remote-codecs" (0755) where missing; either
// being anything but a directory is refused.
base::Status ensureDecoderDirectory(const std::filesystem::path& bin);

}  // namespace quarn::remote_updater::internal
