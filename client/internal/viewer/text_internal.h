// Text cleaning for what the agent sends for display.
#pragma once

#include <string>
#include <string_view>

namespace quarn::viewer::internal {

// Invalid UTF-8 becomes "?", at most 300 characters stay, control and format
// characters become spaces, and white space at both ends goes.
std::string displayText(std::string_view text);

}  // namespace quarn::viewer::internal
