// Reading one detached OpenPGP signature packet ourselves: the policy needs
// to know that the bytes are exactly one signature packet, its type, its
// creation time and its issuer before any key is asked.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::updater::internal {

struct SignaturePacket {
  int Version = 0;
  // 0 for a signature of a binary document, 1 for canonical text.
  std::uint8_t Type = 0;
  // Seconds since 1970-01-01 UTC.
  std::int64_t Created = 0;
  // The issuer's 64-bit key ID, from an issuer or issuer fingerprint
  // subpacket (or the body of a version 3 signature).
  std::optional<std::uint64_t> Issuer;
};

// Reads `data` as one packet: a signature packet of version 3 or 4 whose
// length covers the bytes exactly and whose version 4 form has a creation
// time in its hashed area. The type and the issuer are the caller's to judge.
base::Result<SignaturePacket> readSignaturePacket(base::ByteView data);

}  // namespace quarn::updater::internal
