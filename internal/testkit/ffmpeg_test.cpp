#include "internal/testkit/ffmpeg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "internal/testkit/temp_dir.h"

namespace quarn::testkit {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool haveFFmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

TEST(FFmpegTest, AChangedInputIsMadeAgainAndAKeptFileIsTheSame) {
  if (!haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  // A tone no other test makes, so the first file is made here.
  const std::string tone = "-f lavfi -i sine=frequency=" + std::to_string(300 + ::getpid() % 500) +
                           ":sample_rate=8000:duration=1 -c:a pcm_s16le";
  ASSERT_TRUE(MakeWithFFmpeg(tone, dir / "in.wav"));
  const std::string args = "-i '" + (dir / "in.wav").string() + "' -c:a flac";
  ASSERT_TRUE(MakeWithFFmpeg(args, dir / "first.flac"));
  ASSERT_TRUE(MakeWithFFmpeg(args, dir / "again.flac"));
  EXPECT_EQ(readAll(dir / "again.flac"), readAll(dir / "first.flac"));

  // The same command on an input of other content at the same place.
  ASSERT_TRUE(MakeWithFFmpeg(tone + " -af volume=0.5", dir / "in.wav"));
  ASSERT_TRUE(MakeWithFFmpeg(args, dir / "changed.flac"));
  EXPECT_NE(readAll(dir / "changed.flac"), readAll(dir / "first.flac"));

  // A failed run keeps nothing and says so.
  EXPECT_FALSE(MakeWithFFmpeg("-f lavfi -i nosuchsource", dir / "none.flac"));
  EXPECT_FALSE(MakeWithFFmpeg("-f lavfi -i nosuchsource", dir / "none.flac"));
}

enum class Cache { kPrivate, kNone, kShared };

// What a fresh process whose temporary folder holds a cache folder of mode
// MODE (none when MODE is 0) keeps its files in; with CHOSEN, the folder is
// the one QUARN_TEST_MEDIA_CACHE names.
Cache cacheWith(const fs::path& tmp, mode_t mode, bool chosen = false) {
  const fs::path cache =
      tmp / (chosen ? std::string("chosen") : "quarn-test-media-" + std::to_string(::getuid()));
  if (mode != 0) {
    fs::create_directory(cache);
    ::chmod(cache.c_str(), mode);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (chosen) {
      ::setenv("QUARN_TEST_MEDIA_CACHE", cache.c_str(), 1);
    } else {
      ::unsetenv("QUARN_TEST_MEDIA_CACHE");
    }
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const fs::path got = FFmpegCacheDir();
    struct stat st {};
    if (got.empty()) ::_exit(static_cast<int>(Cache::kNone));
    const bool private_folder =
        got == cache && ::stat(got.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700;
    ::_exit(static_cast<int>(private_folder ? Cache::kPrivate : Cache::kShared));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? static_cast<Cache>(WEXITSTATUS(status)) : Cache::kShared;
}

TEST(FFmpegTest, TheCacheFolderIsPrivateOrNotUsed) {
  TempDir fresh, loose, wide, named, named_wide;
  EXPECT_EQ(cacheWith(fresh.Path(), 0), Cache::kPrivate);
  EXPECT_EQ(cacheWith(loose.Path(), 0750), Cache::kNone);
  EXPECT_EQ(cacheWith(wide.Path(), 0777), Cache::kNone);
  EXPECT_EQ(cacheWith(named.Path(), 0, true), Cache::kPrivate);
  EXPECT_EQ(cacheWith(named_wide.Path(), 0777, true), Cache::kNone);
}

}  // namespace
}  // namespace quarn::testkit
