/*
 * Turns a click into a request for the opposite of the note's reported state, and builds the bar
 * entry for it; no state is kept here.
 */
#include "client/cmd/quarn-remote-client/postit_button.h"

#include <utility>

#include "client/internal/i18n/i18n.h"

namespace quarn::remote_client {

void TogglePostit(const PostitShower& show, bool view_only, const viewer::Postit& postit) {
  if (view_only || !postit.Supported() || !postit.Note.Writable) return;
  show(!postit.Note.Shown);
}

ToolbarItem PostitToolbarButton(const toolkit::Metric& m, Clickable* clickable, bool marked,
                                bool fullscreen) {
  if (clickable == nullptr) return {};
  if (fullscreen) {
    return PrecededBy(CompactToolbarButton(m, "fs-postit", i18n::T("Post-it"), marked, clickable),
                      m.Px(10));
  }
  ToolbarItem item = ToolbarActionButton(m, "postit", i18n::T("Post-it"), marked, clickable);
  // The added width is the gap after the button, 12 pixels at scale 2.
  item.Size.x += m.Px(6);
  return item;
}

}  // namespace quarn::remote_client
