/*
 * Turns script and post-it messages into JSON payloads and back, and holds both directions to the
 * same rules. The encode and decode methods pass through two shared templates, which call the
 * message's own Validate. Text that does not parse gives the error named by Decode, while a broken
 * rule gives the error chosen in Validate.
 */
#include "internal/proto/script.h"

#include "internal/proto/json_payload_internal.h"
#include "internal/proto/kinds.h"
#include "internal/proto/sync.h"

namespace quarn::proto {

namespace {

template <class T>
base::Result<base::Bytes> encodeJSON(const T& m) {
  // Checked before encoding, so a message that breaks a rule yields an error and no bytes.
  QUARN_RETURN_IF_ERROR(m.Validate());
  std::string j = base::json::Encode(m);
  return base::Bytes(j.begin(), j.end());
}

template <class T>
base::Result<T> decodeJSON(const base::Blob& payload, const base::Error& err) {
  QUARN_ASSIGN_OR_RETURN(T m, decodeJSONPayload<T>(payload.Text(), err));
  QUARN_RETURN_IF_ERROR(m.Validate());
  return m;
}

// The view over the forbidden characters needs its explicit length of 3: it begins with a zero
// byte, so without the length it would be empty and match nothing.
bool validWho(std::string_view who) {
  return !who.empty() && who.size() <= kMaxPostitWho &&
         who.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos &&
         base::text::ValidUTF8(who);
}

}  // namespace

bool ValidPostitText(std::string_view text) {
  if (!base::text::ValidUTF8(text)) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    // Counts characters, not bytes: 4000 two-byte letters (8000 bytes) end the loop normally, and
    // a 4001st character is refused here.
    if (count == kMaxPostitChars) return false;
    auto r = base::text::DecodeRune(text, i);
    char32_t c = r.Value;
    if (c != '\n' && c != '\t' && (c < 0x20 || c == 0x7F)) return false;
    i += r.Size;
  }
  return true;
}

base::Status ScriptExec::Validate() const {
  bool ok = oneOf(System, {"", "windows", "mac", "linux"}) && oneOf(Context, {"user", "admin"}) &&
            !Name.empty() && Name.size() <= kMaxScriptName && ValidSyncName(Name) &&
            !Body.empty() && Body.size() <= kMaxScriptBody && utf8NoNul(Body) && MaxSeconds >= 1 &&
            MaxSeconds <= kMaxScriptSeconds;
  if (!ok) return base::Fail(ErrInvalidScript);
  return base::Ok();
}

base::Result<base::Bytes> ScriptExec::EncodePayload() const { return encodeJSON(*this); }

base::Result<ScriptExec> ScriptExec::Decode(const base::Blob& payload) {
  return decodeJSON<ScriptExec>(payload, ErrInvalidScript);
}

base::Status PostitState::Validate() const {
  const auto invalid = [] { return base::Fail(ErrInvalidPostit); };
  if (!ValidPostitText(Text) || Error.size() > kMaxPostitError || !base::text::ValidUTF8(Error)) {
    return invalid();
  }
  // A stale mark belongs to an answer, and edit IDs are never 0, so Reply must be set.
  if (Stale && Reply == 0) return invalid();
  // Without a note there is no text and no last editor, but the pinned and shown flags may still
  // be set.
  if (Version == 0 && (!Text.empty() || Edited)) return invalid();
  if (Edited && (Edited->AtMillis <= 0 || !validWho(Edited->Who))) return invalid();
  return base::Ok();
}

base::Result<base::Bytes> PostitState::EncodePayload() const { return encodeJSON(*this); }

base::Result<PostitState> PostitState::Decode(const base::Blob& payload) {
  return decodeJSON<PostitState>(payload, ErrInvalidPostit);
}

base::Status PostitEdit::Validate() const {
  const auto invalid = [] { return base::Fail(ErrInvalidPostitEdit); };
  if (ID == 0) return invalid();
  if (Op == "set") {
    if (!ValidPostitText(Text) || Shown) return invalid();
  } else if (Op == "append") {
    // Only the check is trimmed: "\nmore" passes with its line feed kept, "\t\n " is refused.
    if (Base != 0 || !ValidPostitText(Text) || base::text::TrimSpace(Text).empty() || Shown) {
      return invalid();
    }
  } else if (Op == "show") {
    // Shown may be either value here, false meaning hide.
    if (Base != 0 || !Text.empty()) return invalid();
  } else {
    return invalid();
  }
  return base::Ok();
}

base::Result<base::Bytes> PostitEdit::EncodePayload() const { return encodeJSON(*this); }

// A payload that does not parse is reported as a post-it error, as for the
// state; only a parsed edit that breaks a rule is an edit error.
base::Result<PostitEdit> PostitEdit::Decode(const base::Blob& payload) {
  return decodeJSON<PostitEdit>(payload, ErrInvalidPostit);
}

void RegisterScriptKinds(KindTable& t) {
  t.Add<ScriptExec>();
  t.Add<PostitState>();
  t.Add<PostitEdit>();
}

}  // namespace quarn::proto
