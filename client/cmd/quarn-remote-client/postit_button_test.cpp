/*
 * Checks the click as a table of note states, recording what is asked for, and the entry's size in
 * both bars inside a headless frame at scale 2.
 */
#include "client/cmd/quarn-remote-client/postit_button.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/imgui_test_util.h"

namespace quarn::remote_client {
namespace {

TEST(PostitButtonTest, AClickAsksForTheOppositeOnlyWhenTheNoteMayChange) {
  struct Case {
    const char* Name;
    bool ViewOnly;
    std::uint64_t States;
    bool Writable, Shown;
    // The value `show` must receive, or nullopt when it must not be called at all.
    std::optional<bool> Want;
  } cases[] = {
      {"shown", false, 1, true, true, false},
      {"hidden", false, 3, true, false, true},
      {"view only", true, 1, true, true, std::nullopt},
      {"not writable", false, 1, false, false, std::nullopt},
      {"no state yet", false, 0, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    viewer::Postit postit;
    postit.States = c.States;
    postit.Note.Writable = c.Writable;
    postit.Note.Shown = c.Shown;
    // A vector rather than a flag, so a second call for one click would fail too.
    std::vector<bool> asked;
    TogglePostit([&](bool shown) { asked.push_back(shown); }, c.ViewOnly, postit);
    if (c.Want) {
      EXPECT_EQ(asked, std::vector<bool>{*c.Want}) << c.Name;
    } else {
      EXPECT_TRUE(asked.empty()) << c.Name;
    }
  }
}

TEST(PostitButtonTest, TheEntryOfEachBar) {
  toolkit::testing::HeadlessImGui ui(ImVec2(800, 200), 2);
  ASSERT_TRUE(ui.Ready());
  const toolkit::Metric& m = ui.Scale();
  ui.Frame([&] {
    // Without a clickable the entry has no Draw in either bar, even when marked.
    EXPECT_FALSE(PostitToolbarButton(m, nullptr, true, false).Draw);
    EXPECT_FALSE(PostitToolbarButton(m, nullptr, true, true).Draw);
    Clickable click;
    const ToolbarItem session = PostitToolbarButton(m, &click, false, false);
    EXPECT_EQ(session.Label, "Post-it");
    EXPECT_EQ(session.Size.x, ActionButtonSize(m, "Post-it").x + 12);
    const ToolbarItem bar = PostitToolbarButton(m, &click, true, true);
    const ImVec2 label = toolkit::TextSize(toolkit::FontRole::kTiny, "Post-it");
    // At scale 2 the 10 dp gap before the button gives 20 pixels; the label has 18 more on either
    // side.
    EXPECT_EQ(bar.Size.x, 20 + label.x + 2 * 18);
    EXPECT_EQ(bar.Size.y, label.y + 2 * 14);
  });
}

}  // namespace
}  // namespace quarn::remote_client
