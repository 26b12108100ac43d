// Trust of the short-lived viewer certificates a relay issues, the issue time
// of a certificate, clock-skew errors, and the process-wide estimate of the
// relay's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::relay {

inline const base::Error ErrNotTrusted{"viewer is not trusted by this computer"};

// Marks the certificates of AI accounts.
inline constexpr const char* kAIGrantOID = "2.25.1977284521";

// Tolerances of the time checks.
inline constexpr std::chrono::minutes kClockSlack{5};

// A clock that differs too much from the relay's. Skew is the issue time of a
// certificate minus the local time: negative when the local clock is ahead.
struct ClockError {
  std::chrono::nanoseconds Skew{0};
  bool AtLeast = false;  // the real skew is at least this large
  std::string Computer;  // whose clock is wrong; "" for this computer
  std::string Message() const;
};

// True for a clock text, whoever's computer it names.
bool IsClockRefusal(std::string_view text);

// When the relay issued the certificate: NotAfter - 60 s for an AI
// certificate, NotBefore + 5 min for any other.
base::WallTime Issued(X509* cert);

// Issued - local. Within 5 minutes either way it comes without error, else
// with a ClockError carrying it.
base::Result<std::chrono::nanoseconds> SkewOf(X509* cert, base::WallTime local);

// The learned offset between the relay's time and local time.
class RelayClock {
 public:
  // Learns the offset from a certificate the relay just issued; a skew beyond
  // 5 minutes is returned and changes nothing.
  base::Status Learn(X509* cert, base::WallTime local);
  // Local time plus the offset (plus 0 before anything was learned).
  base::WallTime Now(base::Clock& clock = base::RealClock()) const;
  std::chrono::nanoseconds Offset() const { return std::chrono::nanoseconds(offset_.load()); }
  bool Learned() const { return learned_.load(); }

 private:
  std::atomic<std::int64_t> offset_{0};
  std::atomic<bool> learned_{false};
};

// The one relay clock of the process, shared by every relay tab and request.
RelayClock& ProcessRelayClock();

// A person's certificate, valid at `at`: the e-mail address it is for.
// ErrNotTrusted for every rule that fails (an AI certificate among them), a
// ClockError when `at` lies before NotBefore.
base::Result<std::string> VerifyViewer(X509* cert, const std::vector<X509*>& roots,
                                       const std::vector<std::string>& accepted,
                                       const std::vector<std::string>& also_accepted,
                                       base::WallTime at);

// The check of a certificate the relay delivered for this viewer's key.
base::Status CheckViewerCertificate(base::ByteView cert_der, base::ByteView ca_der,
                                    base::ByteView spki, const std::string& email,
                                    base::WallTime at);

}  // namespace quarn::relay
