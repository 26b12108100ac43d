// Following the action log live: what is there, then each line as it is
// completed.
#pragma once

#include <ostream>
#include <string>

#include "cmd/quarn-remote-client-ai/profile.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/files.h"

namespace quarn::remote_client_ai {

// Reads an open log from where it stands and prints every complete line;
// a partial line waits for its line feed.
class ActionLogReader {
 public:
  ActionLogReader(base::files::Fd file, bool json) : file_(std::move(file)), json_(json) {}

  // Prints the complete lines that arrived since the last call: each as
  // text, or with `json` as {"action":"<line>"}, and a line feed.
  base::Status Pump(std::ostream& out);

 private:
  base::files::Fd file_;
  bool json_;
  std::string partial_;
};

// Prints actions.log of the work folder (created 0600 when missing) and
// then what is appended, every 200 ms on `clock`, until `ctx` ends.
base::Status Watch(const Profile& p, const base::Context& ctx, bool json, std::ostream& out,
                   base::Clock& clock);

}  // namespace quarn::remote_client_ai
