#include "client/cmd/quarn-remote-client/phone_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quarn::remote_client {
namespace {

using picture::MakeRect;
using Kind = toolkit::PointerKind;

// Display (100, 50)-(300, 150) showing remote (0, 0)-(400, 200): remote
// pixels are window pixels doubled.
control::Viewport phoneView() {
  return control::Viewport{MakeRect(100, 50, 300, 150), MakeRect(0, 0, 400, 200), {}, {}};
}

toolkit::PointerEvent phoneEvent(Kind kind, float x, float y, std::uint8_t buttons = 0) {
  toolkit::PointerEvent e;
  e.Kind = kind;
  e.X = x;
  e.Y = y;
  e.Buttons = buttons;
  return e;
}

toolkit::PointerEvent phoneScroll(float x, float y, float dx, float dy) {
  toolkit::PointerEvent e = phoneEvent(Kind::kScroll, x, y);
  e.ScrollX = dx;
  e.ScrollY = dy;
  return e;
}

// The messages one event sent, as text for compact expectations.
std::string describe(const std::vector<proto::MessagePtr>& sent) {
  std::string out;
  for (const proto::MessagePtr& m : sent) {
    if (!out.empty()) out += " ";
    if (const auto* p = proto::MessageAs<proto::Pointer>(m)) {
      out += "P" + std::to_string(static_cast<int>(p->Action)) + "/" +
             std::to_string(static_cast<int>(p->Button)) + "@" + std::to_string(p->X) + "," +
             std::to_string(p->Y) + "b" + std::to_string(p->Buttons) + "g" +
             std::to_string(p->Generation);
    } else if (const auto* w = proto::MessageAs<proto::Wheel>(m)) {
      out += "W" + std::to_string(w->DeltaX) + "," + std::to_string(w->DeltaY) + "@" +
             std::to_string(w->X) + "," + std::to_string(w->Y) + "g" +
             std::to_string(w->Generation);
    } else if (proto::MessageAs<proto::InputReset>(m) != nullptr) {
      out += "Reset";
    } else {
      out += "?";
    }
  }
  return out;
}

class PhoneTouchTest : public ::testing::Test {
 protected:
  // The messages of one event at 48 px per notch, video generation 9.
  std::string step(const toolkit::PointerEvent& e, const control::Viewport& vp = phoneView()) {
    TouchStep s = PhoneTouch(state_, e, vp, 9, 48);
    pressed_ = s.Pressed;
    return describe(s.Send);
  }
  RemoteMouse state_;
  bool pressed_ = false;
};

TEST_F(PhoneTouchTest, AHeldButtonIsAFinger) {
  // A plain move sends nothing, but the touch cursor follows it.
  EXPECT_EQ(step(phoneEvent(Kind::kMove, 120.7f, 60.2f)), "");
  EXPECT_EQ(state_.Position, (picture::Point{120, 60}));

  EXPECT_EQ(step(phoneEvent(Kind::kPress, 120, 60, 1)), "P1/1@41,21b1g9");
  EXPECT_TRUE(pressed_);
  EXPECT_EQ(step(phoneEvent(Kind::kDrag, 130, 60, 1)), "P0/0@61,21b1g9");
  // Beyond the picture the finger stays at its edge.
  EXPECT_EQ(step(phoneEvent(Kind::kDrag, 500, 10, 1)), "P0/0@399,1b1g9");
  EXPECT_EQ(step(phoneEvent(Kind::kRelease, 500, 10, 0)), "P2/1@399,1b0g9");
  EXPECT_FALSE(pressed_);
  EXPECT_EQ(state_.Buttons, 0);
  EXPECT_EQ(step(phoneEvent(Kind::kMove, 150, 60)), "");
}

TEST_F(PhoneTouchTest, ButtonChangesGoInTableOrder) {
  EXPECT_EQ(step(phoneEvent(Kind::kPress, 120, 60, 1 | 8)), "P1/1@41,21b9g9 P1/4@41,21b9g9");
  EXPECT_EQ(step(phoneEvent(Kind::kRelease, 120, 60, 16 | 32)),
            "P2/1@41,21b16g9 P2/4@41,21b16g9 P1/5@41,21b16g9");
}

TEST_F(PhoneTouchTest, NoTouchStaysStuck) {
  // A press off the picture while a finger is down lifts it.
  ASSERT_EQ(step(phoneEvent(Kind::kPress, 120, 60, 1)), "P1/1@41,21b1g9");
  EXPECT_EQ(step(phoneEvent(Kind::kPress, 20, 20, 3)), "Reset");
  EXPECT_EQ(state_.Buttons, 0);
  // With no finger down, such a press does nothing.
  EXPECT_EQ(step(phoneEvent(Kind::kPress, 20, 20, 1)), "");

  // A cancel resets whatever was held.
  ASSERT_EQ(step(phoneEvent(Kind::kPress, 120, 60, 1)), "P1/1@41,21b1g9");
  EXPECT_EQ(step(phoneEvent(Kind::kCancel, 0, 0)), "Reset");
  EXPECT_EQ(state_.Buttons, 0);

  // A release with no picture left to clamp to lifts the finger too.
  ASSERT_EQ(step(phoneEvent(Kind::kPress, 120, 60, 1)), "P1/1@41,21b1g9");
  EXPECT_EQ(step(phoneEvent(Kind::kRelease, 120, 60, 0), control::Viewport{}), "Reset");
  EXPECT_EQ(state_.Buttons, 0);
}

TEST_F(PhoneTouchTest, TheWheelSwipesWithRemainders) {
  // 4.8 px down at 48 px a notch: 12 units, DeltaY negative.
  EXPECT_EQ(step(phoneScroll(120, 60, 0, 4.8f)), "W0,-12@41,21g9");
  // 0.2 px is 0.5 units: kept until whole.
  EXPECT_EQ(step(phoneScroll(120, 60, 0, 0.2f)), "");
  EXPECT_EQ(step(phoneScroll(120, 60, 0.4f, 0.2f)), "W1,-1@41,21g9");
  // Off the picture a scroll is not sent and keeps nothing.
  EXPECT_EQ(step(phoneScroll(10, 10, 0, 48)), "");
}

TEST(TakeWheelTest, ClampsAndRecoversFromNonsense) {
  struct Case {
    float Scroll;
    int Pixels;
    std::int16_t Want;
  } cases[] = {
      {48, 48, -120},
      {-24, 48, 60},
      {1e9f, 48, -32767},  // far beyond: one clamped delta
      {1, 0, -120},        // a zero notch counts as one pixel
      {std::numeric_limits<float>::infinity(), 48, 0},
      {std::numeric_limits<float>::quiet_NaN(), 48, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Scroll);
    float x = 0;
    float y = 0;
    const WheelDelta d = TakeWheel(x, y, 0, c.Scroll, c.Pixels);
    EXPECT_EQ(d.Y, c.Want);
    EXPECT_EQ(d.X, 0);
    EXPECT_TRUE(std::isfinite(y));
  }
}

TEST(PhoneKeyTest, EditingKeysAreSentAsPresses) {
  struct Case {
    std::uint32_t Code;
    std::uint32_t Modifiers;
    bool Down;
    bool Used;
    int VirtualKey;  // 0: nothing sent
  } cases[] = {
      {105, 0, true, true, 37},  // Left
      {105, 0, false, true, 0},  // its release sends nothing
      {105, waylandinput::kModControl, true, true, 0},
      {105, waylandinput::kModAlt, true, true, 0},
      {105, waylandinput::kModSuper, true, true, 0},
      {105, waylandinput::kModShift, true, true, 37},
      {28, 0, true, true, 13},   // Return
      {96, 0, true, true, 13},   // keypad Enter
      {14, 0, true, true, 8},    // Backspace
      {111, 0, true, true, 46},  // Delete
      {1, 0, true, true, 27},    // Escape
      {107, 0, true, true, 35},  // End
      {30, 0, true, false, 0},   // A: typed text, not a key press
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Code);
    waylandinput::Event e;
    e.Kind = waylandinput::kEventKey;
    e.Code = c.Code;
    e.Down = c.Down;
    e.Modifiers = c.Modifiers;
    const PhoneKeyResult r = PhoneKey(e);
    EXPECT_EQ(r.Used, c.Used);
    ASSERT_EQ(r.Send.has_value(), c.VirtualKey != 0);
    if (r.Send) {
      EXPECT_EQ(r.Send->VirtualKey, c.VirtualKey);
      EXPECT_TRUE(r.Send->Down);
      EXPECT_EQ(r.Send->ScanCode, 0);
      EXPECT_FALSE(r.Send->Extended);
    }
  }
  waylandinput::Event focus;
  focus.Kind = waylandinput::kEventFocus;
  focus.Code = 105;
  focus.Down = true;
  EXPECT_FALSE(PhoneKey(focus).Used);
}

TEST(PhoneTextTest, TypedCharactersBecomeText) {
  const auto texts = [](std::vector<std::uint32_t> cps) {
    std::vector<std::string> out;
    for (const proto::Text& t : PhoneText(cps)) out.push_back(t.Text);
    return out;
  };
  EXPECT_EQ(texts({0xE9}), std::vector<std::string>{"\xC3\xA9"});  // é
  EXPECT_TRUE(texts({}).empty());
  // Control characters, a lone surrogate and the toolkit's stand-in for a
  // lost character are left out.
  EXPECT_EQ(texts({'a', 0x08, 0x7F, 0xD800, 0xFFFD, 0x20AC, 0x1F600}),
            std::vector<std::string>{"a\xE2\x82\xAC\xF0\x9F\x98\x80"});
  EXPECT_TRUE(texts({0x0D, 0x110000}).empty());

  // A long run is split on character boundaries within the limit.
  std::vector<std::uint32_t> many(3000, 0x20AC);  // 3 bytes each
  const std::vector<std::string> parts = texts(many);
  ASSERT_EQ(parts.size(), 3u);
  std::size_t total = 0;
  for (const std::string& p : parts) {
    EXPECT_LE(p.size(), proto::Text::kMaxBytes);
    EXPECT_EQ(p.size() % 3, 0u);
    total += p.size();
  }
  EXPECT_EQ(total, 9000u);
}

TEST(PhoneActionTest, OnlyWhileControlling) {
  for (int i = 0; i < 4; ++i) {
    const auto m = PhoneActionMessage(i, true);
    ASSERT_TRUE(m);
    EXPECT_EQ(static_cast<int>(m->Action), i);
  }
  EXPECT_FALSE(PhoneActionMessage(1, false));  // Home while paused
  EXPECT_FALSE(PhoneActionMessage(-1, true));
  EXPECT_FALSE(PhoneActionMessage(4, true));
}

TEST(MobileStatusHintTest, TextsByMode) {
  const std::string controlling =
      "Controlling phone · click or drag to touch, scroll to swipe, type into focused fields";
  const std::string pointing =
      "Pointing · move to point, click to mark, drag to draw, right-click to clear";
  struct Case {
    const char* Name;
    PhoneStatusInput In;
    std::string Want;
  } cases[] = {
      {"view only", {3, "", "", true, false, true}, "View only"},
      {"view only, no hints", {3, "", "", false, false, true}, ""},
      {"controlling", {3, "ignored", "", true, false, false}, controlling},
      {"controlling, no hints, message", {3, "", "Blocked", false, false, false}, "Blocked"},
      {"controlling, no hints", {3, "", "", false, false, false}, ""},
      {"message equal to the text", {3, "", controlling, true, false, false}, controlling},
      {"waiting",
       {2, "", "", true, true, false},
       "Waiting for control permission on the phone…\n" + pointing},
      {"waiting, own text, no pointing", {2, "Tap Allow", "", true, false, false}, "Tap Allow"},
      {"paused, no hints",
       {4, "", "", false, true, false},
       "Zirare control is paused on the phone"},
      {"paused with message",
       {4, "Paused", "Screen locked", true, false, false},
       "Paused\nScreen locked"},
      {"other mode", {1, "Agent says", "", true, false, false}, "View only\nAgent says"},
      {"other mode, no hints", {0, "", "Busy", false, true, false}, "Busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(MobileStatusHint(c.In), c.Want);
  }
}

TEST(TouchCursorTest, SizePlaceAndWhenShown) {
  EXPECT_EQ(TouchCursorSide(toolkit::Metric{1, 1}), 48);
  EXPECT_EQ(TouchCursorSide(toolkit::Metric{2, 2}), 96);
  EXPECT_EQ(TouchCursorRect({100, 50}, 48), MakeRect(76, 26, 124, 74));

  const picture::Rect display = MakeRect(0, 0, 200, 100);
  struct Case {
    picture::Point At;
    bool Phone, Point, Assist, Excluded;
    bool Want;
  } cases[] = {
      {{10, 10}, true, false, false, false, true},
      {{10, 10}, false, true, false, false, true},
      {{10, 10}, false, false, true, false, true},
      {{10, 10}, false, false, true, true, false},  // the assist tool draws its own
      {{10, 10}, true, false, false, true, true},   // Excluded matters only for assist
      {{10, 10}, false, false, false, false, false},
      {{200, 10}, true, false, false, false, false},  // right edge excluded
      {{10, 100}, true, false, false, false, false},  // bottom edge excluded
      {{-1, -1}, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.At.X << "," << c.At.Y << " " << c.Phone << c.Point << c.Assist << c.Excluded);
    EXPECT_EQ(TouchCursorShown(c.At, display, c.Phone, c.Point, c.Assist, c.Excluded), c.Want);
  }
}

}  // namespace
}  // namespace quarn::remote_client
