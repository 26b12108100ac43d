/*
 * Finds, creates and checks the two folders of a profile and reads and writes what the first of
 * them holds. OpenProfile comes first: it validates the name, makes the folders from the outside
 * in and then lets MoveWork bring over items of the older layout. The other functions take the
 * resulting Profile and build their paths from its Dir. Folder checks look at the entry itself and
 * not at a link's target, and failures come back as results, except in ClearSyncCache, which gives
 * up silently.
 */
#include "cmd/quarn-remote-client-ai/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "cmd/quarn-remote-client-ai/invocation.h"
#include "internal/transport/identity.h"

namespace quarn::remote_client_ai {

namespace {

// Each name is looked up in the profile folder and keeps that name in the work folder. Files and
// directories are both moved by a rename.
constexpr std::string_view kOldWorkItems[] = {"learn",   "recordings",  "shots",
                                              "scripts", "actions.log", "connections"};

// An unset variable and an empty one give the same result, so callers test only for empty.
std::string envVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A dangling link counts as existing. An lstat that fails for whatever reason counts as absent.
bool existsNoFollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

base::Result<fs::path> ConfigDir() {
  std::string dir = envVar("XDG_CONFIG_HOME");
  if (dir.empty()) {
    dir = envVar("HOME");
    if (dir.empty()) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return fs::path(dir) / ".config";
  }
  // A relative path is an error and does not fall back to $HOME, since it would name a different
  // folder from each working directory.
  if (dir[0] != '/') return base::Fail("path in $XDG_CONFIG_HOME is relative");
  return fs::path(dir);
}

base::Result<fs::path> WorkRoot() {
  std::string home = envVar("HOME");
  if (home.empty()) return base::Fail("$HOME is not defined");
  return fs::path(home) / kWorkRootName;
}

base::Status PrivateDir(const fs::path& path) {
  for (;;) {
    // An existing entry is no failure yet; it has to pass the same checks below as a new one.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) break;
    if (errno == EINTR) continue;
    return base::Fail(base::ErrnoError("mkdir", path.string(), errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail(base::ErrnoError("lstat", path.string(), errno));
  }
  // The mask keeps the nine permission bits: 0755 and 0701 are refused, while a setgid bit
  // inherited from the parent is not looked at. Because of lstat, a link fails S_ISDIR even when
  // it points to a good folder.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700 || st.st_uid != ::geteuid()) {
    return base::Fail(ErrPrivateDir);
  }
  return base::Ok();
}

base::Result<base::files::FileLock> LockProfile(const fs::path& path) {
  auto lock = base::files::FileLock::TryAcquire(path);
  // Only a held lock becomes ErrProfileInUse, which MoveWork tells apart from real failures; other
  // errors pass unchanged.
  if (!lock && base::Is(lock.error(), base::files::ErrLocked)) return base::Fail(ErrProfileInUse);
  return lock;
}

base::Result<base::files::Fd> OpenUpload(const fs::path& path) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path.string(), errno));
  return base::files::Fd(fd);
}

base::Result<Profile> OpenProfile(std::string_view name) {
  // Checked before any path is built, since the name becomes a component of both folders.
  if (!ValidProfileName(name)) return base::Fail(ErrProfileName);
  QUARN_ASSIGN_OR_RETURN(fs::path config, ConfigDir());
  // PrivateDir makes one level only, so missing parents are made here. The configuration directory
  // itself need not have mode 0700.
  QUARN_RETURN_IF_ERROR(base::files::MakeDirs(config, 0700, 0700));
  const fs::path base_dir = config / kProgramName;
  Profile p{.Name = std::string(name), .Dir = base_dir / name};
  QUARN_ASSIGN_OR_RETURN(fs::path work_root, WorkRoot());
  p.Work = work_root / name;
  // Parents stand before their children, because each mkdir needs its parent and nothing should be
  // made inside a folder that was refused.
  for (const fs::path& dir : {base_dir, p.Dir, work_root, p.Work}) {
    QUARN_RETURN_IF_ERROR(PrivateDir(dir));
  }
  QUARN_RETURN_IF_ERROR(MoveWork(p));
  return p;
}

base::Status MoveWork(const Profile& p) {
  std::vector<std::string_view> old;
  for (auto item : kOldWorkItems) {
    // Looked up before locking, so a profile without old items never touches the lock.
    if (existsNoFollow(p.Dir / item)) old.push_back(item);
  }
  if (old.empty()) return base::Ok();
  auto lock = LockProfile(p.Dir / "profile.lock");
  if (!lock) {
    // A broker holds the profile; a later command moves them.
    if (base::Is(lock.error(), ErrProfileInUse)) return base::Ok();
    return base::Fail(lock.error());
  }
  for (auto item : old) {
    const fs::path from = p.Dir / item;
    const fs::path to = p.Work / item;
    // An item already in the work folder wins and the old one stays, since a rename would replace
    // an existing file. This also skips an item that another command moved between the lookup and
    // the lock.
    if (existsNoFollow(to)) continue;
    // A failure ends the loop with earlier items already moved; the next call finds only the rest.
    if (::rename(from.c_str(), to.c_str()) != 0) {
      base::Error cause = base::ErrnoError("rename", from.string() + " " + to.string(), errno);
      return base::Fail(
          base::Wrap(cause, fmt::format("move {} to {}", from.string(), p.Work.string())));
    }
  }
  return base::Ok();
}

namespace internal {

base::Result<std::string> readProfileFile(const Profile& p, std::string_view name) {
  auto text = base::files::ReadFile(p.Dir / name, kMaxProfileFile);
  if (!text && base::Is(text.error(), base::files::ErrTooLarge)) {
    return base::Fail(ErrSettingsSize);
  }
  return text;
}

base::Status saveProfileFile(const Profile& p, std::string_view name, std::string_view data) {
  return base::files::WriteAtomic(p.Dir / name, data, base::files::kSecretFile, ".state-");
}

}  // namespace internal

base::Result<AccountSettings> ReadSettings(const Profile& p) {
  AccountSettings s;
  if (auto st = ReadProfileJSON(p, "account.json", s); !st) {
    // Only a missing file means no logins. An unreadable, oversized or malformed one is an error,
    // so it is not mistaken for an empty list.
    if (!base::IsNotExist(st.error())) return base::Fail(st.error());
    return AccountSettings{};
  }
  if (!s.Relay.empty() && !s.Account.empty() && s.Gateways.empty()) {
    s.Gateways.push_back(Gateway{.Relay = s.Relay, .Account = s.Account});
  }
  // Empty fields are omitted when encoding, so the next save writes the list alone and drops the
  // older format.
  s.Relay.clear();
  s.Account.clear();
  if (s.Gateways.size() > kMaxGateways) return base::Fail(ErrTooManyGateways);
  return s;
}

base::Result<std::vector<Gateway>> Settings(const Profile& p) {
  QUARN_ASSIGN_OR_RETURN(AccountSettings s, ReadSettings(p));
  return std::move(s.Gateways);
}

base::Result<relay::Identity> Identity(const Profile& p) {
  QUARN_ASSIGN_OR_RETURN(base::tls::KeyPair pair, transport::ViewerIdentity(p.Dir, kProgramName));
  return relay::IdentityOf(pair.Key(), {pair.CertDER()}, pair.Cert());
}

void ClearSyncCache(const Profile& p) {
  const fs::path cache = p.Dir / "sync-cache";
  // This also creates a missing cache folder. One that is a link or has another mode is left
  // untouched.
  if (!PrivateDir(cache)) return;
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  if (ec) return;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // A link named session-* is not staging of ours: it stays, as does what it points to.
    if (name.rfind("session-", 0) != 0 || it->is_symlink(type_ec) || !it->is_directory(type_ec)) {
      continue;
    }
    std::error_code remove_ec;
    // The error is dropped so that one folder that cannot be removed does not keep the others.
    fs::remove_all(it->path(), remove_ec);
  }
}

}  // namespace quarn::remote_client_ai
