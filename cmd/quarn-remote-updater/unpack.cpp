// The release archive on libarchive. Two readers are chained: the first
// only decompresses (gzip, read as one raw entry), the second reads tar from
// it through our own counter, so that the expanded size is limited however
// the tar inside is shaped, and the rest after the tar's end is counted too.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "cmd/quarn-remote-updater/install_internal.h"
#include "cmd/quarn-remote-updater/linux_install.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace quarn::remote_updater::internal {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kArchiveBlock = 65536;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

base::Error archiveError(struct archive* a, std::string_view what) {
  // libarchive may have no message set, and formatting a null string must be avoided.
  const char* text = archive_error_string(a);
  return base::Errorf("{}: {}", what, text != nullptr ? text : "unknown error");
}

// The decompressed stream, counted and cut one byte past the limit.
class ExpandedStream {
 public:
  // Leaves the stream positioned at the start of the single raw entry, ready for Read. On failure
  // the unique_ptr frees the half-opened reader.
  static base::Result<std::unique_ptr<ExpandedStream>> Open(const fs::path& path) {
    auto s = std::unique_ptr<ExpandedStream>(new ExpandedStream());
    s->gz_.reset(archive_read_new());
    archive_read_support_filter_gzip(s->gz_.get());
    archive_read_support_format_raw(s->gz_.get());
    if (archive_read_open_filename(s->gz_.get(), path.c_str(), kArchiveBlock) != ARCHIVE_OK) {
      return base::Fail(archiveError(s->gz_.get(), "gzip"));
    }
    // The raw format accepts any bytes, so a file that is not compressed would open without error;
    // the detected filter is what shows that it is gzip.
    if (archive_filter_code(s->gz_.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return base::Fail("gzip: invalid header");
    }
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(s->gz_.get(), &entry);
    // An empty stream has no entry to read, so it is treated as already ended instead of as an
    // error.
    if (r == ARCHIVE_EOF) {
      s->ended_ = true;
    } else if (r != ARCHIVE_OK) {
      return base::Fail(archiveError(s->gz_.get(), "gzip"));
    }
    return s;
  }

  // Up to buf.size() bytes; 0 at the end or once the limit was passed.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) {
    if (ended_ || count_ > kMaxExpandedArchive) return std::size_t{0};
    // The one extra byte tells a stream of exactly the limit from a longer one. With 10 bytes left
    // to the limit, room is 11; reading all 11 puts count_ above the limit, TooLarge() turns true
    // and later reads return 0.
    std::uint64_t room = kMaxExpandedArchive + 1 - count_;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), room));
    la_ssize_t n = archive_read_data(gz_.get(), buf.data(), want);
    if (n < 0) return base::Fail(archiveError(gz_.get(), "gzip"));
    if (n == 0) ended_ = true;
    count_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }

  // Reads what is left after the tar archive's end.
  base::Status Drain() {
    // Goes through Read, so these bytes count towards the limit and the loop ends soon after it is
    // passed.
    std::vector<std::uint8_t> buf(kArchiveBlock);
    for (;;) {
      QUARN_ASSIGN_OR_RETURN(std::size_t n, Read(buf));
      if (n == 0) return base::Ok();
    }
  }

  bool TooLarge() const { return count_ > kMaxExpandedArchive; }

 private:
  ExpandedStream() = default;
  ArchivePtr gz_;
  // Expanded bytes handed out so far; it never exceeds the limit plus one.
  std::uint64_t count_ = 0;
  bool ended_ = false;
};

// libarchive's callback for the tar reader.
struct TarSource {
  ExpandedStream* Stream = nullptr;
  std::vector<std::uint8_t> Buffer = std::vector<std::uint8_t>(kArchiveBlock);
  // Keeps the gzip error, because the callback can only hand libarchive a -1.
  std::optional<base::Error> Failed;
};

// Returns 0 for the end of input, which is also what a stream cut at the limit looks like. The
// block points into the source's own buffer, which has to stay valid until the next call.
la_ssize_t readTarSource(struct archive*, void* data, const void** block) {
  auto* src = static_cast<TarSource*>(data);
  auto n = src->Stream->Read(src->Buffer);
  if (!n) {
    src->Failed = n.error();
    return -1;
  }
  *block = src->Buffer.data();
  return static_cast<la_ssize_t>(*n);
}

// The name an entry is known by: one leading "./" and one trailing "/"
// taken off.
std::string entryName(std::string_view stored) {
  // Only one of each is removed, so "./bin/x/" becomes "bin/x", while ".//x" becomes "/x" and is
  // then refused by cleanLocalName. A bare "./" becomes empty and is refused too.
  if (stored.starts_with("./")) stored.remove_prefix(2);
  if (stored.ends_with("/")) stored.remove_suffix(1);
  return std::string(stored);
}

// Relative, inside the root, and already clean: no empty, "." or ".."
// element.
bool cleanLocalName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    // Checks one element per round: "a/b" yields "a", then "b" with no slash left, and passes.
    // "/a" fails on its empty first element, and "a/" on its empty last one.
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool isProgram(std::string_view name) {
  return std::find(kPrograms.begin(), kPrograms.end(), name) != kPrograms.end();
}
bool isLibrary(std::string_view name) {
  return std::find(kLibraries.begin(), kLibraries.end(), name) != kLibraries.end();
}

}  // namespace

// Copies exactly `size` bytes from `read` into a new file, creating its parent directories. Input
// that ends early is an error, and a partly written file is left in place for the caller.
base::Status unpackProgram(const ReadFunc& read, const fs::path& path, std::int64_t size,
                           mode_t mode) {
  QUARN_RETURN_IF_ERROR(base::files::MakeDirs(path.parent_path(), 0755));
  // O_EXCL refuses an existing path, symbolic links included, so nothing already there is
  // overwritten or followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path.string(), errno));
  std::vector<base::Error> failures;
  std::array<std::uint8_t, kArchiveBlock> buf{};
  std::int64_t left = size;
  while (left > 0 && failures.empty()) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
    auto n = read(std::span(buf.data(), want));
    if (!n) {
      failures.push_back(n.error());
      break;
    }
    if (*n == 0) {
      failures.push_back(base::ErrUnexpectedEOF);
      break;
    }
    // write may take only part of the buffer, so it continues from `done`, and an interrupted call
    // is repeated. The break leaves just this loop; the outer one stops because failures is no
    // longer empty.
    for (std::size_t done = 0; done < *n;) {
      ssize_t w = ::write(fd, buf.data() + done, *n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failures.push_back(base::ErrnoError("write", path.string(), errno));
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    left -= static_cast<std::int64_t>(*n);
  }
  // Sync and close run even after a failed copy, so the descriptor is released, and their errors
  // are joined to the first.
  if (::fsync(fd) != 0) failures.push_back(base::ErrnoError("sync", path.string(), errno));
  if (::close(fd) != 0) failures.push_back(base::ErrnoError("close", path.string(), errno));
  if (!failures.empty()) return base::Fail(base::Join(std::move(failures)));
  return base::Ok();
}

// Checks every entry's name, type and size but writes only the wanted ones. Files already written
// stay in the destination when a later entry fails, so success is known only from the final
// status.
base::Status unpackPrograms(const fs::path& archive, const fs::path& destination,
                            const std::vector<std::string>& wanted) {
  QUARN_ASSIGN_OR_RETURN(auto expanded, ExpandedStream::Open(archive));
  TarSource source{expanded.get()};
  // Declared after the stream and the source it reads from, so it is freed before them.
  ArchivePtr tar(archive_read_new());
  archive_read_support_format_tar(tar.get());
  if (archive_read_open(tar.get(), &source, nullptr, readTarSource, nullptr) != ARCHIVE_OK) {
    if (source.Failed) return base::Fail(*source.Failed);
    if (expanded->TooLarge()) return base::Fail("The expanded Linux update archive is too large.");
    return base::Fail(archiveError(tar.get(), "tar"));
  }
  auto refused = [](std::string_view stored) {
    return base::Fail(
        base::Errorf("The Linux update archive contains an invalid or repeated entry {}.",
                     base::text::Quote(stored)));
  };
  std::set<std::string> seen;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(tar.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      // The order decides the message: a gzip error is the real cause of a tar failure, and a
      // stream cut at the limit would otherwise be reported as a damaged tar.
      if (source.Failed) return base::Fail(*source.Failed);
      if (expanded->TooLarge()) {
        return base::Fail("The expanded Linux update archive is too large.");
      }
      return base::Fail(archiveError(tar.get(), "tar"));
    }
    const char* raw = archive_entry_pathname(entry);
    std::string stored = raw != nullptr ? raw : "";
    std::string name = entryName(stored);
    mode_t type = archive_entry_filetype(entry);
    std::int64_t size = archive_entry_size(entry);
    // A hard link can be stored with the type of a regular file, so the type check alone would let
    // it through.
    bool link = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
    // Names are compared after entryName, so "bin/x" and "./bin/x" count as a repeat, as do a file
    // and a directory of the same name.
    if (!cleanLocalName(name) || seen.contains(name) || size < 0 || size > kMaxArchiveEntry ||
        link || (type != AE_IFREG && type != AE_IFDIR)) {
      return refused(stored);
    }
    seen.insert(name);
    bool named = isProgram(name) || isLibrary(name);
    // Other directories are skipped without being created, since unpackProgram makes the parents
    // it needs. One bearing a program's or library's name is refused, because its name in `seen`
    // would satisfy the final check.
    if (type == AE_IFDIR) {
      if (named)
        return base::Fail(base::Errorf("The Linux update archive has no usable {}.", name));
      continue;
    }
    // The skipped data still passes through the counted stream when the tar reader moves on.
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
    mode_t mode = 0644;
    if (isProgram(name)) {
      // The archive's mode serves only for this test; the file gets a fixed 0755 or 0644, so no
      // set-user-ID bit is carried over.
      if ((archive_entry_perm(entry) & 0111) == 0) {
        return base::Fail(base::Errorf("The Linux update archive's {} is not executable.", name));
      }
      mode = 0755;
    }
    if (size == 0)
      return base::Fail(base::Errorf("The Linux update archive has an empty {}.", name));
    ReadFunc read = [&](std::span<std::uint8_t> buf) -> base::Result<std::size_t> {
      la_ssize_t n = archive_read_data(tar.get(), buf.data(), buf.size());
      if (n < 0) {
        if (source.Failed) return base::Fail(*source.Failed);
        if (expanded->TooLarge()) {
          return base::Fail("The expanded Linux update archive is too large.");
        }
        return base::Fail(archiveError(tar.get(), "tar"));
      }
      return static_cast<std::size_t>(n);
    };
    QUARN_RETURN_IF_ERROR(unpackProgram(read, destination / name, size, mode));
  }
  // The tar reader stops at the end of the tar, so the remaining bytes are read here before the
  // size is judged. Without this, data appended after the tar would escape the limit.
  QUARN_RETURN_IF_ERROR(expanded->Drain());
  if (expanded->TooLarge()) return base::Fail("The expanded Linux update archive is too large.");
  // Goes through the full lists rather than `wanted`, so a package lacking any program or library
  // fails even when that file was not asked for.
  for (auto names : {std::span<const std::string_view>(kPrograms),
                     std::span<const std::string_view>(kLibraries)}) {
    for (std::string_view name : names) {
      if (!seen.contains(std::string(name))) {
        return base::Fail(base::Errorf("The Linux update archive has no {}.", name));
      }
    }
  }
  return base::Ok();
}

}  // namespace quarn::remote_updater::internal
