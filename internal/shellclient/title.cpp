/*
 * Builds the title by cutting the shell's path down to a display name, adding the tidied computer
 * name and filtering the joined text last, so that control bytes from either part are dropped.
 */
#include "internal/shellclient/title.h"

#include <algorithm>

#include "internal/base/text.h"

namespace quarn::shellclient {

std::string ShellName(std::string_view shell) {
  std::string_view name = shell;
  if (std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  constexpr std::string_view kExe = ".exe";
  // The strict comparison keeps a bare ".exe" as a name, while "a.exe" becomes "a".
  if (name.size() > kExe.size() && base::text::EqualFold(name.substr(name.size() - 4), kExe)) {
    name.remove_suffix(kExe.size());
  }
  if (name.empty()) return "Shell";
  const std::string lower = base::text::ToLower(name);
  if (lower == "pwsh" || lower == "powershell") return "PowerShell";
  return std::string(name);
}

std::string Title(std::string_view shell, std::string_view computer) {
  std::string title = ShellName(shell);
  computer = base::text::TrimSpace(computer);
  if (computer.ends_with('.')) computer.remove_suffix(1);
  if (!computer.empty()) title += ": " + std::string(computer);
  // The title travels inside an escape sequence that a control byte would
  // end or change.
  std::erase_if(title, [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as below 32
    // without this cast.
    auto b = static_cast<unsigned char>(c);
    return b < 32 || b == 127;
  });
  return title;
}

}  // namespace quarn::shellclient
