// The home group file: the group's root certificate and private key, read
// from a file an administrator exported, and the member certificates the
// group issues.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/base/tls.h"
#include "internal/base/x509.h"
#include "internal/homegroup/verify.h"

namespace quarn::homegroup {

// The largest group file and membership file accepted.
inline constexpr std::size_t kMaxFileSize = 8192;

inline const base::Error ErrNotRegularGroupFile{"Choose a regular home group file."};
inline const base::Error ErrInvalidGroupFile{"Invalid or expired Quarn Zirare home group file."};

// A member certificate and the root that issued it.
struct Issued {
  base::Bytes RootDER;
  base::Bytes MemberDER;
};

class Group {
 public:
  Group(base::Bytes root_der, base::x509::X509Handle root, base::x509::KeyHandle key)
      : root_der_(std::move(root_der)), root_(std::move(root)), key_(std::move(key)) {}

  X509* Root() const { return root_.get(); }
  const base::Bytes& RootDER() const { return root_der_; }

  // Issues a member certificate for the local identity's key: its common
  // name, digital signature, the one extended key usage `purpose`, valid from
  // ten minutes ago for fifteen years but never past the root's end.
  base::Result<Issued> Issue(Purpose purpose, base::WallTime now,
                             const base::tls::KeyPair& identity) const;

 private:
  base::Bytes root_der_;
  base::x509::X509Handle root_;
  base::x509::KeyHandle key_;
};

// Reads and checks a group file: ErrNotRegularGroupFile for anything but a
// regular file, ErrInvalidGroupFile for every problem of its content, the
// file system's error otherwise.
base::Result<std::shared_ptr<const Group>> Read(const std::filesystem::path& path,
                                                base::WallTime now);

// Checks the content of a group file (what Read does after reading it).
base::Result<std::shared_ptr<const Group>> ParseGroup(std::string_view text, base::WallTime now);

}  // namespace quarn::homegroup
