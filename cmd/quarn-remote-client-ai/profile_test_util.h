// A private home for the tests of the profile folders: HOME (and, when
// asked, XDG_CONFIG_HOME) point into a temporary directory while it lives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/profile.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client_ai::testing {

class PrivateHome {
 public:
  PrivateHome() {
    save("HOME", home_);
    save("XDG_CONFIG_HOME", config_);
    save("TZ", tz_);
    save("QUARN_TEST_BROKER_LIMIT_MS", broker_limit_);
    ::setenv("HOME", dir_.Path().c_str(), 1);
    // Commands here and in the programs the tests start wait longer for the
    // broker than a user's would: the tests run on loaded machines.
    ::setenv("QUARN_TEST_BROKER_LIMIT_MS", "10000", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // Log times print in local time; the tests read them in UTC.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~PrivateHome() {
    restore("HOME", home_);
    restore("XDG_CONFIG_HOME", config_);
    restore("TZ", tz_);
    restore("QUARN_TEST_BROKER_LIMIT_MS", broker_limit_);
    ::tzset();
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  const std::filesystem::path& Path() const { return dir_.Path(); }
  std::filesystem::path ProfileDir(const std::string& name = "default") const {
    return dir_.Path() / ".config" / "quarn-remote-client-ai" / name;
  }
  std::filesystem::path WorkDir(const std::string& name = "default") const {
    return dir_.Path() / "Quarn Zirare" / name;
  }

 private:
  static void save(const char* name, std::optional<std::string>& into) {
    if (const char* v = std::getenv(name)) into = v;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  testkit::TempDir dir_;
  std::optional<std::string> home_, config_, tz_, broker_limit_;
};

// Asks the broker of `profile` to stop and waits up to 5 s for it to go, so a
// test's relay and agent outlive the broker that uses them.
inline void StopProfileBroker(const Profile& profile) {
  (void)Call(base::Context::Background(), profile, Request{.Operation = "stop"});
  for (int i = 0; i < 500 && std::filesystem::exists(profile.Dir / kBrokerFile); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(profile.Dir / kBrokerFile)) << "the broker did not stop";
}

}  // namespace quarn::remote_client_ai::testing
