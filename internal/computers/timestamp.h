// Receive times of stored profiles as text whose order is the time order.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarn::computers {

using Time = std::chrono::system_clock::time_point;

// UTC with exactly nine fraction digits: "2025-03-04T05:06:07.120000000Z".
std::string FormatTime(Time t);
// An RFC 3339 timestamp with an optional fraction and a "Z" or numeric offset.
base::Result<Time> ParseTime(std::string_view text);

}  // namespace quarn::computers
