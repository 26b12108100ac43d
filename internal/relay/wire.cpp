#include "internal/relay/wire.h"

#include <algorithm>

#include "internal/base/base64.h"

namespace quarn::relay {

namespace {

struct GroupCAJSON {
  std::string ID;
  std::string Certificate;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &GroupCAJSON::ID), json::Field("certificate", &GroupCAJSON::Certificate));
};

// The wire form: bytes as base64 text and the two-shaped agent key raw.
struct MessageJSON {
  std::string Type;
  std::string Code;
  std::int64_t RetryAfter = 0;
  std::string Nonce;
  std::string Fingerprint;
  std::string Session;
  json::Value Agent;
  std::vector<AgentInfo> Agents;
  bool LANAccess = false;
  std::string Certificate;
  std::string CA;
  std::string Email;
  std::string Account;
  std::string Request;
  std::string AI;
  std::string From;
  std::vector<AIAccount> AIs;
  bool AIParentLogin = false;
  std::string Viewer;
  std::string QuarnID;
  std::string GroupID;
  std::int64_t Generation = 0;
  std::vector<GroupCAJSON> CAs;
  std::vector<std::string> Members;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &MessageJSON::Type), json::Field("code", &MessageJSON::Code),
      json::Field("retry_after", &MessageJSON::RetryAfter),
      json::Field("nonce", &MessageJSON::Nonce),
      json::Field("fingerprint", &MessageJSON::Fingerprint),
      json::Field("session", &MessageJSON::Session), json::Field("agent", &MessageJSON::Agent),
      json::Field("agents", &MessageJSON::Agents),
      json::Field("lan_access", &MessageJSON::LANAccess),
      json::Field("certificate", &MessageJSON::Certificate), json::Field("ca", &MessageJSON::CA),
      json::Field("email", &MessageJSON::Email), json::Field("account", &MessageJSON::Account),
      json::Field("request", &MessageJSON::Request), json::Field("ai", &MessageJSON::AI),
      json::Field("from", &MessageJSON::From), json::Field("ais", &MessageJSON::AIs),
      json::Field("ai_parent_login", &MessageJSON::AIParentLogin),
      json::Field("viewer", &MessageJSON::Viewer), json::Field("quarn_id", &MessageJSON::QuarnID),
      json::Field("group_id", &MessageJSON::GroupID),
      json::Field("generation", &MessageJSON::Generation), json::Field("cas", &MessageJSON::CAs),
      json::Field("members", &MessageJSON::Members));
};

base::Result<base::Bytes> bytesOf(const std::string& b64) {
  if (b64.empty()) return base::Bytes{};
  auto b = base::Base64Decode(b64);
  if (!b) return base::Fail(ErrInvalidJSON);
  return std::move(*b);
}

}  // namespace

base::Result<Message> decodeMessage(std::string_view text) {
  // A bare null would read as an empty record: only an object is a message.
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return base::Fail(ErrInvalidJSON);
  MessageJSON r;
  if (!json::FromValue(*parsed, r)) return base::Fail(ErrInvalidJSON);
  Message m;
  m.Type = std::move(r.Type);
  m.Code = std::move(r.Code);
  m.RetryAfter = r.RetryAfter;
  m.Nonce = std::move(r.Nonce);
  m.Fingerprint = std::move(r.Fingerprint);
  m.Session = std::move(r.Session);
  // An object is a found computer; anything else must be a string (null
  // leaves it empty).
  if (r.Agent.is_object()) {
    AgentInfo info;
    if (!json::FromValue(r.Agent, info)) return base::Fail(ErrInvalidJSON);
    m.Agent.Info = std::move(info);
  } else if (r.Agent.is_string()) {
    m.Agent.Key = r.Agent.get<std::string>();
  } else if (!r.Agent.is_null()) {
    return base::Fail(ErrInvalidJSON);
  }
  m.Agents = std::move(r.Agents);
  m.LANAccess = r.LANAccess;
  QUARN_ASSIGN_OR_RETURN(m.Certificate, bytesOf(r.Certificate));
  QUARN_ASSIGN_OR_RETURN(m.CA, bytesOf(r.CA));
  m.Email = std::move(r.Email);
  m.Account = std::move(r.Account);
  m.Request = std::move(r.Request);
  m.AI = std::move(r.AI);
  m.From = std::move(r.From);
  m.AIs = std::move(r.AIs);
  m.AIParentLogin = r.AIParentLogin;
  m.Viewer = std::move(r.Viewer);
  m.QuarnID = std::move(r.QuarnID);
  m.GroupID = std::move(r.GroupID);
  m.Generation = r.Generation;
  for (auto& ca : r.CAs) {
    QUARN_ASSIGN_OR_RETURN(base::Bytes cert, bytesOf(ca.Certificate));
    m.CAs.push_back(GroupCA{std::move(ca.ID), std::move(cert)});
  }
  m.Members = std::move(r.Members);
  return m;
}

base::Error RefusalOf(const Message& m) {
  // Held to a century, so that adding it to a nanosecond clock's time can
  // never overflow.
  constexpr std::int64_t kMaxRetryAfter = std::int64_t{100} * 365 * 24 * 3600;
  return base::Error::Typed(Error{
      m.Code, std::chrono::seconds(std::clamp<std::int64_t>(m.RetryAfter, 0, kMaxRetryAfter))});
}

}  // namespace quarn::relay
