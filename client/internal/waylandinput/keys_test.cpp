/*
 * Checks the key table and the shortcut latches against fixed expectations. The first test runs
 * each table row through Key as a press and as a release, then sweeps the codes outside the table
 * to see that they yield nothing. The other tests feed hand-made events to ScreenKeys, AltShiftKey
 * and SuperShiftKey, whose answers depend on what they saw before. The order of events inside
 * those tests therefore matters: a press that is taken latches its key, and later repeats and the
 * release count as handled until the latch is dropped.
 */
#include "client/internal/waylandinput/keys.h"

#include <gtest/gtest.h>

#include <set>

namespace quarn::waylandinput {
namespace {

// One expected row. Scan and Vk alone do not identify a key: codes 28 and 96 share Vk 0x0D and
// scan 28 and differ only in Extended, while codes 69 and 119 share scan 69 and differ only in Vk.
struct Mapped {
  std::uint32_t Code;
  std::uint16_t Vk;
  std::uint16_t Scan;
  bool Extended;
};

// The whole mapping as the remote computer must see it.
constexpr Mapped kTable[] = {
    {1, 0x1B, 1, false},   {2, 0x31, 2, false},    {3, 0x32, 3, false},   {4, 0x33, 4, false},
    {5, 0x34, 5, false},   {6, 0x35, 6, false},    {7, 0x36, 7, false},   {8, 0x37, 8, false},
    {9, 0x38, 9, false},   {10, 0x39, 10, false},  {11, 0x30, 11, false}, {12, 0xBD, 12, false},
    {13, 0xBB, 13, false}, {14, 0x08, 14, false},  {15, 0x09, 15, false}, {16, 0x51, 16, false},
    {17, 0x57, 17, false}, {18, 0x45, 18, false},  {19, 0x52, 19, false}, {20, 0x54, 20, false},
    {21, 0x59, 21, false}, {22, 0x55, 22, false},  {23, 0x49, 23, false}, {24, 0x4F, 24, false},
    {25, 0x50, 25, false}, {26, 0xDB, 26, false},  {27, 0xDD, 27, false}, {28, 0x0D, 28, false},
    {29, 0xA2, 29, false}, {30, 0x41, 30, false},  {31, 0x53, 31, false}, {32, 0x44, 32, false},
    {33, 0x46, 33, false}, {34, 0x47, 34, false},  {35, 0x48, 35, false}, {36, 0x4A, 36, false},
    {37, 0x4B, 37, false}, {38, 0x4C, 38, false},  {39, 0xBA, 39, false}, {40, 0xDE, 40, false},
    {41, 0xC0, 41, false}, {42, 0xA0, 42, false},  {43, 0xDC, 43, false}, {44, 0x5A, 44, false},
    {45, 0x58, 45, false}, {46, 0x43, 46, false},  {47, 0x56, 47, false}, {48, 0x42, 48, false},
    {49, 0x4E, 49, false}, {50, 0x4D, 50, false},  {51, 0xBC, 51, false}, {52, 0xBE, 52, false},
    {53, 0xBF, 53, false}, {54, 0xA1, 54, false},  {55, 0x6A, 55, false}, {56, 0xA4, 56, false},
    {57, 0x20, 57, false}, {58, 0x14, 58, false},  {59, 0x70, 59, false}, {60, 0x71, 60, false},
    {61, 0x72, 61, false}, {62, 0x73, 62, false},  {63, 0x74, 63, false}, {64, 0x75, 64, false},
    {65, 0x76, 65, false}, {66, 0x77, 66, false},  {67, 0x78, 67, false}, {68, 0x79, 68, false},
    {69, 0x90, 69, false}, {70, 0x91, 70, false},  {71, 0x67, 71, false}, {72, 0x68, 72, false},
    {73, 0x69, 73, false}, {74, 0x6D, 74, false},  {75, 0x64, 75, false}, {76, 0x65, 76, false},
    {77, 0x66, 77, false}, {78, 0x6B, 78, false},  {79, 0x61, 79, false}, {80, 0x62, 80, false},
    {81, 0x63, 81, false}, {82, 0x60, 82, false},  {83, 0x6E, 83, false}, {86, 0xE2, 86, false},
    {87, 0x7A, 87, false}, {88, 0x7B, 88, false},  {96, 0x0D, 28, true},  {97, 0xA3, 29, true},
    {98, 0x6F, 53, true},  {99, 0x2C, 55, true},   {100, 0xA5, 56, true}, {102, 0x24, 71, true},
    {103, 0x26, 72, true}, {104, 0x21, 73, true},  {105, 0x25, 75, true}, {106, 0x27, 77, true},
    {107, 0x23, 79, true}, {108, 0x28, 80, true},  {109, 0x22, 81, true}, {110, 0x2D, 82, true},
    {111, 0x2E, 83, true}, {119, 0x13, 69, false}, {125, 0x5B, 91, true}, {126, 0x5C, 92, true},
    {127, 0x5D, 93, true},
};

TEST(KeyTest, MapsEveryKeyOfTheTableAndNothingElse) {
  // A row lost or added by accident stops the build here, since the loops below would only follow
  // the changed table.
  static_assert(std::size(kTable) == 105);
  std::set<std::uint32_t> mapped;
  for (const Mapped& m : kTable) {
    SCOPED_TRACE(m.Code);
    mapped.insert(m.Code);
    for (bool down : {true, false}) {
      auto key = Key(m.Code, down);
      // An assertion, not an expectation, because the lines below dereference the result.
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(key->VirtualKey, m.Vk);
      EXPECT_EQ(key->ScanCode, m.Scan);
      EXPECT_EQ(key->Extended, m.Extended);
      EXPECT_EQ(key->Down, down);
      // A mapped key must also be encodable, as a press and as a release.
      EXPECT_TRUE(key->EncodePayload().has_value());
    }
  }
  // Of these 1024 codes 105 are mapped, so 919 must be refused, among them the gaps inside the
  // table such as 84, 85 and 101.
  for (std::uint32_t code = 0; code < 1024; ++code) {
    if (!mapped.contains(code)) {
      EXPECT_FALSE(Key(code, true).has_value()) << code;
    }
  }
  // The largest code must be refused too, not wrapped or narrowed into the table.
  EXPECT_FALSE(Key(0xFFFFFFFFu, true).has_value());
}

Event keyEvent(std::uint32_t code, bool down, std::uint32_t modifiers) {
  return Event{.Kind = kEventKey, .Code = code, .Down = down, .Modifiers = modifiers};
}

constexpr std::uint32_t kAltShift = kModAlt | kModShift;

TEST(ScreenKeysTest, AltShiftFunctionKeyChoosesScreenAndSwallowsItsRepeatsAndRelease) {
  // One object lives through all the steps, so each step starts from the latches its predecessors
  // left.
  ScreenKeys keys;
  struct Step {
    Event E;
    bool Enabled;
    bool Handled;
    int Screen;
  };
  // Code 60 gives screen 2 once; its repeats are handled with screen 0, even when disabled and
  // without modifiers, so that half a key stroke never gets through.
  const Step steps[] = {
      {keyEvent(60, true, kAltShift), true, true, 2},
      {keyEvent(60, true, kAltShift), true, true, 0},   // repeat
      {keyEvent(60, true, 0), false, true, 0},          // repeat, modifiers gone, disabled
      {keyEvent(60, false, 0), true, true, 0},          // release unlatches
      {keyEvent(60, false, 0), true, false, 0},         // nothing latched any more
      {keyEvent(59, true, kAltShift), true, true, 1},   // F1
      {keyEvent(62, true, kAltShift), true, true, 4},   // F4, while F1 is still latched
      {keyEvent(63, true, kAltShift), true, false, 0},  // F5 is no screen key
      {keyEvent(61, true, kAltShift | kModControl), true, false, 0},
      {keyEvent(61, true, kModShift), true, false, 0},
      {keyEvent(61, true, kAltShift), false, false, 0},
      {Event{.Kind = kEventFocus, .Code = 61, .Down = true, .Modifiers = kAltShift}, true, false,
       0},
  };
  int i = 0;
  for (const Step& s : steps) {
    // The trace carries the index of the step, counted from 0, into a failure message.
    SCOPED_TRACE(i++);
    ScreenKey got = keys.Event(s.Enabled, s.E);
    EXPECT_EQ(got.Handled, s.Handled);
    EXPECT_EQ(got.Screen, s.Screen);
  }
  // Focus loss clears the latches: the later release of F1 passes.
  keys.Clear();
  // F1 was latched at step 5 and never released, so without Clear this release would be handled
  // like that of code 60 at step 3.
  EXPECT_FALSE(keys.Event(true, keyEvent(59, false, 0)).Handled);
}

TEST(ShortcutLatchTest, ModifiersMustMatchExactly) {
  AltShiftKey stats;
  // The match is on the whole modifier set: a different pair, one modifier too many, or the right
  // pair on code 67 instead of 66 all leave the key alone.
  EXPECT_FALSE(stats.Event(true, 66, keyEvent(66, true, kModSuper | kModShift)));
  EXPECT_FALSE(stats.Event(true, 66, keyEvent(66, true, kAltShift | kModControl)));
  EXPECT_FALSE(stats.Event(true, 66, keyEvent(67, true, kAltShift)));
  EXPECT_TRUE(stats.Event(true, 66, keyEvent(66, true, kAltShift)));
  EXPECT_TRUE(stats.Taken());
  // The release is still swallowed, and it is what ends Taken.
  EXPECT_TRUE(stats.Event(true, 66, keyEvent(66, false, kAltShift)));
  EXPECT_FALSE(stats.Taken());

  SuperShiftKey assist;
  EXPECT_FALSE(assist.Event(true, 30, keyEvent(30, true, kAltShift)));
  EXPECT_TRUE(assist.Event(true, 30, keyEvent(30, true, kModSuper | kModShift)));
  assist.Clear();
  // With the latch cleared, the release passes although its modifiers still match.
  EXPECT_FALSE(assist.Event(true, 30, keyEvent(30, false, kModSuper | kModShift)));
}

}  // namespace
}  // namespace quarn::waylandinput
