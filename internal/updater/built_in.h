// The release feed this program was built with.
#pragma once

#include <string>

namespace quarn::updater {

struct FeedSettings {
  // The HTTPS downloads endpoint, ending in "/downloads/".
  std::string BaseURL;
  // The release master key's OpenPGP fingerprint, 40 hexadecimal digits.
  std::string Fingerprint;
};

// The build's settings. A test build (the CMake option QUARN_TEST_FEED, never
// set for a release) takes QUARN_TEST_FEED_URL and
// QUARN_TEST_FEED_FINGERPRINT from the environment when they are set, so
// that the built programs can run against a local test feed.
FeedSettings BuiltInFeed();

}  // namespace quarn::updater
