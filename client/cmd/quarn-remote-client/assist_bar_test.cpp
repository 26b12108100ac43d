/*
 * Runs the assist tool through whole frames and checks what it paints, using a headless ImGui
 * context. Input goes in through the tool's setters, an Update turns it into bubbles, strokes and
 * messages, and a draw or bar pass paints them. Elements are told apart by fill colour alone: Find
 * returns the rectangle a colour covers, or nothing when it was not painted. The order matters in
 * each test: switch on first, then input, then an Update, then drawing.
 */
#include "client/cmd/quarn-remote-client/assist_bar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/assist_tool.h"
#include "client/cmd/quarn-remote-client/picture_area.h"
#include "client/internal/toolkit/imgui_test_util.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;

constexpr toolkit::Color kHelper = toolkit::Hex(0x00A88A);

toolkit::Color alphaOf(toolkit::Color c, std::uint8_t a) {
  c.A = a;
  return c;
}

// The tool's bar and marks drawn into a headless ImGui context; the tool is
// switched on through its frame like the window does.
class AssistDrawTest : public ::testing::Test {
 protected:
  // Usable wants at least one received state that says Available, otherwise the press in switchOn
  // would have no effect.
  explicit AssistDrawTest(ImVec2 display = ImVec2(2000, 1000)) : ui_(display) {
    proto::AssistState s;
    s.Available = true;
    s.Excluded = true;
    assist_.Apply(s);
    if (ui_.Ready()) ui_.Frame([] {});
  }

  // One Update with view-only off and generation 1. RedrawAt stays unset, and now_ stands still,
  // so timed bubbles and ended strokes do not run out between draws.
  bool frame() {
    AssistFrame f;
    f.Now = now_;
    return tool_.Update(
        false, 1, [this](proto::MessagePtr m) { sent_.push_back(std::move(m)); }, f, assist_);
  }
  // The press is a toggle that the next Update takes up, so a second call would switch the tool
  // off again. A failed ASSERT in here leaves only this helper, not the test.
  void switchOn() {
    tool_.Press();
    ASSERT_TRUE(frame());
  }
  // Goes past the text field: Update handles the submitted text in the same frame.
  void submit(std::string text) {
    tool_.EditorSubmitted(std::move(text));
    frame();
  }
  // Draws the marks with the remote screen shown 1:1 from (0, 0) inside
  // `picture`, shifted by `scroll`.
  void draw(picture::Rect picture, float scale = 1, picture::Point scroll = {}) {
    ui_.Frame([&] {
      tool_.Draw(
          ui_.Scale(), kHelper,
          [&](picture::Point p) -> std::optional<picture::Point> {
            // With scroll (500, 500) and the picture at the origin, remote (300, 300) lands at
            // (-200, -200), outside the picture, and the tool gets nullopt for it.
            const picture::Point at{p.X - scroll.X + picture.Min.X, p.Y - scroll.Y + picture.Min.Y};
            if (!picture.Contains(at)) return std::nullopt;
            return at;
          },
          scale, picture, now_);
    });
  }
  // Lays out and paints the bar, so a Find afterwards sees its colours. The rectangle is empty
  // when no bar is shown.
  toolkit::Rect bar(int width, int height) {
    toolkit::Rect r;
    ui_.Frame([&] { r = tool_.Bar(ui_.Scale(), width, height); });
    return r;
  }

  toolkit::testing::HeadlessImGui ui_;
  AssistTool tool_;
  viewer::Assist assist_;
  base::SteadyTime now_ = base::SteadyTime{} + 100s;
  std::vector<proto::MessagePtr> sent_;
};

TEST_F(AssistDrawTest, TheBarIsCentredAboveTheBottomAndNeedsRoom) {
  ASSERT_TRUE(ui_.Ready());
  EXPECT_EQ(bar(2000, 1000), toolkit::Rect{}) << "off: no bar";
  switchOn();
  const toolkit::Rect wide = bar(2000, 1000);
  EXPECT_EQ(wide.X1 - wide.X0, 900);
  // Centred: (2000 - 900) / 2 = 550.
  EXPECT_EQ(wide.X0, 550);
  EXPECT_EQ(wide.Y1, 1000 - 44);
  EXPECT_TRUE(ui_.Find(toolkit::CurrentPalette().Accent)) << "the card's border";
  // The narrowest bar is 200 px and needs a window 16 px wider; at 215 px it is left out rather
  // than squeezed.
  EXPECT_EQ(bar(215, 1000), toolkit::Rect{});
  EXPECT_EQ(bar(216, 1000).X1 - bar(216, 1000).X0, 200);
}

TEST_F(AssistDrawTest, TheMarkerColourShowsOnTheSwatchAndNewStrokesOnly) {
  ASSERT_TRUE(ui_.Ready());
  switchOn();
  tool_.MarkerButton().Click();
  frame();
  tool_.AddInk({10, 10}, false);
  tool_.AddInk({100, 10}, false);
  tool_.EndInk();
  // The stroke takes its colour when Update creates it, so it has to be flushed before the colour
  // steps on.
  frame();
  tool_.StepMarkerColour(1);
  frame();
  tool_.StepMarkerColour(1);
  frame();
  ASSERT_EQ(tool_.MarkerColourIndex(), 2);
  (void)bar(2000, 1000);
  EXPECT_TRUE(ui_.Find(toolkit::Hex(0xFF4545))) << "the swatch";
  tool_.AddInk({10, 300}, false);
  tool_.AddInk({100, 300}, false);
  frame();
  draw(picture::MakeRect(0, 0, 1000, 800));
  // Alpha trunc(255 × 0.45).
  const auto old_stroke = ui_.Find(alphaOf(toolkit::Hex(0xFFD81F), 114));
  const auto new_stroke = ui_.Find(alphaOf(toolkit::Hex(0xFF4545), 114));
  ASSERT_TRUE(old_stroke && new_stroke);
  // The strokes lie at y = 10 and y = 300, which shows that the first one kept its old colour.
  EXPECT_LT(old_stroke->Y1, 100);
  EXPECT_GT(new_stroke->Y0, 200);
  EXPECT_EQ(AssistColour(7), toolkit::Hex(0x00A88A));
}

TEST_F(AssistDrawTest, AStrokeStaysOnePixelWideAtATinyScale) {
  ASSERT_TRUE(ui_.Ready());
  switchOn();
  tool_.MarkerButton().Click();
  frame();
  tool_.AddInk({10, 50}, false);
  tool_.AddInk({500, 50}, false);
  frame();
  // ImGui's anti-aliasing adds the same fringe at every width.
  std::vector<float> heights;
  for (const float scale : {0.02f, 1.0f}) {
    draw(picture::MakeRect(0, 0, 1000, 800), scale);
    const auto stroke = ui_.Find(alphaOf(toolkit::Hex(0xFFD81F), 114));
    ASSERT_TRUE(stroke);
    heights.push_back(stroke->Y1 - stroke->Y0);
  }
  // At scale 1 the stroke is 28 px wide. At 0.02 it would be 0.56 px and is held at 1 px, so the
  // heights differ by 27 once the equal fringes cancel out.
  EXPECT_NEAR(heights[1] - heights[0], 28 - 1, 0.5);
  EXPECT_LE(heights[0], 3.5);
}

TEST_F(AssistDrawTest, ABubbleStaysInsideThePicture) {
  ASSERT_TRUE(ui_.Ready());
  switchOn();
  submit("hello there");
  const float o = 9 + 3 + 5;  // at scale 1: 2.5 dp rounds to 3 px
  // Near the bottom-right corner it opens above and left of the anchor.
  tool_.SetPointer({990, 790}, false);
  draw(picture::MakeRect(0, 0, 1000, 800));
  auto bubble = ui_.Find(kWhite);
  ASSERT_TRUE(bubble);
  // Opening to the right would start at 990 + 17 = 1007, past the picture's 1000 px, so the bubble
  // must end by x = 973 and y = 773 instead.
  EXPECT_LE(bubble->X1, 990 - o);
  EXPECT_LE(bubble->Y1, 790 - o);
  // Away from the edges: below and right.
  tool_.SetPointer({100, 100}, false);
  draw(picture::MakeRect(0, 0, 1000, 800));
  bubble = ui_.Find(kWhite);
  ASSERT_TRUE(bubble);
  EXPECT_GE(bubble->X0, 100 + o);
  EXPECT_GE(bubble->Y0, 100 + o);
  // Wider than the picture: aligned with its left edge.
  tool_.SetPointer({60, 50}, false);
  draw(picture::MakeRect(40, 0, 100, 800));
  // The ring in the helper's colour is the outer edge; the white inside would start 3 px further
  // right.
  bubble = ui_.Find(kHelper);
  ASSERT_TRUE(bubble);
  EXPECT_NEAR(bubble->X0, 40, 1);  // within the fill's anti-aliased edge
}

TEST_F(AssistDrawTest, AnArrowBubbleStopsShortOfTheAnchorAndCentresOnIt) {
  ASSERT_TRUE(ui_.Ready());
  switchOn();
  submit("> here");
  tool_.SetPointer({600, 400}, false);
  draw(picture::MakeRect(0, 0, 1000, 800));
  const float tip = 600 - (9 + 3 + 5);
  const auto arrow = ui_.Find(kArrowOutline);
  const auto bubble = ui_.Find(kWhite);
  ASSERT_TRUE(arrow && bubble);
  // The tip is at 600 - 17 = 583; the outline around it may reach up to 6 px further.
  EXPECT_GT(arrow->X1, tip);
  EXPECT_LE(arrow->X1, tip + 6);
  // The bubble's right edge is 7 + 8 dp left of the tip; its white inside
  // is inset by the 3 px ring.
  EXPECT_NEAR(bubble->X1, tip - 15 - 3, 1);
  EXPECT_NEAR((bubble->Y0 + bubble->Y1) / 2, 400, 1.5);
}

TEST_F(AssistDrawTest, ACopyValueGetsItsBoxAndTheClipboardNoteAfterTheCopy) {
  ASSERT_TRUE(ui_.Ready());
  switchOn();
  // Update reads the switches before the text, so the single frame inside submit is enough for
  // both.
  tool_.WaitSwitch().Toggle.Click();
  submit("Type #secret now");
  tool_.SetPointer({100, 100}, false);
  draw(picture::MakeRect(0, 0, 1000, 800));
  const auto box = ui_.Find(kValueBoxFill);
  ASSERT_TRUE(box);
  EXPECT_FALSE(ui_.Find(kClipboardNote));
  EXPECT_TRUE(ui_.Find(kHelper)) << "the Space hint";
  // Applying the answer only records it. The next Update matches the ID and marks the bubble as
  // copied, and the bubble stays open.
  proto::BubbleAnswer copied;
  copied.ID = tool_.Mine()->ID;
  copied.Answer = proto::BubbleAnswerKind::kCopied;
  assist_.Apply(copied);
  frame();
  draw(picture::MakeRect(0, 0, 1000, 800));
  const auto note = ui_.Find(kClipboardNote);
  ASSERT_TRUE(note);
  EXPECT_GE(note->X0, box->X1 + 8 - 1);
  // The two vertical ranges overlap, so the note stands beside the box and not on a line below it.
  EXPECT_LT(note->Y0, box->Y1);
  EXPECT_GT(note->Y1, box->Y0);
}

TEST_F(AssistDrawTest, TheNameTagGivesWayToPinnedBubblesAndUnshownPinsAreNotDrawn) {
  ASSERT_TRUE(ui_.Ready());
  switchOn();
  tool_.PinSwitch().Toggle.Click();
  // A pinned bubble takes its place from the source point at the moment of submitting, so the
  // point is set first.
  tool_.SetSource({300, 300});
  submit("pinned");
  const toolkit::Color tag_fill = alphaOf(kHelper, 204);
  // The pointer right above the pinned bubble: its own tag would overlap.
  tool_.SetPointer({310, 300}, true);
  draw(picture::MakeRect(0, 0, 1000, 800));
  const auto pinned = ui_.Find(kWhite);
  const auto tags = ui_.Find(tag_fill);
  ASSERT_TRUE(pinned && tags);
  EXPECT_GE(tags->Y0, pinned->Y0) << "only the bubble's own tag";
  // Away from it the tag comes back.
  tool_.SetPointer({800, 100}, true);
  draw(picture::MakeRect(0, 0, 1000, 800));
  const auto both = ui_.Find(tag_fill);
  ASSERT_TRUE(both);
  EXPECT_LT(both->Y0, 150);
  // Scrolled so that the pin's spot is not shown: neither the pin nor its
  // pointer mark.
  tool_.SetPointer({0, 0}, false);
  draw(picture::MakeRect(0, 0, 1000, 800), 1, {500, 500});
  EXPECT_FALSE(ui_.Find(kHelper));
  EXPECT_FALSE(ui_.Find(kMarkOutline));
}

TEST_F(AssistDrawTest, TheEditorKeepsTwoLinesAtOnce) {
  ASSERT_TRUE(ui_.Ready());
  switchOn();
  (void)bar(2000, 1000);  // asks for the focus
  (void)bar(2000, 1000);  // has it
  ASSERT_TRUE(tool_.Editor().Focused());
  ImGuiIO& io = ImGui::GetIO();
  const int enter = 40;
  // KeysDown is indexed by the application's own key numbers; KeyMap tells ImGui which of them is
  // Enter.
  io.KeyMap[ImGuiKey_Enter] = enter;
  const auto shift_enter = [&] {
    io.KeysDown[enter] = true;
    io.KeyShift = true;
    (void)bar(2000, 1000);
    // A frame with the key up is needed, or the next Enter would count as held down and not as a
    // new press.
    io.KeysDown[enter] = false;
    io.KeyShift = false;
    (void)bar(2000, 1000);
  };
  io.AddInputCharactersUTF8("a");
  (void)bar(2000, 1000);
  shift_enter();
  io.AddInputCharactersUTF8("b");
  (void)bar(2000, 1000);
  shift_enter();
  // No Update has run since the typing began, so keepTwoLines had no part in this: the field
  // itself refused the second line feed.
  EXPECT_EQ(tool_.Editor().Text(), "a\nb");
  // Enter sends it.
  io.KeysDown[enter] = true;
  (void)bar(2000, 1000);
  io.KeysDown[enter] = false;
  // The bar only notes the submit; the message goes out, and the editor is emptied, in Update.
  frame();
  ASSERT_EQ(sent_.size(), 1u);
  const auto* bubble = proto::MessageAs<proto::Bubble>(sent_[0]);
  ASSERT_NE(bubble, nullptr);
  EXPECT_EQ(bubble->Text, "a\nb");
  EXPECT_EQ(tool_.Editor().Text(), "");
}

}  // namespace
}  // namespace quarn::remote_client
