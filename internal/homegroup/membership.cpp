/*
 * Stores a group root with the member certificate issued under it, and turns that record back into
 * an identity for dials. Save writes both as base64 in JSON; Load reads the file with a size
 * bound, parses it and has the result checked against the local key, the purpose and the time.
 * Parsing only establishes the record's form, so a Membership must go through Identity before its
 * certificates are used.
 */
#include "internal/homegroup/membership.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/x509.h"
#include "internal/homegroup/group.h"
#include "internal/homegroup/read_limited.h"

namespace quarn::homegroup {

namespace json = base::json;
using base::Fail;
using base::Result;
namespace x509 = base::x509;

namespace {

struct MembershipFile {
  std::string RootDER;
  std::string LeafDER;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("RootDER", &MembershipFile::RootDER),
                      json::Field("LeafDER", &MembershipFile::LeafDER));
};

}  // namespace

std::string Membership::ID() const { return x509::Sha256Hex(RootDER); }

Result<std::shared_ptr<const homegroup::Identity>> Membership::Identity(
    Purpose purpose, const base::tls::KeyPair& identity, base::WallTime now) const {
  // The root is checked first, so a bad or expired root is reported as such even when the member
  // certificate is wrong too.
  QUARN_ASSIGN_OR_RETURN(CertPool roots, RootPool(RootDER, now));
  auto member = x509::ParseCertificate(LeafDER);
  bool same_key = false;
  if (member && identity.Key() != nullptr && identity.Cert() != nullptr) {
    base::Bytes mine_der = identity.CertDER();
    auto mine = x509::SubjectPublicKeyInfo(mine_der);
    auto theirs = x509::SubjectPublicKeyInfo(LeafDER);
    // Compares public keys, not certificates: the local certificate and the group's differ
    // although they hold the same key. An unreadable member certificate also ends here as a
    // mismatch, which is why member can be dereferenced below.
    same_key = mine && theirs && std::ranges::equal(*mine, *theirs);
  }
  if (!same_key) return Fail("the home certificate does not match the local identity");
  QUARN_RETURN_IF_ERROR(Verify(member->get(), &roots, purpose, now));
  auto out = std::make_shared<homegroup::Identity>();
  out->ID = ID();
  out->Roots = std::move(roots);
  // Joins the group's certificate to the local private key, since the saved record holds no key.
  out->Certificate = base::tls::KeyPair(member->get(), identity.Key());
  return out;
}

Result<Membership> ParseMembership(std::string_view text) {
  if (text.size() > kMaxFileSize) return Fail(ErrInvalidMembership);
  auto rec = json::Decode<MembershipFile>(text);
  if (!rec) return Fail(ErrInvalidMembership);
  auto root = base::Base64Decode(rec->RootDER);
  auto leaf = base::Base64Decode(rec->LeafDER);
  if (!root || !leaf) return Fail(ErrInvalidMembership);
  return Membership{std::move(*root), std::move(*leaf)};
}

base::Status Save(const std::filesystem::path& directory, std::string_view name,
                  base::ByteView root_der, base::ByteView member_der) {
  MembershipFile rec{base::Base64Encode(root_der), base::Base64Encode(member_der)};
  return base::files::WriteAtomic(directory / name, json::Encode(rec), base::files::kSecretFile,
                                  ".quarn-home-");
}

Result<std::shared_ptr<const Identity>> Load(const std::filesystem::path& directory,
                                             std::string_view name, Purpose purpose,
                                             base::WallTime now,
                                             const base::tls::KeyPair& identity) {
  std::filesystem::path path = directory / name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return nullptr;
    return Fail(base::ErrnoError("open", path.string(), errno));
  }
  // One byte over the limit is asked for, so a file of 8193 bytes or more is seen as too long by
  // ParseMembership instead of being cut to 8192 and parsed.
  auto text = ReadAtMost(fd, kMaxFileSize + 1, path);
  ::close(fd);
  if (!text) return Fail(ErrInvalidMembership);
  QUARN_ASSIGN_OR_RETURN(Membership m, ParseMembership(*text));
  return m.Identity(purpose, identity, now);
}

base::Status Leave(const std::filesystem::path& directory, std::string_view name) {
  std::filesystem::path path = directory / name;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(base::ErrnoError("remove", path.string(), errno));
  }
  return base::Ok();
}

}  // namespace quarn::homegroup
