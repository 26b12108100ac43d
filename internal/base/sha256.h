// SHA-256 over data that arrives in pieces: files read block by block,
// received chunks as they are written.
#pragma once

#include <array>
#include <cstdint>

#include <openssl/types.h>

#include "internal/base/stream.h"

namespace quarn::base {

using Sha256Sum = std::array<std::uint8_t, 32>;

class Sha256Hash {
 public:
  Sha256Hash();
  ~Sha256Hash();
  Sha256Hash(const Sha256Hash&) = delete;
  Sha256Hash& operator=(const Sha256Hash&) = delete;

  void Update(ByteView data);
  // The digest of everything given since the start or the previous Sum;
  // the hash then starts over.
  Sha256Sum Sum();

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace quarn::base
