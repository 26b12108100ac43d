/*
 * Translates evdev key codes into Windows virtual keys and scan codes through fixed tables, and
 * tracks which shortcut keys the window has claimed. AltShiftKey::latch holds the claiming rule;
 * the other latch classes build on it and differ in the modifiers or key codes they pass. A claim
 * lasts from the press that made it until that key's release or a Clear.
 */
#include "client/internal/waylandinput/keys.h"

#include <algorithm>
#include <utility>

namespace quarn::waylandinput {

namespace {

struct VirtualKeyEntry {
  std::uint32_t Code;
  std::uint16_t Vk;
};

// Evdev code → Windows virtual key, sorted by code.
constexpr VirtualKeyEntry kVirtualKeys[] = {
    {1, 0x1B},   {2, 0x31},   {3, 0x32},   {4, 0x33},   {5, 0x34},   {6, 0x35},   {7, 0x36},
    {8, 0x37},   {9, 0x38},   {10, 0x39},  {11, 0x30},  {12, 0xBD},  {13, 0xBB},  {14, 0x08},
    {15, 0x09},  {16, 0x51},  {17, 0x57},  {18, 0x45},  {19, 0x52},  {20, 0x54},  {21, 0x59},
    {22, 0x55},  {23, 0x49},  {24, 0x4F},  {25, 0x50},  {26, 0xDB},  {27, 0xDD},  {28, 0x0D},
    {29, 0xA2},  {30, 0x41},  {31, 0x53},  {32, 0x44},  {33, 0x46},  {34, 0x47},  {35, 0x48},
    {36, 0x4A},  {37, 0x4B},  {38, 0x4C},  {39, 0xBA},  {40, 0xDE},  {41, 0xC0},  {42, 0xA0},
    {43, 0xDC},  {44, 0x5A},  {45, 0x58},  {46, 0x43},  {47, 0x56},  {48, 0x42},  {49, 0x4E},
    {50, 0x4D},  {51, 0xBC},  {52, 0xBE},  {53, 0xBF},  {54, 0xA1},  {55, 0x6A},  {56, 0xA4},
    {57, 0x20},  {58, 0x14},  {59, 0x70},  {60, 0x71},  {61, 0x72},  {62, 0x73},  {63, 0x74},
    {64, 0x75},  {65, 0x76},  {66, 0x77},  {67, 0x78},  {68, 0x79},  {69, 0x90},  {70, 0x91},
    {71, 0x67},  {72, 0x68},  {73, 0x69},  {74, 0x6D},  {75, 0x64},  {76, 0x65},  {77, 0x66},
    {78, 0x6B},  {79, 0x61},  {80, 0x62},  {81, 0x63},  {82, 0x60},  {83, 0x6E},  {86, 0xE2},
    {87, 0x7A},  {88, 0x7B},  {96, 0x0D},  {97, 0xA3},  {98, 0x6F},  {99, 0x2C},  {100, 0xA5},
    {102, 0x24}, {103, 0x26}, {104, 0x21}, {105, 0x25}, {106, 0x27}, {107, 0x23}, {108, 0x28},
    {109, 0x22}, {110, 0x2D}, {111, 0x2E}, {119, 0x13}, {125, 0x5B}, {126, 0x5C}, {127, 0x5D},
};

// Set-1 scan codes of the keys from code 96 on, which are extended keys
// except Pause.
constexpr std::pair<std::uint32_t, std::uint16_t> kExtendedScan[] = {
    {96, 28},  {97, 29},  {98, 53},  {99, 55},  {100, 56}, {102, 71}, {103, 72},
    {104, 73}, {105, 75}, {106, 77}, {107, 79}, {108, 80}, {109, 81}, {110, 82},
    {111, 83}, {119, 69}, {125, 91}, {126, 92}, {127, 93},
};

constexpr std::uint32_t kPause = 119;

}  // namespace

std::optional<proto::Key> Key(std::uint32_t code, bool down) {
  const auto* entry =
      std::lower_bound(std::begin(kVirtualKeys), std::end(kVirtualKeys), code,
                       [](const VirtualKeyEntry& e, std::uint32_t c) { return e.Code < c; });
  // lower_bound stops at the first code not below the wanted one, so 113 lands on the entry for
  // 119 and has to be turned away here.
  if (entry == std::end(kVirtualKeys) || entry->Code != code) return std::nullopt;
  proto::Key key;
  key.VirtualKey = entry->Vk;
  key.Down = down;
  // Below 96 the evdev code is itself the scan code: 30 gives scan 30.
  if (code < 96) {
    key.ScanCode = static_cast<std::uint16_t>(code);
    return key;
  }
  // Each kVirtualKeys entry from 96 on needs a row in kExtendedScan, or ScanCode would keep its
  // default. Code 96 gives 0x0D with scan 28, the same as code 28, and only Extended tells the two
  // apart.
  for (const auto& [c, scan] : kExtendedScan) {
    if (c == code) key.ScanCode = scan;
  }
  key.Extended = code != kPause;
  return key;
}

bool AltShiftKey::latch(bool enabled, std::uint32_t code, std::uint32_t modifiers,
                        const waylandinput::Event& e) {
  if (e.Kind != kEventKey || e.Code != code) return false;
  // Checked before enabled and the modifiers, so the key's release is still used when Alt is let
  // go first or the shortcut is disabled midway.
  if (taken_) {
    if (!e.Down) taken_ = false;
    return true;
  }
  if (enabled && e.Down && e.Modifiers == modifiers) {
    taken_ = true;
    return true;
  }
  return false;
}

bool AltShiftKey::Event(bool enabled, std::uint32_t code, const waylandinput::Event& e) {
  return latch(enabled, code, kModAlt | kModShift, e);
}

bool SuperShiftKey::Event(bool enabled, std::uint32_t code, const waylandinput::Event& e) {
  // Calls latch directly, as AltShiftKey::Event would ask for Alt instead of Super.
  return key_.latch(enabled, code, kModSuper | kModShift, e);
}

ScreenKey ScreenKeys::Event(bool enabled, const waylandinput::Event& e) {
  constexpr std::uint32_t kF1 = 59;
  // keys_ has four slots, so codes 59 to 62 pass and the index below stays within the array.
  if (e.Kind != kEventKey || e.Code < kF1 || e.Code >= kF1 + keys_.size()) return {};
  AltShiftKey& key = keys_[e.Code - kF1];
  // Read before Event, which may set the latch: the first press of 61 gives Screen 3, while its
  // repeats and release give 0 with Handled still true.
  const bool was_taken = key.Taken();
  if (!key.Event(enabled, e.Code, e)) return {};
  return {.Handled = true, .Screen = was_taken ? 0 : static_cast<int>(e.Code - kF1 + 1)};
}

void ScreenKeys::Clear() {
  for (auto& key : keys_) key.Clear();
}

}  // namespace quarn::waylandinput
