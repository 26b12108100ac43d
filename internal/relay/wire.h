// The relay's JSON frames: the hello that opens every socket, the one record
// that decodes every frame the relay sends, the computers it lists, and its
// refusals.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/stream.h"

namespace quarn::relay {

namespace json = base::json;

// What a computer reports about itself.
struct SystemInfo {
  std::string OS;
  std::string OSVersion;
  std::string Model;
  std::string CPU;
  std::uint64_t RAMBytes = 0;
  std::uint64_t FreeDiskBytes = 0;
  std::string QuarnID;
  std::string AgentVersion;
  std::string LoggedInUser;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("os", &SystemInfo::OS), json::Field("os_version", &SystemInfo::OSVersion),
      json::Field("model", &SystemInfo::Model), json::Field("cpu", &SystemInfo::CPU),
      json::Field("ram_bytes", &SystemInfo::RAMBytes),
      json::Field("free_disk_bytes", &SystemInfo::FreeDiskBytes),
      json::Field("quarn_id", &SystemInfo::QuarnID),
      json::Field("agent_version", &SystemInfo::AgentVersion),
      json::Field("logged_in_user", &SystemInfo::LoggedInUser));
  bool operator==(const SystemInfo&) const = default;

  // The OS text names Linux: "Linux", "Linux ...", "... Linux" or
  // "... GNU/Linux", letter case as written.
  bool IsLinux() const {
    return OS == "Linux" || OS.starts_with("Linux ") || OS.ends_with(" Linux") ||
           OS.ends_with(" GNU/Linux");
  }
};

// One computer listed by a relay.
struct AgentInfo {
  std::string Fingerprint;
  std::string Name;
  std::string GroupID;
  std::string GroupName;
  SystemInfo System;
  // When the list arrived; kept in memory only.
  base::WallTime Reported{};

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("fingerprint", &AgentInfo::Fingerprint), json::Field("name", &AgentInfo::Name),
      json::Field("group_id", &AgentInfo::GroupID),
      json::Field("group_name", &AgentInfo::GroupName), json::Field("system", &AgentInfo::System));
};

// One AI account of a person.
struct AIAccount {
  std::string ID;
  std::string Name;
  bool LoggedIn = false;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("account", &AIAccount::ID), json::Field("name", &AIAccount::Name),
                      json::Field("logged_in", &AIAccount::LoggedIn));
  bool operator==(const AIAccount&) const = default;
};

// The hello, the first frame of every socket. Keys after spki are left out
// when empty.
struct Hello {
  std::string Type;
  std::string Role;
  std::string SPKI;  // base64 of the identity's SPKI
  std::string Enroll;
  std::string Name;
  bool AIPrompts = false;
  bool AIParentLogin = false;
  std::string Parent;
  std::string AI;
  std::string Email;
  std::string Password;
  std::string Session;
  std::string Channel;
  std::string Attempt;
  std::vector<std::string> TrustedEmails;
  std::string Viewer;
  std::string Account;
  std::string Revision;
  bool LAN = false;
  std::optional<SystemInfo> System;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &Hello::Type), json::Field("role", &Hello::Role),
      json::Field("spki", &Hello::SPKI), json::Field("enroll", &Hello::Enroll, json::kOmitEmpty),
      json::Field("name", &Hello::Name, json::kOmitEmpty),
      json::Field("ai_prompts", &Hello::AIPrompts, json::kOmitEmpty),
      json::Field("ai_parent_login", &Hello::AIParentLogin, json::kOmitEmpty),
      json::Field("parent", &Hello::Parent, json::kOmitEmpty),
      json::Field("ai", &Hello::AI, json::kOmitEmpty),
      json::Field("email", &Hello::Email, json::kOmitEmpty),
      json::Field("password", &Hello::Password, json::kOmitEmpty),
      json::Field("session", &Hello::Session, json::kOmitEmpty),
      json::Field("channel", &Hello::Channel, json::kOmitEmpty),
      json::Field("attempt", &Hello::Attempt, json::kOmitEmpty),
      json::Field("trusted_emails", &Hello::TrustedEmails, json::kOmitEmpty),
      json::Field("viewer", &Hello::Viewer, json::kOmitEmpty),
      json::Field("account", &Hello::Account, json::kOmitEmpty),
      json::Field("revision", &Hello::Revision, json::kOmitEmpty),
      json::Field("lan", &Hello::LAN, json::kOmitEmpty),
      json::Field("system", &Hello::System, json::kOmitEmpty));
};

// The "agent" key: a found computer (an object) or a computer's key
// fingerprint (a string, in refusals of a connect).
struct AgentField {
  std::optional<AgentInfo> Info;
  std::string Key;

  static json::Value ToJSON(const AgentField& a);
  static base::Status FromJSON(const json::Value& j, AgentField& a);
  bool JSONEmpty() const { return !Info && Key.empty(); }
};

// A group CA of a relay message; decoded, used by nothing yet.
struct GroupCA {
  std::string ID;
  base::Bytes Certificate;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &GroupCA::ID), json::Field("certificate", &GroupCA::Certificate));
};

// Every frame the relay sends, decoded into one record. Missing keys read as
// empty, false or 0; unknown keys are ignored.
struct Message {
  std::string Type;
  std::string Code;
  std::int64_t RetryAfter = 0;  // seconds
  std::string Nonce;            // base64
  std::string Fingerprint;
  std::string Session;
  AgentField Agent;
  std::vector<AgentInfo> Agents;
  bool LANAccess = false;
  base::Bytes Certificate;
  base::Bytes CA;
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
  std::vector<GroupCA> CAs;
  std::vector<std::string> Members;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &Message::Type), json::Field("code", &Message::Code),
      json::Field("retry_after", &Message::RetryAfter), json::Field("nonce", &Message::Nonce),
      json::Field("fingerprint", &Message::Fingerprint), json::Field("session", &Message::Session),
      json::Field("agent", &Message::Agent), json::Field("agents", &Message::Agents),
      json::Field("lan_access", &Message::LANAccess),
      json::Field("certificate", &Message::Certificate), json::Field("ca", &Message::CA),
      json::Field("email", &Message::Email), json::Field("account", &Message::Account),
      json::Field("request", &Message::Request), json::Field("ai", &Message::AI),
      json::Field("from", &Message::From), json::Field("ais", &Message::AIs),
      json::Field("ai_parent_login", &Message::AIParentLogin),
      json::Field("viewer", &Message::Viewer), json::Field("quarn_id", &Message::QuarnID),
      json::Field("group_id", &Message::GroupID), json::Field("generation", &Message::Generation),
      json::Field("cas", &Message::CAs), json::Field("members", &Message::Members));
};

// A refusal by the relay. Callers act on Code.
struct Error {
  std::string Code;
  std::chrono::nanoseconds RetryAfter{0};

  std::string Message() const { return "relay refused: " + Code; }
};

// The refusal carried by an error message, as a base::Error whose detail is
// an Error. A negative retry_after is taken as none, one beyond a century as
// a century.
base::Error RefusalOf(const Message& m);

inline const base::Error ErrUnreachable{"relay is unreachable"};
inline const base::Error ErrPinMismatch{"relay certificate does not match the pin"};
inline const base::Error ErrInvalidJSON{"relay sent invalid JSON"};
inline const base::Error ErrUnexpectedMessage{"relay sent an unexpected message"};
inline const base::Error ErrNoChallenge{"relay sent no challenge"};
inline const base::Error ErrInvalidChallenge{"relay sent an invalid challenge"};
inline const base::Error ErrProtocolRefused{"relay did not accept the protocol"};

}  // namespace quarn::relay
