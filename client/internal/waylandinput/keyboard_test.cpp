/*
 * Runs a Keyboard through lists of key, pointer and shortcut steps and compares the messages it
 * hands to the send function, written as short texts, with an expected list. Each case gets a new
 * Keyboard, so no modifier run carries over into the next. Order and count both matter, which is
 * how the table pins down late modifier presses, single taps and owed releases. The two plain
 * tests at the end check what a chord and Reset leave behind.
 */
#include "client/internal/waylandinput/keyboard.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"

namespace quarn::waylandinput {
namespace {

using ::testing::ElementsAreArray;

// Messages as short texts: "+A2/29" a press of VK 0xA2 with scan 29, "-" a
// release, "e" after the scan for an extended key; "text X"; "reset".
std::string describe(const proto::Message& m) {
  // The virtual key is printed in hex and the scan code in decimal, so an arrow press of code 103
  // reads +26/72e. A message of another kind becomes "other" and fails the comparison instead of
  // going unnoticed.
  if (const auto* k = proto::MessageAs<proto::Key>(&m)) {
    return fmt::format("{}{:02X}/{}{}", k->Down ? '+' : '-', k->VirtualKey, k->ScanCode,
                       k->Extended ? "e" : "");
  }
  if (const auto* t = proto::MessageAs<proto::Text>(&m)) return "text " + t->Text;
  if (proto::MessageAs<proto::InputReset>(&m) != nullptr) return "reset";
  return "other";
}

enum class Op { kKey, kMouse, kTake };

struct Step {
  // The type is qualified because the member has the same name and hides it inside the struct.
  waylandinput::Op Op = waylandinput::Op::kKey;
  std::uint32_t Code = 0;
  bool Down = false;
  std::string Text;
  bool Shortcut = false;
  bool Local = false;
};

// Empty text stands for a key that produced no character, as dead keys and shortcuts do: press(40)
// alone sends nothing, while press(30, "a") sends text.
Step press(std::uint32_t code, std::string text = "", bool shortcut = false) {
  return {.Code = code, .Down = true, .Text = std::move(text), .Shortcut = shortcut};
}
Step release(std::uint32_t code) { return {.Code = code}; }
Step localPress(std::uint32_t code) { return {.Code = code, .Down = true, .Local = true}; }
Step localRelease(std::uint32_t code) { return {.Code = code, .Local = true}; }
const Step kMouse{.Op = Op::kMouse};
const Step kTake{.Op = Op::kTake};

// Name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct Case {
  std::string Name;
  std::vector<Step> Steps;
  std::vector<std::string> Sent;
  bool Chord = false;  // the last step completes the local chord
};

class KeyboardTest : public ::testing::TestWithParam<Case> {};

TEST_P(KeyboardTest, SendsWhatTheRemoteNeeds) {
  const Case& c = GetParam();
  Keyboard keyboard;
  std::vector<std::string> sent;
  SendFunc send = [&](proto::MessagePtr m) {
    // A failed ASSERT returns only from this lambda, not from the test; the message is then
    // missing from sent as well.
    ASSERT_TRUE(m->EncodePayload().has_value()) << describe(*m);
    sent.push_back(describe(*m));
  };
  bool chord = false;
  for (const Step& s : c.Steps) {
    // Cleared before each step, so the last step alone decides the result:
    // ModifierReleaseAfterAChordRunStartsClean completes a chord midway and still expects false.
    chord = false;
    switch (s.Op) {
      case Op::kKey:
        // Modifiers is left unset, since Keyboard works from the keys it saw go down and not from
        // the record's modifier state.
        chord = keyboard.Event(send, Event{.Kind = kEventKey,
                                           .Code = s.Code,
                                           .Down = s.Down,
                                           .Shortcut = s.Shortcut,
                                           .Text = s.Text,
                                           .Local = s.Local});
        break;
      case Op::kMouse:
        keyboard.MouseEdge(send);
        break;
      case Op::kTake:
        keyboard.TakeShortcut(send);
        break;
    }
  }
  EXPECT_THAT(sent, ElementsAreArray(c.Sent));
  EXPECT_EQ(chord, c.Chord);
}

// Expected lists are easiest to follow through held and sent keys. In
// TakeShortcutMasksAndReleasesAltButNotCtrl the presses of 29 and 56 send nothing, the click
// presses both, and taking the shortcut taps the mask key and releases 56. The real release of 56
// is then silent, while 29 is still owed its release and gets it. In SentAltGrIsReleasedBeforeText
// the click has pressed 100, so the text must be preceded by its release; without the click, as in
// the case before it, the text goes alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyboardTest,
    ::testing::Values(
        Case{"LeftCtrlAloneTapsAtRelease", {press(29), release(29)}, {"+A2/29", "-A2/29"}},
        Case{"LeftAltAloneTaps", {press(56), release(56)}, {"+A4/56", "-A4/56"}},
        Case{"CtrlShiftAloneIsTheLocalChord",
             {press(29), press(42), release(42), release(29)},
             {"reset"},
             true},
        Case{"CtrlShiftAltIsNoChord",
             {press(29), press(42), press(56), release(56), release(42), release(29)},
             {"+A2/29", "+A0/42", "+A4/56", "-A4/56", "-A0/42", "-A2/29"}},
        Case{"CtrlShiftWithALetterSendsTheModifiersFirst",
             {press(29), press(42), press(30, "", true), release(30), release(42), release(29)},
             {"+A2/29", "+A0/42", "+41/30", "-41/30", "-A0/42", "-A2/29"}},
        Case{"CtrlShiftWithAClickIsNoChord",
             {press(29), press(42), kMouse, release(42), release(29)},
             {"+A2/29", "+A0/42", "-A0/42", "-A2/29"}},
        Case{"AltShiftAloneReachesTheRemoteAtRelease",
             {press(42), press(56), release(42), release(56)},
             {"+A0/42", "+A4/56", "-A0/42", "-A4/56"}},
        Case{"ShiftAGoesAsText", {press(42), press(30, "A"), release(30), release(42)}, {"text A"}},
        Case{"AltGrCharacterGoesAsTextWithoutAltGr",
             {press(100), press(16, "@"), release(16), release(100)},
             {"text @"}},
        Case{"SentAltGrIsReleasedBeforeText",
             {press(100), kMouse, press(16, "@"), release(16), release(100)},
             {"+A5/56e", "-A5/56e", "text @"}},
        Case{"AltGrWithAKeyWithoutTextSendsAltGrFirst",
             {press(100), press(62), release(62), release(100)},
             {"+A5/56e", "+73/62", "-73/62", "-A5/56e"}},
        Case{"AltGrAsAltWithALetterGoesAsKeys",
             {press(100, "", true), press(33, "", true), release(33), release(100)},
             {"+A5/56e", "+46/33", "-46/33", "-A5/56e"}},
        Case{"DeadKeySendsNothing", {press(40), release(40)}, {}},
        Case{"ControlCharactersGoAsKeys",
             {press(28, "\r"), release(28), press(15, "\t"), release(15), press(14, "\b"),
              release(14), press(1, "\x1b"), release(1)},
             {"+0D/28", "-0D/28", "+09/15", "-09/15", "+08/14", "-08/14", "+1B/1", "-1B/1"}},
        Case{"SuperIsSentAtOnceAndOnce",
             {press(125), press(125), press(18, "", true), release(18), release(125)},
             {"+5B/91e", "+45/18", "-45/18", "-5B/91e"}},
        Case{"HeldArrowRepeatsPressesAndReleasesOnce",
             {press(103), press(103), press(103), release(103)},
             {"+26/72e", "+26/72e", "+26/72e", "-26/72e"}},
        Case{"HeldLetterRepeatsText",
             {press(30, "a"), press(30, "a"), release(30)},
             {"text a", "text a"}},
        Case{"UnmappedKeySendsNothing", {press(113), release(113)}, {}},
        Case{"KeypadEnterAndPause",
             {press(96), release(96), press(119), release(119)},
             {"+0D/28e", "-0D/28e", "+13/69", "-13/69"}},
        Case{"HeldKeyStopsTheTap",
             {press(30, "a"), press(29), release(29), release(30)},
             {"text a"}},
        Case{"HeldKeyStopsTheChord",
             {press(30, "a"), press(29), press(42), release(42), release(29), release(30)},
             {"text a"}},
        Case{"LocalKeyStopsTheTap", {press(29), localPress(59), localRelease(59), release(29)}, {}},
        Case{"ClickDuringCtrlSendsItOnce", {press(29), kMouse, release(29)}, {"+A2/29", "-A2/29"}},
        Case{"TakeShortcutMasksAndReleasesAltButNotCtrl",
             {press(29), press(56), kMouse, kTake, release(56), release(29)},
             {"+A2/29", "+A4/56", "+E8/0", "-E8/0", "-A4/56", "-A2/29"}},
        Case{"TakeShortcutWithOnlyCtrlSentSendsNoMask",
             {press(29), kMouse, kTake, release(29)},
             {"+A2/29", "-A2/29"}},
        Case{"AltShiftTakenByTheWindowSendsNothing",
             {press(56), press(42), kTake, release(42), release(56)},
             {}},
        Case{"ModifierReleaseAfterAChordRunStartsClean",
             {press(29), press(42), release(42), release(29), press(29), release(29)},
             {"reset", "+A2/29", "-A2/29"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.Name; });

// Only the release that leaves neither Ctrl nor Shift down reports the chord, so letting go of 42
// first still returns false.
TEST(KeyboardStateTest, ChordForgetsHeldKeysAndResetClears) {
  Keyboard keyboard;
  SendFunc drop = [](proto::MessagePtr) {};
  auto key = [](std::uint32_t code, bool down) {
    return Event{.Kind = kEventKey, .Code = code, .Down = down};
  };
  EXPECT_FALSE(keyboard.Event(drop, key(29, true)));
  EXPECT_TRUE(keyboard.Held(29));
  EXPECT_FALSE(keyboard.Event(drop, key(42, true)));
  EXPECT_FALSE(keyboard.Event(drop, key(42, false)));
  EXPECT_TRUE(keyboard.Event(drop, key(29, false)));
  EXPECT_FALSE(keyboard.Held(29));

  // With no text, 30 is dropped as a dead key and nothing is sent, yet Held must report it.
  keyboard.Event(drop, key(30, true));
  EXPECT_TRUE(keyboard.Held(30));
  keyboard.Reset();
  EXPECT_FALSE(keyboard.Held(30));
  // Other kinds of records are ignored.
  EXPECT_FALSE(keyboard.Event(drop, Event{.Kind = kEventFocus, .Code = 29, .Down = true}));
  // Had the focus record been read as a key, its Code and Down would have marked 29 as held.
  EXPECT_FALSE(keyboard.Held(29));
}

// Reset empties sent_, so the later release of 103 finds no press that is owed a release. The list
// holds just the first press, since Reset itself sends no message.
TEST(KeyboardStateTest, ReleaseOfAKeyPressedBeforeResetSendsNothing) {
  Keyboard keyboard;
  std::vector<std::string> sent;
  SendFunc send = [&](proto::MessagePtr m) { sent.push_back(describe(*m)); };
  keyboard.Event(send, Event{.Kind = kEventKey, .Code = 103, .Down = true});
  keyboard.Reset();
  keyboard.Event(send, Event{.Kind = kEventKey, .Code = 103, .Down = false});
  EXPECT_THAT(sent, ElementsAreArray({"+26/72e"}));
}

}  // namespace
}  // namespace quarn::waylandinput
