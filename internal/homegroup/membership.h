// The viewer's home-group membership: saved as a small JSON file beside its
// identity, loaded at start and by every dial that uses the home group.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/base/tls.h"
#include "internal/homegroup/verify.h"

namespace quarn::homegroup {

inline const base::Error ErrInvalidMembership{"invalid saved home group membership"};

// The viewer's membership file in its state directory; the shell program
// reads the same file.
inline constexpr std::string_view kHomeFile = "home-viewer.json";

// A loaded membership, ready for dials.
struct Identity {
  // Lower-case hex SHA-256 of the root's DER: the group's identifier.
  std::string ID;
  CertPool Roots;
  // The member certificate as the only chain element, with the local
  // identity's private key.
  base::tls::KeyPair Certificate;
};

// The saved record: the group root and the member certificate.
struct Membership {
  base::Bytes RootDER;
  base::Bytes LeafDER;

  std::string ID() const;
  // Checks the root, that the member certificate is for the local identity's
  // key, and that it is a valid member for `purpose` at `now`.
  base::Result<std::shared_ptr<const homegroup::Identity>> Identity(
      Purpose purpose, const base::tls::KeyPair& identity, base::WallTime now) const;
};

// Parses a membership file's content; ErrInvalidMembership when it is too
// long or not the record.
base::Result<Membership> ParseMembership(std::string_view text);

// Writes directory/name atomically.
base::Status Save(const std::filesystem::path& directory, std::string_view name,
                  base::ByteView root_der, base::ByteView member_der);

// The membership saved in directory/name; nullptr and no error when there is
// none.
base::Result<std::shared_ptr<const Identity>> Load(const std::filesystem::path& directory,
                                                   std::string_view name, Purpose purpose,
                                                   base::WallTime now,
                                                   const base::tls::KeyPair& identity);

// Removes the membership; a missing file is fine.
base::Status Leave(const std::filesystem::path& directory, std::string_view name);

}  // namespace quarn::homegroup
