// The one sentence a session window shows for a failed dial, a lost session
// or a refused address, and the error kinds of the connection route that
// carry finished sentences.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace quarn::remote_client {

// A route error whose text is already a finished user sentence.
struct RelayMessage {
  std::string Text;
  std::string Message() const { return Text; }
};
base::Error NewRelayMessage(std::string text);

// The relay's "unavailable": its text is the sentence; it is temporary (the
// reconnect plan tries again) and no time-out. It is no RelayMessage.
struct RelayOffline {
  std::string Text;
  std::string Message() const { return Text; }
  bool Temporary() const { return true; }
  bool Timeout() const { return false; }
};
base::Error NewRelayOffline(std::string text);

// An error carrying a version notice: the text shown for a computer that
// speaks another protocol. `cause` stays reachable.
struct UpdateError {
  std::string Notice;
};
base::Error NewUpdateError(std::string notice, const base::Error& cause);

// The user sentence for a connection error: the first matching rule of a
// fixed order decides (gate refusals, identity and home-group errors, agent
// refusals, clock errors, relay sentences, key mismatch, version notices,
// protocol mismatch, then by the error's text). Never fails.
std::string ConnectionMessage(const base::Error& err);

// The user sentence for an error of the LAN-access gate.
std::string LanMessage(const base::Error& err);

}  // namespace quarn::remote_client
