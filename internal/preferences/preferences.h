// The viewer's own preferences: the record, its defaults and checks, how it
// is loaded from and saved to the computers store (migrating an older JSON
// file once), and the default state directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/computers/store.h"

namespace quarn::preferences {

namespace json = base::json;

// The scope of the computers store that holds the record.
inline constexpr std::string_view kViewerScope = "viewer";
// The older settings file beside the store, read once when the scope is empty.
inline constexpr std::string_view kLegacyFile = "viewer-settings.json";
inline constexpr std::size_t kMaxLegacyBytes = 16384;
inline constexpr std::size_t kMaxControllerNameRunes = 80;
inline constexpr std::size_t kMaxFilterBytes = 512;
inline constexpr int kMaxFullscreenOffset = 5000;

struct Viewer {
  bool ListView = false;         // the computers page shows a table instead of cards
  bool Statistics = false;       // the statistics panel is shown
  bool InputHint = true;         // the input status is shown
  int Scale = 0;                 // 0 auto, 1 exact, 2 fit
  std::string ControllerName{};  // shown to the remote person; empty: the login name
  bool FullscreenPinned = false;
  int FullscreenOffset = 0;  // -5000..5000
  bool RemotePointer = false;
  bool ScreenShortcuts = true;
  bool SyncPanel = false;
  bool SyncHigh = false;
  std::string ComputersFilter{};
  bool CommandAsControl = true;
  int Theme = 0;           // 0 dark, 1 light, 2 system
  std::string Language{};  // two or three letters a-z; empty follows the system

  // The setting names, which are also the members of the older JSON file.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("list_view", &Viewer::ListView), json::Field("statistics", &Viewer::Statistics),
      json::Field("input_hint", &Viewer::InputHint), json::Field("scale", &Viewer::Scale),
      json::Field("controller_name", &Viewer::ControllerName),
      json::Field("fullscreen_pinned", &Viewer::FullscreenPinned),
      json::Field("fullscreen_offset", &Viewer::FullscreenOffset),
      json::Field("remote_pointer", &Viewer::RemotePointer),
      json::Field("screen_shortcuts", &Viewer::ScreenShortcuts),
      json::Field("sync_panel", &Viewer::SyncPanel), json::Field("sync_high", &Viewer::SyncHigh),
      json::Field("computers_filter", &Viewer::ComputersFilter),
      json::Field("command_as_control", &Viewer::CommandAsControl),
      json::Field("theme", &Viewer::Theme), json::Field("language", &Viewer::Language));

  bool operator==(const Viewer&) const = default;
};

// Reads the record from the store at `path`, writing the defaults (or the
// migrated older file) on the first load of a store. Fails on any stored value
// out of range; the record is then not to be used.
base::Result<Viewer> LoadViewer(const std::filesystem::path& path);
// Checks the record and writes all fifteen values in one transaction.
base::Status Save(const std::filesystem::path& path, const Viewer& record);
// "QuarnRemote" in XDG_DATA_HOME (when absolute) or in ~/.local/share. Not created.
base::Result<std::filesystem::path> Directory();

// At most 80 characters, no control character; returned trimmed.
base::Result<std::string> ControllerName(std::string_view text);
// The filter when it is at most 512 bytes of valid text without control
// characters, else the empty text.
std::string ComputersFilter(std::string_view text);
// A tag of two or three letters a-z, else the empty text.
std::string Language(std::string_view text);

// The twelve integer settings of a record, booleans as 0 or 1.
computers::IntSettings Values(const Viewer& v);

}  // namespace quarn::preferences
