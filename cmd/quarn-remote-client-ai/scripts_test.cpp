/*
 * Checks how script files are read, listed, shown and looked up. Some tests start the built
 * program with script show or script list and compare its exact output, while others call
 * FindScript and ReadLimited directly. Both work on the same private home: the fixture opens a
 * profile there and hands that home to the program through its environment. Scripts written under
 * the profile's work folder therefore count as the user's own, and those written elsewhere are
 * reached by path. The expected texts include spacing and line feeds, so a change of wording in
 * the program shows up here.
 */
#include "cmd/quarn-remote-client-ai/scripts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"

namespace quarn::remote_client_ai {
namespace {

using testing::Exit;
using testing::RunProgram;

// Holds one section for each system and one parameter with a default and a range, so a single text
// serves the show, list and lookup tests.
const std::string kTidy =
    "<#qvtscript 1\ndoes: tidies the desktop folders\nsystem: any\ncontext: user\n"
    "changes: nothing\nmax: 2m\nparam count: int = 5 (1..50). How many folders.\n#>\n"
    "#qvtscript windows\nGet-ChildItem\n#qvtscript mac\nls\n#qvtscript linux\nls -l\n";

// Binary mode keeps line feeds and sizes exactly as given, which the size limit tests depend on.
void writeScript(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
  }
  // The program runs as its own process, so it can share the fixture's profile only through HOME;
  // XDG_CONFIG_HOME is passed without a value.
  testing::Env env() const {
    return {{"HOME", home_.Path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  }
  fs::path mine(const std::string& name) const {
    return profile_.Work / "scripts" / (name + ".qvtscript");
  }

  testing::PrivateHome home_;
  Profile profile_;
};

TEST_F(ScriptsTest, ShowPrintsTheSummaryOfAFile) {
  const fs::path folder = home_.Path() / "folder";
  writeScript(folder / "tidy.qvtscript", kTidy);
  Exit r = RunProgram({"script", "show", (folder / "tidy.qvtscript").string()}, env());
  EXPECT_EQ(r.Status, 0);
  // The summary is rebuilt from the header and not copied: "max: 2m" prints as 2m0s, "system: any"
  // as the three system names, and "int = 5 (1..50)" as INT with its default and range.
  EXPECT_EQ(r.Out,
            "tidy: tidies the desktop folders\n"
            "  for Windows, Mac and Linux \u00b7 context user \u00b7 changes nothing \u00b7 max "
            "2m0s\n"
            "  --param count=INT (default 5, 1..50): How many folders.\n");
  // No action line for a command answered in the client.
  EXPECT_EQ(r.Err, "");
  EXPECT_FALSE(fs::exists(profile_.Work / "actions.log"));

  // Without a system line, section lines or a max line the summary says Windows and 10m0s. A
  // parameter with no default is shown as required, and a text default keeps its quotes.
  writeScript(folder / "more.qvtscript",
              "<#qvtscript 1\ndoes: x\ncontext: admin\nchanges: computer\n"
              "param who: string = \"Ann B\". Whom.\nparam n: int. Required.\n#>\nGet-Date\n");
  Exit more = RunProgram({"script", "show", (folder / "more.qvtscript").string()}, env());
  EXPECT_EQ(more.Out,
            "more: x\n  for Windows \u00b7 context admin \u00b7 changes computer \u00b7 max 10m0s\n"
            "  --param who=STRING (default \"Ann B\"): Whom.\n"
            "  --param n=INT (required): Required.\n");
}

TEST_F(ScriptsTest, ShowReportsWhatIsWrong) {
  const fs::path folder = home_.Path() / "folder";
  writeScript(folder / "Tidy.qvtscript", kTidy);
  // Two limits are at work. 260000 bytes is over 252 KiB (258048) but under the 262144 that
  // ReadLimited accepts, so the later check refuses it and names the file. 300000 bytes already
  // fails in ReadLimited, whose message has no file name.
  writeScript(folder / "big.qvtscript", kTidy + std::string(260000 - kTidy.size(), '#'));
  writeScript(folder / "huge.qvtscript", kTidy + std::string(300000 - kTidy.size(), '#'));
  struct Case {
    std::string Argument, Error;
  } cases[] = {
      {(folder / "Tidy.qvtscript").string(),
       "Tidy.qvtscript: a script's file name is lowercase letters, digits, - and _"},
      {(folder / "big.qvtscript").string(),
       "big.qvtscript: a script is UTF-8 text of at most 252 KiB"},
      {(folder / "huge.qvtscript").string(), "a script is at most 252 KiB"},
      {"nope", "no script nope: not a file, not in " + (profile_.Work / "scripts").string() +
                   ", not built in (see script list)"},
  };
  for (const auto& c : cases) {
    Exit r = RunProgram({"script", "show", c.Argument}, env());
    EXPECT_EQ(r.Status, 1) << c.Argument;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, c.Error + "\n");
  }
}

TEST_F(ScriptsTest, TheBuiltInScriptAndTheUsersCopies) {
  Exit shown = RunProgram({"script", "show", "quarn-matrix"}, env());
  ASSERT_EQ(shown.Status, 0) << shown.Err;
  const std::string builtin_header = shown.Out;
  std::vector<std::string> lines;
  // The split counts on the output ending with a line feed: `at` then lands on size() and the loop
  // stops.
  for (std::size_t at = 0; at < shown.Out.size();) {
    auto lf = shown.Out.find('\n', at);
    lines.push_back(shown.Out.substr(at, lf - at));
    at = lf + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // description's wording open.
  EXPECT_EQ(lines[0].rfind("quarn-matrix: ", 0), 0u);
  EXPECT_EQ(lines[1],
            "  for Windows and Mac \u00b7 context user \u00b7 changes nothing \u00b7 max 11m0s");
  EXPECT_EQ(lines[2].rfind("  --param seconds=INT (default 45, 6..600): ", 0), 0u);
  // With no scripts of the user's, the list is exactly the summary that show printed. The same
  // text is reused below as the tail of longer lists.
  EXPECT_EQ(RunProgram({"script", "list"}, env()).Out, builtin_header);

  // A broken copy of the user's is listed with its error and hides nothing
  // in the list, but script show finds it first.
  writeScript(mine("quarn-matrix"), "<#qvtscript 1\nbroken\n#>\n");
  writeScript(mine("a-first"), kTidy);
  Exit listed = RunProgram({"script", "list"}, env());
  EXPECT_EQ(listed.Status, 0);
  const std::string broken =
      "quarn-matrix (yours): quarn-matrix.qvtscript: cannot read header line \"broken\"\n";
  // The name is an argument because a script's text does not contain it; it comes from the file
  // name.
  auto first = qvtscript::Parse("a-first", kTidy);
  ASSERT_TRUE(first);
  // The user's scripts come first, in name order here, and the built-in one last.
  EXPECT_EQ(listed.Out, "(yours) " + first->Header() + broken + builtin_header);
  Exit show_broken = RunProgram({"script", "show", "quarn-matrix"}, env());
  EXPECT_EQ(show_broken.Status, 1);
  EXPECT_EQ(show_broken.Err, "quarn-matrix.qvtscript: cannot read header line \"broken\"\n");

  // Once the user's copy parses, it takes the place of the built-in script in the list.
  writeScript(mine("quarn-matrix"), kTidy);
  Exit replaced = RunProgram({"script", "list"}, env());
  EXPECT_EQ(replaced.Out.find(builtin_header), std::string::npos);
  EXPECT_NE(replaced.Out.find("(yours) quarn-matrix: tidies the desktop folders\n"),
            std::string::npos);
}

TEST_F(ScriptsTest, TheBuiltInScriptBuildsForWindowsAndMacOnly) {
  auto matrix = FindScript(profile_, "quarn-matrix");
  ASSERT_TRUE(matrix) << matrix.error().Message();
  EXPECT_EQ(matrix->Max, std::chrono::minutes(11));
  // The value 6 is the lowest allowed. Parameters become assignments at the top of the body, in
  // the form of each system: "$seconds = 6" for Windows, "seconds=45" with the default for Mac.
  auto windows = matrix->Body("windows", {{"seconds", "6"}});
  ASSERT_TRUE(windows) << windows.error().Message();
  EXPECT_EQ(windows->rfind("$seconds = 6\n", 0), 0u);
  auto mac = matrix->Body("mac", {});
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->rfind("seconds=45\n", 0), 0u);
  EXPECT_EQ(matrix->For("linux", "PC1").error().Message(),
            "quarn-matrix has no Linux section for PC1");
  // One above the upper end of 6..600, to pin the range as inclusive at 600 in the message.
  EXPECT_EQ(matrix->Body("mac", {{"seconds", "601"}}).error().Message(),
            "--param seconds: must be from 6 to 600");
}

TEST_F(ScriptsTest, FindScriptLooksAtTheFileThenTheFolder) {
  writeScript(mine("tidy"), kTidy);
  const fs::path elsewhere = home_.Path() / "x" / "tidy.qvtscript";
  // Same file name as the user's script but another "does" text, so Does tells which of the two
  // was found.
  writeScript(elsewhere, "<#qvtscript 1\ndoes: other\ncontext: user\nchanges: nothing\n#>\nx\n");
  EXPECT_EQ(FindScript(profile_, elsewhere.string())->Does, "other");
  EXPECT_EQ(FindScript(profile_, "tidy")->Does, "tidies the desktop folders");
  EXPECT_EQ(FindScript(profile_, "tidy.qvtscript")->Does, "tidies the desktop folders");
  // A link counts as what it points to; a folder is no script file.
  fs::create_symlink(elsewhere, home_.Path() / "link.qvtscript");
  // The name follows the link's own file name, although the text comes from tidy.qvtscript.
  EXPECT_EQ(FindScript(profile_, (home_.Path() / "link.qvtscript").string())->Name, "link");
  fs::create_directory(home_.Path() / "dir.qvtscript");
  EXPECT_FALSE(FindScript(profile_, (home_.Path() / "dir.qvtscript").string()));
}

TEST(ReadLimitedTest, ReadsAtMost256KiB) {
  testkit::TempDir dir;
  writeScript(dir / "a", std::string(262144, 'x'));
  EXPECT_EQ(ReadLimited(dir / "a")->size(), 262144u);
  writeScript(dir / "b", std::string(262145, 'x'));
  // The read limit is 4 KiB above the limit named in the message, so 262144 bytes can still be
  // read here even though such a script is refused later.
  EXPECT_EQ(ReadLimited(dir / "b").error().Message(), "a script is at most 252 KiB");
  EXPECT_EQ(ReadLimited(dir / "none").error().Message(),
            "open " + (dir / "none").string() + ": no such file or directory");
}

}  // namespace
}  // namespace quarn::remote_client_ai
