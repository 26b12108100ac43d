/*
 * Turns one command's result into text and an exit code. Output sends the action line to err, then
 * picks a form: a JSON line per step for do, a single JSON object, or plain lines whose status
 * line comes from statusLine. The returned code is the response's own, except that a step that
 * fails to print makes it 1.
 */
#include "cmd/quarn-remote-client-ai/response.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace quarn::remote_client_ai {

Response ErrorResult(std::string message) {
  Response r;
  r.Status = "error";
  r.Code = 1;
  r.Error = std::move(message);
  return r;
}

namespace {

// The one line that says how the command ended, or nothing.
std::string statusLine(const Response& r) {
  // Detail may be empty, which would leave a space at the end; trimming turns "connected TEST-1 "
  // into "connected TEST-1".
  if (r.Status == "connected" && !r.Computer.empty()) {
    return std::string(base::text::TrimSpace("connected " + r.Computer + " " + r.Detail));
  }
  if (!r.Detail.empty()) return r.Detail;
  if (!r.ActionStatus.empty() && r.ActionStatus != "ok") {
    return r.Status + " (" + r.ActionStatus + ")";
  }
  // The frame line that Output prints for the picture already shows success, so a bare "ok" is
  // dropped.
  if (r.Picture && r.Status == "ok") return "";
  return r.Status;
}

}  // namespace

std::int64_t Output(bool json, std::string_view operation, const Response& r, std::ostream& out,
                    std::ostream& err) {
  if (!r.Line.empty()) err << r.Line << '\n' << std::flush;
  // A do result without steps falls through and prints like other commands.
  if (operation == "do" && !r.Steps.empty()) {
    std::int64_t code = r.Code;
    for (const auto& step : r.Steps) {
      out << json::Encode(step) << '\n' << std::flush;
      if (!out) code = 1;
    }
    return code;
  }
  if (json) {
    out << json::Encode(r) << '\n' << std::flush;
    return r.Code;
  }
  if (!r.Output.empty()) out << r.Output;
  const bool quiet = operation == "run" || operation == "script-run" || operation == "computers";
  if (!quiet && !r.Status.empty() && r.Status != "error") {
    if (auto line = statusLine(r); !line.empty()) out << line << '\n';
  }
  for (const auto& c : r.Computers) out << c << '\n';
  if (r.Picture) {
    if (r.Picture->Unchanged) {
      out << fmt::format("unchanged since frame {}\n", r.Picture->Frame);
    } else {
      out << fmt::format("frame {} {}\n", r.Picture->Frame, r.Picture->Path);
    }
  }
  out << std::flush;
  if (!r.Error.empty()) err << r.Error << '\n' << std::flush;
  return r.Code;
}

}  // namespace quarn::remote_client_ai
