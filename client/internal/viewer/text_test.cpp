/*
 * Pins down, by tables and small sequences, how agent input is cleaned, checked and remembered on
 * the viewer's side. Texts and stream configurations run through tables of named cases, and the
 * name is printed when a case fails. The configuration cases each edit a fresh copy of one
 * accepted configuration. The assist test instead feeds one object a run of messages, so its later
 * expectations rest on the earlier calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/internal/viewer/assist.h"
#include "client/internal/viewer/text_internal.h"
#include "client/internal/viewer/video_internal.h"
#include "internal/base/text.h"

namespace quarn::viewer {
namespace {

TEST(DisplayTextTest, CleansAgentTexts) {
  struct Case {
    std::string Name;
    std::string In;
    std::string Want;
  };
  // Two bad bytes in a row give a single "?". The literal is split before "cd" because c and d
  // would otherwise be read as further hex digits. The explicit length 9 (3 bytes of BOM, NUL,
  // "word", newline) carries the text past the NUL.
  const std::vector<Case> cases = {
      {"zero-width space and tab", "screen\u200blocked\tnow", "screen locked now"},
      {"single letter between spaces", "  a  ", "a"},
      {"invalid bytes",
       "ab\xff\xfe"
       "cd",
       "ab?cd"},
      {"C1 control and soft hyphen", "x\u0085y\u00adz", "x y z"},
      {"BOM and NUL at the ends", std::string("\ufeff\0word\n", 9), "word"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::displayText(c.In), c.Want) << c.Name;

  std::string long_text;
  // The mix of two-byte and one-byte characters makes 600 bytes, and the 300 characters kept take
  // 450, so a limit counted in bytes would fail here.
  for (int i = 0; i < 400; ++i) long_text += (i % 2 == 0) ? "é" : "x";
  EXPECT_EQ(base::text::RuneCount(internal::displayText(long_text)), 300u);
}

// Sits on the upper frame rate limit, so 241 is refused by that one edit.
proto::VideoConfig goodConfig() {
  proto::VideoConfig c;
  c.Generation = 1;
  c.Codec = 3;
  c.Width = 1366;
  c.Height = 768;
  c.VisibleWidth = 1366;
  c.VisibleHeight = 768;
  c.FPS = 240;
  return c;
}

TEST(ValidConfigTest, RefusesWhatCannotBeShown) {
  const std::string packing = "invalid HQ packing configuration";
  const std::string agent = "invalid agent video configuration";
  struct Case {
    std::string Name;
    void (*Edit)(proto::VideoConfig&);
    std::string Want;  // empty: accepted
  };
  // 8192 x 4096 is exactly 33,554,432 pixels, and 8194 x 4096 is the next even width above it. In
  // the last case 65535 + 2 would wrap to 1 in 16 bits and seem to fit.
  const std::vector<Case> cases = {
      {"width 1366 at 240 fps", [](proto::VideoConfig&) {}, ""},
      {"HQ with packing 1", [](proto::VideoConfig& c) { c.HQ = true, c.Packing = 1; }, ""},
      {"largest picture", [](proto::VideoConfig& c) { c.Width = 8192, c.Height = 4096; }, ""},
      {"HQ with packing 0", [](proto::VideoConfig& c) { c.HQ = true; }, packing},
      {"packing without HQ", [](proto::VideoConfig& c) { c.Packing = 1; }, packing},
      {"aux without HQ", [](proto::VideoConfig& c) { c.Stream = 1; }, packing},
      {"stream 2", [](proto::VideoConfig& c) { c.Stream = 2; }, packing},
      {"odd width", [](proto::VideoConfig& c) { c.Width = 1365; }, agent},
      {"fps 0", [](proto::VideoConfig& c) { c.FPS = 0; }, agent},
      {"fps 241", [](proto::VideoConfig& c) { c.FPS = 241; }, agent},
      {"codec 0", [](proto::VideoConfig& c) { c.Codec = 0; }, agent},
      {"side above 16384", [](proto::VideoConfig& c) { c.Width = 16386; }, agent},
      {"16384 x 16384 pixels",
       [](proto::VideoConfig& c) { c.Width = c.Height = c.VisibleWidth = c.VisibleHeight = 16384; },
       agent},
      {"just above the pixel limit", [](proto::VideoConfig& c) { c.Width = 8194, c.Height = 4096; },
       agent},
      {"visible width 0", [](proto::VideoConfig& c) { c.VisibleWidth = 0; }, agent},
      {"visible rectangle past the edge", [](proto::VideoConfig& c) { c.VisibleX = 2; }, agent},
      {"visible sum beyond 16 bits",
       [](proto::VideoConfig& c) { c.VisibleY = 65535, c.VisibleHeight = 2; }, agent},
  };
  for (const Case& c : cases) {
    proto::VideoConfig cfg = goodConfig();
    c.Edit(cfg);
    base::Status st = internal::validConfig(cfg);
    EXPECT_EQ(st ? "" : st.error().Message(), c.Want) << c.Name;
  }
}

TEST(AssistTest, KeepsTheLastSixteenAnswers) {
  Assist a;
  proto::AssistState state;
  state.Available = true;
  state.Colour = 2;
  state.Text = "\u200bhelp\t";
  EXPECT_TRUE(a.Apply(state));
  EXPECT_EQ(a.Text, "help");
  EXPECT_FALSE(a.Apply(proto::Ping{}));

  for (std::uint32_t id = 1; id <= 20; ++id) {
    proto::BubbleAnswer ans;
    ans.ID = id;
    // Even IDs are done and odd ones copied, which lets the last check tell answer 20 from answer
    // 19.
    ans.Answer = id % 2 == 0 ? proto::BubbleAnswerKind::kDone : proto::BubbleAnswerKind::kCopied;
    ASSERT_TRUE(a.Apply(ans));
  }
  // The count covers every answer applied, also the four no longer kept.
  EXPECT_EQ(a.Answers, 20u);
  EXPECT_EQ(a.AnswerID, 20u);
  auto ids = [](const std::vector<proto::BubbleAnswer>& v) {
    std::vector<std::uint32_t> out;
    for (const auto& x : v) out.push_back(x.ID);
    return out;
  };
  std::vector<std::uint32_t> five_to_twenty;
  for (std::uint32_t id = 5; id <= 20; ++id) five_to_twenty.push_back(id);
  EXPECT_EQ(ids(a.Since(0)), five_to_twenty);
  EXPECT_EQ(ids(a.Since(18)), (std::vector<std::uint32_t>{19, 20}));
  EXPECT_TRUE(a.Since(20).empty());
  EXPECT_EQ(a.Since(19).front().Answer, proto::BubbleAnswerKind::kDone);
}

}  // namespace
}  // namespace quarn::viewer
