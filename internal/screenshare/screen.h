// A local screen that could be shared live with the remote computer.
#pragma once

#include <string>

namespace quarn::screenshare {

struct Screen {
  int Number = 0;
  // Identifies the screen among those listed.
  std::string Name;
  // A session window lies on it, so it cannot be shared.
  bool Covered = false;

  // "Screen " and the number.
  std::string Title() const;

  bool operator==(const Screen&) const = default;
};

}  // namespace quarn::screenshare
