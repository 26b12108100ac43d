/*
 * Collects short reads into one string until the end of the file or the limit; the descriptor
 * stays open for the caller to close.
 */
#include "internal/homegroup/read_limited.h"

#include <unistd.h>

#include <cerrno>

namespace quarn::homegroup {

base::Result<std::string> ReadAtMost(int fd, std::size_t limit, const std::filesystem::path& path) {
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path.string(), errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace quarn::homegroup
