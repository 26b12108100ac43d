/*
 * Supplies the text that explains the command line, as one fixed block. The text is data only:
 * nothing here checks it against the commands themselves, so a new command or option shows up in
 * the help only when its line is edited here too. Usage() builds nothing at run time and can't
 * fail; callers get a view of the same characters on each call.
 */
#include "cmd/quarn-remote-client-ai/invocation.h"

namespace quarn::remote_client_ai {

// Returns a view, not a copy: it stays valid for the life of the program because the characters
// belong to a string literal, and the caller must neither free nor change them.
std::string_view Usage() {
  // The raw literal keeps line breaks, quotes and spaces exactly as typed, so the columns line up
  // only while the spaces in the text do, and the JSON samples need no backslashes. Text starts
  // right after the opening parenthesis, so there is no blank first line, and the closing
  // delimiter on its own line leaves one final line feed. A closing parenthesis directly followed
  // by a double quote would end the literal early; (.qvtscript) is fine because a line break
  // follows it.
  static constexpr std::string_view kUsage =
      R"(Usage: quarn-remote-client-ai [--as PROFILE] [--json] [--target COMPUTER] COMMAND
AIs: run "quarn-remote-client-ai --as PROFILE guide" first and follow it.

  guide [TOPIC]                    print a topic of the guide (the start page by default)
  skill install [--target claude|codex|all | --dir DIR | --print]
                                   install the skill for --as PROFILE
  skill update                     rewrite the skills installed before
  script run COMPUTER SCRIPT [--param NAME=VALUE]... [--lan HOST:PORT]
                                   run a Quarn Zirare script (.qvtscript)
  script list                      show the scripts this profile can run
  script show SCRIPT               show what a script does and its parameters
  connections                      this profile's connection log, newest first
  login 'HOST:PORT#PIN' EMAIL/AI-NAME
                                   ask for approval in the person's Quarn Zirare viewer;
                                   AI names are case-sensitive (Vornik and vornik differ)
  logout                           forget this profile's gateway logins
  computers                        list the computers this profile may reach
  connect COMPUTER [--lan HOST:PORT]
  update COMPUTER [--lan HOST:PORT]
                                   update a Windows computer's agent to the current signed release

  status [COMPUTER]
  disconnect [COMPUTER]
  shot [COMPUTER] [--screen N]
  point FRAME X Y
  clear [COMPUTER]
  ask FRAME X Y TEXT [--shot]
  click FRAME X Y [--button left|middle|right] [--wait] [--shot]
                                   the left button by default: click 17 412 230 --button right
  scroll FRAME X Y up|down|left|right STEPS [--wait] [--shot]
                                   for example: scroll 17 640 400 down 3
  type FRAME TEXT [--wait] [--shot]
  key FRAME KEY [--wait] [--shot]  a letter, digit, named key or chord such as Ctrl+Shift+S
  do                               run a JSON array of actions from standard input, such as
                                   [{"action":"click","x":412,"y":230},{"action":"wait"}]
                                   [{"action":"scroll","x":640,"y":400,"direction":"down","steps":3}]
  record COMPUTER --for DURATION|--until-stop [--keep video,shots,text] [--screen N]
  record stop
  learn start COMPUTER TOPIC [--keep video,shots,text]
  learn stop
  play COMPUTER FILE [--speed 1|2|4] [--from TIME] [--fullscreen] [--screen N]
  play pause|resume|stop
  play seek TIME
  play speed 1|2|4
  play fullscreen on|off
  show COMPUTER FILE/FOLDER... [--interval SECONDS] [--fade] [--loop] [--fullscreen] [--screen N]
  show next|prev|pause|resume|clear
  show fullscreen on|off
  music COMPUTER FILE/FOLDER... [--loop] [--screen N]
  music next|prev|stop|pause|resume
  share COMPUTER SCREEN [--bitrate high|medium|low] [--fullscreen] [--screen N]
  share stop|pause|resume
  share fullscreen on|off
  run COMPUTER COMMAND [--lan HOST:PORT]
  get COMPUTER REMOTE LOCAL
  put COMPUTER LOCAL REMOTE
  postit COMPUTER
  postit append COMPUTER TEXT
  postit set COMPUTER TEXT --base VERSION
  watch                            follow this profile's action log
  --version

Commands that reach a computer take --via GATEWAY to choose the gateway.
)";
  return kUsage;
}

}  // namespace quarn::remote_client_ai
