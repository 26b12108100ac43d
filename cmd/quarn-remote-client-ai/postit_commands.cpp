/*
 * Reads and edits a computer's note, and turns a script's output into lines for it. Postit waits
 * for a known state through CurrentPostitState, then either returns it or sends an edit on the
 * control channel and waits on PostitReplies for the answer with its id. CurrentPostit is shared,
 * so it is read under PostitMu. LeavePostit works from the other side: it sends an append request
 * to the broker and connects the computer first when no session runs.
 */
#include "cmd/quarn-remote-client-ai/postit_commands.h"

#include <ctime>

#include <fmt/format.h>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/desktop.h"
#include "internal/base/text.h"
#include "internal/postit/postit.h"

namespace quarn::remote_client_ai {

namespace {

// Most post-it text a script leaves, in code points.
constexpr std::size_t kMaxLeftPostit = 4000;

Response postitLost() { return Response{.Status = "disconnected", .Code = kExitDisconnected}; }

// The first `n` code points of UTF-8 text.
std::string_view firstCodePoints(std::string_view s, std::size_t n) {
  // Counts only bytes that begin a code point and stops before the one that would be too many, so
  // no character is split. With "aéb" and n = 2 the loop stops at byte 3 and keeps "aé".
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) break;
  }
  return s.substr(0, i);
}

}  // namespace

std::string PostitTime(std::int64_t at_millis) {
  std::int64_t seconds = at_millis / 1000;
  // Division rounds towards zero, so times before 1970 need one second less: -1500 ms gives -1,
  // then -2.
  if (at_millis % 1000 < 0) --seconds;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "";
  std::string zone = "Z";
  if (local.tm_gmtoff != 0) {
    // The sign is removed first so that hours and minutes are not both negative: -12600 seconds
    // becomes 3 and 30, written "-03:30".
    const long off = local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff;
    zone =
        fmt::format("{}{:02}:{:02}", local.tm_gmtoff < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     zone);
}

std::string PostitText(std::string_view computer, const proto::PostitState& state) {
  std::string out =
      fmt::format("Post-it on {} ({}{} on its screen), version {}", computer,
                  state.Shown ? "shown" : "closed", state.Pinned ? ", pinned" : "", state.Version);
  // Trailing newlines are dropped only from this view; the record made in PostitResponse keeps the
  // text as it is.
  std::string_view text = state.Text;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!state.Text.empty()) {
    out += ":\n";
    out += text;
    out += "\n";
  } else {
    out += ": empty.\n";
  }
  if (state.Edited) {
    out += "(" + postit::EditedLine(state.Edited) + " by " + state.Edited->Who + ")\n";
  }
  return out;
}

Response PostitResponse(std::string_view computer, const proto::PostitState& state) {
  Response r{.Status = "ok"};
  PostitNote note{.Text = state.Text,
                  .Version = state.Version,
                  .Pinned = state.Pinned,
                  .Shown = state.Shown,
                  .Writable = state.Writable};
  if (state.Edited) {
    note.Edited = PostitNoteEdited{.At = PostitTime(state.Edited->AtMillis),
                                   .Who = state.Edited->Who,
                                   .Zirare = state.Edited->Zirare};
  }
  r.Postit = std::move(note);
  r.Output = PostitText(computer, state);
  return r;
}

base::Result<proto::PostitState> DesktopSession::CurrentPostitState(const base::Context& ctx) {
  {
    // The lock is given back before the wait below, so that the first state can be stored
    // meanwhile.
    std::lock_guard lock(PostitMu);
    if (CurrentPostit) return *CurrentPostit;
  }
  // The first of: the first state, the caller's end, the session's end, the
  // time limit.
  auto [waiting, stop] = base::WithCancel(PostitSeen.first);
  base::OnDoneGuard caller_gone(ctx, stop);
  base::OnDoneGuard session_gone(session_->Context, stop);
  base::Timer limit = clock_.After(postit_wait_, stop);
  waiting.Wait();
  limit.Stop();
  {
    // Looked at again before asking why the wait ended, so a state that came just at the time
    // limit still counts. Otherwise the caller's end is reported first, then the session's, and
    // what remains is the limit, taken to mean the computer has no post-it.
    std::lock_guard lock(PostitMu);
    if (CurrentPostit) return *CurrentPostit;
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (session_->Context.Done()) return base::Fail(ErrNoSession);
  return base::Fail(std::string(kNoPostit));
}

Response DesktopSession::Postit(const base::Context& ctx, const Request& req) {
  // 1.
  auto current = CurrentPostitState(ctx);
  if (!current) {
    // A lost session gets its own status and exit code; the other failures become plain errors.
    if (base::Is(current.error(), ErrNoSession)) return postitLost();
    return ErrorResult(current.error().Message());
  }
  // 2.
  if (req.Operation == "postit") return PostitResponse(Machine().Name, *current);
  // 3.1 Ids count up from 1 and skip 0 when the counter wraps.
  std::uint32_t id = PostitID.fetch_add(1) + 1;
  // The old value is returned by fetch_add, so a counter at its maximum gives 0 here and 1 on the
  // second call.
  if (id == 0) id = PostitID.fetch_add(1) + 1;
  // 3.2, 3.3
  proto::PostitEdit edit;
  edit.ID = id;
  edit.Op = req.Operation == "postit-set" ? "set" : "append";
  edit.Text = postit::Clean(req.Text);
  // Only a replacement names the version it was read from; an append carries no base.
  if (edit.Op == "set") edit.Base = req.Base;
  // 3.4
  if (!proto::ValidPostitText(edit.Text)) return ErrorResult(std::string(kPostitTooLong));
  // 3.5
  (void)PostitReplies.TryRecv();
  // 3.6
  if (!session_->Control->Send(edit)) return postitLost();
  // 3.7
  auto [waiting, stop] = base::WithCancel(ctx);
  base::OnDoneGuard session_gone(session_->Context, stop);
  base::Timer limit = clock_.After(postit_wait_, stop);
  // An answer to an earlier edit, such as one that ran into its time limit, has another id and is
  // passed over. The limit keeps running meanwhile and is not started anew.
  for (;;) {
    auto answer = PostitReplies.Recv(waiting);
    if (!answer) {
      limit.Stop();
      // The wait ends the same way for all three causes, so they are told apart here, the caller's
      // end first.
      if (auto err = ctx.Err()) return ErrorResult(err->Message());
      if (session_->Context.Done()) return postitLost();
      return ErrorResult(std::string(kPostitNoAnswer));
    }
    if (answer->Reply != id) continue;
    limit.Stop();
    if (answer->Stale) {
      return ErrorResult(fmt::format(
          "The post-it changed meanwhile (now version {}); nothing was changed. Read it again "
          "with `postit`, then set it on that version, or use `postit append`.",
          answer->Version));
    }
    if (!answer->Error.empty()) return ErrorResult(answer->Error);
    // The shared state is preferred because it may already be newer than the answer, which serves
    // only when no state is stored.
    std::lock_guard lock(PostitMu);
    return PostitResponse(Machine().Name, CurrentPostit ? *CurrentPostit : *answer);
  }
}

std::string ScriptPostit(std::string_view output) {
  // Only CR LF becomes LF: a lone CR (a redrawn progress line) stays inside
  // its line, so "progress\rpostit: x" is no post-it line.
  std::string text;
  text.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    text += output[i];
  }
  std::string kept;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a newline the rest of the text is the line, so an unfinished last line counts too.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // The mark must stand at the very start of the line and is 8 characters long. "postit:  a
    // \nx\npostit: \npostit: b" gives "a\nb".
    if (!line.starts_with("postit: ")) continue;
    const std::string_view note = base::text::TrimSpace(line.substr(8));
    if (note.empty()) continue;
    if (!kept.empty()) kept += '\n';
    kept += note;
  }
  return kept;
}

Response LeavePostit(const base::Context& ctx, const Profile& p, const std::string& computer,
                     const std::string& gateway, std::string_view text) {
  // 1.
  std::string cleaned = postit::Clean(text);
  std::string_view cut = cleaned;
  if (firstCodePoints(cut, kMaxLeftPostit).size() < cut.size()) {
    // The cut can fall right after a blank, so the shortened text is trimmed again.
    cut = base::text::TrimSpace(firstCodePoints(cut, kMaxLeftPostit));
  }
  // 2.
  Request append{.Operation = "postit-append", .Target = computer, .Via = gateway};
  append.Text = std::string(cut);
  append.Action.Operation = append.Operation;
  auto r = Call(ctx, p, append);
  // 3.
  const bool no_session =
      r ? r->Status == "error" && r->Error.find("no running AI session") != std::string::npos
        : base::Is(r.error(), ErrNoSession);
  // A missing session shows either as the broker's error text or as a failed call. The first is
  // recognised by its wording, so changing that message would stop the connect and second try.
  if (no_session) {
    if (auto st = StartBroker(ctx, p); !st) return ErrorResult(st.error().Message());
    Request connect{.Operation = "connect", .Target = computer, .Via = gateway};
    connect.Action.Operation = connect.Operation;
    r = Call(ctx, p, connect);
    // The append is repeated once, and only after a successful connect; otherwise the connect's
    // own failure stays in r and is returned.
    if (r && r->Code == 0) r = Call(ctx, p, append);
  }
  // 4.
  if (!r) return ErrorResult(r.error().Message());
  return *r;
}

}  // namespace quarn::remote_client_ai
