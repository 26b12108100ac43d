// Choosing the render node for a VAAPI decoder.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "client/internal/avcodec/decoder.h"
#include "client/internal/avcodec/hardware_internal.h"

namespace quarn::avcodec {
namespace {

constexpr std::string_view kRenderDir = "/dev/dri";
constexpr std::string_view kRenderPrefix = "renderD";

bool hardwareCodec(std::string_view codec) {
  return codec == "av1" || codec == "hevc" || codec == "h264";
}

}  // namespace

// The error_code overloads are used for opening and stepping alike, so a missing /dev/dri does not
// throw.
std::vector<std::string> listRenderNodes(std::string_view dir) {
  std::vector<std::string> nodes;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kRenderPrefix)) nodes.push_back(it->path().string());
  }
  // A failed increment ends the loop just as the last entry does; only ec tells the two apart.
  if (ec) return {};
  // Directories are read in no fixed order, so sorting makes the order of tries repeatable.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

const RenderNodes& SystemRenderNodes() {
  // The table is built once, but its List reads the directory anew on each call.
  static const RenderNodes kNodes{[] { return listRenderNodes(kRenderDir); }, zq_hardware_new};
  return kNodes;
}

base::Result<Decoder> NewHardware(std::string_view codec, std::string_view preferred) {
  return NewHardware(SystemRenderNodes(), codec, preferred);
}

base::Result<Decoder> NewHardware(const RenderNodes& nodes, std::string_view codec,
                                  std::string_view preferred) {
  if (!hardwareCodec(codec)) return base::Fail("unsupported codec");
  std::vector<std::string> paths = nodes.List ? nodes.List() : std::vector<std::string>{};
  // The renderer's own GPU first, when it is one of the listed nodes.
  if (!preferred.empty()) {
    auto it = std::find(paths.begin(), paths.end(), preferred);
    // Only the front part turns, so the others keep their order: 128, 129, 130 with 130 preferred
    // becomes 130, 128, 129.
    if (it != paths.end()) std::rotate(paths.begin(), it, it + 1);
  }
  // FFmpeg's own decoder of that name; for AV1 the built-in one, which does VAAPI.
  const std::string decoder(codec);
  for (const std::string& path : paths) {
    // A null handle means this node cannot serve, and the next is tried; the first handle ends the
    // search.
    ZQSoft* handle = nodes.Open ? nodes.Open(decoder.c_str(), path.c_str()) : nullptr;
    if (handle != nullptr) {
      return Decoder(handle, fmt::format("{} (VAAPI · {})", codec, path), true);
    }
  }
  // Reached with an empty list too.
  return base::Fail(base::Errorf("VAAPI {} is unavailable", codec));
}

}  // namespace quarn::avcodec
