// The program's tests compare texts in English: whatever language the shell
// running them asks for (LANG, LANGUAGE, LC_*, QUARN_LANGUAGE), they run with
// none, and so do the programs and compositor runs they start. Tests of the
// system language set the variables themselves (ScopedLanguageEnv).

#include <gtest/gtest.h>

#include "client/internal/i18n/i18n_test_util.h"

namespace quarn::remote_client {
namespace {

[[maybe_unused]] ::testing::Environment* const kEnglishEnvironment =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::EnglishEnvironment);

}  // namespace
}  // namespace quarn::remote_client
