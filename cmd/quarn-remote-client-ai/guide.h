// The guide: topics assembled from Markdown pages built into the program,
// so the instructions always match the program that prints them.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarn::remote_client_ai {

// One piece of a topic: a whole page, or one level-2 section of it.
struct GuidePart {
  std::string_view Page;
  std::string_view Section;
};

struct GuideTopic {
  std::string_view Name;
  std::string_view Description;
  std::vector<GuidePart> Parts;
};

// The topics in the order the topic list shows them.
const std::vector<GuideTopic>& GuideTopics();

// The section of a Markdown page that starts with the line "## <title>",
// up to the next level-2 heading outside a fenced code block; empty when
// the page has none.
std::string MarkdownSection(std::string_view page, std::string_view title);

// The text of a topic: its pieces trimmed, one empty line apart, ending in a
// line feed.
base::Result<std::string> GuideText(std::span<const GuidePart> parts);

// One line per topic: its name and what it teaches.
std::string GuideTopicList();

// Prints a topic ("start" when empty) with its header, and for the start
// page the list of topics.
base::Status WriteGuide(std::ostream& out, std::string_view profile, std::string_view topic);

}  // namespace quarn::remote_client_ai
