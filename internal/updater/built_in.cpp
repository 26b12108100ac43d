/*
 * Starts from the settings compiled in as macros; in a test build each non-empty environment
 * variable then replaces its own field, independently of the other.
 */
#include "internal/updater/built_in.h"

#include <cstdlib>

namespace quarn::updater {

FeedSettings BuiltInFeed() {
  FeedSettings settings{QUARN_RELEASE_FEED_URL, QUARN_RELEASE_FINGERPRINT};
#if QUARN_TEST_FEED
  if (const char* url = std::getenv("QUARN_TEST_FEED_URL"); url != nullptr && *url != '\0') {
    settings.BaseURL = url;
  }
  if (const char* fp = std::getenv("QUARN_TEST_FEED_FINGERPRINT"); fp != nullptr && *fp != '\0') {
    settings.Fingerprint = fp;
  }
#endif
  return settings;
}

}  // namespace quarn::updater
