#include "internal/base/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace quarn::base {

namespace {

// SHA-256 is always compiled into OpenSSL; failing here means the library
// itself is broken, and no digest could be trusted.
void mustSha256(int ok) {
  if (ok != 1) {
    std::fprintf(stderr, "sha256: OpenSSL digest failed\n");
    std::abort();
  }
}

}  // namespace

Sha256Hash::Sha256Hash() : ctx_(EVP_MD_CTX_new()) {
  mustSha256(ctx_ != nullptr ? 1 : 0);
  mustSha256(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
}

Sha256Hash::~Sha256Hash() { EVP_MD_CTX_free(ctx_); }

void Sha256Hash::Update(ByteView data) {
  if (!data.empty()) mustSha256(EVP_DigestUpdate(ctx_, data.data(), data.size()));
}

Sha256Sum Sha256Hash::Sum() {
  Sha256Sum out{};
  unsigned int n = 0;
  mustSha256(EVP_DigestFinal_ex(ctx_, out.data(), &n));
  mustSha256(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
  return out;
}

}  // namespace quarn::base
