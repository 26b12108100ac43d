#include "internal/relay/wire.h"

#include <algorithm>

#include "internal/relay/wire_internal.h"

namespace quarn::relay {

json::Value AgentField::ToJSON(const AgentField& a) {
  if (a.Info) return json::ToValue(*a.Info);
  if (!a.Key.empty()) return json::Value(a.Key);
  return json::Value(nullptr);
}

// An object is a found computer; anything else must be a string.
base::Status AgentField::FromJSON(const json::Value& j, AgentField& a) {
  if (j.is_object()) {
    AgentInfo info;
    QUARN_RETURN_IF_ERROR(json::FromValue(j, info));
    a.Info = std::move(info);
    return base::Ok();
  }
  if (!j.is_string()) return base::Fail(ErrInvalidJSON);
  a.Key = j.get<std::string>();
  return base::Ok();
}

base::Result<Message> decodeMessage(std::string_view text) {
  // A bare null would read as an empty record: only an object is a message.
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return base::Fail(ErrInvalidJSON);
  Message m;
  if (!json::FromValue(*parsed, m)) return base::Fail(ErrInvalidJSON);
  return m;
}

bool isRefusal(const base::Error& err, std::string_view code) {
  const auto* e = err.As<Error>();
  return e != nullptr && e->Code == code;
}

base::Error RefusalOf(const Message& m) {
  // Held to a century, so that adding it to a nanosecond clock's time can
  // never overflow.
  constexpr std::int64_t kMaxRetryAfter = std::int64_t{100} * 365 * 24 * 3600;
  return base::Error::Typed(Error{
      m.Code, std::chrono::seconds(std::clamp<std::int64_t>(m.RetryAfter, 0, kMaxRetryAfter))});
}

}  // namespace quarn::relay
