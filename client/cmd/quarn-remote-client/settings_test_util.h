// The settings page's tests: the environment's language variables set for
// one test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/internal/i18n/i18n.h"

namespace quarn::remote_client::testing {

// The environment's language variables while a test runs, the catalogue
// put back to English after it.
class ScopedLanguageEnv {
 public:
  explicit ScopedLanguageEnv(const char* lang) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v == nullptr ? std::optional<std::string>() : std::string(v));
      ::unsetenv(name);
    }
    if (lang != nullptr) ::setenv("LANG", lang, 1);
  }
  ~ScopedLanguageEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    (void)i18n::Set("en");
  }
  ScopedLanguageEnv(const ScopedLanguageEnv&) = delete;
  ScopedLanguageEnv& operator=(const ScopedLanguageEnv&) = delete;

 private:
  static constexpr const char* kNames[] = {"QUARN_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANGUAGE",
                                           "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace quarn::remote_client::testing
