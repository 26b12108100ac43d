/*
 * Rasterises three font files into one ImGui atlas that holds a font per role, sized for a
 * window's metric. Shared hands out an atlas that is already alive for that metric and calls Build
 * only when there is none. Layout code gets its font through FontFor, which finds the Fonts object
 * in the current ImGui context's user data, so that pointer has to be set before text is measured
 * or drawn in a role's font.
 */
#include "client/internal/toolkit/fonts.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/files.h"

namespace quarn::toolkit {
namespace {

constexpr std::size_t kMaxFontBytes = 64u << 20;

// Read in blocks: a font is several hundred kilobytes, and every atlas built
// reads its faces again.
base::Result<std::string> readFont(const char* path) {
  auto bytes = base::files::ReadFile(path, kMaxFontBytes);
  if (!bytes) {
    if (base::Is(bytes.error(), base::files::ErrTooLarge)) {
      return base::Fail(base::Errorf("font {}: not a font file", path));
    }
    return base::Fail(base::Errorf("font {}: cannot be read", path));
  }
  if (bytes->empty()) return base::Fail(base::Errorf("font {}: not a font file", path));
  return std::move(*bytes);
}

enum class FontFace { kRegular, kBold, kMono };
struct RoleFace {
  float Sp;
  FontFace Face;
  bool CodeOnly = false;
};
// Indexed by the FontRole value, so the rows follow the order of that enum. A missing last row
// would still compile, as zeros, and Build would make that role 1 px high.
constexpr std::array<RoleFace, kFontRoles> kRoleFaces = {{
    {16, FontFace::kRegular},
    {14, FontFace::kRegular},
    {13, FontFace::kRegular},
    {12, FontFace::kRegular},
    {20, FontFace::kBold},
    {13, FontFace::kBold},
    {11, FontFace::kRegular},
    {11.5f, FontFace::kBold},
    {13, FontFace::kMono},
    {18, FontFace::kBold},
    {48, FontFace::kBold, true},
    {14, FontFace::kBold},
    {12, FontFace::kMono},
    {14, FontFace::kMono},
    {24, FontFace::kRegular},
    {34, FontFace::kRegular},
}};

}  // namespace

const ImWchar* GlyphRanges() {
  // Static because ImGui keeps the pointer, not a copy, until the atlas is built.
  static const ImWchar kRanges[] = {
      0x0020, 0x017F,  // Basic Latin, Latin-1 (· ×), Latin Extended-A
      0x0400, 0x04FF,  // Cyrillic
      0x2010, 0x2027,  // dashes, quotes, … (– — ’)
      0x2039, 0x203A,  // ‹ ›
      0x2190, 0x2193,  // ← ↑ → ↓
      0x2212, 0x2212,  // −
      0x2264, 0x2264,  // ≤
      0x25B4, 0x25B4,  // ▴
      0x25B6, 0x25B6,  // ▶
      0x25BE, 0x25BE,  // ▾
      0x25CF, 0x25CF,  // ●
      0x2713, 0x2713,  // ✓
      0,
  };
  return kRanges;
}

const ImWchar* CodeGlyphRanges() {
  static const ImWchar kRanges[] = {0x0020, 0x007E, 0};
  return kRanges;
}

base::Result<std::unique_ptr<Fonts>> Fonts::Build(const Metric& metric) {
  std::unique_ptr<Fonts> fonts(new Fonts());
  fonts->metric_ = metric;
  QUARN_ASSIGN_OR_RETURN(fonts->regular_, readFont(kRegularFontFile));
  QUARN_ASSIGN_OR_RETURN(fonts->bold_, readFont(kBoldFontFile));
  QUARN_ASSIGN_OR_RETURN(fonts->mono_, readFont(kMonoFontFile));
  for (int i = 0; i < kFontRoles; ++i) {
    const RoleFace face = kRoleFaces[i];
    std::string& bytes = face.Face == FontFace::kBold   ? fonts->bold_
                         : face.Face == FontFace::kMono ? fonts->mono_
                                                        : fonts->regular_;
    ImFontConfig config;
    // ImGui's default is true, and the atlas would then free memory that the strings own.
    config.FontDataOwnedByAtlas = false;  // the bytes belong to this object
    config.OversampleH = 2;
    config.PixelSnapH = true;
    // Sp rounds to whole pixels, 11.5 sp at scale 1 giving 12. The floor of 1 covers a scale so
    // small that the size rounds to 0, which ImGui does not accept.
    const float px = static_cast<float>(metric.Sp(face.Sp) > 0 ? metric.Sp(face.Sp) : 1);
    fonts->fonts_[i] = fonts->atlas_.AddFontFromMemoryTTF(
        bytes.data(), static_cast<int>(bytes.size()), px, &config,
        face.CodeOnly ? CodeGlyphRanges() : GlyphRanges());
    if (fonts->fonts_[i] == nullptr) return base::Fail("font atlas: a font could not be added");
  }
  if (!fonts->atlas_.Build()) return base::Fail("font atlas: cannot be built");
  return fonts;
}

base::Result<std::shared_ptr<Fonts>> Fonts::Shared(const Metric& metric) {
  static std::mutex mu;
  static std::vector<std::weak_ptr<Fonts>> in_use;
  static std::shared_ptr<Fonts> kept;
  const auto same = [&](const Fonts& f) {
    return f.metric_.PxPerDp == metric.PxPerDp && f.metric_.PxPerSp == metric.PxPerSp;
  };
  // Held through Build as well, so two callers with the same new metric do not both build it.
  std::lock_guard lock(mu);
  std::erase_if(in_use, [](const std::weak_ptr<Fonts>& w) { return w.expired(); });
  for (const std::weak_ptr<Fonts>& w : in_use) {
    if (std::shared_ptr<Fonts> f = w.lock(); f && same(*f)) return f;
  }
  if (kept && same(*kept)) return kept;
  QUARN_ASSIGN_OR_RETURN(std::unique_ptr<Fonts> built, Build(metric));
  // Reached only after a successful build, so a failure leaves the earlier atlas kept. The one
  // replaced here lives on only while a caller holds it, and in_use can still find it then.
  kept = std::move(built);
  in_use.push_back(kept);
  return kept;
}

Fonts* CurrentFonts() {
  if (ImGui::GetCurrentContext() == nullptr) return nullptr;
  return static_cast<Fonts*>(ImGui::GetIO().UserData);
}

ImFont* FontFor(FontRole role) {
  Fonts* fonts = CurrentFonts();
  if (fonts != nullptr && fonts->Get(role) != nullptr) return fonts->Get(role);
  return ImGui::GetFont();
}

ImVec2 TextSize(FontRole role, std::string_view text) {
  // CalcTextSize measures with the font on top of the stack, so the role's font is pushed just for
  // the call.
  ImGui::PushFont(FontFor(role));
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImGui::PopFont();
  return size;
}

}  // namespace quarn::toolkit
