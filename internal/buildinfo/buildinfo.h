// Identification of this build: version output, short display form.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace quarn::buildinfo {

// The values fixed when the program is built; empty when the build did not
// set them. `Settings` are the build settings the toolchain recorded
// ("vcs.revision", "vcs.modified"), read when the revision is empty.
struct Linked {
  std::string Version;
  std::string Revision;
  std::string Modified;
  std::string Built;
  std::map<std::string, std::string> Settings;
};

// What this executable was built with.
const Linked& Current();

// The revision and whether the tree was modified.
std::pair<std::string, bool> Revision(const Linked& l = Current());
// "0.70.1 (1a2b3c4)", "0.70.1+dev (1a2b3c4)", "dev (1a2b3c4)" or "dev".
std::string Display(const Linked& l = Current());
// Display, " · protocol 48", and a second line "Built <time>" when known.
std::string Summary(const Linked& l = Current());

}  // namespace quarn::buildinfo
