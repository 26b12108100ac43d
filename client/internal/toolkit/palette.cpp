/*
 * Holds the process-wide theme choice and a pointer to the palette in use. SetThemeChoice only
 * records the number; the colours change at the next UsePalette call, from whichever window makes
 * it.
 */
#include "client/internal/toolkit/palette.h"

#include <atomic>

namespace quarn::toolkit {
namespace {

std::atomic<std::int32_t> theme_choice{0};
// Points at one of the two immutable sets; the program starts dark.
std::atomic<const Palette*> current{&kDarkPalette};

}  // namespace

void SetThemeChoice(std::int32_t choice) { theme_choice.store(choice); }

std::int32_t ThemeChoice() { return theme_choice.load(); }

void UsePalette(Theme* theme) {
  const Palette* wanted = ThemeChoice() == 1 ? &kLightPalette : &kDarkPalette;
  if (current.load() != wanted) current.store(wanted);
  if (theme == nullptr) return;
  // Taken from `wanted`, not from `current`, so the four colours come from one set even if another
  // thread switches meanwhile.
  const Palette& p = *wanted;
  theme->Background = p.Background;
  theme->Foreground = p.Text;
  theme->ContrastBackground = p.Accent;
  theme->ContrastForeground = p.AccentText;
}

const Palette& CurrentPalette() { return *current.load(); }

bool PaletteDark() { return current.load() == &kDarkPalette; }

Color UiOverlay() {
  Color c = CurrentPalette().Background;
  c.A = 235;
  return c;
}

std::string_view ThemeSystemLabel() { return {}; }

}  // namespace quarn::toolkit
