#include "internal/presentation/media_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/base/text.h"
#include "internal/mkv/matroska_reader.h"
#include "internal/presentation/interleave_internal.h"
#include "internal/presentation/media_files_internal.h"
#include "internal/presentation/mp4_reader_internal.h"
#include "internal/presentation/sender_internal.h"
#include "internal/presentation/sound_readers_internal.h"

namespace quarn::presentation {

namespace {

// Below U+0100 only "0" to "9" count, so that "²" and "¹" stay letters.
bool naturalDigit(char32_t c) {
  if (c < 0x100) return c >= '0' && c <= '9';
  return base::text::DigitValue(c) >= 0;
}

// The length in bytes of the run of digits at `at`.
std::size_t digitRun(std::string_view s, std::size_t at) {
  std::size_t i = at;
  while (i < s.size()) {
    const base::text::Rune r = base::text::DecodeRune(s, i);
    if (!naturalDigit(r.Value)) break;
    i += r.Size;
  }
  return i - at;
}

int signOf(std::int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Information about the path, following links.
base::Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat", path, errno));
  return st;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The folder's regular files of the media kind, in natural order, joined to
// the folder. Entries are judged by their own type: links are not followed.
base::Result<std::vector<std::string>> folderFiles(const std::string& folder,
                                                   std::string_view kind) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return base::Fail(base::ErrnoError("open", folder, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out of the listing.
      struct stat st {};
      regular = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode);
    }
    if (regular && mediaKind(name) == kind) names.push_back(name);
  }
  const int listing = errno;
  ::closedir(dir);
  if (listing != 0) return base::Fail(base::ErrnoError("readdir", folder, listing));
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return naturalCompare(a, b) < 0; });
  for (auto& name : names) name = joinPath(folder, name);
  return names;
}

// Each path in order: a folder adds its files of the kind, anything else
// is kept when its own name has the kind and counted when not.
base::Result<PictureList> collect(const std::vector<std::string>& paths, std::string_view kind) {
  PictureList out;
  for (const std::string& path : paths) {
    QUARN_ASSIGN_OR_RETURN(const struct stat st, statPath(path));
    if (S_ISDIR(st.st_mode)) {
      QUARN_ASSIGN_OR_RETURN(auto files, folderFiles(path, kind));
      out.Paths.insert(out.Paths.end(), std::make_move_iterator(files.begin()),
                       std::make_move_iterator(files.end()));
    } else if (mediaKind(path) == kind) {
      out.Paths.push_back(path);
    } else {
      ++out.Skipped;
    }
  }
  return out;
}

std::string extensionOf(const std::string& path) {
  const std::string base = baseName(path);
  const std::size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base::text::ToLower(std::string_view(base).substr(dot));
}

base::Status openMatroska(OpenedVideo& v, std::uint64_t size) {
  auto reader = mkv::Reader::Open(*v.File, size);
  if (!reader) return base::Fail(base::Wrap(reader.error(), std::string(kMKVNeeds)));
  v.Info.Video = (*reader)->Video;
  v.Info.DurationUS = (*reader)->DurationUS;
  auto sound = soundFromMatroska((*reader)->Audio ? &*(*reader)->Audio : nullptr);
  if (sound) {
    v.Info.Sound = std::move(*sound);
  } else {
    // Plays silently: the sound's blocks are skipped, and the reason shown.
    (*reader)->DropAudio();
    v.Info.SoundErr = sound.error();
  }
  const bool sounds = v.Info.Sound.has_value();
  v.Reader = std::make_unique<Interleaved>(std::move(*reader), sounds);
  return base::Ok();
}

base::Status openMP4File(OpenedVideo& v, std::uint64_t size) {
  QUARN_ASSIGN_OR_RETURN(auto reader, openMP4(*v.File, size));
  v.Info = std::move(reader->Info);
  if (v.Info.SoundReader) {
    v.Reader = std::make_unique<Paired>(std::move(reader), std::move(v.Info.SoundReader));
  } else {
    v.Reader = std::move(reader);
  }
  return base::Ok();
}

// A sound-only reader: its packets leave ahead of their time.
template <class R>
base::Status openSoundFile(OpenedVideo& v, base::Result<std::unique_ptr<R>> reader) {
  if (!reader) return base::Fail(reader.error());
  // No video: every field of it 0, the codec too.
  v.Info.Video.Codec = proto::Codec{0};
  v.Info.DurationUS = (*reader)->Length;
  v.Info.Sound = (*reader)->Info;
  v.Reader = std::make_unique<LeadSound>(std::move(*reader));
  return base::Ok();
}

}  // namespace

int naturalCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    if (i >= a.size() || j >= b.size()) {
      return signOf(static_cast<std::int64_t>(a.size() - i) -
                    static_cast<std::int64_t>(b.size() - j));
    }
    const base::text::Rune ra = base::text::DecodeRune(a, i);
    const base::text::Rune rb = base::text::DecodeRune(b, j);
    if (naturalDigit(ra.Value) && naturalDigit(rb.Value)) {
      const std::size_t na = digitRun(a, i), nb = digitRun(b, j);
      std::string_view da = a.substr(i, na), db = b.substr(j, nb);
      while (!da.empty() && da.front() == '0') da.remove_prefix(1);
      while (!db.empty() && db.front() == '0') db.remove_prefix(1);
      if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
      if (const int c = da.compare(db); c != 0) return c < 0 ? -1 : 1;
      i += na;
      j += nb;
      continue;
    }
    // A digit facing a non-digit compares as "0" does, whatever its script:
    // other scripts' digits have code points among the letters, and comparing
    // them there would make the order circular (an Arabic-Indic three sorts
    // before "1" followed by that three, which sorts before ":", which would
    // sort before the three), and a sort cannot take that. For ASCII digits
    // the result is the same as by their own code points: no non-digit lies
    // between "0" and "9".
    const char32_t la = naturalDigit(ra.Value) ? U'0' : base::text::ToLowerRune(ra.Value);
    const char32_t lb = naturalDigit(rb.Value) ? U'0' : base::text::ToLowerRune(rb.Value);
    if (la != lb) return la < lb ? -1 : 1;
    i += ra.Size;
    j += rb.Size;
  }
}

base::Result<PictureList> Pictures(const std::vector<std::string>& paths) {
  return collect(paths, "show");
}

base::Result<std::vector<std::string>> Sounds(const std::vector<std::string>& paths) {
  QUARN_ASSIGN_OR_RETURN(PictureList found, collect(paths, "sound"));
  return std::move(found.Paths);
}

base::Result<OpenedVideo> openVideo(const std::string& given) {
  std::string path = given;
  QUARN_ASSIGN_OR_RETURN(const struct stat first, statPath(path));
  if (S_ISDIR(first.st_mode)) {
    // The AI client's recording folders keep their video under this name.
    path = joinPath(path, "video.mkv");
    QUARN_RETURN_IF_ERROR(statPath(path));
  }
  OpenedVideo v;
  QUARN_ASSIGN_OR_RETURN(v.File, mkv::File::Open(path));
  // The open file is judged, not the name: it may have changed since.
  auto info = v.File->Stat();
  if (!info) return base::Fail(info.error());
  if (!info->Regular) return base::Fail(base::Error(std::string(kChooseVideo)));
  const std::string ext = extensionOf(path);
  base::Status opened = base::Ok();
  if (ext == ".mkv") {
    opened = openMatroska(v, info->Size);
  } else if (ext == ".mp4") {
    opened = openMP4File(v, info->Size);
  } else if (ext == ".mp3") {
    opened = openSoundFile(v, openMP3(*v.File, info->Size));
  } else if (ext == ".flac") {
    opened = openSoundFile(v, openFLAC(*v.File, info->Size));
  } else if (ext == ".ogg" || ext == ".oga" || ext == ".opus") {
    opened = openSoundFile(v, openOgg(*v.File, info->Size));
  } else {
    opened = base::Fail(base::Error(std::string(kChooseVideo)));
  }
  if (!opened) return base::Fail(opened.error());
  return v;
}

}  // namespace quarn::presentation
