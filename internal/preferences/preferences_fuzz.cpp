// The JSON the viewer keeps: the older settings file, the saved playlist and
// the recent computers' details, as anything able to write the state
// directory can shape them. Input: a selector byte, then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/preferences/preferences.h"
#include "internal/preferences/recent_computers.h"
#include "internal/preferences/window_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  namespace json = base::json;
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      preferences::Viewer v;
      if (auto parsed = json::Parse(text)) (void)json::FromValue(*parsed, v);
      (void)preferences::ControllerName(v.ControllerName);
      (void)preferences::ComputersFilter(v.ComputersFilter);
      (void)preferences::Language(v.Language);
      break;
    }
    case 1:
      if (auto songs = json::Decode<std::vector<std::string>>(text)) {
        for (const auto& s : *songs) (void)preferences::ValidSong(s);
      }
      break;
    case 2:
      if (auto c = json::Decode<preferences::RecentComputer>(text)) {
        // What is read back is written again the next time the list changes.
        auto again = json::Decode<preferences::RecentComputer>(json::Encode(*c));
        if (!again) std::abort();
      }
      break;
    default:
      (void)preferences::ControllerName(text);
      (void)preferences::ComputersFilter(text);
      (void)preferences::Language(text);
  }
  return 0;
}
