// The picture without the GPU renderer: frames arrive as RGBA images, the
// window keeps the picture to show (with the lossless cells composed into a
// copy) and draws it with the toolkit's image drawing. While the picture
// stands still and is drawn smaller than its source, a background reducer
// shrinks it on the processor to exactly the displayed size.
//
// CpuPicture and Reducer hold no GL state and are tested on their own;
// SoftwarePicture adds the textures of the window's GL context (main
// thread, with that context current).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/internal/avcodec/decoder.h"
#include "client/internal/picture/layout.h"
#include "client/internal/picture/rect.h"
#include "client/internal/picture/shrinker.h"
#include "client/internal/viewer/returned_pixels.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/exact/held.h"

namespace quarn::remote_client {

// ---------------------------------------------------------------- exact

// The session's queued lossless ops of `generation` up to source sequence
// `source`, in the order to apply them.
using TakeExactFunc =
    std::function<std::vector<exact::Op>(std::uint64_t generation, std::uint64_t source)>;

// Brings the held cells up to the shown frame: a new generation empties
// them (a change), then every op taken is applied in order (each a change).
// The first op that cannot be applied (a tile outside the picture or of
// the wrong size) stops it with that op's error; the ops applied before it
// stay. The caller logs the error and ends the session with it. `take` may
// be empty (no session): nothing is taken.
base::Result<bool> FollowExact(exact::Held& held, std::uint64_t generation, std::uint64_t source,
                               const TakeExactFunc& take);

// The error a session ends with when its lossless ops cannot be applied:
// the op's own error (same message, found by base::Is), marked as one that
// passes by itself, so the window reconnects and the agent starts afresh.
base::Error ExactFailure(const base::Error& err);

// FollowExact for the window's session poll: an op that cannot be applied
// is logged as "[EXACT] <error>" and the session is ended through `end`
// with ExactFailure of it (the window then reconnects). True when the held
// cells changed; false after such a failure.
bool FollowExactOrEnd(exact::Held& held, std::uint64_t generation, std::uint64_t source,
                      const TakeExactFunc& take,
                      const std::function<void(const base::Error&)>& end);

// ---------------------------------------------------------------- reducer

// A picture is reduced only once it has stood still this long.
inline constexpr std::chrono::milliseconds kReduceAfter{20};

// One reduction: the request and, once done, its result.
struct PictureReduction {
  std::uint64_t Serial = 0;  // of the picture it was asked for
  std::shared_ptr<const picture::RGBA> Src;
  picture::Rect Source;   // in Src's own coordinates
  picture::Point Size;    // target width and height
  base::SteadyTime At{};  // when the picture was made
  // The result: Size large, origin 0,0; and how long the shrink took.
  std::shared_ptr<const picture::RGBA> Img;
  std::chrono::nanoseconds Took{0};

  // Same picture, same source rectangle, same size.
  bool Same(const PictureReduction& o) const {
    return Serial == o.Serial && Source == o.Source && Size == o.Size;
  }
};

// Shrinks the newest still picture on a worker of its own. The worker runs
// from the first request to Close; a request after Close starts a new one.
// Lock: mu_ alone, never held during a shrink nor while calling invalidate.
class Reducer {
 public:
  explicit Reducer(base::Clock& clock = base::RealClock()) : clock_(&clock) {}
  ~Reducer() { Close(); }
  Reducer(const Reducer&) = delete;
  Reducer& operator=(const Reducer&) = delete;

  // The finished reduction matching `request`, or none: then `request`
  // becomes the one to make (20 ms after its At) and the worker calls
  // `invalidate` once it is done.
  std::shared_ptr<const PictureReduction> Want(std::function<void()> invalidate,
                                               const PictureReduction& request);
  // How long the last finished reduction took; zero when none.
  std::chrono::nanoseconds Took();
  // Stops the worker, waits for it (a shrink under way finishes and its
  // result is dropped) and forgets the requests.
  void Close();

 private:
  // One worker's life: its stop and its wake-up.
  struct Worker {
    base::Context Stop;
    base::CancelFunc Cancel;
    bool Wake = false;  // guarded by the reducer's mu_
  };
  void run(std::shared_ptr<Worker> worker, std::function<void()> invalidate);

  base::Clock* clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<PictureReduction> next_;        // guarded by mu_
  std::shared_ptr<const PictureReduction> done_;  // guarded by mu_
  std::shared_ptr<Worker> worker_;                // guarded by mu_
  std::jthread thread_;                           // guarded by mu_
};

// ---------------------------------------------------------------- picture

// Whether a picture placed by `geometry` is worth reducing: allowed, not one
// to one, shown, and smaller than its visible source on at least one axis
// (an enlargement never is).
bool WantsReduction(const picture::Placement& geometry, bool reduce);

// Where and how the software picture is drawn this frame.
struct CpuLayout {
  // Destination relative to the area's origin; Source in picture pixels.
  picture::Placement Geometry;
  // When set, its Img is drawn pixel for pixel at Geometry.Destination;
  // otherwise Shown is scaled by the toolkit.
  std::shared_ptr<const PictureReduction> Reduced;
};

// The window's software picture; the window loop owns it.
class CpuPicture {
 public:
  explicit CpuPicture(base::Clock& clock = base::RealClock()) : clock_(&clock), reduce_(clock) {}

  // A new frame image (compared by identity; null: none), with the held
  // cells when they belong to its generation. Does nothing for the image
  // already held unless `force`. The frame image is never written: cells
  // are composed into a copy.
  void Update(std::shared_ptr<const picture::RGBA> frame, const exact::Held* held, bool force);
  // Forgets the pictures; a reduction asked for them no longer matches.
  void Clear();
  // The geometry in an area of area_w x area_h for `mode` and `scroll`, and
  // the reduction to draw when `reduce` allows one, the picture is reduced
  // on an axis (never enlarged) and the mode is not one to one. Empty
  // without a picture.
  CpuLayout Layout(int area_w, int area_h, picture::LayoutMode mode, picture::Point scroll,
                   bool reduce, const std::function<void()>& invalidate);

  const std::shared_ptr<const picture::RGBA>& Frame() const { return frame_; }
  const std::shared_ptr<const picture::RGBA>& Shown() const { return shown_; }
  std::uint64_t Serial() const { return serial_; }
  base::SteadyTime At() const { return at_; }
  Reducer& Reduce() { return reduce_; }

 private:
  base::Clock* clock_;
  std::shared_ptr<const picture::RGBA> frame_;
  std::shared_ptr<const picture::RGBA> shown_;
  base::SteadyTime at_{};
  std::uint64_t serial_ = 0;
  Reducer reduce_;
};

// Whether an RGBA image's rows lie within its bytes (overflow-safe).
bool RGBAFits(const avcodec::RGBAImage& image);
// The decoder's image as a picture whose top-left lies at `origin` (the
// frame's visible origin, where the lossless cells place it), its pixels
// moved; null when its rows do not fit its bytes or the origin is out of
// range. With `returns`, the pixels go back there when the picture is freed,
// for the video reader to fill with a later frame.
std::shared_ptr<const picture::RGBA> PictureOf(
    avcodec::RGBAImage&& image, picture::Point origin,
    std::shared_ptr<viewer::ReturnedPixels> returns = nullptr);

// ---------------------------------------------------------------- GL

// A picture uploaded as a texture of the window's GL context; uploads again
// only for another picture (by identity). Main thread, context current.
class PictureTexture {
 public:
  PictureTexture() = default;
  // Release must have run: the texture belongs to a GL context.
  ~PictureTexture() = default;
  PictureTexture(const PictureTexture&) = delete;
  PictureTexture& operator=(const PictureTexture&) = delete;

  // A picture whose rows do not fit its bytes is refused and nothing shown.
  base::Status Show(const std::shared_ptr<const picture::RGBA>& image);
  // Uploads even the picture already shown (one drawn into again).
  base::Status Upload(const picture::RGBA& image);
  // Nothing to draw until the next Show; the texture stays for reuse.
  void Forget() {
    image_.reset();
    shown_ = false;
  }
  void Release();
  // The texture for the toolkit's image drawing; 0 when none.
  std::uint32_t Texture() const { return shown_ ? texture_ : 0; }

 private:
  std::uint32_t texture_ = 0;
  bool shown_ = false;
  std::shared_ptr<const picture::RGBA> image_;
};

// The window's software picture: the picture, its reduction and the remote
// cursor's patch, with their textures.
class SoftwarePicture {
 public:
  SoftwarePicture() = default;
  // Before first use; the reducer waits on this clock.
  void SetClock(base::Clock& clock) { cpu_ = std::make_unique<CpuPicture>(clock); }

  CpuPicture& Cpu() { return *cpu_; }
  const CpuPicture& Cpu() const { return *cpu_; }
  // Nothing to show until the next Update (the textures stay for reuse).
  void Reset() { cpu_->Clear(); }
  // Frees the textures (GL context current).
  void Release();

  PictureTexture Picture;
  PictureTexture Reduced;
  PictureTexture Cursor;

 private:
  std::unique_ptr<CpuPicture> cpu_ = std::make_unique<CpuPicture>();
};

}  // namespace quarn::remote_client
