/*
 * Checks the JSON form of Options both ways: what encoding writes for default and for filled
 * fields, and what decoding accepts or refuses.
 */
#include "internal/presentation/options.h"

#include <gtest/gtest.h>

namespace quarn::presentation {
namespace {

TEST(OptionsTest, JSONLeavesOutTheEmptyFieldsFromLoopOn) {
  EXPECT_EQ(base::json::Encode(Options{}), R"({"Screen":0,"Speed":0,"From":0,"Fullscreen":false})");
  Options o;
  o.Screen = 2;
  o.Speed = 4;
  o.From = 1500000;
  o.Interval = 7;
  o.Music = {"/music/a.mp3", "b.flac"};
  o.Song = "b.flac";
  const std::string text = base::json::Encode(o);
  EXPECT_EQ(text, R"({"Screen":2,"Speed":4,"From":1500000,"Fullscreen":false,"Interval":7,)"
                  R"("Music":["/music/a.mp3","b.flac"],"Song":"b.flac"})");
  // Keys match in upper or lower case, and fields missing from the text are no error.
  auto back = base::json::Decode<Options>(R"({"screen":2,"SPEED":4,"From":1500000,"Loop":true})");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Screen, 2);
  EXPECT_EQ(back->Speed, 4);
  EXPECT_EQ(back->From, 1500000u);
  EXPECT_TRUE(back->Loop);
  // 300 does not fit the 8-bit Screen, which ends at 255; decoding must fail, not wrap to 44.
  EXPECT_FALSE(base::json::Decode<Options>(R"({"Screen":300})"));
}

}  // namespace
}  // namespace quarn::presentation
