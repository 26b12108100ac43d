// One decoded picture on its way from the video reader to the window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "client/internal/avcodec/decoder.h"
#include "client/internal/avcodec/image.h"
#include "client/internal/viewer/returned_pixels.h"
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
  // Where Image's pixels go back to the video reader once the picture is no
  // longer needed: Close gives them, and a holder that takes the pixels
  // over may give them itself when it lets them go.
  std::shared_ptr<ReturnedPixels> Returns;
  // The main configuration in force when the frame was made.
  proto::VideoConfig Config;
  std::uint64_t Sequence = 0;
  std::uint64_t SourceSequence = 0;
  double DecodeMS = 0;
  double ReceiveDecodeMS = 0;

  // Releases the native images and hands the RGBA pixels back; closing
  // again does nothing.
  void Close() {
    Main.Close();
    Aux.Close();
    if (Image && Returns) Returns->Give(std::move(Image->Pix));
    Image.reset();
  }
};

}  // namespace quarn::viewer
