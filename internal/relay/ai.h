// AI accounts: the grant an AI certificate carries, the trust and time checks
// of such certificates, and the viewer's record of AI login requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace quarn::relay {

// The critical extension of an AI certificate: which AI account of which
// person, with what rights and targets.
struct AIGrant {
  std::int64_t Version = 0;
  std::string Account;
  std::string Revision;
  std::string Name;
  std::string ParentName;
  std::int64_t Rights = 0;  // bit set; kAIRightLAN grants LAN access
  std::vector<std::string> Targets;

  bool operator==(const AIGrant&) const = default;
};

// Rights of an AI grant as the AI client tests them.
inline constexpr std::int64_t kAIRightPicture = 1;
inline constexpr std::int64_t kAIRightControl = 4;
inline constexpr std::int64_t kAIRightShell = 8;
inline constexpr std::int64_t kAIRightSync = 16;
inline constexpr std::int64_t kAIRightLAN = 32;
inline constexpr std::int64_t kAIRightUpdate = 64;
inline constexpr std::size_t kMaxAITargets = 32;
// The longest an AI certificate may be valid.
inline constexpr std::chrono::seconds kMaxAICertificateSpan{360};

// Two absent grants are the same; an absent one differs from a present one;
// present ones compare every field and the targets in order.
bool Same(const AIGrant* a, const AIGrant* b);

struct TrustedAI {
  std::string Email;
  AIGrant Grant;
};

// The grant, usage, address and chain rules of an AI certificate (its own
// validity in time is left to VerifyAIViewer). Every failure is
// ErrNotTrusted.
base::Result<TrustedAI> TrustAIViewer(X509* cert, const std::vector<X509*>& roots,
                                      const std::vector<std::string>& accepted,
                                      const std::vector<std::string>& also_accepted,
                                      base::WallTime at);

// TrustAIViewer, then the certificate's validity at `at` with `tolerance`
// either way, and a ClockError when it was issued more than `tolerance`
// after `at`.
base::Result<TrustedAI> VerifyAIViewer(X509* cert, const std::vector<X509*>& roots,
                                       const std::vector<std::string>& accepted,
                                       std::chrono::nanoseconds tolerance,
                                       const std::vector<std::string>& also_accepted,
                                       base::WallTime at);

// An AI that waits for this person's approval.
struct AILoginRequest {
  std::string ID;    // the relay's request identifier
  std::string Name;  // the AI's name
  std::string From;  // the device label, cleaned
  std::string Code;  // the approval code, "123 456"
  bool operator==(const AILoginRequest&) const = default;
};

}  // namespace quarn::relay
