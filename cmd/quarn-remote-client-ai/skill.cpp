#include "cmd/quarn-remote-client-ai/skill.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/files.h"

namespace quarn::remote_client_ai {

namespace {

constexpr std::string_view kSkillMarker = "<!-- quarn-remote-client-ai skill \u00b7 profile ";

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool isDirectory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The profile of the first marker in the text: "<!-- quarn-remote-client-ai
// skill · profile NAME ·" with NAME a valid profile name.
std::optional<std::string> markerProfile(std::string_view text) {
  for (auto at = text.find(kSkillMarker); at != std::string_view::npos;
       at = text.find(kSkillMarker, at + 1)) {
    std::string_view rest = text.substr(at + kSkillMarker.size());
    std::size_t n = 0;
    const auto name_char = [](char c, bool first) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!first && (c == '_' || c == '-'));
    };
    while (n < rest.size() && name_char(rest[n], n == 0)) ++n;
    if (n >= 1 && n <= 32 && rest.substr(n).starts_with(" \u00b7")) {
      return std::string(rest.substr(0, n));
    }
  }
  return std::nullopt;
}

}  // namespace

std::string SkillText(std::string_view profile) {
  const std::string command = fmt::format("quarn-remote-client-ai --as {}", profile);
  return fmt::format(
      R"(---
name: quarn-remote
description: Use for anything done on another computer through Quarn Zirare - looking at a remote desktop or a screenshot of it, clicking or typing there, running something remotely, copying files to or from a machine, learning a task a person shows, making or repeating a batch, running a script or a .qvtscript file - and whenever Quarn Zirare, quarn-remote or quarn-remote-client-ai is mentioned.
---

# Quarn Zirare

<!-- quarn-remote-client-ai skill · profile {0} · do not edit, rewritten by skill install and update -->

Reach other computers only with `{1}`: it is the only way, and {0} is the only profile you use.

- Never start the human viewer, `quarn-remote-client` (on Windows `quarn-remote-client.exe`).
- Never copy the profile or its key; when you cannot connect, report the failure instead.
- Act without nagging, but with real consent: everything you do is visible and the person can stop it with Esc. Ask only before a step that cannot be undone, once, with everything in one question.
- The person's Esc (exit code 2) is a hard stop: stop and ask what they want.
- Act only on the newest picture, and take a fresh shot after any surprise.
- Disconnect when you are done, and delete your own shots and recordings.
- Before learning, repeating or batching a task, look in the work folder's learn/<topic>/ folder (~/Quarn Zirare/{0}).

Before the first command of a session, run `{1} guide` and follow it. For anything else, run `{1} guide TOPIC`; a topic that does not exist lists them all.
)",
      profile, command);
}

base::Result<std::vector<SkillTarget>> SkillTargets() {
  const std::string home = envOrEmpty("HOME");
  std::vector<SkillTarget> targets;
  for (const auto& [name, variable, folder] : {std::tuple{"claude", "CLAUDE_CONFIG_DIR", ".claude"},
                                               std::tuple{"codex", "CODEX_HOME", ".codex"}}) {
    std::string base = envOrEmpty(variable);
    if (base.empty()) {
      if (home.empty()) return base::Fail("$HOME is not defined");
      base = (fs::path(home) / folder).string();
    }
    targets.push_back({name, base});
  }
  return targets;
}

std::optional<std::string> InstalledSkillProfile(const fs::path& file) {
  auto text = base::files::ReadFile(file, kMaxSkillFile);
  if (!text) return std::nullopt;
  return markerProfile(*text);
}

base::Status WriteSkill(std::ostream& out, const fs::path& folder, std::string_view text,
                        std::string_view profile) {
  const fs::path file = folder / "SKILL.md";
  auto old = base::files::ReadFile(file);
  if (old) {
    if (!markerProfile(*old)) {
      return base::Fail(fmt::format("{} was not written by quarn-remote-client-ai; left unchanged",
                                    file.string()));
    }
    if (*old == text) {
      out << fmt::format("up to date {} (profile {})\n", file.string(), profile) << std::flush;
      return base::Ok();
    }
  } else if (!base::IsNotExist(old.error())) {
    return base::Fail(old.error());
  }
  QUARN_RETURN_IF_ERROR(base::files::MakeDirs(folder, 0755, 0755));
  QUARN_RETURN_IF_ERROR(base::files::WriteAtomic(file, text, 0644, ".SKILL-", ".md"));
  out << fmt::format("installed {} (profile {})\n", file.string(), profile) << std::flush;
  return base::Ok();
}

base::Status SkillInstall(std::ostream& out, std::string_view profile, std::string_view target,
                          std::string_view dir, bool print) {
  const std::string text = SkillText(profile);
  if (print) {
    out << text << std::flush;
    return base::Ok();
  }
  if (!dir.empty())
    return WriteSkill(out, fs::path(std::string(dir)) / "quarn-remote", text, profile);
  QUARN_ASSIGN_OR_RETURN(std::vector<SkillTarget> targets, SkillTargets());
  bool written = false;
  std::vector<base::Error> failures;
  for (const auto& t : targets) {
    if (!target.empty() && target != "all" && target != t.Name) continue;
    if (target.empty() && !isDirectory(t.Base)) continue;
    if (auto st = WriteSkill(out, t.Folder(), text, profile); st) {
      written = true;
    } else {
      failures.push_back(st.error());
    }
  }
  if (!written && failures.empty()) {
    return base::Fail(
        "found neither Claude Code (~/.claude) nor Codex (~/.codex); choose with --target, --dir "
        "or --print");
  }
  if (!failures.empty()) return base::Fail(base::Join(std::move(failures)));
  return base::Ok();
}

base::Status SkillUpdate(std::ostream& out) {
  QUARN_ASSIGN_OR_RETURN(std::vector<SkillTarget> targets, SkillTargets());
  bool written = false;
  std::vector<base::Error> failures;
  for (const auto& t : targets) {
    auto profile = InstalledSkillProfile(t.Folder() / "SKILL.md");
    if (!profile) continue;
    if (auto st = WriteSkill(out, t.Folder(), SkillText(*profile), *profile); st) {
      written = true;
    } else {
      failures.push_back(st.error());
    }
  }
  if (!written && failures.empty()) {
    out << "no installed skill to update\n" << std::flush;
    return base::Ok();
  }
  if (!failures.empty()) return base::Fail(base::Join(std::move(failures)));
  return base::Ok();
}

}  // namespace quarn::remote_client_ai
