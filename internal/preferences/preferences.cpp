/*
 * Loads, checks and saves the viewer's record as integer and text settings under one scope of the
 * computers store. LoadViewer reads the integers first: if there are none it fills the record from
 * the older file and passes it to Save, otherwise it checks them and only then reads the texts.
 * Loading and saving put the texts through the same three normalisers. No connection outlives the
 * function that opened it.
 */
#include "internal/preferences/preferences.h"

#include <cstdlib>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace quarn::preferences {

namespace {

// Pairs a stored name with a member pointer, so one loop in LoadViewer can check and assign the
// booleans.
struct BoolSetting {
  const char* Name;
  bool Viewer::*Field;
};

// In the order they are read; a bad value stops the reading.
constexpr BoolSetting kBools[] = {
    {"list_view", &Viewer::ListView},
    {"statistics", &Viewer::Statistics},
    {"input_hint", &Viewer::InputHint},
    {"fullscreen_pinned", &Viewer::FullscreenPinned},
    {"remote_pointer", &Viewer::RemotePointer},
    {"screen_shortcuts", &Viewer::ScreenShortcuts},
    {"sync_panel", &Viewer::SyncPanel},
    {"sync_high", &Viewer::SyncHigh},
    {"command_as_control", &Viewer::CommandAsControl},
};

bool inRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

// Works on runes, not bytes: the letter U+00C9 is encoded as C3 89, and a test of single bytes
// would take 89 for a control character.
bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    base::text::Rune r = base::text::DecodeRune(s, i);
    if (r.Value <= 0x1F || (r.Value >= 0x7F && r.Value <= 0x9F)) return true;
    i += r.Size;
  }
  return false;
}

// One short-lived connection per read, so loading never holds the file open.
base::Result<computers::IntSettings> load(const std::filesystem::path& path) {
  QUARN_ASSIGN_OR_RETURN(auto store, computers::Store::Open(path));
  auto ints = store->Settings(kViewerScope);
  (void)store->Close();
  return ints;
}

base::Result<computers::TextMap> loadTexts(const std::filesystem::path& path) {
  QUARN_ASSIGN_OR_RETURN(auto store, computers::Store::Open(path));
  auto texts = store->TextSettings(kViewerScope);
  (void)store->Close();
  return texts;
}

// Reads the older settings file into `record`; a missing file changes nothing.
base::Status legacy(const std::filesystem::path& file, Viewer& record) {
  auto data = base::files::ReadFile(file, kMaxLegacyBytes);
  if (!data) {
    if (base::IsNotExist(data.error())) return base::Ok();
    // Errors of the system carry their errno; the size limit does not.
    if (data.error().As<base::SysErrno>() == nullptr) {
      return base::Fail("legacy settings file is too large");
    }
    return base::Fail(data.error());
  }
  QUARN_ASSIGN_OR_RETURN(json::Value v, json::Parse(*data));
  return json::FromValue(v, record);
}

// A missing name reads as the empty text, which the three normalisers accept.
std::string text(const computers::TextMap& texts, const char* name) {
  auto it = texts.find(name);
  return it == texts.end() ? std::string() : it->second;
}

}  // namespace

// LoadViewer looks these names up one by one and skips those it does not find, so a name changed
// only here would load as its default.
computers::IntSettings Values(const Viewer& v) {
  return {
      {"statistics", v.Statistics},
      {"input_hint", v.InputHint},
      {"scale", v.Scale},
      {"fullscreen_pinned", v.FullscreenPinned},
      {"fullscreen_offset", v.FullscreenOffset},
      {"list_view", v.ListView},
      {"remote_pointer", v.RemotePointer},
      {"screen_shortcuts", v.ScreenShortcuts},
      {"sync_panel", v.SyncPanel},
      {"sync_high", v.SyncHigh},
      {"command_as_control", v.CommandAsControl},
      {"theme", v.Theme},
  };
}

base::Result<Viewer> LoadViewer(const std::filesystem::path& path) {
  Viewer v;
  QUARN_ASSIGN_OR_RETURN(computers::IntSettings ints, load(path));

  if (ints.empty()) {
    // A new store, or one an older version never wrote: migrate once.
    QUARN_RETURN_IF_ERROR(legacy(path.parent_path() / kLegacyFile, v));
    // Tested ahead of Save to report the scale as a saved value; the offset and the theme are left
    // to Save's own checks.
    if (!inRange(v.Scale, 0, 2)) return base::Fail("invalid saved scaling mode");
    // A record that Save refuses leaves the scope empty, so the next load tries the older file
    // again.
    QUARN_RETURN_IF_ERROR(Save(path, v));
    // This is the record as decoded: a name " Ann " keeps its blanks here, while the next load
    // returns the stored "Ann".
    return v;
  }

  std::optional<base::Error> err;
  for (const BoolSetting& b : kBools) {
    auto it = ints.find(b.Name);
    // A setting absent from a store that has others keeps its default.
    if (it == ints.end()) continue;
    if (it->second != 0 && it->second != 1) {
      err = base::Errorf("invalid saved setting {}", b.Name);
      // Only list_view ends the load here. After another bad boolean the range tests below still
      // run and may replace the error: sync_high 2 with theme 3 reports the theme.
      if (b.Field == &Viewer::ListView) return base::Fail(*err);
      break;
    }
    v.*b.Field = it->second == 1;
  }
  if (auto it = ints.find("fullscreen_offset"); it != ints.end()) v.FullscreenOffset = it->second;
  if (auto it = ints.find("scale"); it != ints.end()) v.Scale = it->second;
  if (auto it = ints.find("theme"); it != ints.end()) v.Theme = it->second;
  // Each failing test replaces the error before it: the last one is reported.
  if (!inRange(v.FullscreenOffset, -kMaxFullscreenOffset, kMaxFullscreenOffset)) {
    err = base::Error("invalid saved toolbar position");
  }
  if (!inRange(v.Theme, 0, 2)) err = base::Error("invalid saved theme");
  if (!inRange(v.Scale, 0, 2)) err = base::Error("invalid saved scaling mode");
  // The texts are read only once the integers hold, so a bad number hides a bad name.
  if (err) return base::Fail(*err);

  QUARN_ASSIGN_OR_RETURN(computers::TextMap texts, loadTexts(path));
  // A bad name fails the load, whereas a bad filter or language just becomes empty.
  QUARN_ASSIGN_OR_RETURN(v.ControllerName, ControllerName(text(texts, "controller_name")));
  v.ComputersFilter = ComputersFilter(text(texts, "computers_filter"));
  v.Language = Language(text(texts, "language"));
  return v;
}

// The checks, including the one of the name, come before the store is opened, so a refused record
// writes nothing.
base::Status Save(const std::filesystem::path& path, const Viewer& record) {
  if (!inRange(record.FullscreenOffset, -kMaxFullscreenOffset, kMaxFullscreenOffset)) {
    return base::Fail("invalid toolbar position");
  }
  if (!inRange(record.Scale, 0, 2)) return base::Fail("invalid scaling mode");
  if (!inRange(record.Theme, 0, 2)) return base::Fail("invalid theme");
  computers::IntSettings ints = Values(record);
  QUARN_ASSIGN_OR_RETURN(std::string name, ControllerName(record.ControllerName));
  computers::TextMap texts = {
      {"controller_name", name},
      {"computers_filter", ComputersFilter(record.ComputersFilter)},
      {"language", Language(record.Language)},
  };
  QUARN_ASSIGN_OR_RETURN(auto store, computers::Store::Open(path));
  base::Status st = store->SetPreferences(kViewerScope, ints, texts);
  (void)store->Close();
  return st;
}

base::Result<std::filesystem::path> Directory() {
  std::filesystem::path base;
  const char* data = std::getenv("XDG_DATA_HOME");
  // An unset, empty or relative value falls through to HOME.
  if (data != nullptr && data[0] == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return base::Fail("$HOME is not defined");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / "QuarnRemote";
}

base::Result<std::string> ControllerName(std::string_view text) {
  // Length is measured before trimming: 79 letters and two blanks make 81 and are refused. Invalid
  // UTF-8 gets the same message.
  if (!base::text::ValidUTF8(text) || base::text::RuneCount(text) > kMaxControllerNameRunes) {
    return base::Fail("your name must be at most 80 characters");
  }
  // Also before trimming, so a trailing line break is an error and is not silently removed.
  if (hasControl(text)) return base::Fail("your name cannot contain control characters");
  return std::string(base::text::TrimSpace(text));
}

std::string ComputersFilter(std::string_view text) {
  // The limit is in bytes, unlike that of the name: 300 two-byte letters are 600 bytes and give
  // the empty text.
  if (text.size() > kMaxFilterBytes || !base::text::ValidUTF8(text) || hasControl(text)) {
    return "";
  }
  return std::string(text);
}

std::string Language(std::string_view text) {
  // Upper case is not folded, so "DE" gives the empty text just as a wrong length does.
  if (text.size() < 2 || text.size() > 3) return "";
  for (char c : text) {
    if (c < 'a' || c > 'z') return "";
  }
  return std::string(text);
}

}  // namespace quarn::preferences
