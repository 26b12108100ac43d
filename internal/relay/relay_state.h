// The viewer's saved relay logins: "relay.json" in the state directory, one
// record per relay tab. The shell program reads the same file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/stream.h"
#include "internal/base/tls.h"
#include "internal/relay/viewer.h"

namespace quarn::relay {

inline constexpr const char* kRelayStateFile = "relay.json";
// A larger file is refused unread.
inline constexpr std::size_t kMaxRelayState = 1 << 20;
// Tabs 2 to 5 live in "more".
inline constexpr std::size_t kMaxMoreTabs = 4;

inline const base::Error ErrRelayStateTooLarge{"relay settings too large"};
inline const base::Error ErrNotLoggedInAtARelay{
    "This viewer is not logged in at a relay. Log in in the viewer's Settings."};

// One tab's saved login. The top-level record is tab 1; "more" holds tabs 2
// to 5, each without a "more" of its own.
struct ViewerState {
  std::string Relay;  // the relay string HOST:PORT#PIN
  std::string Email;
  base::Bytes Certificate;  // DER, issued by the relay for the identity key
  base::Bytes CA;           // DER of the relay's issuing certificate
  bool LANAccess = false;
  bool PendingLogout = false;
  std::string ShortName;
  std::vector<ViewerState> More;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("Relay", &ViewerState::Relay, base::json::kOmitEmpty),
      base::json::Field("Email", &ViewerState::Email, base::json::kOmitEmpty),
      base::json::Field("Certificate", &ViewerState::Certificate, base::json::kOmitEmpty),
      base::json::Field("CA", &ViewerState::CA, base::json::kOmitEmpty),
      base::json::Field("lan_access", &ViewerState::LANAccess),
      base::json::Field("pending_logout", &ViewerState::PendingLogout, base::json::kOmitEmpty),
      base::json::Field("short_name", &ViewerState::ShortName, base::json::kOmitEmpty),
      base::json::Field("more", &ViewerState::More, base::json::kOmitEmpty));

  // Every field but More is empty, zero or false.
  bool Empty() const;
  // Not pending a log-out, with relay, e-mail and certificate.
  bool LoggedIn() const;
  // The relay ID "host:port" of the relay string; empty when it does not
  // parse.
  std::string ID() const;
  // This tab's login as a viewer configuration: the relay's endpoint, the
  // relay identity of `identity` (IdentityOf's error) and Name `user`;
  // ErrNotLoggedInAtARelay when the tab is not logged in or its relay
  // string does not parse.
  base::Result<ViewerConfig> Config(std::string_view user,
                                    const base::tls::KeyPair& identity) const;
  // The configurations of the logged-in tabs (this record is tab 1, More
  // holds tabs 2 to 5) at the relay `relay_id` (at any when empty), in tab
  // order; a tab whose configuration fails is left out. Without one: "This
  // viewer is not logged in at <relay_id>. Log in in the viewer's Settings."
  // or ErrNotLoggedInAtARelay.
  base::Result<std::vector<ViewerConfig>> Logins(std::string_view user, std::string_view relay_id,
                                                 const base::tls::KeyPair& identity) const;
  bool operator==(const ViewerState&) const = default;
};

// Reads "relay.json" in `directory`. A missing file is an empty record; a
// malformed one gives an empty record and the parse error.
base::Result<ViewerState> LoadViewerState(const std::filesystem::path& directory);

}  // namespace quarn::relay
