/*
 * Runs Title over a table of shell paths and computer names, covering both path separators, suffix
 * case, empty parts and control bytes.
 */
#include "internal/shellclient/title.h"

#include <gtest/gtest.h>

namespace quarn::shellclient {
namespace {

TEST(ShellTitleTest, NamesTheShellAndTheComputer) {
  struct {
    std::string Shell;
    std::string Computer;
    std::string Title;
  } cases[] = {
      {"C:\\Windows\\System32\\WindowsPowerShell\\powershell.exe", "PC1", "PowerShell: PC1"},
      {"/usr/bin/pwsh", "host.local.", "PowerShell: host.local"},
      {"C:\\Windows\\system32\\cmd.exe", "PC1", "cmd: PC1"},
      {"/bin/bash", "", "bash"},
      {"", "PC1", "Shell: PC1"},
      {"/usr/bin/PWSH.EXE", " PC1 ", "PowerShell: PC1"},
      {"/opt/.exe", "PC1", ".exe: PC1"},  // nothing left without the suffix: kept
      {"/bin/zsh", "pc\x1b]0;x\x07\x7f.", "zsh: pc]0;x"},
      {"\x1b/bin/b\tash", "\n", "bash"},
  };
  // The "\n" row trims to an empty computer, so no ": " follows; in the zsh row the final dot goes
  // first, then the three control bytes.
  for (const auto& c : cases) EXPECT_EQ(Title(c.Shell, c.Computer), c.Title) << c.Shell;
}

}  // namespace
}  // namespace quarn::shellclient
