/*
 * Decides whether a direct connection may be opened: the policy callback is asked first, and a
 * stored password hash stands in when the relay is unreachable and Admin is set. SetPassword
 * writes the salt and PBKDF2 hash that Check reads back through loadHash and compares with a key
 * derived from the typed password; Dial runs Check before it connects. unlocked_ remembers an
 * accepted password, so later checks in the same outage skip the prompt, and an answer from the
 * relay clears it.
 */
#include "internal/lanaccess/gate.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <tuple>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/lanaccess/gate_internal.h"

namespace quarn::lanaccess {

namespace {

using namespace std::chrono_literals;
namespace files = base::files;
namespace json = base::json;

constexpr auto kPolicyLimit = 5s;
constexpr auto kDialLimit = 2s;
constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr std::size_t kMinPasswordRunes = 12;

std::atomic<int> derive_rounds{kIterations};

struct PasswordHash {
  base::Bytes Salt;
  base::Bytes Hash;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("salt", &PasswordHash::Salt),
                                                      json::Field("hash", &PasswordHash::Hash));
};

// Zeroes a secret when the scope ends.
template <class T>
struct Wipe {
  // Held by reference, so declare the Wipe after its secret: locals are destroyed in reverse
  // order, and the buffer must be zeroed before it is freed.
  T& Secret;
  ~Wipe() {
    if (!Secret.empty()) OPENSSL_cleanse(Secret.data(), Secret.size());
  }
};

base::Result<relay::Credentials> askPolicy(const PolicyFunc& policy, const base::Context& ctx,
                                           std::chrono::nanoseconds limit) {
  auto [pctx, cancel] = base::WithTimeout(ctx, limit);
  auto r = policy(pctx);
  cancel();
  return r;
}

// The refusal of step 4: the policy error only quoted.
base::Error notAsked(const base::Error& policy_err) {
  return base::WrapAs(ErrNeedLANAccess.Message() + ": " + policy_err.Message(), ErrNeedLANAccess);
}

}  // namespace

int iterations() { return derive_rounds.load(std::memory_order_relaxed); }

void setIterations(int rounds) { derive_rounds.store(rounds, std::memory_order_relaxed); }

base::Result<base::Bytes> deriveKey(std::string_view password, base::ByteView salt) {
  base::Bytes key(kHashBytes);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations(), EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    return base::Fail("the offline admin password could not be derived");
  }
  return key;
}

base::Result<std::pair<base::Bytes, base::Bytes>> loadHash(const std::filesystem::path& directory) {
  auto data = files::ReadFile(directory / kAdminFile, kMaxAdminFile);
  if (!data) {
    if (base::IsNotExist(data.error())) return base::Fail(ErrNotConfigured);
    // ReadFile's only failure without an errno is the size limit.
    if (data.error().As<base::SysErrno>() == nullptr) return base::Fail(ErrInvalidConfiguration);
    return base::Fail(data.error());
  }
  Wipe<std::string> wipe{*data};
  auto h = json::Decode<PasswordHash>(*data);
  // A record with a 15-byte salt or a 16-byte hash stops here, before Check prompts for a password
  // it could not compare.
  if (!h || h->Salt.size() != kSaltBytes || h->Hash.size() != kHashBytes) {
    return base::Fail(ErrInvalidConfiguration);
  }
  return std::pair{std::move(h->Salt), std::move(h->Hash)};
}

base::Status Gate::Check(const base::Context& ctx) {
  if (!Policy) return base::Fail(ErrNeedLANAccess);
  auto answer = askPolicy(Policy, ctx, kPolicyLimit);
  if (answer) {
    unlocked_.store(false);
    if (answer->LANAccess) return base::Ok();
    return base::Fail(ErrNeedLANAccess);
  }
  // The password counts only for an unreachable relay. A relay that refuses with an error is still
  // there, and a finished ctx can itself make the policy call fail, so neither opens the offline
  // path.
  if (!answer.error().Is(relay::ErrUnreachable) || !Admin || ctx.Done()) {
    unlocked_.store(false);
    return base::Fail(notAsked(answer.error()));
  }

  // Held through the prompt and the derivation. Callers that waited here find unlocked_ set by the
  // first one and return without a second prompt.
  std::lock_guard lock(mu_);
  if (unlocked_.load()) return base::Ok();
  QUARN_ASSIGN_OR_RETURN(auto stored, loadHash(Directory));
  if (!Prompt) return base::Fail(ErrOfflineCanceled);
  auto password = Prompt(ctx);
  if (!password || password->empty()) return base::Fail(ErrOfflineCanceled);
  Wipe<std::string> wipe_password{*password};
  auto key = deriveKey(*password, stored.first);
  if (!key) return base::Fail(ErrWrongPassword);
  Wipe<base::Bytes> wipe_key{*key};
  // CRYPTO_memcmp needs equal lengths, and its running time does not depend on where the bytes
  // differ.
  if (key->size() != stored.second.size() ||
      CRYPTO_memcmp(key->data(), stored.second.data(), key->size()) != 0) {
    return base::Fail(ErrWrongPassword);
  }

  // Typing and deriving take time, so the relay is asked again. If it answers now, its answer
  // decides, even after a correct password; unlocked_ is set only while it is still unreachable.
  auto again = askPolicy(Policy, ctx, kPolicyLimit);
  if (!again) {
    if (again.error().Is(relay::ErrUnreachable) && !ctx.Done()) {
      unlocked_.store(true);
      return base::Ok();
    }
    unlocked_.store(false);
    return base::Fail(notAsked(again.error()));
  }
  unlocked_.store(false);
  if (again->LANAccess) return base::Ok();
  return base::Fail(ErrNeedLANAccess);
}

base::Result<base::StreamPtr> Gate::Dial(const base::Context& ctx, const std::string& address) {
  if (auto st = Check(ctx); !st) {
    const base::Error& cause = st.error();
    return base::Fail(base::Error::WithDetail(Refusal{cause}, cause.Message(), {cause}));
  }
  // The 2 s start after Check, so time spent at the prompt does not use them up.
  auto [dctx, cancel] = base::WithTimeout(ctx, kDialLimit);
  auto conn = base::DialTCP(dctx, address);
  cancel();
  return conn;
}

base::Status Gate::SetPassword(const base::Context& ctx, std::string_view password) {
  auto granted = [&] {
    if (!Policy) return false;
    auto answer = Policy(ctx);
    return answer && answer->LANAccess;
  };
  if (!granted()) return base::Fail(ErrNeedLANAccess);
  // The minimum counts characters and the maximum counts bytes: twelve two-byte letters (24 bytes)
  // pass, eleven ASCII letters do not.
  if (!base::text::ValidUTF8(password) || password.size() > kMaxPasswordBytes ||
      base::text::RuneCount(password) < kMinPasswordRunes) {
    return base::Fail(ErrShortPassword);
  }
  base::Bytes salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return base::Fail("no random bytes for the offline admin password");
  }
  QUARN_ASSIGN_OR_RETURN(base::Bytes key, deriveKey(password, salt));
  Wipe<base::Bytes> wipe_key{key};
  // Asked again after the slow derivation, so that a grant withdrawn meanwhile leaves the old file
  // in place.
  if (!granted()) return base::Fail(ErrNeedLANAccess);
  std::string data = json::Encode(PasswordHash{salt, key});
  Wipe<std::string> wipe_data{data};
  QUARN_RETURN_IF_ERROR(files::WriteAtomic(std::filesystem::path(Directory) / kAdminFile, data,
                                           files::kSecretFile, ".lan-admin-"));
  // Cleared only after the write succeeded; the next outage then asks for the new password.
  unlocked_.store(false);
  return base::Ok();
}

}  // namespace quarn::lanaccess
