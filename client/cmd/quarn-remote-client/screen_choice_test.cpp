#include "client/cmd/quarn-remote-client/screen_choice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::remote_client {
namespace {

// A list `id` of `count` screens with screen `shown` on view.
viewer::Screens screens(std::uint32_t id, int count, int shown, int reason, std::uint64_t seq) {
  viewer::Screens s;
  s.List.ListID = id;
  s.List.Shown = static_cast<std::uint8_t>(shown);
  s.List.Reason = static_cast<std::uint8_t>(reason);
  for (int i = 0; i < count; ++i) {
    proto::Screen screen;
    screen.X = i * 1920;
    screen.Width = 1920;
    screen.Height = 1080;
    s.List.Screens.push_back(screen);
  }
  s.Seq = seq;
  return s;
}

TEST(ScreenChoiceTest, ARequestOrTheNoticeInItsPlace) {
  struct Case {
    int Wanted;
    std::size_t Count;
    int Shown;
    bool Select;
    std::string Notice;
  };
  const Case cases[] = {
      {1, 1, 1, false, "Only one screen"},
      // The count check comes before the range check.
      {3, 1, 1, false, "Only one screen"},
      {2, 0, 0, false, "Only one screen"},
      {3, 2, 1, false, "There is no screen 3 · 2 screens"},
      {17, 16, 1, false, "There is no screen 17 · 16 screens"},
      // No screen 0: a request for it would be malformed.
      {0, 2, 1, false, "There is no screen 0 · 2 screens"},
      {2, 2, 2, false, "Screen 2 of 2"},
      {2, 2, 1, true, ""},
      {16, 16, 1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Wanted) + " of " + std::to_string(c.Count));
    const ScreenDecision d = ScreenChoice(c.Wanted, c.Count, c.Shown);
    EXPECT_EQ(d.Select, c.Select);
    EXPECT_EQ(d.Notice, c.Notice);
  }
}

TEST(ScreenChoiceTest, ListNoticesByReason) {
  EXPECT_EQ(ScreenListNotice(screens(7, 3, 2, 1, 1).List), "Screen 2 of 3");
  EXPECT_EQ(ScreenListNotice(screens(7, 2, 1, 2, 1).List),
            "That screen is gone · showing screen 1 of 2");
  EXPECT_EQ(ScreenListNotice(screens(7, 2, 1, 0, 1).List), "");
}

TEST(ScreenChoiceTest, OnlyARequestThatWentOutIsRemembered) {
  const viewer::Screens list = screens(7, 3, 1, 0, 1);
  std::vector<std::string> sent;
  const auto sender = [&](base::Status result) {
    return [&sent, result](const proto::SelectScreen& r) {
      sent.push_back(std::to_string(r.ListID) + "/" + std::to_string(r.Index));
      return result;
    };
  };
  ScreenMemory remembered{5, 2};

  // The screen shown: a notice, nothing sent, nothing remembered.
  ScreenChosen c = ChooseScreen(1, list.List, remembered, sender(base::Ok()));
  EXPECT_EQ(c.Notice, "Screen 1 of 3");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(remembered, (ScreenMemory{5, 2}));

  // A failed send keeps the old choice and hands back the error.
  c = ChooseScreen(3, list.List, remembered, sender(base::Fail("broken pipe")));
  ASSERT_FALSE(c.Sent);
  EXPECT_EQ(c.Sent.error().Message(), "broken pipe");
  EXPECT_EQ(c.Notice, "");
  EXPECT_EQ(remembered, (ScreenMemory{5, 2}));

  c = ChooseScreen(3, list.List, remembered, sender(base::Ok()));
  EXPECT_TRUE(c.Sent);
  EXPECT_EQ(c.Notice, "");
  EXPECT_EQ(remembered, (ScreenMemory{7, 3}));
  EXPECT_THAT(sent, ::testing::ElementsAre("7/3", "7/3"));
}

TEST(ScreenChoiceTest, ANewListNoticesRemembersAndReselectsOnce) {
  ScreenMemory remembered{7, 2};
  bool reselect = true;
  viewer::Screens seen;

  // The same sequence number is no new list, whatever it holds.
  ScreenListStep step = NextScreenList(seen, screens(7, 2, 1, 0, 0), remembered, reselect);
  EXPECT_FALSE(step.New);
  EXPECT_TRUE(reselect);

  // The first list after a redial, no notice, same list: screen 2 again.
  seen = screens(7, 2, 1, 0, 1);
  step = NextScreenList(viewer::Screens{}, seen, remembered, reselect);
  EXPECT_TRUE(step.New);
  EXPECT_EQ(step.Notice, "");
  EXPECT_EQ(step.Reselect, 2);
  EXPECT_FALSE(reselect);
  // Used up: the next list showing screen 1 stays as it is.
  step = NextScreenList(seen, screens(7, 2, 1, 0, 2), remembered, reselect);
  EXPECT_EQ(step.Reselect, 0);

  // A notice remembers what the agent now shows and keeps the reselection
  // armed for a list without one.
  reselect = true;
  step = NextScreenList(seen, screens(7, 1, 1, 2, 3), remembered, reselect);
  EXPECT_EQ(step.Notice, "That screen is gone · showing screen 1 of 1");
  EXPECT_EQ(step.Reselect, 0);
  EXPECT_EQ(remembered, (ScreenMemory{7, 1}));
  EXPECT_TRUE(reselect);
}

TEST(ScreenChoiceTest, NoReselectionOutsideTheRememberedList) {
  struct Case {
    const char* Name;
    ScreenMemory Remembered;
    viewer::Screens List;
  };
  const Case cases[] = {
      {"another list", {7, 2}, screens(8, 2, 1, 0, 1)},
      {"already shown", {7, 2}, screens(7, 2, 2, 0, 1)},
      {"no choice", {7, 0}, screens(7, 2, 1, 0, 1)},
      // A screen the list no longer has is never asked for.
      {"beyond the list", {7, 3}, screens(7, 2, 1, 0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ScreenMemory remembered = c.Remembered;
    bool reselect = true;
    const ScreenListStep step = NextScreenList(viewer::Screens{}, c.List, remembered, reselect);
    EXPECT_EQ(step.Reselect, 0);
    EXPECT_FALSE(reselect) << "the first list without a notice uses the reselection up";
    EXPECT_EQ(remembered, c.Remembered);
  }
}

}  // namespace
}  // namespace quarn::remote_client
