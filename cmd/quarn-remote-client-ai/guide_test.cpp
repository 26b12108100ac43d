/*
 * Checks the guide on three levels: the text functions on their own, the embedded pages against
 * the program, and the whole program run with a temporary home. The page tests compare the
 * manual's headings with a fixed list and feed the commands shown in code blocks through the real
 * command-line parser, so a page that drifts from the program fails here. Expected output is
 * rebuilt from the same embedded pages, so rewording a page needs no change in most of these
 * tests.
 */
#include "cmd/quarn-remote-client-ai/guide.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>

#include "cmd/quarn-remote-client-ai/embedded_internal.h"
#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/program_test_util.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/qvtscript/script.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client_ai {
namespace {

namespace fs = std::filesystem;
using testing::Exit;
using testing::RunProgram;

// A missing page is recorded as a failure and read as empty text, since a gtest ASSERT cannot be
// used in a function that returns a value.
std::string page(std::string_view path) {
  auto text = internal_guides::embeddedFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text ? std::string(*text) : "";
}

// Spells out the layout again instead of calling GuideTopicList, so a change to that function's
// format is noticed.
std::string topicList() {
  std::string list;
  for (const auto& t : GuideTopics()) list += fmt::format("  {:<17} {}\n", t.Name, t.Description);
  return list;
}

TEST(MarkdownSectionTest, LevelTwoHeadingsOutsideCodeBound) {
  // CRLF endings, a level-3 heading, a fenced line that looks like a heading and "##Third" without
  // its space each probe one way to end a section too early.
  const std::string text =
      "# Page\r\nintro\r\n## First\r\none\r\n### Inner\r\nstill first\r\n```\r\n## not a "
      "heading\r\n# nor this\r\n```\r\nlast of first\r\n## Second\r\ntwo\r\n##Third\r\n";
  EXPECT_EQ(MarkdownSection(text, "First"),
            "## First\r\none\r\n### Inner\r\nstill first\r\n```\r\n## not a heading\r\n# nor "
            "this\r\n```\r\nlast of first\r\n");
  EXPECT_EQ(MarkdownSection(text, "Second"), "## Second\r\ntwo\r\n##Third\r\n");
  EXPECT_EQ(MarkdownSection(text, "not a heading"), "");
  EXPECT_EQ(MarkdownSection(text, "Inner"), "");
  EXPECT_EQ(MarkdownSection(text, "first"), "");
  // A page that ends without a line feed still gives its last line.
  EXPECT_EQ(MarkdownSection("## Only", "Only"), "## Only");
}

TEST(GuideTest, TheManualHoldsItsTwelveSectionsInOrder) {
  const std::string manual = page("ai.md");
  const char* titles[] = {
      "The built-in guide and the skill",
      "Authorize a profile",
      "Look at the desktop and ask the person",
      "Send a single Control action",
      "Record the screen",
      "Learn a demonstration",
      "Play a recording or sound, show a picture or a slideshow, share a screen",
      "Run a batch of Control actions",
      "Run a command and transfer a file",
      "Update a Windows agent",
      "Run a Quarn Zirare script",
      "Status and action log",
  };
  // Finds the headings by its own scan, with the same fence rule as MarkdownSection. getline
  // leaves a carriage return in place, so a manual with CRLF endings would fail the comparison.
  std::vector<std::string> headings;
  bool in_code = false;
  std::istringstream lines(manual);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) in_code = !in_code;
    if (!in_code && line.starts_with("## ")) headings.push_back(line.substr(3));
  }
  EXPECT_EQ(headings, std::vector<std::string>(std::begin(titles), std::end(titles)));
  for (const char* path :
       {"ai/start.md", "ai/learn.md", "ai/batch.md", "ai/scripts.md", "ai/shell-scripts.md",
        "ai/postit.md", "ai/errors.md", "ai/behind.md", "ai/pitfalls.md"}) {
    // A floor on the size catches a page that was embedded empty or as a stub.
    EXPECT_GT(page(path).size(), 2000u) << path;
  }
}

TEST(GuideTest, EveryTopicPrintsAndAnUnknownOneListsThem) {
  // Adding or removing a topic means changing this number, and the positions used in the tests
  // below may move as well.
  ASSERT_EQ(GuideTopics().size(), 13u);
  for (const auto& t : GuideTopics()) {
    std::ostringstream out;
    auto st = WriteGuide(out, "default", t.Name);
    ASSERT_TRUE(st) << t.Name << ": " << st.error().Message();
    EXPECT_EQ(out.str().back(), '\n');
  }
  std::ostringstream out;
  // The capital S shows that topic names are matched case-sensitively.
  auto st = WriteGuide(out, "default", "Start");
  ASSERT_FALSE(st);
  std::string list = topicList();
  list.pop_back();
  EXPECT_EQ(st.error().Message(), "unknown guide topic \"Start\"; the topics are:\n" + list);
  // An unknown topic writes nothing, not even the header.
  EXPECT_EQ(out.str(), "");
}

TEST(GuideTest, TheDesktopTopicJoinsThreeSections) {
  const std::string manual = page("ai.md");
  // Index 5 is the desktop topic, whose three parts all come from ai.md.
  auto text = GuideText(GuideTopics()[5].Parts);
  ASSERT_TRUE(text);
  const auto trimmed = [](std::string s) { return std::string(base::text::TrimSpace(s)); };
  EXPECT_EQ(*text, trimmed(MarkdownSection(manual, "Look at the desktop and ask the person")) +
                       "\n\n" + trimmed(MarkdownSection(manual, "Send a single Control action")) +
                       "\n\n" + trimmed(MarkdownSection(manual, "Status and action log")) + "\n");
  EXPECT_EQ(text->rfind("## Look at the desktop and ask the person\n", 0), 0u);
}

// Splits a command line of a page's code block as a shell would, as far as
// the examples need: quotes, backslashes, variables (taken as 17), and the
// end of the command at a pipe, a redirection, ";", "&&" or a comment.
std::vector<std::string> shellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, so that a quoted empty string still counts as an argument.
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    // These characters end the command only at the start of a word. In "a | b" the scan stops
    // after a, while "a|b" stays one word.
    if (!in_word && (c == '|' || c == '<' || c == '>' || c == ';' || c == '&' || c == '#')) break;
    // Recognises a redirection such as 2>file, while a plain 2 remains an argument.
    if (!in_word && c == '2' && i + 1 < line.size() && line[i + 1] == '>') break;
    in_word = true;
    if (c == '\'') {
      // Nothing is special between single quotes. i lands on the closing quote, which the line
      // must contain, and the loop steps past it.
      auto end = line.find('\'', i + 1);
      word += line.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        // Inside double quotes a backslash escapes a quote, a backslash or a dollar sign; before
        // another character it is kept as text.
        if (line[i] == '\\' && i + 1 < line.size() &&
            (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$')) {
          word += line[++i];
        } else if (line[i] == '$') {
          // Skips the variable's name and braces, so $ID and ${ID} both become 17, a number that
          // passes as a frame ID.
          while (i + 1 < line.size() &&
                 (std::isalnum(static_cast<unsigned char>(line[i + 1])) || line[i + 1] == '_' ||
                  line[i + 1] == '{' || line[i + 1] == '}')) {
            ++i;
          }
          word += "17";
        } else {
          word += line[i];
        }
      }
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (c == '$') {
      while (i + 1 < line.size() &&
             (std::isalnum(static_cast<unsigned char>(line[i + 1])) || line[i + 1] == '_' ||
              line[i + 1] == '{' || line[i + 1] == '}')) {
        ++i;
      }
      word += "17";
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// Every command the pages show is one the program accepts, and every script
// they show parses.
TEST(GuideTest, TheCommandsAndScriptsOfThePagesAreReal) {
  // Both are counted so the floors at the end can tell that the search still finds examples.
  int commands = 0, scripts = 0;
  for (std::string_view path : internal_guides::embeddedPaths()) {
    const std::string text = page(path);
    bool in_code = false;
    std::string block;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("```")) {
        // True at a closing fence, when block holds the complete code; at an opening fence in_code
        // is still false.
        if (in_code && block.starts_with("<#qvtscript 1\n")) {
          auto s = qvtscript::Parse("example", block);
          EXPECT_TRUE(s) << path << ": " << s.error().Message();
          ++scripts;
        }
        in_code = !in_code;
        block.clear();
        continue;
      }
      // Commands mentioned in running text are not checked, only lines within a fence.
      if (!in_code) continue;
      block += line + "\n";
      const std::string_view trimmed = base::text::TrimSpace(line);
      if (!trimmed.starts_with("quarn-remote-client-ai ")) continue;
      auto words = shellWords(trimmed);
      // Parse takes the arguments without the program name.
      words.erase(words.begin());
      for (auto& w : words) {
        // The pages write PROFILE where the reader puts a name of their own.
        if (w == "PROFILE") w = "default";
      }
      Invocation inv;
      auto st = Parse(words, inv);
      EXPECT_TRUE(st) << path << ": " << trimmed << ": " << st.error().Message();
      ++commands;
    }
  }
  // Without these floors, a change in the page format that hid the examples would let the test
  // pass with nothing checked.
  EXPECT_GT(commands, 80);
  EXPECT_GE(scripts, 2);
}

class GuideProgramTest : public ::testing::Test {
 protected:
  // HOME points to the fixture's own directory, which lets the tests predict the work folder and
  // see whether anything was created in it.
  testing::Env env() const {
    return {{"HOME", home_.Path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  }
  testkit::TempDir home_;
};

TEST_F(GuideProgramTest, TheStartPageWithItsFrame) {
  Exit r = RunProgram({"guide"}, env());
  ASSERT_EQ(r.Status, 0) << r.Err;
  auto start = GuideText(GuideTopics()[0].Parts);
  ASSERT_TRUE(start);
  // The work folder is named after the profile, which is default when --as is absent.
  const std::string work = (home_.Path() / "Quarn Zirare" / "default").string();
  EXPECT_EQ(r.Out, "Quarn Zirare AI guide \u00b7 start \u00b7 " + buildinfo::Summary() +
                       "\nProfile default \u00b7 your work folder \"" + work + "\"\n\n" + *start +
                       "\nTopics (quarn-remote-client-ai --as default guide TOPIC):\n" +
                       topicList());
  EXPECT_EQ(r.Err, "");
  // Leaving the topic out and naming start must give the same bytes.
  EXPECT_EQ(RunProgram({"guide", "start"}, env()).Out, r.Out);
  // The guide opens no profile.
  EXPECT_TRUE(fs::is_empty(home_.Path()));

  Exit desktop = RunProgram({"--as", "ai-2", "guide", "desktop"}, env());
  EXPECT_EQ(desktop.Status, 0);
  // The topic list belongs to the start page alone.
  EXPECT_EQ(desktop.Out.find("Topics ("), std::string::npos);
  EXPECT_NE(desktop.Out.find("\nProfile ai-2 \u00b7 your work folder"), std::string::npos);

  Exit unknown = RunProgram({"guide", "Start"}, env());
  EXPECT_EQ(unknown.Status, 1);
  EXPECT_EQ(unknown.Err.rfind("unknown guide topic \"Start\"; the topics are:\n  start ", 0), 0u);
  EXPECT_EQ(unknown.Out, "");

  // Parse lets this name through for guide, so the refusal comes from running the program; it must
  // exit with 1 and print no guide.
  Exit bad = RunProgram({"--as", "Bad", "guide"}, env());
  EXPECT_EQ(bad.Status, 1);
  EXPECT_EQ(bad.Out, "");
  EXPECT_EQ(
      bad.Err,
      "use a profile name with 1\u201332 lowercase letters, digits, underscores or hyphens\n");

  // Without HOME the guide still prints, with the placeholder in place of the folder.
  Exit homeless = RunProgram({"guide", "errors"}, {{"HOME", std::nullopt}});
  EXPECT_EQ(homeless.Status, 0);
  EXPECT_NE(homeless.Out.find("your work folder \"(unknown)\"\n"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(home_.Path()));
}

}  // namespace
}  // namespace quarn::remote_client_ai
