#include "client/internal/toolkit/toolkit.h"

// SDL_syswm.h brings X11's headers and their macros (Status, Bool, None…):
// kept to this file, after every header of ours.
#include <SDL_syswm.h>
#include <wayland-client-core.h>

namespace quarn::toolkit {

ViewEvent Window::View() const {
  ViewEvent view;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (sdl_ == nullptr || SDL_GetWindowWMInfo(sdl_, &info) != SDL_TRUE) return view;
  if (info.subsystem == SDL_SYSWM_X11) {
    view.Platform = ViewEvent::Kind::kX11;
    return view;
  }
  if (info.subsystem != SDL_SYSWM_WAYLAND) return view;
  view.Display = info.info.wl.display;
  view.Surface = info.info.wl.surface;
  view.Toplevel = info.info.wl.xdg_toplevel;
  return view;
}

bool Toolkit::displayFailed() {
  return display_ != nullptr &&
         wl_display_get_error(static_cast<struct wl_display*>(display_)) != 0;
}

}  // namespace quarn::toolkit
