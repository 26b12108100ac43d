// The viewer identity: the long-lived TLS client certificate with which the
// viewer, the shell program and the AI client present themselves to agents,
// kept as "viewer.pem" in the program's state directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/tls.h"

namespace quarn::transport {

inline constexpr std::string_view kIdentityFile = "viewer.pem";

// Loads directory/"viewer.pem", creating the directory (0700) and the file
// (0600) when missing. Of several processes starting at once exactly one
// creates the file; the others read that one. A file that does not parse
// fails with "agent identity: <reason>".
base::Result<base::tls::KeyPair> ViewerIdentity(const std::filesystem::path& directory,
                                                std::string_view name);

// A new self-signed identity for `name`: P-256 key, client authentication
// only, valid from five minutes before `now` for ten years.
base::Result<base::tls::KeyPair> NewIdentity(std::string_view name, base::WallTime now);

// The identity file's text: the certificate block, then the key as one
// PKCS #8 "PRIVATE KEY" block. The text holds the private key: the caller
// wipes it (OPENSSL_cleanse) once it is written.
base::Result<std::string> IdentityPEM(const base::tls::KeyPair& identity);
// Parses the identity file's text: the certificate from the "CERTIFICATE"
// block, the key from the "PRIVATE KEY" block (unencrypted PKCS #8); the key
// must match the certificate.
base::Result<base::tls::KeyPair> ParseIdentityPEM(std::string_view pem);

}  // namespace quarn::transport
