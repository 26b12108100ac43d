#include "internal/quarnsync/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/text.h"
#include "internal/proto/sync.h"

namespace quarn::quarnsync {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kVerifyBlock = 262144;

// Closes a descriptor on every way out unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

base::Error notExist() {
  return base::Error::WithDetail(base::SysErrno{ENOENT}, "file does not exist");
}

// "/a//b/./c/../d" as "/a/b/d"; ".." above the root stays at the root.
std::vector<std::string> cleanComponents(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    pos = slash + 1;
  }
  return parts;
}

std::string joinPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The error of a failed open of `name` below `dir`: the link error when the
// entry is a symbolic link, else the open's own.
base::Error openError(int dir, const std::string& name, const std::string& path, int code) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ErrIsLink;
  }
  return base::ErrnoError("open", path, code);
}

// Opens one directory below `dir` without following a link.
base::Result<int> openBelow(int dir, const std::string& name, const std::string& path) {
  const int fd = ::openat(dir, name.c_str(), kDirFlags);
  if (fd < 0) return base::Fail(openError(dir, name, path, errno));
  return fd;
}

// Reaches the directory at the absolute path from "/", component by
// component, without following links.
base::Result<int> openDirectory(std::string_view path) {
  if (path.empty() || path.front() != '/') return base::Fail("folder path must be absolute");
  FdGuard fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::ErrnoError("open", "/", errno));
  std::vector<std::string> so_far;
  for (const std::string& part : cleanComponents(path)) {
    so_far.push_back(part);
    QUARN_ASSIGN_OR_RETURN(const int next, openBelow(fd.get(), part, joinPath(so_far)));
    fd.Reset(next);
  }
  return fd.Release();
}

bool validComponent(std::string_view c) {
  return !c.empty() && c != "." && c != ".." && c.find('/') == std::string_view::npos &&
         c.find('\0') == std::string_view::npos;
}

base::WallTime wallOf(const struct timespec& ts) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

Info infoOf(std::string name, const struct stat& st) {
  return Info{.Name = std::move(name),
              .Size = static_cast<std::int64_t>(st.st_size),
              .ModTime = wallOf(st.st_mtim),
              .Dir = S_ISDIR(st.st_mode),
              .Link = S_ISLNK(st.st_mode)};
}

bool sameDirectory(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

// --- FolderFile --------------------------------------------------------------

base::Result<std::size_t> FolderFile::Read(std::span<std::uint8_t> buf) {
  if (fd_ < 0) return base::Fail(ErrFileClosed);
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read", name_, errno));
  }
}

base::Status FolderFile::Rewind() {
  if (fd_ < 0) return base::Fail(ErrFileClosed);
  if (::lseek(fd_, 0, SEEK_SET) < 0) return base::Fail(base::ErrnoError("seek", name_, errno));
  return base::Ok();
}

void FolderFile::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// --- Folder ------------------------------------------------------------------

base::Result<std::shared_ptr<Folder>> OpenFolder(std::string_view base,
                                                 std::optional<Ownership> owner,
                                                 const std::vector<std::string>& components) {
  if (owner) return base::Fail("POSIX agent ownership is unsupported");
  QUARN_ASSIGN_OR_RETURN(const int base_fd, openDirectory(base));
  FdGuard fd(base_fd);
  std::vector<std::string> path = cleanComponents(base);
  for (const std::string& c : components) {
    if (!validComponent(c)) return base::Fail("invalid path component");
    path.push_back(c);
    int next = ::openat(fd.get(), c.c_str(), kDirFlags);
    if (next < 0 && errno == ENOENT) {
      // Another process may create it at the same moment: either way it
      // exists now.
      if (::mkdirat(fd.get(), c.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::Fail(base::Wrap(base::ErrnoError("mkdir", joinPath(path), errno), c));
      }
      next = ::openat(fd.get(), c.c_str(), kDirFlags);
    }
    if (next < 0) return base::Fail(base::Wrap(openError(fd.get(), c, joinPath(path), errno), c));
    fd.Reset(next);
  }
  return std::shared_ptr<Folder>(new Folder(joinPath(path), fd.Release()));
}

Folder::~Folder() { Close(); }

void Folder::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  ::close(fd_);
  fd_ = -1;
}

base::Status Folder::check() {
  if (closed_) return base::Fail(ErrFileClosed);
  QUARN_ASSIGN_OR_RETURN(const int again, openDirectory(path_));
  FdGuard fd(again);
  if (!sameDirectory(fd.get(), fd_)) return base::Fail(ErrFolderMoved);
  return base::Ok();
}

base::Result<std::vector<std::string>> Folder::names() {
  const int dfd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return base::Fail(base::ErrnoError("open", path_, errno));
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(dfd);
    return base::Fail(base::ErrnoError("open", path_, code));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return base::Fail(base::ErrnoError("readdir", path_, read_error));
  return names;
}

base::Result<std::vector<Info>> Folder::entries() {
  QUARN_ASSIGN_OR_RETURN(std::vector<std::string> names, this->names());
  std::vector<Info> out;
  out.reserve(names.size());
  for (std::string& n : names) {
    struct stat st {};
    if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return base::Fail(base::ErrnoError("lstat", path_ + "/" + n, errno));
    }
    out.push_back(infoOf(std::move(n), st));
  }
  return out;
}

base::Result<std::string> Folder::actual(std::string_view name) {
  if (!validComponent(name)) return base::Fail("invalid path component");
  // Names only, compared in place: a lookup in a folder of thousands of
  // files must not stat or copy each of them.
  QUARN_ASSIGN_OR_RETURN(std::vector<std::string> all, names());
  const std::string key = NameKey(name);
  std::optional<std::string> found;
  for (std::string& n : all) {
    if (!HasNameKey(n, key)) continue;
    if (found) return base::Fail(ErrAmbiguousName);
    found = std::move(n);
  }
  if (!found) return base::Fail(notExist());
  return *found;
}

base::Result<std::vector<Info>> Folder::List() {
  std::lock_guard lock(mu_);
  QUARN_RETURN_IF_ERROR(check());
  return entries();
}

base::Result<Info> Folder::Stat(std::string_view name) {
  std::lock_guard lock(mu_);
  QUARN_RETURN_IF_ERROR(check());
  QUARN_ASSIGN_OR_RETURN(std::string real, actual(name));
  struct stat st {};
  if (::fstatat(fd_, real.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::ErrnoError("lstat", path_ + "/" + real, errno));
  }
  return infoOf(std::move(real), st);
}

base::Result<OpenedRead> Folder::OpenRead(std::string_view name) {
  std::lock_guard lock(mu_);
  return openRead(name);
}

base::Status Folder::Settled(std::string_view name) {
  std::lock_guard lock(mu_);
  QUARN_ASSIGN_OR_RETURN(OpenedRead opened, openRead(name));
  opened.File->Close();
  return base::Ok();
}

base::Result<OpenedRead> Folder::openRead(std::string_view name) {
  QUARN_RETURN_IF_ERROR(check());
  QUARN_ASSIGN_OR_RETURN(std::string real, actual(name));
  // Non-blocking, so that a named pipe without a writer cannot hold us.
  const int fd = ::openat(fd_, real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return base::Fail(ErrIsLink);
    return base::Fail(base::ErrnoError("open", path_ + "/" + real, errno));
  }
  auto file = std::make_unique<FolderFile>(fd, real);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("stat", path_ + "/" + real, errno));
  // Hard links, directories, pipes, sockets and devices are refused alike.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return base::Fail(ErrIsLink);
  return OpenedRead{std::move(file), infoOf(std::move(real), st)};
}

std::uint64_t Folder::Free() {
  std::lock_guard lock(mu_);
  if (!check()) return 0;
  struct statfs fs {};
  if (::fstatfs(fd_, &fs) != 0) return 0;
  const auto unit = static_cast<std::uint64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
  return static_cast<std::uint64_t>(fs.f_bavail) * unit;
}

base::Result<std::unique_ptr<Temp>> Folder::CreateTemp() {
  std::lock_guard lock(mu_);
  QUARN_RETURN_IF_ERROR(check());
  const int fd = ::openat(fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail(base::Wrap(base::ErrnoError("open", "sync incoming", errno),
                                 "create unnamed sync temporary file"));
  }
  return std::unique_ptr<Temp>(new Temp(shared_from_this(), fd));
}

// --- Temp --------------------------------------------------------------------

Temp::~Temp() { Abort(); }

base::Result<std::size_t> Temp::Write(base::ByteView data) {
  if (done_) return base::Fail(ErrFileClosed);
  verified_ = false;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", "sync incoming", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

base::Result<bool> Temp::Verify(const base::Sha256Sum& sum) {
  if (done_) return base::Fail(ErrFileClosed);
  if (::fsync(fd_) != 0) return base::Fail(base::ErrnoError("sync", "sync incoming", errno));
  if (::lseek(fd_, 0, SEEK_SET) < 0) {
    return base::Fail(base::ErrnoError("seek", "sync incoming", errno));
  }
  base::Sha256Hash h;
  std::vector<std::uint8_t> block(kVerifyBlock);
  for (;;) {
    const ssize_t n = ::read(fd_, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", "sync incoming", errno));
    }
    if (n == 0) break;
    h.Update(base::ByteView(block.data(), static_cast<std::size_t>(n)));
  }
  verified_ = h.Sum() == sum;
  return verified_;
}

base::Result<Info> Temp::Commit(const std::string& name, bool replace) {
  Folder& f = *folder_;
  std::lock_guard lock(f.mu_);
  if (done_) return base::Fail(ErrFileClosed);
  if (!verified_) return base::Fail("sync file was not verified");
  if (!proto::ValidSyncName(name)) return base::Fail("invalid sync name");
  if (replace) return base::Fail("POSIX viewer returns never replace existing files");
  QUARN_RETURN_IF_ERROR(f.check());
  base::Result<std::string> existing = f.actual(name);
  if (existing) return base::Fail(ErrNameExists);
  if (!base::IsNotExist(existing.error())) return base::Fail(existing.error());
  const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
  if (::linkat(AT_FDCWD, proc.c_str(), f.fd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EEXIST) return base::Fail(ErrNameExists);
    return base::Fail(base::ErrnoError("link", f.path_ + "/" + name, errno));
  }
  // The file has its name now; a failed status read only leaves the size
  // and time out of the answer.
  struct stat st {};
  Info info{.Name = name};
  if (::fstat(fd_, &st) == 0) info = infoOf(name, st);
  done_ = true;
  ::close(std::exchange(fd_, -1));
  return info;
}

void Temp::Abort() {
  if (done_) return;
  done_ = true;
  ::close(std::exchange(fd_, -1));
}

}  // namespace quarn::quarnsync
