// How the machine's render nodes are found, apart so its tests can point it
// at a directory of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::avcodec {

// The paths of dir/renderD* in lexical order; any listing error gives none.
std::vector<std::string> listRenderNodes(std::string_view dir);

}  // namespace quarn::avcodec
