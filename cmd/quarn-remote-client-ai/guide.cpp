/*
 * Assembles and prints the built-in guide. A fixed topic table names the pages and sections of
 * each topic; GuideText fetches them from the embedded files, cuts out sections with
 * MarkdownSection and joins the pieces. WriteGuide looks the topic up, has the whole text ready
 * before it writes, and then sends the header, the text and, for the start page, the topic list.
 * Lookup, list and error message all read the same table, so a topic added there shows up in all
 * three.
 */
#include "cmd/quarn-remote-client-ai/guide.h"

#include <fmt/format.h>

#include "cmd/quarn-remote-client-ai/embedded_internal.h"
#include "cmd/quarn-remote-client-ai/profile.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"

namespace quarn::remote_client_ai {

const std::vector<GuideTopic>& GuideTopics() {
  // Built on the first call and shared afterwards, so pointers into it stay good. An empty Section
  // means the whole page; any other must equal a level-2 heading of that page exactly, or
  // GuideText fails. The tests reach topics by position, so a new row in the middle shifts them.
  static const std::vector<GuideTopic> kTopics = {
      {"start", "rules, the working loop and what to do when asked", {{"ai/start.md", ""}}},
      {"learn",
       "learn a task from a demonstration and keep it current",
       {{"ai/learn.md", ""}, {"ai.md", "Learn a demonstration"}}},
      {"batch",
       "do and saved batch files, with worked examples",
       {{"ai.md", "Run a batch of Control actions"}, {"ai/batch.md", ""}}},
      {"scripts", "Quarn Zirare scripts (.qvtscript): run one, write one", {{"ai/scripts.md", ""}}},
      {"shell-scripts",
       "drive the client from a shell: JSON, exit codes, retries",
       {{"ai/shell-scripts.md", ""}}},
      {"desktop",
       "shot, point, ask, single actions and status",
       {{"ai.md", "Look at the desktop and ask the person"},
        {"ai.md", "Send a single Control action"},
        {"ai.md", "Status and action log"}}},
      {"shell-files",
       "run a command, get and put files",
       {{"ai.md", "Run a command and transfer a file"}}},
      {"record-play-show",
       "record the screen, play a video, show pictures, share a screen",
       {{"ai.md", "Record the screen"},
        {"ai.md", "Play a recording or sound, show a picture or a slideshow, share a screen"}}},
      {"postit", "the computer's post-it: read it, add a line, rewrite it", {{"ai/postit.md", ""}}},
      {"errors", "messages that look alike, and what to do", {{"ai/errors.md", ""}}},
      {"behind",
       "a computer on an older protocol: update it with its old client",
       {{"ai/behind.md", ""}}},
      {"pitfalls",
       "surprises other AIs hit; read before your first task",
       {{"ai/pitfalls.md", ""}}},
      {"reference", "the full manual (docs/ai.md)", {{"ai.md", ""}}},
  };
  return kTopics;
}

std::string MarkdownSection(std::string_view page, std::string_view title) {
  // The match is exact and case-sensitive, and level-3 headings stay inside a section because
  // "###" does not begin with "## ".
  const std::string heading = "## " + std::string(title);
  bool in_code = false;
  std::size_t begun = std::string_view::npos;
  std::size_t at = 0;
  while (at < page.size()) {
    auto lf = page.find('\n', at);
    const std::size_t next = lf == std::string_view::npos ? page.size() : lf + 1;
    // The line ending is cut for the comparison only, so a CRLF page matches too and the returned
    // text keeps its own endings.
    std::string_view line = page.substr(at, next - at);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 3) == "```") {
      in_code = !in_code;
    } else if (!in_code && line.substr(0, 3) == "## ") {
      // For "## A\nx\n## B\n", A begins at 0 and this line starts at 7, so the result is "##
      // A\nx\n".
      if (begun != std::string_view::npos) return std::string(page.substr(begun, at - begun));
      if (line == heading) begun = at;
    }
    at = next;
  }
  if (begun != std::string_view::npos) return std::string(page.substr(begun));
  return "";
}

base::Result<std::string> GuideText(std::span<const GuidePart> parts) {
  std::string text;
  for (const GuidePart& part : parts) {
    auto page = internal_guides::embeddedFile(part.Page);
    if (!page) return base::Fail(fmt::format("open {}: file does not exist", part.Page));
    std::string piece(*page);
    if (!part.Section.empty()) {
      piece = MarkdownSection(*page, part.Section);
      // A section that exists holds at least its heading, so empty can only mean that it was not
      // found.
      if (piece.empty()) {
        return base::Fail(
            fmt::format("guide: {} has no section {}", part.Page, base::text::Quote(part.Section)));
      }
    }
    if (!text.empty()) text += "\n\n";
    text += base::text::TrimSpace(piece);
  }
  return text + "\n";
}

std::string GuideTopicList() {
  std::string list;
  for (const auto& t : GuideTopics()) {
    // Padded by characters, as the names are ASCII.
    list += fmt::format("  {:<17} {}\n", t.Name, t.Description);
  }
  return list;
}

base::Status WriteGuide(std::ostream& out, std::string_view profile, std::string_view topic) {
  if (topic.empty()) topic = "start";
  const GuideTopic* found = nullptr;
  for (const auto& t : GuideTopics()) {
    // Names in the table are unique, so going on after a match changes nothing.
    if (t.Name == topic) found = &t;
  }
  if (found == nullptr) {
    std::string list = GuideTopicList();
    // Drops the last line feed, so the error message does not end in one. The table has rows, so
    // the list is not empty.
    list.pop_back();
    return base::Fail(
        fmt::format("unknown guide topic {}; the topics are:\n{}", base::text::Quote(topic), list));
  }
  // Done before the first write: a missing page or section leaves the output untouched.
  QUARN_ASSIGN_OR_RETURN(std::string text, GuideText(found->Parts));
  // The guide stays readable when the work folder cannot be found, for example without HOME.
  std::string work = "(unknown)";
  if (auto root = WorkRoot()) work = (*root / profile).string();
  out << fmt::format(
      "Quarn Zirare AI guide \u00b7 {} \u00b7 {}\nProfile {} \u00b7 your work folder {}\n\n",
      found->Name, buildinfo::Summary(), profile, base::text::Quote(work));
  out << text;
  if (found->Name == "start") {
    out << fmt::format("\nTopics (quarn-remote-client-ai --as {} guide TOPIC):\n{}", profile,
                       GuideTopicList());
  }
  // Flushing first lets a failed write show in the stream state tested next.
  out << std::flush;
  if (!out) return base::Fail("write standard output: the output was closed");
  return base::Ok();
}

}  // namespace quarn::remote_client_ai
