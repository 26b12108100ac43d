// The one record by which the viewer speaks of a reachable computer, found on
// the local network or listed by a relay, with the address it is opened by,
// the endpoints it is dialled at, the identity its certificate is pinned
// under, and the comparison of its advertised release with this build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/profile/profile.h"

namespace quarn::discovery {

struct Service {
  // LAN entry: the full instance name as received, trailing dot kept; relay
  // entry: "relay:" and the agent's key.
  std::string Name{};
  // LAN entry: the host name (SRV target without its trailing dot, or the
  // announced host); relay entry: the agent's computer name.
  std::string Hostname{};
  std::string Username{};
  std::string Version{};  // the agent's release text as announced
  std::string IPv4{};     // first IPv4 address of IPs, else empty
  std::string IPv6{};     // first IPv6 address of IPs, else empty
  std::string QuarnID{};
  std::string Description{};
  std::string HomeGroup{};
  bool OutsideHome = false;
  // Addresses in dialling order; IPv6 link-local ones carry their interface
  // index as zone.
  std::vector<std::string> IPs{};
  std::uint8_t Protocol = 0;  // 0 when not announced
  std::uint16_t Port = 0;
  std::uint32_t InterfaceIndex = 0;
  bool OtherProtocol = false;
  bool ThisComputer = false;
  // The label of the relay tab that lists the computer; empty for a LAN
  // entry, so a non-empty value marks a relay entry.
  std::string Relay{};
  std::string Key{};  // the agent's key fingerprint, 64 hexadecimal characters
  std::string RelayID{};
  std::string RelayShort{};
  std::string Group{};
  std::string GroupID{};
  std::optional<profile::Profile> Report{};
  base::WallTime ReportedAt{};

  // "relay:KEY@RELAYID" ("relay:KEY" without a relay ID) for a relay entry,
  // else the first endpoint, or "" when there is none.
  std::string Address() const;
  // "address:port" texts to dial, IPv6 in brackets; none for a relay entry.
  std::vector<std::string> Endpoints() const;
  // The identity the agent's fingerprint is pinned under:
  // "service:<lower-case name without trailing dot>", with "outside:" in
  // front for a computer outside the home group.
  std::string ServiceIdentity() const;
  // The programs can open it: not marked as another protocol, and speaking
  // this build's protocol or, for a relay entry, reporting none.
  bool Compatible() const;
  // Empty when Compatible, else which side needs an update (the function
  // UpdateNotice of the entry's version and protocol).
  std::string UpdateNotice() const;
  // This viewer is too old for the computer, judged against the release text
  // of this build (see LocalRelease).
  bool ViewerOutdated() const;
  bool ViewerOutdated(std::string_view local_release) const;

  bool operator==(const Service&) const = default;
};

// The key of a relay pseudo-address ("relay:KEY" or "relay:KEY@RELAYID"), and
// whether it is one with a 64-character key. Any other address gives the
// text up to its first "@" and false.
std::pair<std::string, bool> RelayKey(std::string_view address);
// The relay identifier after "@" of a relay pseudo-address; empty else.
std::string RelayVia(std::string_view address);

// The release number of an announced version: trimmed, without one leading
// "v", cut before a space, a middle dot or a parenthesis ("v0.71.0 (abc)" ->
// "0.71.0").
std::string ReleaseNumber(std::string_view text);

// This build's release text: "dev" without a version, the version and "+dev"
// for a build from modified sources, else the version.
std::string LocalRelease(const buildinfo::Linked& l = buildinfo::Current());

struct Newer {
  bool Agent = false;
  bool Viewer = false;
  bool operator==(const Newer&) const = default;
};

// Which side needs an update for an agent of `version` (as announced; may be
// empty) that speaks `protocol` (0 when unknown), with this build's release
// text `local_release` (LocalRelease by default).
std::string UpdateNotice(std::string_view version, std::uint8_t protocol);
std::string UpdateNotice(std::string_view version, std::uint8_t protocol,
                         std::string_view local_release);

// Whether the agent's announced release and protocol are newer or older than
// this build's; both false when they cannot be compared. A non-zero protocol
// decides alone.
Newer AgentNewer(std::string_view version, std::uint8_t protocol);
Newer AgentNewer(std::string_view version, std::uint8_t protocol, std::string_view local_release);

}  // namespace quarn::discovery
