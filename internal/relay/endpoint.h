// Relay addresses and relay strings: "HOST:PORT#PIN", where PIN is the
// SHA-256 of the relay's certificate; account e-mail addresses; key
// fingerprints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::relay {

struct Endpoint {
  // Lower case, only a-z, 0-9, "." and "-"; never an IPv6 literal.
  std::string Host;
  std::uint16_t Port = 0;
  // 64 lower-case hexadecimal characters: SHA-256 of the certificate's DER.
  std::string Pin;

  bool Valid() const { return !Host.empty() && Port != 0 && Pin.size() == 64; }
  // "host:port": the relay ID everywhere in the system.
  std::string Address() const;
  // The one WebSocket URL of every relay connection.
  std::string Url() const;

  bool operator==(const Endpoint&) const = default;
};

inline const base::Error ErrBadPin{
    "the relay pin must be sha256: followed by 64 hexadecimal characters"};
inline const base::Error ErrBadAddress{"the relay address must be HOST:PORT"};
inline const base::Error ErrBadRelayString{"the relay string must look like HOST:4223#PIN"};
inline const base::Error ErrAgentString{
    "this is a computer's agent string; the viewer needs the relay string HOST:4223#PIN"};
inline const base::Error ErrBadEmail{"invalid email address"};

// The pin without any "sha256:" prefix, in lower case.
base::Result<std::string> ParsePin(std::string_view text);
// The address is checked before the pin.
base::Result<Endpoint> ParseEndpoint(std::string_view address, std::string_view pin);
// "HOST:PORT#PIN"; anything from an "@" after the pin on is ignored.
base::Result<Endpoint> ParseViewerString(std::string_view text);
// The relay string of an endpoint, or "" when it is not valid.
std::string ViewerString(const Endpoint& e);

// The address with its domain in lower case.
base::Result<std::string> Email(std::string_view address);

// Lower-case hexadecimal SHA-256; of a DER SubjectPublicKeyInfo it is the key
// fingerprint that names viewers and computers on a relay.
std::string Fingerprint(base::ByteView data);

}  // namespace quarn::relay
