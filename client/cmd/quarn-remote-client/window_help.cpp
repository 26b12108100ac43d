// The help panel's frame step: drawn last, over everything else, and kept
// from the picture's pointer input.
#include "client/cmd/quarn-remote-client/help_panel.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "client/internal/picture/rect.h"

namespace quarn::remote_client {

void WindowLoop::HelpPanel() {
  const int top = PictureTop(facts(), frame_.Scale);
  const toolkit::Rect card = v_.Help.Layout(frame_.Scale, frame_.Width, frame_.Height, top);
  if (card == toolkit::Rect{}) return;
  v_.Viewport.Exclude.push_back(picture::MakeRect(card.X0, card.Y0, card.X1, card.Y1));
}

}  // namespace quarn::remote_client
