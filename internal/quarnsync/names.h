// The names of files that remote computers send: a prefix that says where a
// file came from, and numbered variants for names already taken.
#pragma once

#include <string>
#include <string_view>

namespace quarn::quarnsync {

// A computer's name as a safe file-name prefix: characters that file systems
// refuse (control characters, DEL, . / \ < > : " | ? *) become "_", the
// result stops once it holds 64 bytes, spaces and underscores are trimmed
// from both ends, and nothing left gives "Computer".
std::string ComputerPrefix(std::string_view computer);

// prefix-name, or prefix-QUARNID-name (the QuarnID without its "-") when
// another attached computer has the same prefix.
std::string InboundName(std::string_view computer, std::string_view quarn_id, std::string_view name,
                        bool clash);

// "report.pdf", 2 gives "report (2).pdf"; numbers below 2 leave the name as
// it is. A name that begins with its only dot has no extension.
std::string Numbered(std::string_view name, int n);

}  // namespace quarn::quarnsync
