#include "cmd/quarn-remote-client-ai/skill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "internal/base/files.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client_ai {
namespace {

using testing::Exit;
using testing::RunProgram;

std::string readText(const fs::path& path) {
  auto text = base::files::ReadFile(path);
  return text ? *text : "<missing>";
}

class SkillTest : public ::testing::Test {
 protected:
  testing::Env env() const {
    return {{"HOME", home_.Path().string()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"CLAUDE_CONFIG_DIR", std::nullopt},
            {"CODEX_HOME", std::nullopt}};
  }
  fs::path claude() const { return home_ / ".claude/skills/quarn-remote/SKILL.md"; }
  fs::path codex() const { return home_ / ".codex/skills/quarn-remote/SKILL.md"; }

  testkit::TempDir home_;
};

TEST(SkillTextTest, HoldsTheMarkerAndOnlyTheGuideCommands) {
  const std::string text = SkillText("ai-2");
  EXPECT_EQ(text.rfind("---\nname: quarn-remote\ndescription: ", 0), 0u);
  EXPECT_NE(text.find("\n---\n\n# Quarn Zirare\n\n<!-- quarn-remote-client-ai skill \u00b7 profile "
                      "ai-2 \u00b7 do not edit, rewritten by skill install and update -->\n\n"),
            std::string::npos);
  EXPECT_NE(text.find("`quarn-remote-client-ai --as ai-2 guide`"), std::string::npos);
  int rules = 0;
  for (std::size_t at = text.find("\n- "); at != std::string::npos;
       at = text.find("\n- ", at + 1)) {
    ++rules;
  }
  EXPECT_EQ(rules, 7);
  EXPECT_NE(text.find("~/Quarn Zirare/ai-2"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST(SkillTextTest, InstalledProfileComesFromTheMarker) {
  testkit::TempDir dir;
  struct Case {
    std::string Text;
    std::optional<std::string> Profile;
  } cases[] = {
      {SkillText("default"), "default"},
      {"x <!-- quarn-remote-client-ai skill \u00b7 profile b_1-x \u00b7 y", "b_1-x"},
      {"<!-- quarn-remote-client-ai skill \u00b7 profile Bad \u00b7 "
       "<!-- quarn-remote-client-ai skill \u00b7 profile good \u00b7",
       "good"},
      {"<!-- quarn-remote-client-ai skill \u00b7 profile " + std::string(33, 'a') + " \u00b7",
       std::nullopt},
      {"<!-- quarn-remote-client-ai skill \u00b7 profile -a \u00b7", std::nullopt},
      {"# a skill of someone else\n", std::nullopt},
      {SkillText("big") + std::string(65536, ' '), std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "SKILL.md", std::ios::trunc) << c.Text;
    EXPECT_EQ(InstalledSkillProfile(dir / "SKILL.md"), c.Profile) << c.Text.substr(0, 80);
  }
  EXPECT_EQ(InstalledSkillProfile(dir / "none.md"), std::nullopt);
}

TEST_F(SkillTest, InstallsForTheToolsFoundAndOnlyThere) {
  fs::create_directory(home_ / ".codex");
  Exit first = RunProgram({"skill", "install", "--as", "default"}, env());
  EXPECT_EQ(first.Status, 0) << first.Err;
  EXPECT_EQ(first.Out, "installed " + codex().string() + " (profile default)\n");
  EXPECT_EQ(readText(codex()), SkillText("default"));
  EXPECT_FALSE(fs::exists(home_ / ".claude"));
  EXPECT_FALSE(fs::exists(home_ / ".config"));
  for (const auto& entry : fs::directory_iterator(codex().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "SKILL.md");
  }

  struct stat before {};
  ASSERT_EQ(::stat(codex().c_str(), &before), 0);
  Exit again = RunProgram({"skill", "install", "--as", "default"}, env());
  EXPECT_EQ(again.Status, 0);
  EXPECT_EQ(again.Out, "up to date " + codex().string() + " (profile default)\n");
  struct stat after {};
  ASSERT_EQ(::stat(codex().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  Exit claude = RunProgram({"skill", "install", "--as", "default", "--target", "claude"}, env());
  EXPECT_EQ(claude.Status, 0) << claude.Err;
  EXPECT_EQ(claude.Out, "installed " + this->claude().string() + " (profile default)\n");

  testkit::TempDir elsewhere;
  testing::Env moved = env();
  moved["CODEX_HOME"] = elsewhere.Path().string();
  moved["CLAUDE_CONFIG_DIR"] = "";
  Exit codex_home = RunProgram({"skill", "install", "--as", "x", "--target", "codex"}, moved);
  EXPECT_EQ(codex_home.Status, 0) << codex_home.Err;
  EXPECT_EQ(readText(elsewhere / "skills/quarn-remote/SKILL.md"), SkillText("x"));
}

TEST_F(SkillTest, AForeignSkillStaysAndTheOtherTargetIsWritten) {
  fs::create_directories(codex().parent_path());
  fs::create_directory(home_ / ".claude");
  std::ofstream(codex()) << "# my own skill\n";
  Exit r = RunProgram({"skill", "install", "--as", "a"}, env());
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Out, "installed " + claude().string() + " (profile a)\n");
  EXPECT_EQ(r.Err,
            codex().string() + " was not written by quarn-remote-client-ai; left unchanged\n");
  EXPECT_EQ(readText(codex()), "# my own skill\n");

  // A skill of this program for another profile is replaced, and update
  // keeps the profile named in each file.
  Exit b = RunProgram({"skill", "install", "--as", "b", "--target", "claude"}, env());
  EXPECT_EQ(b.Status, 0);
  EXPECT_EQ(readText(claude()), SkillText("b"));
  Exit update = RunProgram({"skill", "update"}, env());
  EXPECT_EQ(update.Status, 0) << update.Err;
  EXPECT_EQ(update.Out, "up to date " + claude().string() + " (profile b)\n");
  std::ofstream(claude(), std::ios::trunc) << SkillText("b") << "an older text\n";
  Exit rewrite = RunProgram({"skill", "update"}, env());
  EXPECT_EQ(rewrite.Out, "installed " + claude().string() + " (profile b)\n");
  EXPECT_EQ(readText(claude()), SkillText("b"));
}

TEST_F(SkillTest, PrintDirAndNothingToDo) {
  Exit none = RunProgram({"skill", "install", "--as", "a"}, env());
  EXPECT_EQ(none.Status, 1);
  EXPECT_EQ(none.Err,
            "found neither Claude Code (~/.claude) nor Codex (~/.codex); choose with --target, "
            "--dir or --print\n");
  Exit nothing = RunProgram({"skill", "update"}, env());
  EXPECT_EQ(nothing.Status, 0);
  EXPECT_EQ(nothing.Out, "no installed skill to update\n");

  Exit print = RunProgram({"skill", "install", "--as", "a", "--print"}, env());
  EXPECT_EQ(print.Status, 0);
  EXPECT_EQ(print.Out, SkillText("a"));
  EXPECT_EQ(print.Err, "");
  EXPECT_TRUE(fs::is_empty(home_.Path()));

  const fs::path dir = home_ / "my skills";
  Exit in_dir = RunProgram({"skill", "install", "--as", "a", "--dir", dir.string()}, env());
  EXPECT_EQ(in_dir.Status, 0) << in_dir.Err;
  EXPECT_EQ(readText(dir / "quarn-remote/SKILL.md"), SkillText("a"));
  EXPECT_EQ(RunProgram({"skill", "update"}, env()).Out, "no installed skill to update\n");

  // A skill over the size limit is not updated.
  fs::create_directories(claude().parent_path());
  std::ofstream(claude()) << SkillText("a") << std::string(65536, ' ');
  EXPECT_EQ(RunProgram({"skill", "update"}, env()).Out, "no installed skill to update\n");
}

}  // namespace
}  // namespace quarn::remote_client_ai
