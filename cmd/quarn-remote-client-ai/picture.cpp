#include "cmd/quarn-remote-client-ai/picture.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

#include <fmt/format.h>

namespace quarn::remote_client_ai {

namespace {

constexpr std::array<std::uint8_t, 8> kPNGSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Signature, chunk length, "IHDR", width, height.
constexpr std::size_t kPNGHeadBytes = 8 + 4 + 4 + 4 + 4;
constexpr std::uint32_t kIHDRLength = 13;
// PNG sizes are at most 2^31 - 1.
constexpr std::uint32_t kMaxPNGDimension = 0x7fffffff;

std::uint32_t bigEndian32(base::ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

std::uint64_t randomPart() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

base::Result<PNGSize> ReadPNGSize(base::ByteView png) {
  if (png.size() < kPNGHeadBytes + 5 + 4 ||
      !std::equal(kPNGSignature.begin(), kPNGSignature.end(), png.begin()) ||
      bigEndian32(png, 8) != kIHDRLength ||
      std::string_view(reinterpret_cast<const char*>(png.data()) + 12, 4) != "IHDR") {
    return base::Fail(ErrInvalidPNG);
  }
  PNGSize size{.Width = bigEndian32(png, 16), .Height = bigEndian32(png, 20)};
  if (size.Width == 0 || size.Height == 0 || size.Width > kMaxPNGDimension ||
      size.Height > kMaxPNGDimension) {
    return base::Fail(ErrInvalidPNG);
  }
  return size;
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
    if (errno == EINTR || (errno == EEXIST && attempt < 16)) continue;
    return base::Fail(base::ErrnoError("open", path.string(), errno));
  }
  std::vector<base::Error> errs;
  std::size_t done = 0;
  while (done < png.size()) {
    ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errs.push_back(base::ErrnoError("write", path.string(), n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) errs.push_back(base::ErrnoError("close", path.string(), errno));
  if (!errs.empty()) {
    ::unlink(path.c_str());
    return base::Fail(base::Join(std::move(errs)));
  }
  return path;
}

}  // namespace quarn::remote_client_ai
