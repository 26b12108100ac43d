/*
 * Checks the renderer life cycle and the reduction delay without a GPU or real waiting. A Factory
 * plays back scripted successes and failures through the function given to EnsureRenderer, and
 * hands out FakeRenderers that report their closing back to it. The tests pass times offset from
 * kT0, so a retry a second later is just another argument.
 */
#include "client/cmd/quarn-remote-client/graphics.h"

#include <gtest/gtest.h>

#include <deque>

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The three counters return different values, so a total added to the wrong field in Drop shows up
// in the test.
class FakeRenderer final : public PictureRenderer {
 public:
  std::string Name() const override { return "fake / renderer"; }
  std::string RenderNode() const override { return ""; }
  std::uint64_t ImagesImported() const override { return 3; }
  std::uint64_t ImagesUploaded() const override { return 5; }
  std::uint64_t ImportFallbacks() const override { return 1; }
  base::Status Render(int, int, const linuxgpu::RenderFrame&,
                      const linuxgpu::DrawToolkit&) override {
    return base::Ok();
  }
  void Close() override { ++*Closes; }
  // Points at the Factory's count, which is still readable after Drop has destroyed the renderer.
  // It must be set before Close, which dereferences it.
  int* Closes = nullptr;
};

// Makes renderers from a script of Outcomes: true makes one, false fails.
struct Factory {
  // Each call uses up the front entry; once the script is empty, creation succeeds.
  std::deque<bool> Outcomes;
  int Calls = 0;
  int Closes = 0;
  NewRendererFunc Func() {
    // Captures this, so the Factory must outlive the returned function and the renderers made by
    // it.
    return [this](int, int) -> base::Result<std::unique_ptr<PictureRenderer>> {
      ++Calls;
      const bool ok = Outcomes.empty() || Outcomes.front();
      if (!Outcomes.empty()) Outcomes.pop_front();
      if (!ok) return base::Fail("create EGL OpenGL ES 3 renderer");
      auto r = std::make_unique<FakeRenderer>();
      r->Closes = &Closes;
      return r;
    };
  }
};

// Well after the default GraphicsRetry, which is the clock's zero point, so a fresh state may
// create a renderer at once.
const base::SteadyTime kT0 = base::SteadyTime{} + seconds(100);

TEST(GraphicsTest, AFirstFailureEndsTheWindow) {
  GraphicsState g;
  Factory f{{false}};
  auto st = EnsureRenderer(g, false, kT0, f.Func(), 100, 100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "create EGL OpenGL ES 3 renderer");
  // The first failure returns before the count is raised.
  EXPECT_EQ(g.GraphicsFailures, 0);
}

TEST(GraphicsTest, AfterALossCreationRetriesEverySecondAndGivesUpAfterTwoMoreFailures) {
  GraphicsState g;
  Factory f{{true, false, false, false}};
  ASSERT_TRUE(EnsureRenderer(g, false, kT0, f.Func(), 100, 100));
  EXPECT_EQ(g.RendererName, "fake / renderer");

  ResetRenderer(g, base::Error("GPU device lost"), kT0);
  EXPECT_EQ(g.Graphics, nullptr);
  EXPECT_EQ(f.Closes, 1);
  EXPECT_EQ(g.GraphicsFailures, 1);
  EXPECT_EQ(g.GraphicsRecreations, 1);
  EXPECT_EQ(g.Imported, 3u);
  EXPECT_EQ(g.Uploaded, 5u);
  EXPECT_EQ(g.ImportFallbacks, 1u);

  // Not before the retry time.
  ASSERT_TRUE(EnsureRenderer(g, false, kT0 + milliseconds(999), f.Func(), 100, 100));
  // Still the one call from the start: at 999 ms EnsureRenderer returns Ok without trying the
  // factory.
  EXPECT_EQ(f.Calls, 1);
  // Second failure in a row: logged, retried.
  ASSERT_TRUE(EnsureRenderer(g, false, kT0 + seconds(1), f.Func(), 100, 100));
  EXPECT_EQ(g.GraphicsFailures, 2);
  EXPECT_EQ(g.GraphicsRetry, kT0 + seconds(2));
  // Third: more than two, the window ends.
  auto st = EnsureRenderer(g, false, kT0 + seconds(2), f.Func(), 100, 100);
  EXPECT_FALSE(st);
  // The reset made it 1 and the two failed creations 2 and 3; the last one passes the limit of 2
  // and returns its error.
  EXPECT_EQ(g.GraphicsFailures, 3);
  EXPECT_EQ(g.GraphicsRecreations, 1) << "only resets count as recreations";
}

TEST(GraphicsTest, ASuccessfulCreationAfterFailuresKeepsTheCountUntilARenderSucceeds) {
  GraphicsState g;
  Factory f{{true, false, true}};
  ASSERT_TRUE(EnsureRenderer(g, false, kT0, f.Func(), 100, 100));
  ResetRenderer(g, base::Error("lost"), kT0);
  ASSERT_TRUE(EnsureRenderer(g, false, kT0 + seconds(1), f.Func(), 100, 100));
  ASSERT_TRUE(EnsureRenderer(g, false, kT0 + seconds(2), f.Func(), 100, 100));
  ASSERT_NE(g.Graphics, nullptr);
  // The window zeroes the count after a render that worked; a loss before
  // that is the third failure in a row.
  EXPECT_EQ(g.GraphicsFailures, 2);
  ResetRenderer(g, base::Error("lost"), kT0 + seconds(2));
  EXPECT_GT(g.GraphicsFailures, kMaxGraphicsFailures);
  EXPECT_EQ(g.GraphicsRecreations, 2);
}

TEST(GraphicsTest, NoRendererIsMadeWhileClosing) {
  GraphicsState g;
  Factory f;
  ASSERT_TRUE(EnsureRenderer(g, true, kT0, f.Func(), 100, 100));
  // The empty script would have let creation succeed, so zero calls show that closing alone
  // prevented it.
  EXPECT_EQ(f.Calls, 0);
  EXPECT_EQ(g.Graphics, nullptr);
}

TEST(GraphicsTest, ANewFrameWaitsOneHundredFiftyMillisecondsForTheReduction) {
  const base::SteadyTime at = kT0;
  struct Case {
    bool Bilinear;
    milliseconds Age;
    bool Sharp;
    bool Redraw;
  } cases[] = {
      {false, milliseconds(0), false, true},   {false, milliseconds(149), false, true},
      {false, milliseconds(150), true, false}, {true, milliseconds(0), false, false},
      {true, milliseconds(500), false, false},
  };
  // Ages 149 and 150 ms sit on either side of the limit, where the comparison is strict. The
  // bilinear cases are unsharp at both ages and ask for no redraw, since waiting would not change
  // how they are drawn.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Bilinear << " " << c.Age.count());
    const Reduction r = ReductionFor(c.Bilinear, at, at + c.Age);
    EXPECT_EQ(r.Sharp, c.Sharp);
    EXPECT_EQ(r.RedrawAt.has_value(), c.Redraw);
    if (r.RedrawAt) {
      EXPECT_EQ(*r.RedrawAt, at + milliseconds(150));
    }
  }
}

}  // namespace
}  // namespace quarn::remote_client
