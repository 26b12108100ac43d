// One decoded picture on its way from the video reader to the window.
#pragma once

#include <cstdint>
#include <optional>

#include "client/internal/avcodec/decoder.h"
#include "client/internal/avcodec/image.h"
#include "internal/base/context.h"
#include "internal/proto/video_control.h"

namespace quarn::viewer {

struct Frame {
  base::SteadyTime Ready{};
  double AgentMS = 0;
  // Native pictures (native-image mode): the main stream's, and the
  // auxiliary stream's for refinement frames. Empty images otherwise.
  avcodec::Image Main;
  avcodec::Image Aux;
  bool Refinement = false;
  // The visible part of the picture as RGBA (CPU mode).
  std::optional<avcodec::RGBAImage> Image;
  // The main configuration in force when the frame was made.
  proto::VideoConfig Config;
  std::uint64_t Sequence = 0;
  std::uint64_t SourceSequence = 0;
  double DecodeMS = 0;
  double ReceiveDecodeMS = 0;

  // Releases the native images; closing again does nothing.
  void Close() {
    Main.Close();
    Aux.Close();
  }
};

}  // namespace quarn::viewer
