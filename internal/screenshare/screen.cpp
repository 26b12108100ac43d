/*
 * Builds a screen's title from its number alone, as "Screen 3".
 */
#include "internal/screenshare/screen.h"

namespace quarn::screenshare {

std::string Screen::Title() const { return "Screen " + std::to_string(Number); }

}  // namespace quarn::screenshare
