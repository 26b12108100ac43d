/*
 * Checks the profile folders, their lock, settings, uploads and identity in a temporary home. Some
 * tests call the functions directly; others start the built program, where exit status and printed
 * text count too. Both work on the same folders, because PrivateHome points HOME of this process
 * there and env() hands the same path to the program. A test that needs files in a profile opens
 * it first, so that the folders exist with the right mode.
 */
#include "cmd/quarn-remote-client-ai/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "internal/base/files.h"

namespace quarn::remote_client_ai {
namespace {

using testing::Exit;
using testing::RunProgram;

void writeFile(const fs::path& path, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed before the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// A failed read gives a marker text, so the comparison fails with a readable message and no failed
// result is dereferenced.
std::string readFile(const fs::path& path) {
  auto text = base::files::ReadFile(path);
  return text ? *text : "<missing>";
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Twelve bits are kept, three more than PrivateDir looks at, so a stray setuid, setgid or sticky
  // bit would show here.
  return st.st_mode & 07777;
}

class ProfileTest : public ::testing::Test {
 protected:
  testing::Env env() const {
    return {{"HOME", home_.Path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  }
  testing::PrivateHome home_;
};

TEST_F(ProfileTest, ConnectionsMakesBothFoldersPrivate) {
  Exit r = RunProgram({"connections"}, env());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "no connections yet\n");
  EXPECT_EQ(r.Err, "");
  for (const fs::path& dir : {home_.ProfileDir(), home_.ProfileDir().parent_path(), home_.WorkDir(),
                              home_.WorkDir().parent_path()}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  }
  // Listing connections leaves no line in the action log.
  EXPECT_FALSE(fs::exists(home_.WorkDir() / "actions.log"));

  testkit::TempDir config;
  testing::Env xdg = env();
  xdg["XDG_CONFIG_HOME"] = config.Path().string();
  EXPECT_EQ(RunProgram({"--as", "x", "connections"}, xdg).Status, 0);
  EXPECT_EQ(modeOf(config / "quarn-remote-client-ai/x"), 0700u);
  // With XDG_CONFIG_HOME set, nothing of profile x appears under .config in the home. Its work
  // folder still depends on HOME alone.
  EXPECT_FALSE(fs::exists(home_.ProfileDir("x")));
}

TEST_F(ProfileTest, AnUnsafeFolderStopsEveryProfileCommand) {
  // The cases spoil the parent of the work folder, which OpenProfile checks after the two
  // configuration folders and before it makes "default" inside.
  const fs::path root = home_.WorkDir().parent_path();
  testkit::TempDir elsewhere;
  ::chmod(elsewhere.Path().c_str(), 0700);
  struct Case {
    const char* Name;
    std::function<void()> Spoil;
  } cases[] = {
      {"mode 0755", [&] { fs::create_directory(root), ::chmod(root.c_str(), 0755); }},
      {"mode 0701", [&] { fs::create_directory(root), ::chmod(root.c_str(), 0701); }},
      {"another owner",
       [&] {
         fs::create_directory(root);
         ::chmod(root.c_str(), 0700);
         // Giving a folder to another user needs superuser rights, so this case passes only when
         // the tests run with them.
         ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
       }},
      {"a link to a good folder", [&] { fs::create_directory_symlink(elsewhere.Path(), root); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Spoil();
    for (const char* command : {"connections", "status", "shot"}) {
      Exit r = RunProgram({command}, env());
      EXPECT_EQ(r.Status, 1) << command;
      EXPECT_EQ(r.Out, "");
      EXPECT_EQ(r.Err, "the AI profile directory must be owned by this user with mode 0700\n");
    }
    // The link points to a folder that would pass the check itself; that it stays empty shows
    // nothing was made through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
    EXPECT_FALSE(fs::exists(root / "default"));
    // A link cannot be put right by owner or mode, since both calls below would act on its target.
    if (!fs::is_symlink(root)) {
      // Put right by the user, the folder serves.
      ASSERT_EQ(::chown(root.c_str(), ::geteuid(), ::getegid()), 0);
      ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
      EXPECT_EQ(RunProgram({"connections"}, env()).Status, 0);
    }
    // For the link this removes only the link, so the next case starts without a root folder.
    fs::remove_all(root);
  }
}

TEST_F(ProfileTest, ProfileNamesAreCheckedBeforeAnythingIsMade) {
  // "com3" has only permitted characters but is a reserved device name on Windows; "Ab" has a
  // capital, and 33 letters are one too many.
  for (const std::string& name : std::vector<std::string>{"com3", "Ab", std::string(33, 'a')}) {
    Exit r = RunProgram({"--as", name, "connections"}, env());
    EXPECT_EQ(r.Status, 1) << name;
    EXPECT_EQ(r.Err,
              "use a profile name with 1\u201332 lowercase letters, digits, underscores or "
              "hyphens\n");
    // Not even .config exists, so the name was refused before the first directory was made.
    EXPECT_TRUE(fs::is_empty(home_.Path())) << name;
  }
  // Both ends of the permitted length, 1 and 32.
  for (const std::string& name : std::vector<std::string>{"a", std::string(32, 'b')}) {
    EXPECT_EQ(RunProgram({"--as", name, "connections"}, env()).Status, 0) << name;
    EXPECT_TRUE(fs::is_directory(home_.WorkDir(name)));
  }
}

TEST_F(ProfileTest, OldWorkItemsMoveUnlessABrokerHoldsTheProfile) {
  // The first call makes both folders; the old items are then planted by hand for the later calls
  // to find.
  ASSERT_TRUE(OpenProfile("default"));
  const fs::path dir = home_.ProfileDir();
  const fs::path work = home_.WorkDir();
  writeFile(dir / "actions.log", "old line\n");
  fs::create_directory(dir / "shots");
  writeFile(dir / "connections", "old connections\n");
  writeFile(work / "connections", "new connections\n");

  {
    // The lock stands in for a running broker. The program must still succeed, only without moving
    // anything.
    auto held = LockProfile(dir / "profile.lock");
    ASSERT_TRUE(held);
    Exit r = RunProgram({"connections"}, env());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_TRUE(fs::exists(dir / "actions.log"));
    EXPECT_FALSE(fs::exists(work / "actions.log"));
  }
  // The lock went with the block above, so this call moves the items.
  ASSERT_TRUE(OpenProfile("default"));
  EXPECT_EQ(readFile(work / "actions.log"), "old line\n");
  EXPECT_TRUE(fs::is_directory(work / "shots"));
  EXPECT_FALSE(fs::exists(dir / "actions.log"));
  // Where the work folder has its own, the old one stays.
  EXPECT_EQ(readFile(dir / "connections"), "old connections\n");
  EXPECT_EQ(readFile(work / "connections"), "new connections\n");
}

TEST_F(ProfileTest, LockIsExclusiveAcrossOpenFiles) {
  auto profile = OpenProfile("default");
  ASSERT_TRUE(profile);
  const fs::path lock_path = profile->Dir / "profile.lock";
  auto first = LockProfile(lock_path);
  ASSERT_TRUE(first);
  EXPECT_EQ(modeOf(lock_path), 0600u);
  // The second attempt comes from the same process and still fails, because the lock belongs to
  // the open file and not to the process.
  auto second = LockProfile(lock_path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "this AI profile is in use");
  // Unlocking is enough for the next attempt; the lock file itself may stay.
  first->Unlock();
  EXPECT_TRUE(LockProfile(lock_path));
}

TEST_F(ProfileTest, SettingsReadTheOlderFormatAndTheLimits) {
  auto profile = OpenProfile("default");
  ASSERT_TRUE(profile);
  const fs::path account = profile->Dir / "account.json";
  // No account.json exists yet, which reads as an empty list and not as an error.
  auto none = Settings(*profile);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The lower-case "relay" key is accepted for the Relay field, and the pair becomes one gateway
  // without a label.
  writeFile(account, R"({"relay":"relay.example:443#pin","Account":"me@example.com/Vornik"})");
  auto old = ReadSettings(*profile);
  ASSERT_TRUE(old) << old.error().Message();
  ASSERT_EQ(old->Gateways.size(), 1u);
  EXPECT_EQ(old->Gateways[0].Relay, "relay.example:443#pin");
  EXPECT_EQ(old->Gateways[0].Label, "");
  // Saving what was read converts the file: the two old fields are gone and the empty label is not
  // written.
  ASSERT_TRUE(SaveProfileJSON(*profile, "account.json", *old));
  EXPECT_EQ(
      readFile(account),
      R"({"Gateways":[{"Relay":"relay.example:443#pin","Account":"me@example.com/Vornik"}]})");
  EXPECT_EQ(modeOf(account), 0600u);
  // The temporary file of the atomic write must be gone after the save.
  for (const auto& entry : fs::directory_iterator(profile->Dir)) {
    EXPECT_NE(entry.path().filename().string().rfind(".state-", 0), 0u) << entry.path();
  }

  // Six entries are one more than kMaxGateways.
  std::string six = R"({"Gateways":[)";
  for (int i = 0; i < 6; ++i) six += std::string(i ? "," : "") + R"({"Relay":"r","Account":"a"})";
  writeFile(account, six + "]}");
  auto too_many = Settings(*profile);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Message(), "too many saved gateways");

  // One byte over the limit of 8192, so the size error comes before any parsing. The next case has
  // 8190 blanks and two braces, exactly 8192 bytes, and is read.
  writeFile(account, std::string(8193, ' '));
  auto too_big = Settings(*profile);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(), "invalid profile settings size");
  writeFile(account, std::string(8190, ' ') + "{}");
  EXPECT_TRUE(Settings(*profile));
  // Malformed JSON is an error, unlike a missing file.
  writeFile(account, "{");
  EXPECT_FALSE(Settings(*profile));
}

TEST_F(ProfileTest, UploadsOpenNoLinkAndWaitOnNoPipe) {
  const fs::path file = home_.Path() / "file.txt";
  writeFile(file, "data");
  EXPECT_TRUE(OpenUpload(file));
  const fs::path link = home_.Path() / "link.txt";
  fs::create_symlink(file, link);
  auto linked = OpenUpload(link);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(),
            "open " + link.string() + ": too many levels of symbolic links");
  const fs::path fifo = home_.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  // The pipe has no writer, so a blocking open would hang here; the time check below is generous
  // for loaded machines.
  EXPECT_TRUE(OpenUpload(fifo));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ProfileTest, ClearSyncCacheRemovesOnlyStagingFolders) {
  auto profile = OpenProfile("default");
  ASSERT_TRUE(profile);
  const fs::path cache = profile->Dir / "sync-cache";
  fs::create_directories(cache / "session-1" / "deep");
  writeFile(cache / "session-1" / "deep" / "part", "x");
  // Has the staging prefix but is a file, so it stays; "other" is a folder without the prefix, and
  // session-link is a link to a folder outside the cache.
  writeFile(cache / "session-2", "a file");
  fs::create_directory(cache / "other");
  fs::create_directory(home_.Path() / "target");
  fs::create_directory_symlink(home_.Path() / "target", cache / "session-link");
  ::chmod(cache.c_str(), 0700);
  // The mode was set to 0700 just before because ClearSyncCache removes nothing from a cache
  // folder with other permissions.
  ClearSyncCache(*profile);
  EXPECT_FALSE(fs::exists(cache / "session-1"));
  EXPECT_TRUE(fs::exists(cache / "session-2"));
  EXPECT_TRUE(fs::exists(cache / "other"));
  EXPECT_TRUE(fs::exists(home_.Path() / "target"));
}

TEST_F(ProfileTest, IdentityIsMadeOnceInTheProfileFolder) {
  auto profile = OpenProfile("default");
  ASSERT_TRUE(profile);
  auto first = Identity(*profile);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(modeOf(profile->Dir / "viewer.pem"), 0600u);
  auto again = Identity(*profile);
  ASSERT_TRUE(again);
  // An equal fingerprint shows that the second call read the stored key and did not make a new
  // one.
  EXPECT_EQ(first->Fingerprint(), again->Fingerprint());
}

}  // namespace
}  // namespace quarn::remote_client_ai
