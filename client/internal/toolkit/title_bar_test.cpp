/*
 * Tests the title bar on three levels: its geometry as plain numbers, its drawing by looking up
 * what a headless ImGui frame painted in a given colour, and its buttons by the requests they
 * send. A recording window stands in for the real one and keeps the requests in order. Pointer
 * input is set before a frame runs, and hover depends on the frame before, so the tests draw extra
 * frames before they press or look for a hover fill.
 */
#include "client/internal/toolkit/title_bar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/internal/toolkit/imgui_test_util.h"

namespace quarn::toolkit {
namespace {

class RecordingWindow : public WindowActions {
 public:
  void Minimize() override { Calls.push_back("minimize"); }
  void SetMaximized(bool maximized) override {
    Calls.push_back(maximized ? "maximize" : "restore");
  }
  void Close() override { Calls.push_back("close"); }
  void SetMoveHandle(std::optional<Rect> area) override { Handle = area; }

  std::vector<std::string> Calls;
  // Starts as a rectangle no layout produces, so a test that expects an empty handle shows that
  // Layout cleared it.
  std::optional<Rect> Handle = Rect{-1, -1, -1, -1};
};

// The numbers hang together: 800 - 3 * 46 = 662 for the title area, 662 - 32 = 630 for the text,
// and buttons at 662, 800 - 92 = 708 and 800 - 46 = 754.
TEST(TitleBarTest, Geometry) {
  const TitleBarGeometry g = LayTitleBar(800, Metric{1, 1});
  EXPECT_EQ(g.Height, 36);
  EXPECT_EQ(g.ButtonWidth, 46);
  EXPECT_EQ(g.ButtonHeight, 35);
  EXPECT_EQ(g.TitleArea, 662);
  EXPECT_EQ(g.MoveHandle, (Rect{0, 0, 662, 36}));
  EXPECT_EQ(g.TitleX, 16);
  EXPECT_EQ(g.TitleMaxWidth, 630);
  EXPECT_EQ(g.MinimizeX, 662);
  EXPECT_EQ(g.MaximizeX, 708);
  EXPECT_EQ(g.CloseX, 754);

  const TitleBarGeometry twice = LayTitleBar(1600, Metric{2, 2});
  EXPECT_EQ(twice.Height, 72);
  EXPECT_EQ(twice.ButtonHeight, 71);  // the separator stays one device pixel
  EXPECT_EQ(twice.CloseX, 1600 - 92);
  EXPECT_EQ(twice.GlyphBox, 20);
}

TEST(TitleBarTest, NarrowWindowHasNoMoveHandleOrTitle) {
  // 138 is exactly three buttons, so the title area is 0, the edge case that must already yield no
  // handle; 100 makes it negative, -38.
  for (const int width : {100, 138}) {
    SCOPED_TRACE(width);
    const TitleBarGeometry g = LayTitleBar(width, Metric{1, 1});
    EXPECT_FALSE(g.MoveHandle);
    EXPECT_EQ(g.TitleMaxWidth, 0);
    EXPECT_LE(g.MinimizeX, 0);  // cut off by the clip

    testing::HeadlessImGui ui(ImVec2(static_cast<float>(width), 100));
    ASSERT_TRUE(ui.Ready());
    RecordingWindow window;
    TitleBar bar;
    int height = 0;
    ui.Frame([&] { height = bar.Layout(window, "Quarn Zirare", false, width, ui.Scale()); });
    EXPECT_EQ(height, 36);
    EXPECT_FALSE(window.Handle);
    EXPECT_FALSE(ui.Find(kDarkPalette.MutedText));  // no title drawn
  }
}

class TitleBarFrameTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 800;

  void Frame(float x, float y, bool down, bool maximized = false,
             const std::string& title = "Quarn Zirare — Computers") {
    ui_.Pointer(x, y, down);
    ui_.Frame([&] { bar_.Layout(window_, title, maximized, kWidth, ui_.Scale()); });
  }

  // Three frames: the first lets ImGui see the pointer over the button, the second presses, the
  // third releases and reports the click. The flag goes to all three because Layout uses the one
  // from the frame of the release.
  void Click(float x, float y, bool maximized) {
    Frame(x, y, false, maximized);
    Frame(x, y, true, maximized);
    Frame(x, y, false, maximized);
  }

  testing::HeadlessImGui ui_{ImVec2(kWidth, 200)};
  RecordingWindow window_;
  TitleBar bar_;
};

TEST_F(TitleBarFrameTest, HoverFillsStopAboveTheSeparator) {
  ASSERT_TRUE(ui_.Ready());
  Frame(kWidth - 10, 10, false);  // ImGui knows the hovered window from the frame before
  Frame(kWidth - 10, 10, false);
  const auto red = ui_.Find(kCloseHover);
  ASSERT_TRUE(red);
  EXPECT_EQ(red->X0, kWidth - 46);
  EXPECT_EQ(red->X1, kWidth);
  EXPECT_EQ(red->Y0, 0);
  EXPECT_EQ(red->Y1, 35);
  const auto separator = ui_.Find(kDarkPalette.Line);
  ASSERT_TRUE(separator);
  EXPECT_EQ(separator->Y0, 35);
  EXPECT_EQ(separator->Y1, 36);
  EXPECT_EQ(separator->X1, kWidth);

  // One frame is enough here: ImGui already knows the window from the earlier frames, and only the
  // pointer's place within it changes.
  Frame(662 + 5, 30, false);  // over minimise
  EXPECT_FALSE(ui_.Find(kCloseHover));
  const auto surface = ui_.Find(kDarkPalette.Surface);
  ASSERT_TRUE(surface);
  EXPECT_EQ(surface->X0, 662);
  EXPECT_EQ(surface->X1, 708);
  EXPECT_EQ(surface->Y1, 35);

  Frame(300, 10, false);  // over the title: no button fill
  EXPECT_FALSE(ui_.Find(kCloseHover));
  EXPECT_FALSE(ui_.Find(kDarkPalette.Surface));
  EXPECT_EQ(window_.Handle, (Rect{0, 0, 662, 36}));
}

TEST_F(TitleBarFrameTest, ClicksAskTheWindow) {
  ASSERT_TRUE(ui_.Ready());
  struct Case {
    float X;
    bool Maximized;
    const char* Want;
  };
  // Each X lies inside one button: minimise covers 662 to 708, maximise or restore 708 to 754,
  // close 754 to 800.
  const Case cases[] = {
      {670, false, "minimize"},
      {720, false, "maximize"},
      {720, true, "restore"},  // the caller's flag decides, not the click
      {780, false, "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    window_.Calls.clear();
    Click(c.X, 12, c.Maximized);
    // Comparing the whole list also catches a second call, such as one click reported in two
    // frames.
    EXPECT_EQ(window_.Calls, std::vector<std::string>{c.Want});
  }
  window_.Calls.clear();
  Click(300, 12, false);  // the title area is the move handle, no button
  EXPECT_TRUE(window_.Calls.empty());
}

TEST_F(TitleBarFrameTest, LongTitleEndsInAnEllipsisBeforeTheButtons) {
  ASSERT_TRUE(ui_.Ready());
  std::string title = "Quarn Zirare — Helvo 123-456 · ";
  for (int i = 0; i < 20; ++i) title += "очень длинное имя ";
  // The pointer is kept outside the window so that no button is hovered.
  ui_.Pointer(-1, -1, false);
  ui_.Frame([&] { bar_.Layout(window_, title, false, kWidth, ui_.Scale()); });
  const auto text = ui_.Find(kDarkPalette.MutedText);
  ASSERT_TRUE(text);
  EXPECT_GE(text->X0, 16);
  EXPECT_LE(text->X1, 16 + 630);  // keeps 16 dp before the buttons
  // The lookup without fallback returns null if the font lacks the character; a substitute glyph
  // would make the checks below meaningless. Draw data holds no characters, so the ellipsis is
  // recognised by its corner in the font texture.
  const ImFontGlyph* ellipsis = FontFor(FontRole::kSmall)->FindGlyphNoFallback(0x2026);
  ASSERT_NE(ellipsis, nullptr);
  EXPECT_TRUE(ui_.DrewUV(ImVec2(ellipsis->U0, ellipsis->V0)));

  // The counter-check: a title that fits must not draw that glyph, so the match above came from
  // the shortening.
  ui_.Frame([&] { bar_.Layout(window_, "Short", false, kWidth, ui_.Scale()); });
  EXPECT_FALSE(ui_.DrewUV(ImVec2(ellipsis->U0, ellipsis->V0)));

  // A title with a line break stays one line, centred in the bar, cut there.
  ui_.Frame([&] { bar_.Layout(window_, "office-pc\nsecond\nthird", false, kWidth, ui_.Scale()); });
  EXPECT_TRUE(ui_.DrewUV(ImVec2(ellipsis->U0, ellipsis->V0)));
  const auto line = ui_.Find(kDarkPalette.MutedText);
  ASSERT_TRUE(line);
  EXPECT_GT(line->Y0, 4);
  EXPECT_LT(line->Y1, 32);
}

}  // namespace
}  // namespace quarn::toolkit
