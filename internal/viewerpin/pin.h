// The viewer PIN: a salted, slow hash in the state directory, checked with an
// exponential back-off after wrong attempts. Shared by the viewer and the
// shell program, which read the same directory at the same time.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace quarn::viewerpin {

// The texts callers show (translated) and compare against.
inline const base::Error ErrWrong{"Wrong PIN"};
inline const base::Error ErrOff{"The PIN is off"};
inline const base::Error ErrDamaged{"The PIN file is damaged; delete it to turn the PIN off"};
inline const base::Error ErrAlreadyOn{"The PIN is already on"};
inline const base::Error ErrTooShort{"Use at least 4 digits for the PIN"};
inline const base::Error ErrMismatch{"The two PINs do not match"};

inline constexpr std::string_view kFileName = "viewer-pin.json";

// True when a PIN file exists in `directory` (a final symbolic link counts
// as the file); any failure to look counts as no PIN.
bool Enabled(const std::filesystem::path& directory);

// Sets a new PIN; refuses when one is already set.
base::Status Enable(const std::filesystem::path& directory, std::string_view pin,
                    std::string_view repeat);

// 4 to 32 characters, each an ASCII digit.
bool Valid(std::string_view pin);

// The wait after `failures` wrong PINs in a row: 1 s, doubling, at most 30 s;
// zero for a count of 0 or less.
std::chrono::nanoseconds Delay(int failures);

// Checking state for one state directory. The viewer keeps one for the whole
// process so that wrong PINs on the lock screen and in the settings count
// towards one back-off. Safe for concurrent use: checks run one at a time, so
// a check that waited for another meets the back-off the other started
// instead of trying a second PIN inside it.
class Checker {
 public:
  explicit Checker(std::filesystem::path directory, base::Clock* clock = nullptr)
      : Directory(std::move(directory)), Clock(clock) {}
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  std::filesystem::path Directory;
  // The time source of the back-off; the real clock when null.
  base::Clock* Clock = nullptr;

  // Checks a typed PIN. On a wrong PIN, or while a back-off runs (without
  // looking at the PIN), returns the wait before the next try and ErrWrong.
  // On success both are zero.
  std::pair<std::chrono::nanoseconds, base::Status> Check(std::string_view pin);
  // Time left before the next check is allowed; never negative.
  std::chrono::nanoseconds Wait();
  // Replaces the PIN after checking the current one.
  base::Status Change(std::string_view current, std::string_view pin, std::string_view repeat);
  // Removes the PIN after checking the current one.
  base::Status Disable(std::string_view current);

 private:
  base::SteadyTime now();

  std::mutex check_mu_;                   // held for a whole check
  std::mutex mu_;                         // guards the back-off state; Wait() takes only this
  int failures_ = 0;                      // wrong PINs since the last right one
  std::optional<base::SteadyTime> next_;  // no check before this time
};

}  // namespace quarn::viewerpin
