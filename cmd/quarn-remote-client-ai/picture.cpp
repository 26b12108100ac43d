/*
 * Reads the size a PNG claims and saves picture bytes to a new private file. The two functions
 * share no state, and saving does not check that the bytes are a PNG.
 */
#include "cmd/quarn-remote-client-ai/picture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "internal/presentation/picture_header.h"

namespace quarn::remote_client_ai {

namespace {

// One generator per thread needs no lock. Uniqueness comes from O_EXCL below, not from this
// number.
std::uint64_t randomPart() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

base::Result<PNGSize> ReadPNGSize(base::ByteView png) {
  // The header chunk must decode: its check sum, a positive 31-bit size and
  // a depth, colour type and methods that go together.
  auto header = presentation::ReadPictureHeader(png);
  // A valid header of another picture format fails with the same error as a broken one.
  if (!header || header->Format != "png") return base::Fail(ErrInvalidPNG);
  return PNGSize{.Width = header->Width, .Height = header->Height};
}

base::Result<std::filesystem::path> WritePictureFile(const std::filesystem::path& folder,
                                                     std::uint64_t frame, base::ByteView png) {
  std::filesystem::path path;
  int fd = -1;
  // A name already taken is tried again with another random part.
  for (int attempt = 0; fd < 0; ++attempt) {
    path = folder / fmt::format("frame-{}-{}.png", frame, randomPart());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    // Taken names are retried on attempts 0 to 15; one on attempt 16 is reported.
    if (errno == EINTR || (errno == EEXIST && attempt < 16)) continue;
    return base::Fail(base::ErrnoError("open", path.string(), errno));
  }
  std::vector<base::Error> errs;
  std::size_t done = 0;
  while (done < png.size()) {
    ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so EIO stands in.
      errs.push_back(base::ErrnoError("write", path.string(), n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing can report a late write error, so it also discards the file.
  if (::close(fd) != 0) errs.push_back(base::ErrnoError("close", path.string(), errno));
  if (!errs.empty()) {
    ::unlink(path.c_str());
    return base::Fail(base::Join(std::move(errs)));
  }
  return path;
}

}  // namespace quarn::remote_client_ai
