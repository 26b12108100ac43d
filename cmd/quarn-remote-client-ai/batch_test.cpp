/*
 * Feeds JSON text through ReadBatch and checks both the steps it builds and the words it refuses
 * with. One test follows the fields of accepted steps; the other pairs each bad input with the
 * start of its error message, then tries the largest size still accepted.
 */
#include "cmd/quarn-remote-client-ai/batch.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quarn::remote_client_ai {
namespace {

base::Result<std::vector<proto::AIRequest>> readBatchText(const std::string& text) {
  std::istringstream in(text);
  return ReadBatch(in);
}

// A valid batch padded with spaces to exactly `size` bytes.
std::string paddedBatch(std::size_t size) {
  std::string text = R"([{"action":"shot"}])";
  // Trailing spaces count toward the byte limit but are not a second JSON value. A size below 19
  // would cut the array short instead of padding it.
  text.resize(size, ' ');
  return text;
}

TEST(ReadBatchTest, MakesOneRequestPerActionWithItsChord) {
  auto steps = readBatchText(
      R"([{"Action":"click","X":3,"y":4,"button":"right","frame":9},{"action":"key","key":"Ctrl+Alt"},)"
      R"({"action":"scroll","direction":"down","steps":3},{"action":"type","text":"hé"},{"action":"wait"}])");
  ASSERT_TRUE(steps) << steps.error().Message();
  ASSERT_EQ(steps->size(), 5u);
  const auto& click = (*steps)[0];
  EXPECT_EQ(click.Operation, "click");
  EXPECT_EQ(click.X, 3);
  EXPECT_EQ(click.Y, 4);
  EXPECT_EQ(click.Button, "right");
  EXPECT_EQ(click.Frame, 9u);
  EXPECT_FALSE(click.Shot || click.Wait);
  // A chord ending in a modifier is a valid key step.
  EXPECT_EQ((*steps)[1].Keys, (std::vector<std::uint16_t>{17, 18}));
  EXPECT_EQ((*steps)[2].Steps, 3);
  EXPECT_EQ((*steps)[3].Text, "hé");
}

TEST(ReadBatchTest, RefusesBadInputWithItsOwnText) {
  std::string many = "[";
  // Each wait step is valid alone, so the refusal of all 33 comes from the workflow check on the
  // whole list.
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + R"({"action":"wait"})";
  many += "]";
  struct Case {
    std::string Input, Want;
  } cases[] = {
      {paddedBatch(kMaxBatchJSON + 1), "batch JSON is too large"},
      {"[]", "proto: invalid AI workflow"},
      {many, "proto: invalid AI workflow"},
      {R"([{"action":"shot","frame":3}])", "proto: invalid AI workflow"},
      {R"([{"action":"type","text":"a","x":1}])", "proto: invalid AI workflow"},
      {R"([{"action":"jump"}])", "proto: invalid AI workflow"},
      {R"([{"action":"shot"}] [])", "use one JSON array of batch actions"},
      {R"([{"action":"shot","colour":1}])", "read batch JSON: "},
      {R"({"action":"shot"})", "read batch JSON: "},
      {R"([{"action":"shot"})", "read batch JSON: "},
      {R"([{"action":"shot"},{"action":"key","key":"Ctrl+Nope"}])",
       "step 2: use a letter, digit, named key, or chord such as Ctrl+Shift+S"},
  };
  for (const Case& c : cases) {
    auto got = readBatchText(c.Input);
    ASSERT_FALSE(got) << c.Input.substr(0, 80);
    // rfind with position 0 tests for a prefix, because some messages go on with the parser's own
    // text.
    EXPECT_EQ(got.error().Message().rfind(c.Want, 0), 0u)
        << c.Input.substr(0, 80) << ": " << got.error().Message();
  }
  // Exactly the limit passes; one byte more is the first case above.
  EXPECT_TRUE(readBatchText(paddedBatch(kMaxBatchJSON)));
}

}  // namespace
}  // namespace quarn::remote_client_ai
