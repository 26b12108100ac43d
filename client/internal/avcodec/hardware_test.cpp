/*
 * Checks how a hardware decoder is chosen and how a DRM frame descriptor is read, mostly without a
 * GPU. The choice runs against FakeNodes, which supplies the list of nodes, records every attempt
 * to open one and lets at most one succeed. The listing itself is tried on a temporary directory.
 * The descriptor tests fill AVDRMFrameDescriptor by hand and pass it to zq_drm_planes.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/internal/avcodec/decoder.h"
#include "client/internal/avcodec/hardware_internal.h"
#include "client/internal/avcodec/zq_internal.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::avcodec {
namespace {

const std::string k128 = "/dev/dri/renderD128";
const std::string k129 = "/dev/dri/renderD129";

// Render nodes that exist only in the test; `Works` is the node that opens.
struct FakeNodes {
  // Listed and Works are set by the test; Tried and Decoders gain one entry each per attempt and
  // so stay in step.
  std::vector<std::string> Listed;
  std::string Works;
  std::vector<std::string> Tried;
  std::vector<std::string> Decoders;

  // Both lambdas hold this, so the FakeNodes must outlive the RenderNodes made from it.
  RenderNodes Nodes() {
    return RenderNodes{[this] { return Listed; },
                       [this](const char* decoder, const char* node) -> ZQSoft* {
                         Tried.emplace_back(node);
                         Decoders.emplace_back(decoder);
                         // Any real decoder stands in for the VAAPI one.
                         return node == Works ? zq_soft_new("h264") : nullptr;
                       }};
  }
};

TEST(NewHardware, TriesRenderNodesInOrder) {
  struct Case {
    std::string Name;
    std::vector<std::string> Listed;
    std::string Preferred;
    std::vector<std::string> Tried;
  };
  for (const Case& c : std::vector<Case>{
           {"preferred first", {k128, k129}, k129, {k129, k128}},
           {"preferred already first", {k128, k129}, k128, {k128, k129}},
           {"not a render node", {k128, k129}, "/dev/dri/card0", {k128, k129}},
           {"preferred not listed", {k128}, k129, {k128}},
           {"no preference", {k128, k129}, "", {k128, k129}},
           {"no nodes", {}, k129, {}},
       }) {
    // With Works empty no node opens, so each case runs through its whole list and Tried shows the
    // full order. A preferred path that is not listed is never tried.
    FakeNodes fake{.Listed = c.Listed, .Works = "", .Tried = {}, .Decoders = {}};
    auto d = NewHardware(fake.Nodes(), "hevc", c.Preferred);
    ASSERT_FALSE(d.has_value()) << c.Name;
    EXPECT_EQ(d.error().Message(), "VAAPI hevc is unavailable") << c.Name;
    EXPECT_EQ(fake.Tried, c.Tried) << c.Name;
  }
}

// The preferred node is tried first and fails, so the search has to go on, and the name must show
// the node that opened and not the one preferred.
TEST(NewHardware, FirstWorkingNodeGivesTheDecoder) {
  FakeNodes fake{.Listed = {k128, k129}, .Works = k128, .Tried = {}, .Decoders = {}};
  auto d = NewHardware(fake.Nodes(), "av1", k129);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(fake.Tried, (std::vector<std::string>{k129, k128}));
  // VAAPI decodes AV1 with FFmpeg's own decoder, not libdav1d.
  EXPECT_EQ(fake.Decoders, (std::vector<std::string>{"av1", "av1"}));
  EXPECT_EQ(d->Name(), "av1 (VAAPI · /dev/dri/renderD128)");
  EXPECT_TRUE(d->Hardware());
  EXPECT_FALSE(d->WidenHEVC());
}

TEST(NewHardware, RefusesUnknownCodecBeforeListing) {
  // The node would open if it were tried, so only the codec check can cause the refusal.
  FakeNodes fake{.Listed = {k128}, .Works = k128, .Tried = {}, .Decoders = {}};
  auto d = NewHardware(fake.Nodes(), "libdav1d");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "unsupported codec");
  EXPECT_TRUE(fake.Tried.empty());
}

// The real path on this machine: without a GPU nothing opens and nothing leaks.
TEST(NewHardware, FailsCleanlyWithoutAWorkingNode) {
  // These three give null whether or not the machine has a GPU, so they stand before the skip.
  EXPECT_EQ(zq_hardware_new("hevc", "/nonexistent/renderD128"), nullptr);
  EXPECT_EQ(zq_hardware_new("no-such-decoder", "/dev/dri/renderD128"), nullptr);
  EXPECT_EQ(zq_hardware_new(nullptr, nullptr), nullptr);
  std::error_code ec;
  // With /dev/dri present a real decoder might open, and the error below could not be expected.
  if (std::filesystem::exists("/dev/dri", ec)) GTEST_SKIP() << "this machine has /dev/dri";
  auto d = NewHardware("hevc", k128);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "VAAPI hevc is unavailable");
}

TEST(NewHardware, ListsOnlyRenderNodesInLexicalOrder) {
  testkit::TempDir dir;
  // Created out of order, so that the sorting shows. Plain files will do, since the listing goes
  // by name alone.
  for (const char* name : {"renderD129", "card0", "renderD128", "controlD64"}) {
    std::ofstream(dir / name).put('x');
  }
  // A directory among the entries, left out because its name lacks the prefix.
  std::filesystem::create_directory(dir / "by-path");
  const std::string root = dir.Path().string();
  EXPECT_EQ(listRenderNodes(root),
            (std::vector<std::string>{root + "/renderD128", root + "/renderD129"}));
  EXPECT_TRUE(listRenderNodes(root + "/missing").empty());
}

// A valid base for the tests below: both planes lie in one object, chroma at 8192, which is 64
// rows of 128 bytes. The descriptor number 41 is made up and no file stands behind it.
AVDRMFrameDescriptor nv12Layer() {
  AVDRMFrameDescriptor d{};
  d.nb_objects = 1;
  d.objects[0] = {.fd = 41, .size = 1 << 20, .format_modifier = 0x0100000000000002ULL};
  d.nb_layers = 1;
  d.layers[0].format = 0x3231564e;  // NV12
  d.layers[0].nb_planes = 2;
  d.layers[0].planes[0] = {.object_index = 0, .offset = 0, .pitch = 128};
  d.layers[0].planes[1] = {.object_index = 0, .offset = 8192, .pitch = 128};
  return d;
}

TEST(DMAPlanes, ReadsTheDescriptorLayouts) {
  ZQDMAPlanes out{};
  AVDRMFrameDescriptor one = nv12Layer();
  ASSERT_EQ(zq_drm_planes(&one, &out), 0);
  EXPECT_EQ(out.fd[0], 41);
  // Both planes refer to object 0, so its descriptor appears twice.
  EXPECT_EQ(out.fd[1], 41);
  EXPECT_EQ(out.offset[1], 8192);
  EXPECT_EQ(out.pitch[0], 128);
  EXPECT_EQ(out.modifier[0], 0x0100000000000002ULL);
  EXPECT_EQ(out.modifiers, 1);

  // Two layers (R8 luma, GR88 chroma) in two objects, without modifiers.
  AVDRMFrameDescriptor two{};
  two.nb_objects = 2;
  two.objects[0] = {.fd = 50, .size = 4096, .format_modifier = 0x00ffffffffffffffULL};
  two.objects[1] = {.fd = 51, .size = 4096, .format_modifier = 0};
  two.nb_layers = 2;
  two.layers[0].format = 0x20203852;  // R8
  two.layers[0].nb_planes = 1;
  two.layers[0].planes[0] = {.object_index = 0, .offset = 0, .pitch = 64};
  two.layers[1].format = 0x38385247;  // GR88
  two.layers[1].nb_planes = 1;
  two.layers[1].planes[0] = {.object_index = 1, .offset = 16, .pitch = 64};
  // Cleared so that results of the first descriptor, above all modifiers = 1, cannot pass for
  // those of the second.
  out = {};
  ASSERT_EQ(zq_drm_planes(&two, &out), 0);
  EXPECT_EQ(out.fd[0], 50);
  EXPECT_EQ(out.fd[1], 51);
  EXPECT_EQ(out.offset[1], 16);
  EXPECT_EQ(out.modifiers, 0);
}

// Each case spoils the valid descriptor in one respect. A layout of another shape gives ENOSYS, an
// impossible value within the known layout EINVAL. The huge pitch, 2^31, is one more than a 32-bit
// int holds.
TEST(DMAPlanes, RefusesOtherLayoutsAndBadPlanes) {
  struct Case {
    std::string Name;
    void (*Mangle)(AVDRMFrameDescriptor&);
    int Code;
  };
  for (const Case& c : std::vector<Case>{
           {"three planes", [](auto& d) { d.layers[0].nb_planes = 3; }, AVERROR(ENOSYS)},
           {"other format", [](auto& d) { d.layers[0].format = 0x30313050; }, AVERROR(ENOSYS)},
           {"two NV12 layers", [](auto& d) { d.nb_layers = 2; }, AVERROR(ENOSYS)},
           {"object out of range", [](auto& d) { d.layers[0].planes[1].object_index = 1; },
            AVERROR(EINVAL)},
           {"negative object", [](auto& d) { d.layers[0].planes[0].object_index = -1; },
            AVERROR(EINVAL)},
           {"object count beyond the table",
            [](auto& d) {
              // Index 6 is below the claimed count of 9 but outside the descriptor's array of four
              // objects, so a check against nb_objects alone would read past it.
              d.nb_objects = 9;
              d.layers[0].planes[1].object_index = 6;
            },
            AVERROR(EINVAL)},
           {"zero pitch", [](auto& d) { d.layers[0].planes[0].pitch = 0; }, AVERROR(EINVAL)},
           {"huge pitch", [](auto& d) { d.layers[0].planes[1].pitch = 1LL << 31; },
            AVERROR(EINVAL)},
           {"negative offset", [](auto& d) { d.layers[0].planes[1].offset = -4; }, AVERROR(EINVAL)},
       }) {
    // A fresh descriptor each time, so no case inherits the damage of the one before.
    AVDRMFrameDescriptor d = nv12Layer();
    c.Mangle(d);
    ZQDMAPlanes out{};
    EXPECT_EQ(zq_drm_planes(&d, &out), c.Code) << c.Name;
  }
}

}  // namespace
}  // namespace quarn::avcodec
