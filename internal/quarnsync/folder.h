// A directory that folder sync reads from or writes to, reached from "/"
// without following any symbolic link. Every operation first walks the path
// again and makes sure it still leads to the directory that was opened, so a
// folder swapped for a link or for another directory is refused rather than
// written through. Files are read only when they are plain regular files
// with a single link; incoming files are written to an unnamed temporary
// file, checked against their SHA-256 and only then given a name, never
// replacing one. The folder is flat: only its own entries count.
//
// One mutex per folder serialises the re-check and the operation (List,
// Stat, OpenRead, Settled, Free, CreateTemp, Close and the Commit of its
// temporary files). A Temp's Write, Verify and Abort touch only its own
// file and are called by one task.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/sha256.h"
#include "internal/quarnsync/queue.h"

namespace quarn::quarnsync {

// The path, or a directory on it, is a symbolic link; or a file to read is
// not a plain regular file with a single link.
inline const base::Error ErrIsLink{"is a link"};
// Another entry has the name in some letter case.
inline const base::Error ErrNameExists{"name exists"};
// The folder (or the temporary file) was closed.
inline const base::Error ErrFileClosed{"file already closed"};
inline const base::Error ErrFolderMoved{"sync folder moved or replaced"};
inline const base::Error ErrAmbiguousName{"ambiguous case-insensitive sync name"};

// One entry, examined without following links.
struct Info {
  std::string Name;  // as it is on disk
  std::int64_t Size = 0;
  base::WallTime ModTime{};  // with nanoseconds
  bool Dir = false;
  bool Link = false;
};

// An ownership for the agent's folders; the viewer never passes one.
struct Ownership {
  std::uint32_t UID = 0;
  std::uint32_t GID = 0;
};

class Temp;

// A file opened by OpenRead: read for its SHA-256, then again for its
// chunks. Closed by Close or its destructor.
class FolderFile final : public SourceFile {
 public:
  FolderFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~FolderFile() override { Close(); }
  FolderFile(const FolderFile&) = delete;
  FolderFile& operator=(const FolderFile&) = delete;

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  base::Status Rewind() override;
  void Close() override;
  const std::string& Name() const { return name_; }

 private:
  int fd_;
  std::string name_;  // the on-disk name, for messages
};

struct OpenedRead {
  std::unique_ptr<FolderFile> File;
  quarnsync::Info Info;
};

class Folder : public std::enable_shared_from_this<Folder> {
 public:
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The cleaned absolute path (the one the watcher listens on).
  const std::string& Path() const { return path_; }

  // Closes the directory; later operations fail with ErrFileClosed. A second
  // Close does nothing.
  void Close();
  // Every entry of the folder.
  base::Result<std::vector<Info>> List();
  // The entry that has this name in any letter case.
  base::Result<Info> Stat(std::string_view name);
  // Opens that entry for reading: only a plain regular file with one link.
  base::Result<OpenedRead> OpenRead(std::string_view name);
  // Whether OpenRead would succeed.
  base::Status Settled(std::string_view name);
  // Free bytes of the folder's file system; 0 on any error.
  std::uint64_t Free();
  // A new unnamed file in the folder.
  base::Result<std::unique_ptr<Temp>> CreateTemp();

 private:
  friend class Temp;
  friend base::Result<std::shared_ptr<Folder>> OpenFolder(
      std::string_view base, std::optional<Ownership> owner,
      const std::vector<std::string>& components);
  Folder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  // All under mu_.
  base::Status check();
  base::Result<std::vector<std::string>> names();
  base::Result<std::vector<Info>> entries();
  // The name a file has on disk, matched without regard to case.
  base::Result<std::string> actual(std::string_view name);
  base::Result<OpenedRead> openRead(std::string_view name);

  std::mutex mu_;
  const std::string path_;
  int fd_;               // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// Opens base/components..., creating missing components with mode 0700. The
// base must be absolute; an ownership is refused.
base::Result<std::shared_ptr<Folder>> OpenFolder(std::string_view base,
                                                 std::optional<Ownership> owner,
                                                 const std::vector<std::string>& components);

// One unnamed incoming file. It never leaves a named partial file behind:
// until Commit names it, it disappears with its descriptor.
class Temp {
 public:
  ~Temp();  // aborts
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;

  // Appends bytes; the content is unverified again.
  base::Result<std::size_t> Write(base::ByteView data);
  // Whether the whole content has this SHA-256 (flushed to disk first).
  base::Result<bool> Verify(const base::Sha256Sum& sum);
  // Gives the verified file the name, never replacing an entry of that name
  // in any letter case.
  base::Result<Info> Commit(const std::string& name, bool replace);
  // Discards the file; once only.
  void Abort();

 private:
  friend class Folder;
  Temp(std::shared_ptr<Folder> folder, int fd) : folder_(std::move(folder)), fd_(fd) {}

  std::shared_ptr<Folder> folder_;
  int fd_;
  bool done_ = false;
  bool verified_ = false;
};

}  // namespace quarn::quarnsync
