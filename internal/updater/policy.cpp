// The release signature policy on librnp. Each check makes a fresh FFI object
// that loads no key ring from disk and whose clock is fixed at `now`. librnp
// answers whether a signature verifies; when something holds at a given time
// (a signature dated after now, a revocation not yet in force, a subkey's
// expiry and usage from the binding that counts at now) we answer from the
// signatures' own creation times and hashed subpackets, so that every
// validity question is put at `now`.
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/updater/feed_internal.h"
#include "internal/updater/signature_packet.h"

namespace quarn::updater::internal {

namespace {

constexpr std::string_view kKeyUnreadable = "The release public key could not be read.";
constexpr std::string_view kOtherMaster =
    "The release public key has a different master fingerprint.";
constexpr std::string_view kNoMasterCertification =
    "The release public key has no valid master certification.";
constexpr std::string_view kBadSignaturePacket =
    "The update manifest has an invalid detached signature.";
constexpr std::string_view kFutureSignature =
    "The update signature is dated in the future. Check this computer's clock.";
constexpr std::string_view kNotVerified =
    "The update manifest signature could not be verified with the release key.";
constexpr std::string_view kNoValidSubkey =
    "The update was not signed by a currently valid release signing subkey.";
constexpr std::string_view kNoExpiry =
    "The update was signed by a release subkey without an expiry date.";

constexpr std::string_view kArmorHeader = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
constexpr std::uint32_t kSignFlag = 0x02;

// An owned librnp handle.
template <class H, rnp_result_t (*Destroy)(H)>
class RnpHandle {
 public:
  RnpHandle() = default;
  ~RnpHandle() {
    if (h_ != nullptr) Destroy(h_);
  }
  RnpHandle(RnpHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  RnpHandle& operator=(RnpHandle&& o) noexcept {
    if (this != &o) {
      if (h_ != nullptr) Destroy(h_);
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  RnpHandle(const RnpHandle&) = delete;
  RnpHandle& operator=(const RnpHandle&) = delete;

  H get() const { return h_; }
  H* Out() { return &h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  H h_ = nullptr;
};

using FFIHandle = RnpHandle<rnp_ffi_t, rnp_ffi_destroy>;
using InputHandle = RnpHandle<rnp_input_t, rnp_input_destroy>;
using KeyHandle = RnpHandle<rnp_key_handle_t, rnp_key_handle_destroy>;
using SigHandle = RnpHandle<rnp_signature_handle_t, rnp_signature_handle_destroy>;
using UIDHandle = RnpHandle<rnp_uid_handle_t, rnp_uid_handle_destroy>;
using VerifyHandle = RnpHandle<rnp_op_verify_t, rnp_op_verify_destroy>;
using IteratorHandle = RnpHandle<rnp_identifier_iterator_t, rnp_identifier_iterator_destroy>;

// A text librnp allocated.
class RnpText {
 public:
  RnpText() = default;
  ~RnpText() { rnp_buffer_destroy(p_); }
  RnpText(const RnpText&) = delete;
  RnpText& operator=(const RnpText&) = delete;
  char** Out() { return &p_; }
  std::string Str() const { return p_ != nullptr ? std::string(p_) : std::string(); }

 private:
  char* p_ = nullptr;
};

std::string keyFingerprint(rnp_key_handle_t key) {
  RnpText text;
  if (rnp_key_get_fprint(key, text.Out()) != RNP_SUCCESS) return {};
  return base::text::ToLower(text.Str());
}

std::string keyID(rnp_key_handle_t key) {
  RnpText text;
  if (rnp_key_get_keyid(key, text.Out()) != RNP_SUCCESS) return {};
  return base::text::ToUpper(text.Str());
}

// One self-signature as the policy sees it.
struct SelfSignature {
  SigHandle Handle;
  std::string Type;
  std::int64_t Created = 0;
  bool Valid = false;  // made by the primary key, verified, in force at now
};

// Signatures of one place of the key, with their validity at `now`.
class SignatureSet {
 public:
  explicit SignatureSet(std::string primary_id, std::int64_t now)
      : primary_id_(std::move(primary_id)), now_(now) {}

  void Add(SigHandle handle) {
    SelfSignature s;
    RnpText type;
    rnp_signature_get_type(handle.get(), type.Out());
    s.Type = type.Str();
    std::uint32_t created = 0;
    rnp_signature_get_creation(handle.get(), &created);
    s.Created = created;
    RnpText issuer;
    rnp_signature_get_keyid(handle.get(), issuer.Out());
    // A signature dated after now is not in force yet, whatever it says;
    // librnp is asked only about the others.
    s.Valid = s.Created <= now_ && base::text::ToUpper(issuer.Str()) == primary_id_ &&
              rnp_signature_is_valid(handle.get(), 0) == RNP_SUCCESS;
    s.Handle = std::move(handle);
    sigs_.push_back(std::move(s));
  }

  // Calls `fn` for every valid signature whose type passes `match`.
  template <class Match, class Fn>
  void ForEach(Match match, Fn fn) const {
    for (const auto& s : sigs_) {
      if (s.Valid && match(s.Type)) fn(s);
    }
  }

  // The newest valid signature whose type passes `match`.
  template <class Match>
  const SelfSignature* Newest(Match match) const {
    const SelfSignature* best = nullptr;
    for (const auto& s : sigs_) {
      if (s.Valid && match(s.Type) && (best == nullptr || s.Created >= best->Created)) best = &s;
    }
    return best;
  }

 private:
  std::string primary_id_;
  std::int64_t now_;
  std::vector<SelfSignature> sigs_;
};

SignatureSet keySignatures(rnp_key_handle_t key, const std::string& primary_id, std::int64_t now) {
  SignatureSet set(primary_id, now);
  std::size_t count = 0;
  rnp_key_get_signature_count(key, &count);
  for (std::size_t i = 0; i < count; ++i) {
    SigHandle sig;
    if (rnp_key_get_signature_at(key, i, sig.Out()) == RNP_SUCCESS) set.Add(std::move(sig));
  }
  return set;
}

SignatureSet certifications(rnp_key_handle_t primary, const std::string& primary_id,
                            std::int64_t now) {
  SignatureSet set(primary_id, now);
  std::size_t uids = 0;
  rnp_key_get_uid_count(primary, &uids);
  for (std::size_t u = 0; u < uids; ++u) {
    UIDHandle uid;
    if (rnp_key_get_uid_handle_at(primary, u, uid.Out()) != RNP_SUCCESS) continue;
    std::size_t count = 0;
    rnp_uid_get_signature_count(uid.get(), &count);
    for (std::size_t i = 0; i < count; ++i) {
      SigHandle sig;
      if (rnp_uid_get_signature_at(uid.get(), i, sig.Out()) == RNP_SUCCESS) set.Add(std::move(sig));
    }
  }
  return set;
}

bool isCertification(const std::string& type) { return type.starts_with("certification ("); }
bool isType(const std::string& type, std::string_view want) { return type == want; }

// What a self-signature's hashed area says about the key it binds.
struct KeyTerms {
  std::optional<std::uint32_t> Lifetime;  // seconds after the key's creation
  std::optional<std::uint32_t> Flags;
};

KeyTerms keyTermsOf(const std::string& json);

KeyTerms keyTerms(const SelfSignature& sig) {
  RnpText text;
  if (rnp_signature_packet_to_json(sig.Handle.get(), 0, text.Out()) != RNP_SUCCESS) return {};
  try {
    return keyTermsOf(text.Str());
  } catch (const std::exception&) {
    // librnp's dump of another shape than expected tells nothing.
    return {};
  }
}

KeyTerms keyTermsOf(const std::string& json) {
  KeyTerms terms;
  auto parsed = base::json::Parse(json);
  if (!parsed) return terms;
  const base::json::Value* packet = &*parsed;
  if (packet->is_array() && !packet->empty()) packet = &(*packet)[0];
  if (!packet->is_object() || !packet->contains("subpackets")) return terms;
  const auto& subpackets = (*packet)["subpackets"];
  if (!subpackets.is_array()) return terms;
  // Only the hashed area is covered by the signature.
  for (const auto& sp : subpackets) {
    if (!sp.is_object() || !sp.value("hashed", false)) continue;
    int type = sp.value("type", 0);
    if (type == 9 && sp.contains("key expiration") && sp["key expiration"].is_number_unsigned()) {
      terms.Lifetime = sp["key expiration"].get<std::uint32_t>();
    } else if (type == 27 && sp.contains("flags") && sp["flags"].is_number_unsigned()) {
      terms.Flags = sp["flags"].get<std::uint32_t>();
    }
  }
  return terms;
}

std::int64_t keyCreation(rnp_key_handle_t key) {
  std::uint32_t created = 0;
  rnp_key_get_creation(key, &created);
  return created;
}

// Expired at now by the lifetime its binding or certification gives it.
bool expiredAt(rnp_key_handle_t key, const KeyTerms& terms, std::int64_t now) {
  if (!terms.Lifetime || *terms.Lifetime == 0) return false;
  return now > keyCreation(key) + static_cast<std::int64_t>(*terms.Lifetime);
}

bool isRevocation(const std::string& type) {
  return type == "key revocation" || type == "subkey revocation";
}

// The loaded release key at a fixed time.
class ReleaseKey {
 public:
  static base::Result<ReleaseKey> Load(base::ByteView armored, std::int64_t now) {
    ReleaseKey k;
    k.now_ = now;
    auto unreadable = [] { return base::Fail(std::string(kKeyUnreadable)); };
    std::string_view text = base::AsText(armored);
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || !text.substr(start).starts_with(kArmorHeader)) {
      return unreadable();
    }
    if (rnp_ffi_create(k.ffi_.Out(), "GPG", "GPG") != RNP_SUCCESS) return unreadable();
    // librnp takes 0 as "the system's clock"; a clock before 1970 reads as
    // one second after.
    rnp_set_timestamp(k.ffi_.get(), static_cast<std::uint64_t>(std::max<std::int64_t>(now, 1)));
    InputHandle input;
    if (rnp_input_from_memory(input.Out(), armored.data(), armored.size(), false) != RNP_SUCCESS) {
      return unreadable();
    }
    RnpText results;
    if (rnp_import_keys(k.ffi_.get(), input.get(), RNP_LOAD_SAVE_PUBLIC_KEYS, results.Out()) !=
        RNP_SUCCESS) {
      return unreadable();
    }
    // Exactly one primary key.
    IteratorHandle it;
    if (rnp_identifier_iterator_create(k.ffi_.get(), it.Out(), "fingerprint") != RNP_SUCCESS) {
      return unreadable();
    }
    int primaries = 0;
    const char* id = nullptr;
    while (rnp_identifier_iterator_next(it.get(), &id) == RNP_SUCCESS && id != nullptr) {
      KeyHandle key;
      if (rnp_locate_key(k.ffi_.get(), "fingerprint", id, key.Out()) != RNP_SUCCESS || !key) {
        return unreadable();
      }
      bool primary = false;
      rnp_key_is_primary(key.get(), &primary);
      if (primary) {
        ++primaries;
        k.primary_ = std::move(key);
      }
    }
    if (primaries != 1) return unreadable();
    k.primary_id_ = keyID(k.primary_.get());
    return k;
  }

  // Drops every revocation from the loaded ring. librnp refuses a signature
  // made after its key was revoked as unverifiable; the policy asks whether
  // the bytes verify first and judges the key at now afterwards.
  void ForgetRevocations() {
    removeRevocations(primary_.get());
    std::size_t count = 0;
    rnp_key_get_subkey_count(primary_.get(), &count);
    for (std::size_t i = 0; i < count; ++i) {
      KeyHandle sub;
      if (rnp_key_get_subkey_at(primary_.get(), i, sub.Out()) == RNP_SUCCESS) {
        removeRevocations(sub.get());
      }
    }
  }

  rnp_ffi_t FFI() const { return ffi_.get(); }
  rnp_key_handle_t Primary() const { return primary_.get(); }
  const std::string& PrimaryID() const { return primary_id_; }

  // Revoked at now: a revocation made by the primary key, verified, and not
  // dated after now.
  bool RevokedAt(rnp_key_handle_t key) const {
    return keySignatures(key, primary_id_, now_).Newest(isRevocation) != nullptr;
  }

  // The certificate's revision and revocations at now.
  base::Result<CertificateHistory> Observe() const {
    CertificateHistory out;
    auto certs = certifications(primary_.get(), primary_id_, now_);
    const SelfSignature* self = certs.Newest(isCertification);
    if (self == nullptr) return base::Fail(std::string(kNoMasterCertification));
    out.Revision = self->Created;
    auto direct = keySignatures(primary_.get(), primary_id_, now_);
    if (const auto* d = direct.Newest([](const std::string& t) { return isType(t, "direct"); })) {
      out.Revision = std::max(out.Revision, d->Created);
    }
    if (direct.Newest([](const std::string& t) { return isType(t, "key revocation"); })) {
      out.Revoked.push_back(keyFingerprint(primary_.get()));
    }
    std::size_t count = 0;
    rnp_key_get_subkey_count(primary_.get(), &count);
    for (std::size_t i = 0; i < count; ++i) {
      KeyHandle sub;
      if (rnp_key_get_subkey_at(primary_.get(), i, sub.Out()) != RNP_SUCCESS) continue;
      auto sigs = keySignatures(sub.get(), primary_id_, now_);
      if (const auto* b =
              sigs.Newest([](const std::string& t) { return isType(t, "subkey binding"); })) {
        out.Revision = std::max(out.Revision, b->Created);
      }
      // Every revocation in force counts, not only the newest.
      sigs.ForEach([](const std::string& t) { return isType(t, "subkey revocation"); },
                   [&](const SelfSignature& r) {
                     out.Revoked.push_back(keyFingerprint(sub.get()));
                     out.Revision = std::max(out.Revision, r.Created);
                   });
    }
    std::sort(out.Revoked.begin(), out.Revoked.end());
    out.Revoked.erase(std::unique(out.Revoked.begin(), out.Revoked.end()), out.Revoked.end());
    return out;
  }

  // The key that may sign data at now with this key ID: a subkey with a
  // binding in force that allows signing, not expired and not revoked, under
  // a primary key that is itself neither revoked nor expired. Null for the
  // primary key's own ID. The subkey's binding terms come along for the
  // expiry rule.
  std::optional<std::pair<KeyHandle, KeyTerms>> SigningSubkey(const std::string& id) const {
    if (id == primary_id_ || RevokedAt(primary_.get())) return std::nullopt;
    auto certs = certifications(primary_.get(), primary_id_, now_);
    const SelfSignature* self = certs.Newest(isCertification);
    if (self == nullptr || expiredAt(primary_.get(), keyTerms(*self), now_)) return std::nullopt;
    std::size_t count = 0;
    rnp_key_get_subkey_count(primary_.get(), &count);
    for (std::size_t i = 0; i < count; ++i) {
      KeyHandle sub;
      if (rnp_key_get_subkey_at(primary_.get(), i, sub.Out()) != RNP_SUCCESS) continue;
      if (keyID(sub.get()) != id) continue;
      auto sigs = keySignatures(sub.get(), primary_id_, now_);
      const auto* binding =
          sigs.Newest([](const std::string& t) { return isType(t, "subkey binding"); });
      if (binding == nullptr || RevokedAt(sub.get())) continue;
      KeyTerms terms = keyTerms(*binding);
      if (terms.Flags && (*terms.Flags & kSignFlag) == 0) continue;
      if (expiredAt(sub.get(), terms, now_)) continue;
      return std::make_pair(std::move(sub), terms);
    }
    return std::nullopt;
  }

 private:
  static void removeRevocations(rnp_key_handle_t key) {
    for (bool removed = true; removed;) {
      removed = false;
      std::size_t count = 0;
      rnp_key_get_signature_count(key, &count);
      for (std::size_t i = 0; i < count && !removed; ++i) {
        SigHandle sig;
        if (rnp_key_get_signature_at(key, i, sig.Out()) != RNP_SUCCESS) continue;
        RnpText type;
        rnp_signature_get_type(sig.get(), type.Out());
        removed = isRevocation(type.Str()) && rnp_signature_remove(key, sig.get()) == RNP_SUCCESS;
      }
    }
  }

  FFIHandle ffi_;
  KeyHandle primary_;
  std::string primary_id_;
  std::int64_t now_ = 0;
};

// Verifies the detached signature over the manifest with the one-key ring;
// returns the fingerprint of the key that verified it.
std::optional<std::string> verifyDetached(const ReleaseKey& key, base::ByteView manifest,
                                          base::ByteView signature) {
  InputHandle data;
  InputHandle sig;
  VerifyHandle op;
  if (rnp_input_from_memory(data.Out(), manifest.data(), manifest.size(), false) != RNP_SUCCESS ||
      rnp_input_from_memory(sig.Out(), signature.data(), signature.size(), false) != RNP_SUCCESS ||
      rnp_op_verify_detached_create(op.Out(), key.FFI(), data.get(), sig.get()) != RNP_SUCCESS ||
      rnp_op_verify_execute(op.get()) != RNP_SUCCESS) {
    return std::nullopt;
  }
  std::size_t count = 0;
  rnp_op_verify_get_signature_count(op.get(), &count);
  if (count != 1) return std::nullopt;
  rnp_op_verify_signature_t one = nullptr;
  if (rnp_op_verify_get_signature_at(op.get(), 0, &one) != RNP_SUCCESS ||
      rnp_op_verify_signature_get_status(one) != RNP_SUCCESS) {
    return std::nullopt;
  }
  KeyHandle signer;
  if (rnp_op_verify_signature_get_key(one, signer.Out()) != RNP_SUCCESS || !signer) {
    return std::nullopt;
  }
  return keyFingerprint(signer.get());
}

}  // namespace

base::Result<CertificateHistory> verifyRelease(const Feed& feed, base::ByteView manifest,
                                               base::ByteView signature, base::ByteView key,
                                               base::WallTime now) {
  std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  QUARN_ASSIGN_OR_RETURN(ReleaseKey release, ReleaseKey::Load(key, now_s));
  if (!base::text::EqualFold(keyFingerprint(release.Primary()), feed.Fingerprint)) {
    return base::Fail(std::string(kOtherMaster));
  }
  QUARN_ASSIGN_OR_RETURN(CertificateHistory observed, release.Observe());
  const History* history = feed.History ? &*feed.History : nullptr;
  QUARN_RETURN_IF_ERROR(certificate(history, observed.Revision, observed.Revoked));

  auto packet = readSignaturePacket(signature);
  if (!packet || packet->Type != 0 || !packet->Issuer) {
    return base::Fail(std::string(kBadSignaturePacket));
  }
  if (packet->Created > now_s) return base::Fail(std::string(kFutureSignature));
  QUARN_ASSIGN_OR_RETURN(ReleaseKey unrevoked, ReleaseKey::Load(key, now_s));
  unrevoked.ForgetRevocations();
  auto verified_by = verifyDetached(unrevoked, manifest, signature);
  if (!verified_by) return base::Fail(std::string(kNotVerified));

  auto subkey = release.SigningSubkey(fmt::format("{:016X}", *packet->Issuer));
  if (!subkey || keyFingerprint(subkey->first.get()) != *verified_by) {
    return base::Fail(std::string(kNoValidSubkey));
  }
  std::string fingerprint = keyFingerprint(subkey->first.get());
  if (std::binary_search(observed.Revoked.begin(), observed.Revoked.end(), fingerprint)) {
    return base::Fail(std::string(kNoValidSubkey));
  }
  if (!subkey->second.Lifetime || *subkey->second.Lifetime == 0) {
    return base::Fail(std::string(kNoExpiry));
  }
  return observed;
}

}  // namespace quarn::updater::internal
