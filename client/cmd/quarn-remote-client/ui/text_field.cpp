/*
 * Stores a field's text, cut to max_bytes_ bytes, and sets reload_ to mark that it was replaced.
 */
#include "client/cmd/quarn-remote-client/ui/text_field.h"

namespace quarn::remote_client::ui {

TextField::Events TextField::Draw(std::string_view, float, std::string_view, bool) { return {}; }
void TextField::SetText(std::string_view text) {
  text_ = std::string(text.substr(0, max_bytes_));
  reload_ = true;
}

}  // namespace quarn::remote_client::ui
