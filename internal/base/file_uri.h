// The local path a "file:" URI (RFC 3986) names, as a desktop's file
// chooser hands them out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::base {

// The path, percent-escapes decoded, when `uri` parses, its scheme is
// "file" in any case, its host is empty or "localhost" and its path is not
// empty; otherwise nothing. A path holding a NUL byte is refused: the file
// calls would cut it short and reach another file.
std::optional<std::string> FileURIPath(std::string_view uri);

}  // namespace quarn::base
