// The feed's parts below its public operations, for the feed itself, the
// fuzz targets and the tests.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/updater/feed.h"
#include "internal/updater/history_internal.h"

namespace quarn::updater::internal {

// Decodes manifest.json by the system's JSON rules (keys in any letter case,
// unknown keys ignored, missing keys empty).
base::Result<Manifest> decodeManifest(std::string_view text);

// The signature policy at `now`: the one release key with the feed's
// fingerprint, its certificate observed and put to the history's
// certificate step, then the detached signature made by a currently valid
// signing subkey with an expiry. Returns the observed certificate.
base::Result<CertificateHistory> verifyRelease(const Feed& feed, base::ByteView manifest,
                                               base::ByteView signature, base::ByteView key,
                                               base::WallTime now);

// One file of the feed as a stream: from the feed's directory, or the body
// of a GET of BaseURL + name.
base::Result<std::unique_ptr<ResponseBody>> open(const Feed& feed, const base::Context& ctx,
                                                 std::string_view name);

}  // namespace quarn::updater::internal
