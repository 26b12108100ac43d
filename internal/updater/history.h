// The anti-rollback record of the release feed: per release master key, the
// newest release certificate and signed manifest a program has accepted.
#pragma once

#include <string>

namespace quarn::updater {

struct History {
  // The history file that is read, checked and written (locked through
  // Path + ".lock"); empty means none.
  std::string Path;
  // A second history that is read and checked by the same rules but never
  // written or locked (the machine's); empty means none.
  std::string ReadOnly;
};

}  // namespace quarn::updater
