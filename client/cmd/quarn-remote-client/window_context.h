// What the parts of a window share of their window: its clock, its redraw,
// its main-thread inbox, the application's workers, the session's input
// sender, the frame being built and the window's derived conditions. Each
// part takes this narrow context instead of the whole window; the window
// loop implements it, tests give a fake.
//
// Threading: Waker(), MainThread(), Background() and Waiting() hand out copyable
// functions that any thread may call, also after the window has ended; every
// other member is for the main thread, inside the window's turns.
#pragma once

#include <functional>

#include "client/cmd/quarn-remote-client/frame_layout.h"
#include "client/cmd/quarn-remote-client/main_inbox.h"
#include "client/internal/toolkit/toolkit.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/proto/message.h"

namespace quarn::remote_client {

// Runs a function on one of the application's workers.
using BackgroundPoster = std::function<void(std::function<void()>)>;

class WindowContext {
 public:
  virtual ~WindowContext() = default;

  virtual base::Clock& Clock() = 0;
  base::SteadyTime Now() { return Clock().Now(); }
  // Asks for a redraw now, or once at `at`.
  virtual void Invalidate() = 0;
  virtual void RedrawAt(base::SteadyTime at) = 0;
  // The window's thread-safe redraw, a no-op once the window has ended.
  virtual std::function<void()> Waker() = 0;
  // Posts to the window's inbox: the function runs on the main thread in
  // the window's next turn, or never once the window has ended.
  virtual MainThreadPoster MainThread() = 0;
  // Runs a function on the application's workers.
  virtual BackgroundPoster Background() = 0;
  // Runs a function on a thread of its own: for work that waits for a
  // person (a secret window, a file chooser) or lasts as long as what it
  // plays, which must not hold one of the workers all windows share.
  virtual BackgroundPoster Waiting() { return Background(); }
  // Queues an input message on the session; dropped without one.
  virtual void Send(proto::MessagePtr message) = 0;
  // The frame being built (its size and metric).
  virtual const toolkit::FrameInfo& Frame() const = 0;
  // The window's conditions now.
  virtual FrameFacts Facts() const = 0;
  // The OS window; null before it opened and after it ended.
  virtual toolkit::Window* OSWindow() = 0;
  // Ends when the window shuts down: its background work gives up then.
  virtual const base::Context& Lifetime() const = 0;
};

}  // namespace quarn::remote_client
