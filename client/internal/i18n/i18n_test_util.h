// A catalogue made for a test, active while the guard lives.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "client/internal/i18n/i18n_internal.h"

namespace quarn::i18n::testing {

// Makes the catalogue parsed from `json` (the catalogue file format) active
// as language `tag`; no catalogue is active again once it ends.
class ScopedCatalog {
 public:
  ScopedCatalog(std::string tag, std::string_view json) {
    auto catalog = internal::parse(std::move(tag), json);
    EXPECT_TRUE(catalog) << catalog.error().Message();
    if (catalog) internal::install(std::make_shared<const internal::Catalog>(std::move(*catalog)));
  }
  ~ScopedCatalog() { internal::install(nullptr); }
  ScopedCatalog(const ScopedCatalog&) = delete;
  ScopedCatalog& operator=(const ScopedCatalog&) = delete;
};

// A test program whose texts are checked in English whatever language the
// shell running it asks for: before the first test, the language variables
// are removed (child processes inherit that) and English is made active.
// A test that needs the environment's language sets it for itself.
//
//   [[maybe_unused]] ::testing::Environment* const kEnglish =
//       ::testing::AddGlobalTestEnvironment(new i18n::testing::EnglishEnvironment);
class EnglishEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"QUARN_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"}) {
      ::unsetenv(name);
    }
    internal::install(nullptr);
  }
};

}  // namespace quarn::i18n::testing
