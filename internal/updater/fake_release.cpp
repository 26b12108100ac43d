/*
 * Makes the OpenPGP keys, signatures, manifest and package files of a pretend release with the rnp
 * library. ReleaseKeys generates its secret keys in one long-lived maker, then imports copies into
 * short-lived ones to derive public keys that differ in revocations and subkeys. MakeRelease signs
 * a manifest with these keys and gathers the files by name, and WriteRelease puts them in a
 * directory. Each maker has a clock that must be set before the step it is to date.
 */
#include "internal/updater/fake_release.h"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/x509.h"

namespace quarn::updater::testing {

// Named, not unnamed: ReleaseKeys::Impl, declared in the header, holds one.
namespace internal_keys {

constexpr std::int64_t kDay = 86400;
// In seconds: 10 * 365 * 86400 = 315360000, which fits the 32 bits that rnp takes for an expiry.
// Leap days are not counted.
constexpr std::uint32_t kTenYears = 10 * 365 * kDay;

// Turns a failed rnp call into an exception that names the step, so that a test stops there and
// does not go on with a half-made key.
void checkRnp(rnp_result_t r, std::string_view what) {
  if (r != RNP_SUCCESS) {
    throw std::runtime_error(fmt::format("fake release: {}: {}", what, rnp_result_to_string(r)));
  }
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One FFI object with its own clock, for making keys and signatures.
class KeyMaker {
 public:
  KeyMaker() { checkRnp(rnp_ffi_create(&ffi_, "GPG", "GPG"), "ffi"); }
  ~KeyMaker() {
    // The handles go first, since they belong to the FFI object destroyed after them.
    for (auto* k : keys_) rnp_key_handle_destroy(k);
    rnp_ffi_destroy(ffi_);
  }
  KeyMaker(const KeyMaker&) = delete;
  KeyMaker& operator=(const KeyMaker&) = delete;

  // Sets the time that rnp uses from here on for new keys, signatures and revocations; it stands
  // still until the next call.
  void At(std::int64_t t) {
    checkRnp(rnp_set_timestamp(ffi_, static_cast<std::uint64_t>(t)), "clock");
  }

  // Makes a primary key that never expires (0) and may sign data as well as certify, which the
  // kPrimary signer relies on.
  rnp_key_handle_t Primary(const char* uid) {
    rnp_op_generate_t op = nullptr;
    checkRnp(rnp_op_generate_create(&op, ffi_, "EDDSA"), "generate");
    checkRnp(rnp_op_generate_set_userid(op, uid), "user id");
    checkRnp(rnp_op_generate_clear_usage(op), "usage");
    checkRnp(rnp_op_generate_add_usage(op, "certify"), "usage");
    checkRnp(rnp_op_generate_add_usage(op, "sign"), "usage");
    checkRnp(rnp_op_generate_set_expiration(op, 0), "expiration");
    return finish(op);
  }

  // Makes a subkey bound to the primary. The expiry counts in seconds from the key's creation, and
  // 0 means that it never expires.
  rnp_key_handle_t SigningSubkey(rnp_key_handle_t primary, std::uint32_t expiry) {
    rnp_op_generate_t op = nullptr;
    checkRnp(rnp_op_generate_subkey_create(&op, ffi_, primary, "EDDSA"), "generate subkey");
    // Drops the default usages first, so that signing is the only one the subkey carries.
    checkRnp(rnp_op_generate_clear_usage(op), "usage");
    checkRnp(rnp_op_generate_add_usage(op, "sign"), "usage");
    checkRnp(rnp_op_generate_set_expiration(op, expiry), "expiration");
    return finish(op);
  }

  // Imports keys (public and secret) exported by another maker.
  void Import(const std::string& data) {
    rnp_input_t in = nullptr;
    checkRnp(rnp_input_from_memory(&in, reinterpret_cast<const std::uint8_t*>(data.data()),
                                   data.size(), true),
             "input");
    checkRnp(
        rnp_import_keys(ffi_, in, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr),
        "import");
    rnp_input_destroy(in);
  }

  rnp_key_handle_t Find(const std::string& fingerprint) {
    rnp_key_handle_t k = nullptr;
    checkRnp(rnp_locate_key(ffi_, "fingerprint", fingerprint.c_str(), &k), "locate");
    // The maker owns the handle and frees it in its destructor; callers must not destroy it or use
    // it after the maker is gone.
    keys_.push_back(k);
    return k;
  }

  // The keys, their subkeys included: armoured public keys, or binary
  // secret ones for another maker.
  std::string Export(std::initializer_list<rnp_key_handle_t> keys, bool secret) {
    rnp_output_t out = nullptr;
    rnp_output_t armor = nullptr;
    checkRnp(rnp_output_to_memory(&out, 0), "output");
    // Armour is a layer over the memory output: what is written to it arrives in out as text.
    // Secret keys skip it and go to out directly.
    if (!secret) checkRnp(rnp_output_to_armor(out, &armor, "public key"), "armor");
    std::uint32_t flags =
        RNP_KEY_EXPORT_SUBKEYS | (secret ? RNP_KEY_EXPORT_SECRET : RNP_KEY_EXPORT_PUBLIC);
    // All the keys go through the same output, so two masters end up in one armoured block.
    for (auto* k : keys) checkRnp(rnp_key_export(k, armor ? armor : out, flags), "export");
    if (armor != nullptr) {
      // Finishing writes the end of the armour into out, so it has to come before the buffer is
      // read.
      rnp_output_finish(armor);
      rnp_output_destroy(armor);
    }
    std::string text = buffer(out);
    rnp_output_destroy(out);
    return text;
  }

  // Returns a binary detached signature, or with cleartext set the whole signed message, its text
  // included.
  std::string Sign(rnp_key_handle_t key, base::ByteView data, bool cleartext) {
    rnp_input_t in = nullptr;
    rnp_output_t out = nullptr;
    rnp_op_sign_t op = nullptr;
    // The input only refers to the caller's bytes (no copy), which is enough because it is
    // destroyed before this returns.
    checkRnp(rnp_input_from_memory(&in, data.data(), data.size(), false), "input");
    checkRnp(rnp_output_to_memory(&out, 0), "output");
    checkRnp(cleartext ? rnp_op_sign_cleartext_create(&op, ffi_, in, out)
                       : rnp_op_sign_detached_create(&op, ffi_, in, out),
             "sign");
    checkRnp(rnp_op_sign_add_signature(op, key, nullptr), "signer");
    checkRnp(rnp_op_sign_execute(op), "sign");
    std::string sig = buffer(out);
    rnp_op_sign_destroy(op);
    rnp_input_destroy(in);
    rnp_output_destroy(out);
    return sig;
  }

  // Turns an armoured block into the bytes it encodes.
  std::string Dearmor(const std::string& armored) {
    rnp_input_t in = nullptr;
    rnp_output_t out = nullptr;
    checkRnp(rnp_input_from_memory(&in, reinterpret_cast<const std::uint8_t*>(armored.data()),
                                   armored.size(), false),
             "input");
    checkRnp(rnp_output_to_memory(&out, 0), "output");
    checkRnp(rnp_dearmor(in, out), "dearmor");
    std::string bytes = buffer(out);
    rnp_input_destroy(in);
    rnp_output_destroy(out);
    return bytes;
  }

  static std::string Fingerprint(rnp_key_handle_t key) {
    char* fp = nullptr;
    checkRnp(rnp_key_get_fprint(key, &fp), "fingerprint");
    // rnp allocated the string, so it is copied before rnp gets it back to free.
    std::string out(fp);
    rnp_buffer_destroy(fp);
    return out;
  }

 private:
  // The shared end of both generators: runs the operation and puts the new key's handle in keys_,
  // which keeps it until the maker is destroyed.
  rnp_key_handle_t finish(rnp_op_generate_t op) {
    checkRnp(rnp_op_generate_execute(op), "generate");
    rnp_key_handle_t k = nullptr;
    checkRnp(rnp_op_generate_get_key(op, &k), "generated key");
    rnp_op_generate_destroy(op);
    keys_.push_back(k);
    return k;
  }

  static std::string buffer(rnp_output_t out) {
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    // The false asks for a pointer into the output's own memory, so the copy below must be made
    // before the caller destroys the output.
    checkRnp(rnp_output_memory_get_buf(out, &data, &len, false), "buffer");
    return std::string(reinterpret_cast<const char*>(data), len);
  }

  rnp_ffi_t ffi_ = nullptr;
  std::vector<rnp_key_handle_t> keys_;
};

base::Bytes toBytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

}  // namespace internal_keys

using internal_keys::checkRnp;
using internal_keys::kDay;
using internal_keys::KeyMaker;
using internal_keys::kTenYears;
using internal_keys::toBytes;
using internal_keys::unixNow;

// The key handles belong to Signer and are valid as long as it is. Mu makes setting Signer's clock
// and signing one step; the strings and revisions are fixed once the constructor ends.
struct ReleaseKeys::Impl {
  std::mutex Mu;
  KeyMaker Signer;  // the secret keys as made, before any revocation
  rnp_key_handle_t Master = nullptr;
  rnp_key_handle_t Subkey = nullptr;
  rnp_key_handle_t NoExpiry = nullptr;
  rnp_key_handle_t Revoked = nullptr;
  rnp_key_handle_t OtherMaster = nullptr;
  rnp_key_handle_t OtherSubkey = nullptr;
  std::string PublicKey, OtherMasterKey, TwoKeys, NewerPublicKey, WithoutRevocation;
  std::int64_t Revision = 0, NewerRevision = 0;
};

ReleaseKeys::ReleaseKeys() : impl_(std::make_unique<Impl>()) {
  Impl& k = *impl_;
  // Thirty days back, so that the later steps, up to t0 plus three days, are still in the past.
  std::int64_t t0 = unixNow() - 30 * kDay;
  k.Signer.At(t0);
  k.Master = k.Signer.Primary("Quarn Zirare test release");
  k.Subkey = k.Signer.SigningSubkey(k.Master, kTenYears);
  k.NoExpiry = k.Signer.SigningSubkey(k.Master, 0);
  k.Revoked = k.Signer.SigningSubkey(k.Master, kTenYears);
  k.OtherMaster = k.Signer.Primary("Someone else's release");
  k.OtherSubkey = k.Signer.SigningSubkey(k.OtherMaster, kTenYears);
  k.OtherMasterKey = k.Signer.Export({k.OtherMaster}, false);
  k.TwoKeys = k.Signer.Export({k.Master, k.OtherMaster}, false);
  // Taken before any revocation, so each maker below starts from the same unrevoked master and
  // subkeys.
  std::string secret = k.Signer.Export({k.Master}, true);
  std::string master_fp = KeyMaker::Fingerprint(k.Master);
  std::string revoked_fp = KeyMaker::Fingerprint(k.Revoked);

  KeyMaker published;
  published.Import(secret);
  published.At(t0 + kDay);
  // Revokes the subkey in this maker alone. Signer's copy stays usable, which lets kRevokedSubkey
  // still produce signatures.
  checkRnp(rnp_key_revoke(published.Find(revoked_fp), 0, nullptr, nullptr, nullptr), "revoke");
  k.PublicKey = published.Export({published.Find(master_fp)}, false);
  k.Revision = t0 + kDay;
  // Goes on with the same maker, so the newer key has the revocation as well as one more signing
  // subkey, and its revision is a day later.
  published.At(t0 + 2 * kDay);
  published.SigningSubkey(published.Find(master_fp), kTenYears);
  k.NewerPublicKey = published.Export({published.Find(master_fp)}, false);
  k.NewerRevision = t0 + 2 * kDay;

  // Starts again from the unrevoked export and adds a subkey on the third day. The result is dated
  // after both published keys and yet lacks the revocation.
  KeyMaker forgetful;
  forgetful.Import(secret);
  forgetful.At(t0 + 3 * kDay);
  forgetful.SigningSubkey(forgetful.Find(master_fp), kTenYears);
  k.WithoutRevocation = forgetful.Export({forgetful.Find(master_fp)}, false);
}

ReleaseKeys::~ReleaseKeys() = default;

const ReleaseKeys& ReleaseKeys::Shared() {
  // Generated on the first call and reused by later ones. It is not deleted, so the keys stay
  // usable while other static objects are destroyed at exit.
  static const ReleaseKeys* keys = new ReleaseKeys();
  return *keys;
}

std::string ReleaseKeys::Fingerprint() const { return KeyMaker::Fingerprint(impl_->Master); }
std::string ReleaseKeys::OtherFingerprint() const {
  return KeyMaker::Fingerprint(impl_->OtherMaster);
}
std::string ReleaseKeys::PublicKey() const { return impl_->PublicKey; }
std::string ReleaseKeys::OtherMasterKey() const { return impl_->OtherMasterKey; }
std::string ReleaseKeys::TwoKeys() const { return impl_->TwoKeys; }
std::string ReleaseKeys::NewerPublicKey() const { return impl_->NewerPublicKey; }
std::string ReleaseKeys::WithoutRevocation() const { return impl_->WithoutRevocation; }
std::int64_t ReleaseKeys::Revision() const { return impl_->Revision; }
std::int64_t ReleaseKeys::NewerRevision() const { return impl_->NewerRevision; }
std::string ReleaseKeys::RevokedSubkeyFingerprint() const {
  // Lower case, unlike the other two fingerprints, which keep the case that rnp gives them.
  return base::text::ToLower(KeyMaker::Fingerprint(impl_->Revoked));
}

// Signs with the chosen key at the given time. The lock spans the clock and the signature, so that
// a concurrent call cannot change the date in between.
base::Bytes ReleaseKeys::Sign(base::ByteView data, ReleaseSigner signer,
                              std::optional<base::WallTime> at) const {
  std::lock_guard lock(impl_->Mu);
  rnp_key_handle_t key = impl_->Subkey;
  switch (signer) {
    case ReleaseSigner::kSubkey:
      break;
    case ReleaseSigner::kPrimary:
      key = impl_->Master;
      break;
    case ReleaseSigner::kNoExpirySubkey:
      key = impl_->NoExpiry;
      break;
    case ReleaseSigner::kRevokedSubkey:
      key = impl_->Revoked;
      break;
    case ReleaseSigner::kOtherMaster:
      // The other master's signing subkey, not its primary key.
      key = impl_->OtherSubkey;
      break;
  }
  // Without a given time the signature is dated a minute ago. The clock is set on each call, so a
  // date from an earlier call does not carry over.
  std::int64_t when =
      at ? std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count()
         : unixNow() - 60;
  impl_->Signer.At(when);
  return toBytes(impl_->Signer.Sign(key, data, false));
}

// Makes a text signature, which covers the data with normalised line endings, where Sign() covers
// the bytes as they are. It signs a cleartext message, cuts it from the signature marker to the
// end and removes the armour.
base::Bytes ReleaseKeys::SignText(base::ByteView data) const {
  std::lock_guard lock(impl_->Mu);
  impl_->Signer.At(unixNow() - 60);
  std::string signed_text = impl_->Signer.Sign(impl_->Subkey, data, true);
  std::size_t begin = signed_text.find("-----BEGIN PGP SIGNATURE-----");
  if (begin == std::string::npos) throw std::runtime_error("fake release: no text signature");
  return toBytes(impl_->Signer.Dearmor(signed_text.substr(begin)));
}

// Version "1.2.0" on "linux-amd64" gives "quarn-remote-v1.2.0-linux-amd64.tar.gz"; on
// "windows-amd64" it gives "quarn-remote-windows-setup-1.2.0.zip", with neither the "v" nor the
// platform.
std::string PackageFileName(const std::string& platform, const std::string& version) {
  if (platform == "windows-amd64") return "quarn-remote-windows-setup-" + version + ".zip";
  return "quarn-remote-v" + version + "-" + platform + ".tar.gz";
}

std::string ManifestFor(const std::string& base_url, const std::string& version,
                        const std::map<std::string, std::string>& packages) {
  // Created as an object, so a release without packages has an empty one here.
  base::json::Value platforms = base::json::Value::object();
  for (const auto& [platform, content] : packages) {
    std::string file = PackageFileName(platform, version);
    platforms[platform] =
        base::json::Value{{"file", file},
                          {"url", base_url + file},
                          {"sha256", base::x509::Sha256Hex(base::AsBytes(content))},
                          {"size", content.size()}};
  }
  base::json::Value m{{"schema", 1}, {"version", version}, {"platforms", platforms}};
  return base::json::Dump(m);
}

ReleaseFiles MakeRelease(const ReleaseKeys& keys, const std::string& base_url,
                         const std::string& version,
                         const std::map<std::string, std::string>& packages) {
  ReleaseFiles r;
  std::string manifest = ManifestFor(base_url, version, packages);
  // Signs the very string stored below; a manifest built again with other spacing or order would
  // not match the signature.
  base::Bytes sig = keys.Sign(base::AsBytes(manifest));
  r.Files["manifest.json"] = manifest;
  r.Files["manifest.json.sig"] = std::string(sig.begin(), sig.end());
  // The key from the first revision, which already carries the revocation.
  r.Files["quarn-release.asc"] = keys.PublicKey();
  for (const auto& [platform, content] : packages) {
    r.Files[PackageFileName(platform, version)] = content;
  }
  return r;
}

// Stops at the first failure and leaves the files written so far. Each file is replaced as a
// whole, but the set of files is not.
base::Status WriteRelease(const ReleaseFiles& release, const std::filesystem::path& dir) {
  QUARN_RETURN_IF_ERROR(base::files::MakeDirs(dir, 0755));
  for (const auto& [name, content] : release.Files) {
    QUARN_RETURN_IF_ERROR(base::files::WriteAtomic(dir / name, content, 0644));
  }
  return base::Ok();
}

}  // namespace quarn::updater::testing
