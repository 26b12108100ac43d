// Media files made at run time by Debian's ffmpeg for the tests.
//
// Every test runs in a process of its own, and many of them make the same
// files: a file made once is kept in a folder private to this user and
// copied from there by the next process that asks for it. The key is the
// ffmpeg command line, with each input file named by its content, and the
// ffmpeg program itself, so a changed input or an upgraded ffmpeg makes the
// file again. The folder is $TMPDIR/quarn-test-media-<uid>, or the one
// QUARN_TEST_MEDIA_CACHE names; QUARN_TEST_MEDIA_CACHE=off keeps nothing.
#pragma once

#include <filesystem>
#include <string>

namespace quarn::testkit {

// Runs "ffmpeg -nostdin -v error -y ARGS 'PATH'" (or copies what such a
// run made before); true when PATH then exists. Paths inside ARGS are
// written in single quotes.
bool MakeWithFFmpeg(const std::string& args, const std::filesystem::path& path);

// The folder the made files are kept in, created with mode 0700; empty when
// keeping is off or the folder is not one that only this user can write.
std::filesystem::path FFmpegCacheDir();

}  // namespace quarn::testkit
