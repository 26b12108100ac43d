// The font atlas of one window: every glyph the viewer's texts draw, at the
// sizes and weights the window interface uses.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <imgui.h>

#include "client/internal/toolkit/geometry.h"
#include "internal/base/error.h"

namespace quarn::toolkit {

enum class FontRole {
  kBody,       // 16 sp, the toolkit's default text size
  kSmall,      // 14 sp: buttons and the title bar
  kCaption,    // 13 sp
  kTiny,       // 12 sp
  kHeading,    // 20 sp medium
  kEmphasis,   // 13 sp semi-bold
  kNote,       // 11 sp
  kTag,        // 11.5 sp semi-bold: name tags
  kMono,       // 13 sp monospace: values to copy
  kTitle,      // 18 sp medium: a panel's title
  kCode,       // 48 sp bold, ASCII only: an approval code
  kStrong,     // 14 sp bold
  kMonoTiny,   // 12 sp monospace: running times
  kMonoSmall,  // 14 sp monospace: texts to read and copy (a computer's details)
  kLarge,      // 24 sp: the title of a panel that fills the window
  kDisplay,    // 34 sp: the Computers page's title
};
inline constexpr int kFontRoles = 16;

// The files loaded, from Debian's fonts-dejavu-core. DejaVu has no medium
// or semi-bold face; the bold face stands in for both.
inline constexpr const char* kRegularFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kBoldFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
inline constexpr const char* kMonoFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Latin-1, Latin Extended-A, Cyrillic and the symbols the texts draw
// (· → ← ↑ ↓ ≤ ▴ ▶ ▾ ● ‹ › − – — … ’ × ✓), zero-terminated pairs as ImGui wants them.
const ImWchar* GlyphRanges();
// Printable ASCII: the 48 sp role draws only codes, and the full set at that
// size would quadruple every window's atlas.
const ImWchar* CodeGlyphRanges();

class Fonts {
 public:
  // Builds the atlas for a window of this metric. Fails when a font file
  // cannot be read or the atlas cannot be built.
  static base::Result<std::unique_ptr<Fonts>> Build(const Metric& metric);
  // The atlas of this metric that the process's windows share: built once
  // while a window uses it, and the last one built is kept for the next
  // window. Building takes most of the time a window needs to open. The
  // windows of one process draw on one thread; each points the atlas at its
  // own texture before its frame (ImGui keeps one texture ID per atlas).
  static base::Result<std::shared_ptr<Fonts>> Shared(const Metric& metric);

  ImFontAtlas* Atlas() { return &atlas_; }
  ImFont* Get(FontRole role) const { return fonts_[static_cast<int>(role)]; }
  const Metric& BuiltFor() const { return metric_; }

 private:
  Fonts() = default;

  Metric metric_;
  std::string regular_;  // the font bytes stay alive as long as the atlas
  std::string bold_;
  std::string mono_;
  ImFontAtlas atlas_;
  std::array<ImFont*, kFontRoles> fonts_{};
};

// The fonts of the ImGui context that is current (kept in its IO's user
// data by the window); nullptr when it has none, as in a bare test context.
Fonts* CurrentFonts();
// The font of `role` in the current context, or its default font.
ImFont* FontFor(FontRole role);
// The size of `text` set in the font of `role` (current context).
ImVec2 TextSize(FontRole role, std::string_view text);

}  // namespace quarn::toolkit
