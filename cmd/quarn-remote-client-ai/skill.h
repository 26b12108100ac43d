// The skill for AI coding tools (Claude Code, Codex): a short Markdown file
// in the tool's skills folder that sends a new session to this program, with
// one profile, and to its guide.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarn::remote_client_ai {

namespace fs = std::filesystem;

// A tool's skills live under Base/skills; ours in Base/skills/quarn-remote.
struct SkillTarget {
  std::string Name;
  fs::path Base;

  fs::path Folder() const { return Base / "skills" / "quarn-remote"; }
};

// The skill file read by update: at most this many bytes.
inline constexpr std::size_t kMaxSkillFile = 65536;

// The skill's text for a profile.
std::string SkillText(std::string_view profile);

// claude ($CLAUDE_CONFIG_DIR, else ~/.claude) and codex ($CODEX_HOME, else
// ~/.codex), in this order.
base::Result<std::vector<SkillTarget>> SkillTargets();

// The profile named by the marker of a skill file this program wrote; empty
// for a file that cannot be read, is too large or holds no marker.
std::optional<std::string> InstalledSkillProfile(const fs::path& file);

// Writes folder/SKILL.md unless a file there was not written by this
// program; prints what it did.
base::Status WriteSkill(std::ostream& out, const fs::path& folder, std::string_view text,
                        std::string_view profile);

// skill install: prints the text, writes it into a folder, or installs it
// for the tools found (or the one named by `target`: claude, codex, all).
base::Status SkillInstall(std::ostream& out, std::string_view profile, std::string_view target,
                          std::string_view dir, bool print);

// skill update: rewrites every skill this program installed, each for the
// profile named in it.
base::Status SkillUpdate(std::ostream& out);

}  // namespace quarn::remote_client_ai
