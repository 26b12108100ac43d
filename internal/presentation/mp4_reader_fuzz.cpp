// Arbitrary bytes as an MP4 file: it opens and both of its readers read to
// their ends and seek, giving only the reader's own texts, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/presentation/mp4_test_util.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string wrong = presentation::testing::CheckMP4(base::Bytes(data, data + size));
  if (!wrong.empty()) {
    std::fprintf(stderr, "%s\n", wrong.c_str());
    std::abort();
  }
  return 0;
}
