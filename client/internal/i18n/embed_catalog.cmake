# Writes OUTPUT, a C++ source that holds every catalogue file of DIR as bytes
# under the path "catalog/<file name>": the read-only file tree compiled into
# the program. Run as cmake -DDIR=... -DOUTPUT=... -P embed_catalog.cmake.
file(GLOB files ${DIR}/*.json)
list(SORT files)
set(arrays "")
set(table "")
set(index 0)
foreach(path IN LISTS files)
  get_filename_component(name ${path} NAME)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"catalog/${name}\", kFile${index}, sizeof(kFile${index}) - 1},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(source "// Generated from the catalogue files by embed_catalog.cmake; do not edit.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include \"client/internal/i18n/i18n_internal.h\"

namespace quarn::i18n::internal {
namespace {
${arrays}
struct File {
  std::string_view Path;
  const unsigned char* Bytes;
  std::size_t Size;
};
const File kFiles[] = {
${table}    {\"\", nullptr, 0},
};
}  // namespace

std::optional<std::string_view> embeddedFile(std::string_view path) {
  for (const File& f : kFiles) {
    if (f.Bytes != nullptr && f.Path == path) {
      return std::string_view(reinterpret_cast<const char*>(f.Bytes), f.Size);
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> embeddedPaths() {
  std::vector<std::string_view> paths;
  for (const File& f : kFiles) {
    if (f.Bytes != nullptr) paths.push_back(f.Path);
  }
  return paths;
}

}  // namespace quarn::i18n::internal
")
# Rewrite only on change, so an unchanged tree recompiles nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${source}")
