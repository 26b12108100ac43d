// An EGL display without a window (Mesa's surfaceless platform, software
// rendering) with a pbuffer surface standing in for a window's surface, and
// helpers to read back what was drawn.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/internal/linuxgpu/backend.h"

namespace quarn::linuxgpu::testing {

// Owns the context and surface but does not keep them current: the constructor never binds them,
// and Read unbinds them when done. A failed step sets reason_, so Unavailable must be checked
// before Window or Read is used.
class OffscreenGL {
 public:
  // software: Mesa's llvmpipe even where a GPU is present.
  OffscreenGL(int width, int height, bool software = true) : width_(width), height_(height) {
    // Has to be set before eglInitialize, where Mesa picks its driver. It stays set for the rest
    // of the process.
    if (software) setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // An extension function, so its address is looked up at run time and may be missing.
    auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_display == nullptr) {
      reason_ = "EGL has no eglGetPlatformDisplayEXT";
      return;
    }
    display_ = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0;
    EGLint minor = 0;
    if (display_ == EGL_NO_DISPLAY || eglInitialize(display_, &major, &minor) != EGL_TRUE) {
      reason_ = "no surfaceless EGL display (Mesa) here";
      // Reset so that the destructor returns at once for a display that was never initialised.
      display_ = EGL_NO_DISPLAY;
      return;
    }
    eglBindAPI(EGL_OPENGL_ES_API);
    const EGLint config_attrs[] = {EGL_SURFACE_TYPE,
                                   EGL_PBUFFER_BIT,
                                   EGL_RENDERABLE_TYPE,
                                   EGL_OPENGL_ES3_BIT,
                                   EGL_RED_SIZE,
                                   8,
                                   EGL_GREEN_SIZE,
                                   8,
                                   EGL_BLUE_SIZE,
                                   8,
                                   EGL_ALPHA_SIZE,
                                   8,
                                   EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (eglChooseConfig(display_, config_attrs, &config, 1, &count) != EGL_TRUE || count < 1) {
      reason_ = "no OpenGL ES 3 pbuffer configuration";
      return;
    }
    const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, context_attrs);
    const EGLint surface_attrs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    surface_ = eglCreatePbufferSurface(display_, config, surface_attrs);
    // Either may have failed alone; the destructor destroys the one that was made.
    if (context_ == EGL_NO_CONTEXT || surface_ == EGL_NO_SURFACE) {
      reason_ = "cannot create an OpenGL ES 3 context and pbuffer";
    }
  }
  ~OffscreenGL() {
    if (display_ == EGL_NO_DISPLAY) return;
    // EGL puts off destroying a context or surface that is still current, so they are unbound
    // first.
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
    if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
    // The display stays initialised for the next test: Mesa leaks a little
    // with each initialise and terminate.
  }
  // A copy would destroy the same context and surface a second time.
  OffscreenGL(const OffscreenGL&) = delete;
  OffscreenGL& operator=(const OffscreenGL&) = delete;

  // Empty when usable; otherwise why not (the test skips).
  const std::string& Unavailable() const { return reason_; }
  // Lends the handles: they are destroyed with this object, so a renderer built on them must be
  // closed first.
  WindowGL Window() const { return WindowGL{display_, surface_, context_}; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // The surface as RGBA rows from the top.
  std::vector<std::uint8_t> Read() {
    eglMakeCurrent(display_, surface_, surface_, context_);
    // Framebuffer 0 is the pbuffer itself; drawing code may have left a framebuffer of its own
    // bound.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    std::vector<std::uint8_t> up(static_cast<std::size_t>(width_) * height_ * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, up.data());
    // A context can be current on only one thread at a time, so it is released for its next user.
    // GL calls after Read need it bound again.
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    std::vector<std::uint8_t> down(up.size());
    const std::size_t row = static_cast<std::size_t>(width_) * 4;
    for (int y = 0; y < height_; ++y) {
      // GL returns the bottom row first. With 60 rows, output row 0 comes from row 59 and output
      // row 59 from row 0.
      std::copy_n(up.data() + (height_ - 1 - y) * row, row, down.data() + y * row);
    }
    return down;
  }

 private:
  int width_;
  int height_;
  std::string reason_;
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  EGLSurface surface_ = EGL_NO_SURFACE;
};

}  // namespace quarn::linuxgpu::testing
