/*
 * Composes held exact pixels over a frame in main memory, shrinks the result on a worker thread
 * when it is drawn smaller, and uploads images to OpenGL textures. PictureOf wraps a decoded
 * image, CpuPicture::Update takes a picture as its frame, and Layout places it and asks Reducer
 * for a smaller copy. That copy is missing from the layout until the worker has made it and called
 * `invalidate`, after which a later Layout picks it up. Shared pictures are not written to once
 * handed on, so the worker reads them without a lock.
 */
#include "client/cmd/quarn-remote-client/software_picture.h"

#include <GLES3/gl3.h>

#include <climits>
#include <cstring>
#include <utility>

#include "client/internal/reconnect/plan.h"
#include "internal/base/log.h"

namespace quarn::remote_client {

namespace {
const base::Logger kExactLog{"EXACT"};
}  // namespace

// ---------------------------------------------------------------- exact

base::Result<bool> FollowExact(exact::Held& held, std::uint64_t generation, std::uint64_t source,
                               const TakeExactFunc& take) {
  // Moves to the generation first, so the operations taken next are applied to the state that
  // belongs to it.
  bool changed = held.Follow(generation);
  if (!take) return changed;
  for (const exact::Op& op : take(generation, source)) {
    // Stops at the first operation that fails; nothing here undoes the ones already applied.
    if (auto st = held.Apply(op); !st) return base::Fail(st.error());
    changed = true;
  }
  return changed;
}

// Gives the failure the type reconnect::Temporary, keeping its message and carrying the original
// error along.
base::Error ExactFailure(const base::Error& err) {
  return base::Error::WithDetail(reconnect::Temporary{}, std::string(err.Message()), {err});
}

// A failure also returns false, like an unchanged picture, so callers learn of it only through
// `end`.
bool FollowExactOrEnd(exact::Held& held, std::uint64_t generation, std::uint64_t source,
                      const TakeExactFunc& take,
                      const std::function<void(const base::Error&)>& end) {
  auto changed = FollowExact(held, generation, source, take);
  if (changed) return *changed;
  kExactLog.Printf("{}", changed.error());
  if (end) end(ExactFailure(changed.error()));
  return false;
}

// ---------------------------------------------------------------- reducer

std::shared_ptr<const PictureReduction> Reducer::Want(std::function<void()> invalidate,
                                                      const PictureReduction& request) {
  std::lock_guard lock(mu_);
  if (done_ && done_->Same(request)) return done_;
  // A new want gets a new object and the same want keeps the old one, so the worker can tell by
  // comparing pointers whether its request was replaced while it slept.
  if (!next_ || !next_->Same(request)) {
    next_ = std::make_shared<PictureReduction>(request);
    next_->Img.reset();
    next_->Took = {};
  }
  // The thread starts with the first unmet want. Its `invalidate` serves until Close; those passed
  // by later calls are ignored.
  if (!worker_) {
    auto [stop, cancel] = base::WithCancel(base::Context::Background());
    worker_ = std::make_shared<Worker>(Worker{std::move(stop), std::move(cancel)});
    thread_ = std::jthread(
        [this, worker = worker_, invalidate = std::move(invalidate)] { run(worker, invalidate); });
  }
  // One waiting signal is enough.
  worker_->Wake = true;
  cv_.notify_all();
  return nullptr;
}

std::chrono::nanoseconds Reducer::Took() {
  std::lock_guard lock(mu_);
  return done_ ? done_->Took : std::chrono::nanoseconds{0};
}

// Must not be called from `invalidate`, which runs on the worker: the thread would join itself.
void Reducer::Close() {
  std::jthread thread;
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(mu_);
    // With `worker_` empty, a running reduction finds that it no longer belongs here and drops its
    // result. A later Want starts a fresh worker with its own stop and wake flag.
    worker = std::move(worker_);
    next_.reset();
    done_.reset();
    // The thread is taken out to be joined after the lock is released, as the worker needs the
    // lock to finish.
    thread = std::move(thread_);
  }
  // Cancelling runs the context's callbacks: outside our lock. Taking the
  // lock once afterwards means the worker either sees the stop when it
  // checks or already waits for the notification.
  if (worker) worker->Cancel();
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
}

void Reducer::run(std::shared_ptr<Worker> worker, std::function<void()> invalidate) {
  // Keeps its filter taps while the source rectangle and size stay.
  picture::Shrinker shrinker;
  for (;;) {
    std::shared_ptr<PictureReduction> request;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return worker->Wake || worker->Stop.Done(); });
      if (worker->Stop.Done()) return;
      worker->Wake = false;
      request = next_;
    }
    // Repeated wants for one request set the wake flag again while it is being worked on, so the
    // worker can wake to find nothing left to do.
    if (!request) continue;
    // A picture replaced at video rate never gets this far.
    if (!clock_->SleepUntil(worker->Stop, request->At + kReduceAfter)) return;
    {
      // If the request was replaced during the sleep, the Want that did so has set the wake flag,
      // so the next wait returns at once with the newer one.
      std::lock_guard lock(mu_);
      if (next_ != request || worker_ != worker) continue;
    }
    const auto began = std::chrono::steady_clock::now();
    auto img =
        std::make_shared<picture::RGBA>(picture::RGBA::New(request->Size.X, request->Size.Y));
    // Shrinks without the lock, so Want and Took don't wait for it. The request's shared pointer
    // keeps the source picture alive even if the frame is replaced.
    const base::Status st = shrinker.Shrink(*img, *request->Src, request->Source);
    // The result is a separate copy because Want may still be comparing the request through
    // `next_`.
    auto result = std::make_shared<PictureReduction>(*request);
    result->Took = std::chrono::steady_clock::now() - began;
    if (st) result->Img = std::move(img);
    {
      std::lock_guard lock(mu_);
      if (worker_ != worker) return;  // closed meanwhile: the result goes
      // A newer request stays queued; the finished result is still published below.
      if (next_ == request) next_.reset();
      // A picture that cannot be shrunk stays unreduced: no result.
      if (!st) continue;
      done_ = result;
    }
    // Called outside the lock, since it may lead back into Want, which takes the same mutex.
    if (invalidate) invalidate();
  }
}

// ---------------------------------------------------------------- picture

void CpuPicture::Update(std::shared_ptr<const picture::RGBA> frame, const exact::Held* held,
                        bool force) {
  // Without `force`, a change in the held pixels under an unchanged frame would not be shown.
  if (frame == frame_ && !force) return;
  if (frame && !frame->Valid()) frame.reset();
  frame_ = frame;
  shown_ = frame;
  if (frame && !frame->Bounds.Empty() && held != nullptr && held->Count() > 0) {
    // Composed into a copy: the frame image may be read by a reduction.
    auto copy = std::make_shared<picture::RGBA>();
    copy->Bounds = frame->Bounds;
    // The copy has no row padding: a frame 100 pixels wide with a stride of 416 gets rows of 400
    // bytes, so row 3 moves from byte 1248 to byte 1200.
    const auto row = static_cast<std::size_t>(frame->Bounds.Dx()) * 4;
    copy->Stride = static_cast<int>(row);
    copy->Pix.resize(row * static_cast<std::size_t>(frame->Bounds.Dy()));
    for (int y = 0; y < frame->Bounds.Dy(); ++y) {
      std::memcpy(copy->Pix.data() + row * static_cast<std::size_t>(y),
                  frame->Pix.data() + static_cast<std::size_t>(frame->Stride) * y, row);
    }
    const picture::Rect& b = copy->Bounds;
    // The rectangle keeps the frame's own origin, so the bounds need not begin at 0,0.
    held->Compose(exact::RGBAImage{std::span<std::uint8_t>(copy->Pix), copy->Stride,
                                   exact::Rect{b.Min.X, b.Min.Y, b.Max.X, b.Max.Y}});
    shown_ = std::move(copy);
  }
  // The reduction delay counts from here, so each update puts it off. The new serial sets requests
  // for this content apart, even when the frame is the same and only the composition changed.
  at_ = clock_->Now();
  ++serial_;
}

void CpuPicture::Clear() {
  frame_.reset();
  shown_.reset();
  ++serial_;
}

// One smaller side is enough: 1920x1080 drawn at 1920x540 is reduced, while an enlarged or
// one-to-one picture is not.
bool WantsReduction(const picture::Placement& geometry, bool reduce) {
  const picture::Rect& d = geometry.Destination;
  const picture::Rect& s = geometry.Source;
  return reduce && !geometry.OneToOne && !d.Empty() && (d.Dx() < s.Dx() || d.Dy() < s.Dy());
}

CpuLayout CpuPicture::Layout(int area_w, int area_h, picture::LayoutMode mode,
                             picture::Point scroll, bool reduce,
                             const std::function<void()>& invalidate) {
  CpuLayout out;
  if (!shown_) return out;
  const picture::Rect& bounds = shown_->Bounds;
  out.Geometry = picture::GeometryAt(area_w, area_h, bounds.Dx(), bounds.Dy(), mode, scroll);
  const picture::Rect& d = out.Geometry.Destination;
  const picture::Rect& s = out.Geometry.Source;
  if (!WantsReduction(out.Geometry, reduce)) return out;
  PictureReduction request;
  request.Serial = serial_;
  request.Src = shown_;
  // The geometry counts from the picture's corner, but the shrinker is given the picture's own
  // coordinates. With bounds starting at x 100, a source from 10 to 50 becomes 110 to 150.
  request.Source = picture::MakeRect(s.Min.X + bounds.Min.X, s.Min.Y + bounds.Min.Y,
                                     s.Max.X + bounds.Min.X, s.Max.Y + bounds.Min.Y);
  request.Size = picture::Point{d.Dx(), d.Dy()};
  request.At = at_;
  out.Reduced = reduce_.Want(invalidate, request);
  return out;
}

// The last row needs no padding: 10x3 pixels with a stride of 48 need 48 * 2 + 40 = 136 bytes, not
// 144.
bool RGBAFits(const avcodec::RGBAImage& image) {
  if (image.Width <= 0 || image.Height <= 0 || image.Stride <= 0) return false;
  const auto width = static_cast<std::uint64_t>(image.Width);
  const auto height = static_cast<std::uint64_t>(image.Height);
  const auto stride = static_cast<std::uint64_t>(image.Stride);
  if (stride % 4 != 0 || stride < width * 4) return false;
  // Both factors are below 2^31: the product fits.
  return stride * (height - 1) + width * 4 <= image.Pix.size();
}

std::shared_ptr<const picture::RGBA> PictureOf(avcodec::RGBAImage&& image, picture::Point origin,
                                               std::shared_ptr<viewer::ReturnedPixels> returns) {
  if (!RGBAFits(image)) return nullptr;
  // Subtracting from INT_MAX checks the far corner without overflowing; RGBAFits has already made
  // sure that width and height are positive.
  if (origin.X < 0 || origin.Y < 0 || origin.X > INT_MAX - image.Width ||
      origin.Y > INT_MAX - image.Height) {
    return nullptr;
  }
  std::shared_ptr<picture::RGBA> p;
  if (returns) {
    // When the last owner lets go, on whichever thread that is, the pixel buffer goes back to
    // `returns`, which the deleter keeps alive until then.
    p = std::shared_ptr<picture::RGBA>(new picture::RGBA, [returns](picture::RGBA* freed) {
      returns->Give(std::move(freed->Pix));
      delete freed;
    });
  } else {
    p = std::make_shared<picture::RGBA>();
  }
  p->Bounds =
      picture::MakeRect(origin.X, origin.Y, origin.X + image.Width, origin.Y + image.Height);
  p->Stride = image.Stride;
  p->Pix = std::move(image.Pix);
  // Leaves the caller an empty image instead of sizes without pixels. When the result is null, the
  // caller's image is untouched.
  image = avcodec::RGBAImage{};
  return p;
}

// ---------------------------------------------------------------- GL

base::Status PictureTexture::Show(const std::shared_ptr<const picture::RGBA>& image) {
  // Holding `image_` keeps its address from being reused, so an equal pointer means the same
  // picture and the upload can be skipped.
  if (image && image == image_ && shown_) return base::Ok();
  if (!image) {
    image_.reset();
    shown_ = false;
    return base::Ok();
  }
  auto st = Upload(*image);
  // After a failed upload no image is remembered, so showing the same one again retries.
  image_ = st ? image : nullptr;
  return st;
}

base::Status PictureTexture::Upload(const picture::RGBA& image) {
  image_.reset();
  if (!image.Valid() || image.Bounds.Empty() || image.Stride % 4 != 0) {
    shown_ = false;
    return base::Fail("software picture: the image does not fit its bytes");
  }
  // Errors left by earlier calls are not this upload's.
  for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
  }
  if (texture_ == 0) glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // OpenGL counts the row length in pixels: a stride of 416 bytes is 104, whatever the visible
  // width.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, image.Stride / 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.Bounds.Dx(), image.Bounds.Dy(), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, image.Pix.data());
  // Unpack state belongs to the context, so a row length left set would skew later uploads by
  // other code.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (glGetError() != GL_NO_ERROR) {
    shown_ = false;
    return base::Fail("software picture: texture upload failed");
  }
  shown_ = true;
  return base::Ok();
}

// Needs the texture's context to be current. A later Upload creates a new texture.
void PictureTexture::Release() {
  if (texture_ != 0) glDeleteTextures(1, &texture_);
  texture_ = 0;
  shown_ = false;
  image_.reset();
}

void SoftwarePicture::Release() {
  Picture.Release();
  Reduced.Release();
  Cursor.Release();
}

}  // namespace quarn::remote_client
