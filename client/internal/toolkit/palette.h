// The viewer's one colour palette, switched between a dark and a light set by
// the user's theme choice, and the toolkit theme each window keeps.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarn::toolkit {

// 8-bit red, green, blue and alpha, not premultiplied.
struct Color {
  std::uint8_t R = 0;
  std::uint8_t G = 0;
  std::uint8_t B = 0;
  std::uint8_t A = 255;

  friend bool operator==(const Color&, const Color&) = default;
};

struct Palette {
  Color Background;  // window, toolbar and card background
  Color Surface;     // fill of buttons and of the address field
  Color Line;        // card borders
  Color Text;
  Color MutedText;   // secondary and hint text, text of disabled buttons
  Color Accent;      // fill of primary buttons, brand glyph
  Color AccentText;  // text on the accent colour

  friend bool operator==(const Palette&, const Palette&) = default;
};

inline constexpr Color Hex(std::uint32_t rgb) {
  return Color{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
               static_cast<std::uint8_t>(rgb), 255};
}

inline constexpr Palette kDarkPalette{Hex(0x0C131C), Hex(0x16212E), Hex(0x2B3C4E), Hex(0xEEF5FC),
                                      Hex(0x91A5BB), Hex(0x60E2BA), Hex(0x0C131C)};
inline constexpr Palette kLightPalette{Hex(0xF2F5F8), Hex(0xFFFFFF), Hex(0xCDD5DF), Hex(0x121B26),
                                       Hex(0x566678), Hex(0x26B28C), Hex(0x0C131C)};

// The toolkit's theme of one window: its text size stays the default 16 sp;
// only its four colours follow the palette.
struct Theme {
  float TextSizeSp = 16;
  Color Background;
  Color Foreground;
  Color ContrastBackground;
  Color ContrastForeground;
};

// The saved theme: 0 dark, 1 light, 2 system. Written by the settings page,
// read by every window; atomic.
void SetThemeChoice(std::int32_t choice);
std::int32_t ThemeChoice();

// Brings the current palette into line with the theme choice (1 is light,
// anything else dark) and copies it into `theme` when given. Each window
// calls it once after creating its theme and at the start of every frame.
void UsePalette(Theme* theme);

// The current palette. The two sets are immutable and the current one is
// published atomically, so windows on any thread read a whole set, never a
// mix of both.
const Palette& CurrentPalette();
// True while the dark set is the current one.
bool PaletteDark();

// The fill of cards drawn over the remote picture: the background at alpha 235.
Color UiOverlay();

// The label of a "system" theme choice; empty on Linux, where the settings
// page offers only dark and light.
std::string_view ThemeSystemLabel();

}  // namespace quarn::toolkit
