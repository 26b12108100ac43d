// The computers page's one list: computers found on the local network merged
// with those the online relay tabs list, grouped into the page's sections,
// and the relays' short system reports turned into (or laid over) computer
// profiles. Everything here is a pure function of its inputs.
#pragma once

#include <string>
#include <vector>

#include "internal/discovery/service.h"
#include "internal/profile/profile.h"
#include "internal/relay/listing.h"
#include "internal/relay/wire.h"

namespace quarn::relay {

// One block of the computers page.
struct Section {
  std::string Title;
  // "lan" for the local network, else "group:" + relay ID + "/" + group ID.
  std::string Key;
  // The relay label; empty for the local network.
  std::string Relay;
  std::vector<discovery::Service> Services;

  bool operator==(const Section&) const = default;
};

// The LAN entries in their order, each found one carrying its agent's key and
// report, then one entry per relay-listed agent, sorted by group. Agents
// whose fingerprint is not 64 characters long are skipped.
std::vector<discovery::Service> Computers(const std::vector<discovery::Service>& lan,
                                          const std::vector<Listing>& listings);

// The local network first (titled with its count when relay sections exist),
// then one section per relay and group, sorted by title.
std::vector<Section> Sections(const std::vector<discovery::Service>& services);

// A relay's short system report as a computer profile.
profile::Profile Profile(const SystemInfo& s);

// The stored profile with the fields a relay report knows taken from the
// report; used when the report is newer than the stored profile.
profile::Profile Overlay(const profile::Profile& stored, const profile::Profile& reported);

}  // namespace quarn::relay
