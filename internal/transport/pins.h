// Pinned agent keys: trust on first use for computers reached neither through
// the home group nor with an expected key, and the reviewed replacement of a
// pin after the user accepted a changed key. The viewer and shell programs
// share one pin directory, so every write is safe against other processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarn::transport {

// The agent presented another key than the pinned one, or (on routes that
// ask for review) a computer was met for the first time.
struct IdentityChangedError {
  std::string Identity;  // normalised pin identity
  std::string Previous;  // pinned fingerprint; empty on first use
  std::string Received;  // the fingerprint to compare with Previous
  std::string ReceivedKey;
  std::string ReceivedCertificate;
  bool FirstUse = false;

  std::string Message() const;
};

// Time limits of the store; tests shorten them.
struct PinLimits {
  // Re-reads of a pin file another process may still be writing.
  int ReadAttempts = 100;
  std::chrono::milliseconds ReadInterval{10};
  // A replacement lock file older than this was left by a dead process.
  std::chrono::seconds StaleLock{60};
};

// The pin identity as it names the pin file: white space trimmed, lower case.
std::string NormalizePinIdentity(std::string_view identity);

class Pins {
 public:
  explicit Pins(std::filesystem::path directory, PinLimits limits = {})
      : directory_(std::move(directory)), limits_(limits) {}
  Pins(const Pins&) = delete;
  Pins& operator=(const Pins&) = delete;

  const std::filesystem::path& Directory() const { return directory_; }
  // Directory/(fingerprint of the normalised identity) + ".json".
  std::filesystem::path PinPath(std::string_view identity) const;

  // The check made during a handshake: accepts the agent's key fingerprint
  // `key` (certificate fingerprint `certificate`) for `identity`, pinning it
  // on first use unless `review` is set. Refusals are IdentityChangedError.
  base::Status Check(std::string_view identity, std::string_view key, std::string_view certificate,
                     bool review);

  // Pins the received key of a change the user reviewed and accepted.
  base::Status TrustReplacement(const IdentityChangedError& change);

 private:
  base::Status compare(const std::filesystem::path& path, const std::string& identity,
                       std::string_view key, std::string_view certificate);

  const std::filesystem::path directory_;
  const PinLimits limits_;
  std::mutex mu_;
};

}  // namespace quarn::transport
