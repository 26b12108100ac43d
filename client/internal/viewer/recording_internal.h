// Parts of the recordings folder look-up, reachable by the folder's tests.
#pragma once

#include <filesystem>
#include <string_view>

namespace quarn::viewer::internal {

// The user's videos folder: XDG_VIDEOS_DIR of user-dirs.dirs in the
// configuration folder (`config_home` when it is absolute, else
// home/.config), or home/Videos when that gives none.
std::filesystem::path videosFolder(const std::filesystem::path& home, std::string_view config_home);

}  // namespace quarn::viewer::internal
