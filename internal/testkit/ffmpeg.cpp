#include "internal/testkit/ffmpeg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "internal/base/sha256.h"
#include "internal/base/stream.h"
#include "internal/base/text.h"

namespace quarn::testkit {
namespace {

namespace fs = std::filesystem;

// The ffmpeg the shell would run, told apart by its place, size, time and
// file number: an upgrade replaces the program with the libraries it needs.
std::string ffmpegIdentity() {
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/ffmpeg";
    struct stat st {};
    if (::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      return candidate + " " + std::to_string(st.st_size) + " " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
             std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

// The name a made file is kept under: the command line with each quoted
// input file replaced by its content's hash, and the ffmpeg that runs it.
std::string keyOf(const std::string& args, const std::string& identity) {
  base::Sha256Hash hash;
  hash.Update(base::AsBytes(identity));
  hash.Update(base::AsBytes("\n"));
  std::size_t at = 0;
  while (at < args.size()) {
    const std::size_t open = args.find('\'', at);
    const std::size_t close = open == std::string::npos ? open : args.find('\'', open + 1);
    if (close == std::string::npos) {
      hash.Update(base::AsBytes(std::string_view(args).substr(at)));
      break;
    }
    hash.Update(base::AsBytes(std::string_view(args).substr(at, open - at)));
    const std::string word = args.substr(open + 1, close - open - 1);
    std::error_code ec;
    if (fs::is_regular_file(word, ec)) {
      std::ifstream in(word, std::ios::binary);
      const std::string content{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
      base::Sha256Hash file;
      file.Update(base::AsBytes(content));
      hash.Update(base::AsBytes("'file:" + base::text::LowerHex(file.Sum()) + "'"));
    } else {
      hash.Update(base::AsBytes(std::string_view(args).substr(open, close - open + 1)));
    }
    at = close + 1;
  }
  return base::text::LowerHex(hash.Sum());
}

}  // namespace

fs::path FFmpegCacheDir() {
  const char* chosen = std::getenv("QUARN_TEST_MEDIA_CACHE");
  if (chosen != nullptr && std::string_view(chosen) == "off") return {};
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = chosen != nullptr && *chosen != '\0'
                           ? fs::path(chosen)
                           : fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                                 ("quarn-test-media-" + std::to_string(::getuid()));
  (void)::mkdir(dir.c_str(), 0700);
  // Someone else's folder, or one others may write in, is not used: its
  // files could be anything.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return {};
  }
  return dir;
}

bool MakeWithFFmpeg(const std::string& args, const fs::path& path) {
  const fs::path dir = FFmpegCacheDir();
  fs::path kept;
  if (!dir.empty()) {
    const std::string identity = ffmpegIdentity();
    if (!identity.empty()) kept = dir / (keyOf(args, identity) + path.extension().string());
  }
  std::error_code ec;
  if (!kept.empty() && fs::is_regular_file(kept, ec) && fs::file_size(kept, ec) > 0 && !ec &&
      fs::copy_file(kept, path, fs::copy_options::overwrite_existing, ec) && !ec) {
    return true;
  }
  const std::string command =
      "ffmpeg -nostdin -v error -y " + args + " '" + path.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0 || !fs::exists(path)) return false;
  if (!kept.empty()) {
    // Written whole under a name of its own, then renamed: another process
    // never copies half a file.
    static std::atomic<unsigned> serial{0};
    const fs::path partial = dir / (kept.filename().string() + "." + std::to_string(::getpid()) +
                                    "." + std::to_string(++serial) + ".part");
    if (fs::copy_file(path, partial, fs::copy_options::overwrite_existing, ec) && !ec) {
      fs::rename(partial, kept, ec);
    }
    if (ec) fs::remove(partial, ec);
  }
  return true;
}

}  // namespace quarn::testkit
