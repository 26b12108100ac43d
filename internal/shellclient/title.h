// The terminal title of a remote shell: the shell's display name and the
// computer it runs on.
#pragma once

#include <string>
#include <string_view>

namespace quarn::shellclient {

// The shell's program name without its folder and ".exe"; "PowerShell" for
// pwsh and powershell, "Shell" when there is none.
std::string ShellName(std::string_view shell);

// ShellName and the computer (white space and one trailing dot removed) as
// "name: computer", or the name alone; control characters and DEL removed.
std::string Title(std::string_view shell, std::string_view computer);

}  // namespace quarn::shellclient
