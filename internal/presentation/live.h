// What a host hands the live screen share: an opener of a capture-and-encode
// source for one local screen, and, where the source can also read its
// picture back, the hooks that refine still regions losslessly. The engine
// neither captures nor encodes.
//
// Threads: the share calls the opener and every operation of a source on
// one thread of its own, from the first open to the last Close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "internal/base/blob.h"
#include "internal/base/error.h"
#include "internal/exact/cell_set.h"
#include "internal/exact/geometry.h"
#include "internal/exact/grid.h"
#include "internal/proto/core_messages.h"

namespace quarn::presentation {

// Returned by LiveSource::Next (also wrapped): the capture was lost and the
// screen must be opened anew.
inline const base::Error ErrCaptureAnew{"the shared screen must be captured anew"};

// One encoded access unit: Annex-B for H.264 and HEVC, OBUs for AV1.
struct LiveFrame {
  base::Blob Data;
  std::uint64_t AtMicros = 0;
  bool Keyframe = false;
};

struct LiveFormat {
  proto::Codec Codec = proto::Codec::kH264;
  // The coded picture.
  std::uint16_t Width = 0;
  std::uint16_t Height = 0;
  // The part of it that is shown.
  std::uint16_t VisibleWidth = 0;
  std::uint16_t VisibleHeight = 0;

  friend bool operator==(const LiveFormat&, const LiveFormat&) = default;
};

// Capture and encoder of one screen.
class LiveSource {
 public:
  virtual ~LiveSource() = default;
  // Releases capture and encoder; called exactly once per source.
  virtual void Close() = 0;
  // True while the picture must not be shown. Polled at most every 250 ms.
  virtual bool Covered() = 0;
  // Read once, right after the open.
  virtual LiveFormat Format() = 0;
  // The next encoded frame, or none when no frame is ready. The share calls
  // it again at once, so a source waits a short while for a frame before it
  // answers none. ErrCaptureAnew asks for a reopen; any other error ends the
  // share.
  virtual base::Result<std::optional<LiveFrame>> Next() = 0;
};

// What changed on the picture since the previous call.
struct LiveChanges {
  // The changed 64 x 64 cells over the picture's grid; none with Changed
  // means everything changed.
  std::optional<exact::Set> Cells;
  bool Changed = false;
  // Where the pointer is, in picture pixels, when the source knows.
  std::optional<proto::CursorPos> Pointer;
};

// Implemented as well by a source whose picture can be read back, so that
// still regions are refined losslessly.
class LiveRefiner {
 public:
  virtual ~LiveRefiner() = default;
  // The encoder's bitrate; it sets the refinement budget.
  virtual std::uint32_t BitrateKbps() = 0;
  virtual LiveChanges Changes() = 0;
  // Copies `rect` of the current picture into `buf`, exactly
  // Dx x Dy x 4 bytes: blue, green, red, ignored for each pixel, rows
  // packed without gaps.
  virtual base::Status ReadPixels(const exact::Rect& rect, std::span<std::uint8_t> buf) = 0;
  // The picture's size for refinement, or why it cannot be refined.
  virtual base::Result<exact::Grid> Refinable() = 0;
};

// Opens the source; `fallback` asks for the codec every agent decodes
// (H.264) after the agent refused the first.
using LiveOpener = std::function<base::Result<std::unique_ptr<LiveSource>>(bool fallback)>;

}  // namespace quarn::presentation
