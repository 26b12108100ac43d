// The steps of the viewer certificate check and the wording of clock
// spans, for the relay folder's own use.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace quarn::relay {

// The span as the clock text writes it: "3 hours", "3 minutes", "90
// seconds", "3.2 seconds".
std::string roughly(std::chrono::nanoseconds d);

// trustViewer and then inTime with the given tolerances.
base::Result<std::string> verifyViewer(X509* cert, const std::vector<X509*>& roots,
                                       const std::vector<std::string>& accepted,
                                       const std::vector<std::string>& also_accepted,
                                       base::WallTime at, std::chrono::nanoseconds before,
                                       std::chrono::nanoseconds after);

// The usage, address and chain rules, with the certificate's own validity in
// time left to inTime. Every failure is ErrNotTrusted. With grant_handled the
// AI grant, read by the caller, is no unhandled critical extension for the
// chain check.
base::Result<std::string> trustViewer(X509* cert, const std::vector<X509*>& roots,
                                      const std::vector<std::string>& accepted,
                                      const std::vector<std::string>& also_accepted,
                                      base::WallTime at, bool grant_handled = false);

// A ClockError (at least) when `at` is before NotBefore - before;
// ErrNotTrusted when it is after NotAfter + after.
base::Status inTime(X509* cert, base::WallTime at, std::chrono::nanoseconds before,
                    std::chrono::nanoseconds after);

}  // namespace quarn::relay
