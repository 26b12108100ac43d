// The details of a computer the viewer connected to recently.
#pragma once

#include <string>
#include <tuple>

#include "internal/base/json.h"

namespace quarn::preferences {

inline constexpr std::string_view kAddressesScope = "viewer:addresses";
inline constexpr std::string_view kRecentComputersScope = "viewer:recent-computers";

struct RecentComputer {
  std::string Address{};  // as typed or chosen; the identifier form for a Helvo entry
  std::string Name{};     // the agent's host name; an entry without one is never shown
  bool Relay = false;     // reached through a relay
  bool Helvo = false;     // reached by its Helvo identifier
  std::string IP{};       // last known IP address
  std::string Key{};      // the agent's key fingerprint, without "key:"

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("address", &RecentComputer::Address),
                      base::json::Field("name", &RecentComputer::Name),
                      base::json::Field("relay", &RecentComputer::Relay, base::json::kOmitEmpty),
                      base::json::Field("helvo", &RecentComputer::Helvo, base::json::kOmitEmpty),
                      base::json::Field("ip", &RecentComputer::IP, base::json::kOmitEmpty),
                      base::json::Field("key", &RecentComputer::Key, base::json::kOmitEmpty));

  // "abc-def" for a key beginning abcdef; empty for a key shorter than six.
  std::string QuarnID() const;
  bool Named() const { return !Name.empty(); }

  bool operator==(const RecentComputer&) const = default;
};

}  // namespace quarn::preferences
