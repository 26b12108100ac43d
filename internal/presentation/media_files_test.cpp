// Natural order, picture and sound lists from files and folders, and
// opening real video and sound files made by Debian's ffmpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/presentation/media_files.h"
#include "internal/presentation/media_files_internal.h"
#include "internal/presentation/sound_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::presentation {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// One byte is enough for the list functions, which go by names and entry types, and for a name
// such as "clip.avi", which is refused by its extension.
void touchFile(const fs::path& path, const std::string& text = "x") {
  testing::WriteAll(path, base::Bytes(text.begin(), text.end()));
}

TEST(NaturalCompareTest, OrdersNamesAsPeopleCountThem) {
  struct Case {
    const char* A;
    const char* B;
    int Sign;
  } cases[] = {
      {"img2.png", "img10.png", -1},
      {"a-1", "a1", -1},  // a digit facing a non-digit compares as a character
      {"a01", "a1", 0},   // leading zeros do not count
      {"a01b", "a1c", -1},
      {"a2", "a10", -1},
      {"a1", "aa", -1},  // digits before letters
      {"IMG1.png", "img1.png", 0},
      {"\u00c9t\u00e9", "\u00e9T\u00c9", 0},  // simple lower-casing beyond ASCII
      {"", "", 0},
      {"", "a", -1},
      {"ab", "a", 1},
      {"a0", "a", 1},                    // an exhausted string first, zeros or not
      {"a\u0662", "a\u0661\u0660", -1},  // Arabic-Indic 2 before 10: a shorter run
      {"a\u0669", "a\u0661\u0660", -1},
      {"a\u0661\u0662", "a\u0661\u0663", -1},
      {"a1\u00b2", "a12", -1},  // "²" is no digit: the runs are 1 and 12, not 1² and 12
      {"a\u2460", "a1", 1},     // nor is a circled one
  };
  for (const auto& c : cases) {
    const int got = naturalCompare(c.A, c.B);
    // The header promises only negative, zero or positive, so both results are reduced to -1, 0 or
    // 1 before they are compared.
    EXPECT_EQ((got > 0) - (got < 0), c.Sign) << c.A << " vs " << c.B;
    // The swapped call must give the opposite sign, so each row also covers the branches where the
    // longer or exhausted string is the other argument.
    const int back = naturalCompare(c.B, c.A);
    EXPECT_EQ((back > 0) - (back < 0), -c.Sign) << c.B << " vs " << c.A;
  }
}

// Sorting needs a strict weak order: digits of other scripts facing
// letters must not make it circular.
TEST(NaturalCompareTest, IsAnOrderASortCanUse) {
  // The list holds ties on purpose: "a" with "A", and "0" with "00", whose runs are both empty
  // once leading zeros are stripped.
  const std::vector<std::string> names = {
      "",       ":",          "-",      "a",       "A",        "0",       "00",
      "1",      "9",          "10",     "\u0663",  "1\u0663",  "\u0663:", "\u0661\u0660",
      "\u0966", "\U0001D7CE", "\u4e2d", "x\u0663", "x1\u0663", "x:",      "\u00e9",
      "\u00b2"};
  const auto sign = [](const std::string& a, const std::string& b) {
    const int r = naturalCompare(a, b);
    return (r > 0) - (r < 0);
  };
  for (const auto& a : names) {
    for (const auto& b : names) {
      // With a and b the same name this also demands zero, since only zero equals its own
      // negation. It is an assertion because the triples below mean little if a pair already
      // disagrees.
      ASSERT_EQ(sign(a, b), -sign(b, a)) << a << " vs " << b;
      for (const auto& c : names) {
        if (sign(a, b) <= 0 && sign(b, c) <= 0) {
          EXPECT_LE(sign(a, c), 0) << a << " <= " << b << " <= " << c;
          // One strict step must make the whole chain strict: "a" ties with "A" and "A" sorts
          // before "é", so "a" must too. Otherwise tied names would not be interchangeable in a
          // sort.
          if (sign(a, b) < 0 || sign(b, c) < 0) {
            EXPECT_LT(sign(a, c), 0) << a << ", " << b << ", " << c;
          }
        }
      }
    }
  }
  // Three names that code points alone would put in a circle.
  EXPECT_LT(sign("\u0663", "1\u0663"), 0);
  // The "1" faces a non-digit and counts as "0", U+0030, which is below ":" at U+003A.
  EXPECT_LT(sign("1\u0663", ":"), 0);
  // By its own code point, U+0663, this digit would land after ":" and close the circle. Counted
  // as "0" it stays before.
  EXPECT_LT(sign("\u0663", ":"), 0);
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder.
class MediaListsTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
};

TEST_F(MediaListsTest, PicturesTakeFoldersAtTheirPlaceWithoutLinksOrSubfolders) {
  const fs::path folder = dir_ / "trip";
  fs::create_directories(folder / "inner");
  // "img2.PNG" shows that the case of the extension does not matter. "notes.txt" and "song.mp3"
  // are of another kind, and are passed over without being counted.
  for (const char* name : {"img10.png", "img2.PNG", "z.jpeg", "notes.txt", "song.mp3"}) {
    touchFile(folder / name);
  }
  touchFile(folder / "inner" / "deep.png");
  touchFile(dir_ / "first.jpg");
  touchFile(dir_ / "last.png");
  // The same link is met in two ways: listing the folder sees an entry that is a link and leaves
  // it out, while the path given directly goes through stat, which follows it, and is then kept by
  // its name.
  fs::create_symlink(dir_ / "first.jpg", folder / "link.png");
  fs::create_directories(dir_ / "empty");

  const std::string link = folder / "link.png";
  // "first.jpg" is given twice and must come back twice, as nothing removes duplicates. The empty
  // folder adds nothing and is no error.
  auto got = Pictures({dir_ / "first.jpg", folder, dir_ / "empty", dir_ / "last.png", link,
                       dir_ / "first.jpg", folder / "notes.txt"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(got->Paths,
              ElementsAre(dir_ / "first.jpg", folder / "img2.PNG", folder / "img10.png",
                          folder / "z.jpeg", dir_ / "last.png", link, dir_ / "first.jpg"));
  // Only paths given directly count as skipped.
  EXPECT_EQ(got->Skipped, 1);

  const std::string missing = dir_ / "gone.png";
  // One missing path fails the whole call, and the good path collected before it is not returned.
  auto failed = Pictures({dir_ / "first.jpg", missing});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::IsNotExist(failed.error()));
  EXPECT_EQ(failed.error().Message(), "stat " + missing + ": no such file or directory");
}

TEST_F(MediaListsTest, SoundsListFoldersInNaturalOrderAndFailOnAnyMissingPath) {
  const fs::path album = dir_ / "album";
  fs::create_directories(album);
  for (const char* name : {"track10.mp3", "track9.mp3", "cover.jpg", "b.FLAC", "c.opus"}) {
    touchFile(album / name);
  }
  touchFile(dir_ / "single.ogg");
  touchFile(dir_ / "clip.mp4");
  // "clip.mp4" is not of the sound kind. It is dropped without a trace, because Sounds hands back
  // only the paths and not the skipped count.
  auto got = Sounds({album, dir_ / "clip.mp4", dir_ / "single.ogg"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(album / "b.FLAC", album / "c.opus", album / "track9.mp3",
                                album / "track10.mp3", dir_ / "single.ogg"));

  // Finding nothing that fits is a success with an empty list; only a path or folder that cannot
  // be read is an error.
  auto none = Sounds({dir_ / "clip.mp4"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto failed = Sounds({album, dir_ / "missing.mp3", dir_ / "single.ogg"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::IsNotExist(failed.error()));
}

// Media files made once for the program; a name is missing when ffmpeg is
// not there or could not make it.
struct OpenVideoFiles {
  testkit::TempDir Dir;
  std::map<std::string, fs::path> Files;
};

// The files are made on the first call and the object is never deleted, so the folder and the
// paths into it stay valid for every test until the program ends.
const OpenVideoFiles& openVideoFiles() {
  static const OpenVideoFiles* files = [] {
    auto* f = new OpenVideoFiles;
    if (!testing::HaveFFmpeg()) return f;
    const std::string inputs =
        "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -pix_fmt yuv420p ";
    const std::string sound = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 ";
    // Each name is both the output path and the key for lookup, and its extension decides which
    // reader openVideo picks. The experimental flag is there because ffmpeg marks its TrueHD
    // encoder so.
    const std::map<std::string, std::string> made = {
        {"rec/video.mkv", inputs + "-c:v libx264 -c:a aac"},
        {"truehd.mkv", inputs + "-c:v libx264 -c:a truehd -strict experimental"},
        {"clip.mp4", inputs + "-c:v libx264 -bf 0 -c:a aac"},
        {"silent.mp4", inputs + "-c:v libx264 -bf 0 -an"},
        {"tone.mp3", sound + "-c:a libmp3lame"},
        {"tone.flac", sound + "-c:a flac"},
        {"tone.ogg", sound + "-c:a libvorbis"},
        {"clip.avi", inputs + "-c:v mpeg4 -an"},
    };
    // ffmpeg does not create missing output folders, so "rec" has to exist before the loop.
    fs::create_directories(f->Dir / "rec");
    for (const auto& [name, args] : made) {
      if (testing::MakeWithFFmpeg(args, f->Dir / name)) f->Files[name] = f->Dir / name;
    }
    return f;
  }();
  return *files;
}

// An empty string stands for a file that was not made; callers must check for it before opening.
std::string openVideoFile(const std::string& name) {
  const auto& files = openVideoFiles().Files;
  auto it = files.find(name);
  return it == files.end() ? "" : it->second.string();
}

// The reader's packets: how many of video and of sound, and the first
// sound packet seen at or after 500 ms.
struct ReadOut {
  int Video = 0;
  int Sound = 0;
  std::optional<mkv::Packet> LateSound;
};
ReadOut readAllPackets(mkv::PacketReader& reader) {
  ReadOut out;
  // The limit keeps a reader that never reports its end from hanging the test.
  for (int i = 0; i < 10000; ++i) {
    auto p = reader.Next();
    // A failed result and an empty one both end the loop, so callers see only what was counted up
    // to there.
    if (!p || !*p) break;
    if ((*p)->Audio) {
      ++out.Sound;
      // The threshold lies above the 400 ms lead: a packet at 500000 leaves at 100000, whereas one
      // at 100000 would need a send time below zero.
      if (!out.LateSound && (*p)->AtMicros >= 500000) out.LateSound = std::move(**p);
    } else {
      ++out.Video;
    }
  }
  return out;
}

TEST(OpenVideoTest, EachKindOpensWithTheReaderThatFitsIt) {
  if (!testing::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    const char* Name;  // a folder means its video.mkv
    std::uint8_t Codec;
    const char* Sound;  // the sound's codec, or empty for none
    bool Video;
  } cases[] = {
      {"rec", 3, "aac", true},         {"clip.mp4", 3, "aac", true},
      {"silent.mp4", 3, "", true},     {"tone.mp3", 0, "mp3", false},
      {"tone.flac", 0, "flac", false}, {"tone.ogg", 0, "vorbis", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // "rec" is passed as a folder, so that openVideo itself has to add "video.mkv". The map knows
    // the file only as "rec/video.mkv".
    const std::string path = std::string(c.Name) == "rec" ? (openVideoFiles().Dir / "rec").string()
                                                          : openVideoFile(c.Name);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make it";
    auto v = openVideo(path);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(static_cast<std::uint8_t>(v->Info.Video.Codec), c.Codec);
    EXPECT_GT(v->Info.DurationUS, 500000u);
    // A file without a sound track, such as "silent.mp4", is no failure: it has neither sound nor
    // a reason for its absence.
    EXPECT_FALSE(v->Info.SoundErr);
    EXPECT_EQ(v->Info.Sound ? v->Info.Sound->Codec : "", c.Sound);
    const ReadOut out = readAllPackets(*v->Reader);
    EXPECT_EQ(out.Video > 0, c.Video);
    // The MP4's separate sound reader is paired in, not left aside.
    EXPECT_EQ(out.Sound > 0, std::string(c.Sound) != "");
    if (std::string(c.Sound) != "") {
      ASSERT_TRUE(out.LateSound);
      // Sound leaves 400 ms ahead of its time.
      EXPECT_EQ(out.LateSound->SendAtMicros, out.LateSound->AtMicros - 400000);
    }
  }
}

TEST(OpenVideoTest, MatroskaWithSoundThatCannotPlayOpensSilently) {
  const std::string path = openVideoFile("truehd.mkv");
  if (path.empty()) GTEST_SKIP() << "ffmpeg could not make a TrueHD Matroska file";
  auto v = openVideo(path);
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_TRUE(v->Info.SoundErr);
  EXPECT_EQ(v->Info.SoundErr->Message(), "TrueHD sound is not supported");
  // The error's type survives as well as its text, so a caller can recognise it without comparing
  // messages.
  EXPECT_NE(base::As<NoSound>(*v->Info.SoundErr), nullptr);
  EXPECT_FALSE(v->Info.Sound);
  const ReadOut out = readAllPackets(*v->Reader);
  EXPECT_GT(out.Video, 0);
  // The audio is dropped before the reader is wrapped, so no sound packets may come through.
  EXPECT_EQ(out.Sound, 0);
}

TEST(OpenVideoTest, RefusesWhatItCannotOpen) {
  testkit::TempDir dir;
  fs::create_directories(dir / "norec");
  testing::WriteAll(dir / "broken.mkv", base::Bytes(300, 0x42));
  touchFile(dir / "clip.avi");
  // The name would choose the MP4 reader, so the refusal has to come from the check for a regular
  // file, made on the open file before the extension is looked at.
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  // The text is written out instead of using kChooseVideo, so a change to the constant's wording
  // fails here.
  const std::string choose = "Choose an MKV or MP4 video, or an MP3, OGG or FLAC file.";
  struct Case {
    std::string Path;
    std::string Error;
  } cases[] = {
      {dir / "norec",
       "stat " + (dir / "norec" / "video.mkv").string() + ": no such file or directory"},
      {dir / "gone.mp4", "stat " + (dir / "gone.mp4").string() + ": no such file or directory"},
      {dir / "broken.mkv",
       "MKV requires supported H.264, HEVC or AV1 video with a seek index: mkv: invalid or "
       "unsupported recording"},
      {dir / "clip.avi", choose},
      // Opened without waiting for a writer, then refused.
      {dir / "pipe.mp4", choose},
  };
  for (const auto& c : cases) {
    auto v = openVideo(c.Path);
    ASSERT_FALSE(v) << c.Path;
    EXPECT_EQ(v.error().Message(), c.Error);
  }
  // A real AVI gets the same answer as the one-byte file above, since the extension settles it.
  // This part runs only where ffmpeg could make the file.
  const std::string avi = openVideoFile("clip.avi");
  if (!avi.empty()) {
    auto v = openVideo(avi);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), choose);
  }
}

}  // namespace
}  // namespace quarn::presentation
