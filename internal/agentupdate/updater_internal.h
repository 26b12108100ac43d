// The steps of an update that tests and the fuzz target reach one by one.
#pragma once

#include <filesystem>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/updater/feed.h"
#include "internal/updatewire/updatewire.h"

namespace quarn::agentupdate::internal {

// Reads one state record expecting the state `expected`. A refusal becomes
// an error carrying updatewire::Refusal; a read or decode failure is "The
// computer ended the update: …"; another state says which one came.
base::Result<updatewire::State> readState(base::Stream& stream, std::string_view expected);

// Succeeds when the release is strictly higher than the agent's version
// (compared as ComparableVersion), else a NotNewer error; texts that do not
// parse give "Could not compare …".
base::Status newer(std::string_view release, std::string_view agent);

// Accepts a cached package of exactly the signed size and digest.
base::Status checkFile(const std::filesystem::path& path, const updater::Package& package);

}  // namespace quarn::agentupdate::internal
