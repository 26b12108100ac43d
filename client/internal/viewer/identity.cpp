// Naming and identifying the remote computer, the lock-on-end offer and the
// graceful end of a session.
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/internal/viewer/connection.h"
#include "client/internal/viewer/text_internal.h"
#include "internal/base/chan.h"
#include "internal/base/text.h"
#include "internal/transport/fingerprint.h"
#include "internal/transport/relayed.h"

namespace quarn::viewer {

namespace {

// Counts characters, not bytes: 300 four-byte characters still give 1200 bytes.
constexpr std::size_t kMaxDisplayRunes = 300;
// SessionIdentity writes this prefix, PeerFingerprint tests for it and cuts it off again.
constexpr std::string_view kKeyPrefix = "key:";

bool relayed(const transport::Session& s) {
  return transport::Relayed(s.Video->Conn()).has_value();
}

}  // namespace

namespace internal {

// Copies the text character by character, putting one space for a control or format character.
// "a", a line feed, two bad bytes and "b" become "a ?b". Trimming comes last, so spaces at the
// ends still count towards the 300 and the result may be shorter.
std::string displayText(std::string_view text) {
  namespace t = base::text;
  std::string out;
  std::size_t runes = 0;
  bool in_invalid = false;
  for (std::size_t i = 0; i < text.size() && runes < kMaxDisplayRunes;) {
    const t::Rune r = t::DecodeRune(text, i);
    // A genuine U+FFFD in the input is three bytes long, so a size of 1 is what marks a failed
    // decode.
    const bool invalid = r.Value == t::kReplacement && r.Size == 1;
    if (invalid) {
      // A run of bad bytes stands for one character.
      if (!in_invalid) {
        out += '?';
        ++runes;
      }
      in_invalid = true;
    } else {
      in_invalid = false;
      if (t::IsControl(r.Value) || t::IsFormat(r.Value)) {
        out += ' ';
      } else {
        out.append(text.substr(i, r.Size));
      }
      ++runes;
    }
    i += r.Size;
  }
  return std::string(t::TrimSpace(out));
}

}  // namespace internal

// Prefers the fingerprint of the first certificate's key. Without a certificate, or when the
// fingerprint fails, the remote address stands in under another prefix, so it can't be taken for a
// fingerprint.
std::string SessionIdentity(const transport::Session& session) {
  const base::tls::Chain chain = session.Video->PeerCertificates();
  if (!chain.empty()) {
    if (auto fp = transport::KeyFingerprint(chain.front())) return std::string(kKeyPrefix) + *fp;
  }
  return "debug-address:" + session.Video->Conn().RemoteAddr().Address;
}

std::string Connection::PeerFingerprint() const {
  std::string id = SessionIdentity(*session_);
  if (!id.starts_with(kKeyPrefix)) return "";
  return id.substr(kKeyPrefix.size());
}

// Address stays empty for a relayed session; RelayID gives that session's remote address instead.
Connection::PeerInfo Connection::Peer() const {
  PeerInfo info;
  info.Name = std::string(base::text::TrimSpace(session_->AgentHello.Hostname));
  info.Fingerprint = PeerFingerprint();
  if (relayed(*session_)) {
    info.Relayed = true;
    return info;
  }
  const std::string remote = session_->Video->Conn().RemoteAddr().Address;
  auto split = base::SplitHostPort(remote);
  std::string host = split ? split->first : remote;
  // Cuts an IPv6 zone: "fe80::1%eth0" becomes "fe80::1".
  if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  info.Address = std::move(host);
  return info;
}

std::string Connection::RelayID() const {
  if (!relayed(*session_)) return "";
  return session_->Video->Conn().RemoteAddr().Address;
}

std::string Connection::ConnectionLabel() const {
  std::vector<std::string> parts;
  const std::string name(base::text::TrimSpace(session_->AgentHello.Hostname));
  if (!name.empty()) parts.push_back(name);
  // The agent's own ID wins. Otherwise the first six characters of the fingerprint serve, hence
  // the size test: "abcdef12" shows as "Quarn abc-def".
  if (!session_->AgentHello.QuarnID.empty()) {
    parts.push_back("Quarn " + session_->AgentHello.QuarnID);
  } else if (std::string fp = PeerFingerprint(); fp.size() > 5) {
    parts.push_back("Quarn " + fp.substr(0, 3) + "-" + fp.substr(3, 3));
  }
  if (parts.empty()) parts.push_back(translate("Connected"));
  parts.push_back(relayed(*session_) ? translate("Relay") : "LAN");
  std::string label;
  for (const std::string& p : parts) {
    if (!label.empty()) label += " · ";
    label += p;
  }
  return label;
}

std::pair<bool, bool> Connection::LockOffer() {
  std::lock_guard lock(mu_);
  return {stats_.LockOffered, stats_.LockDefault};
}

// The choice is kept even when no lock is offered, because Leave reads it later. Sending waits
// until mu_ is released, so a slow channel doesn't hold the lock.
base::Status Connection::SetLock(bool lock_on) {
  bool offered = false;
  {
    std::lock_guard lock(mu_);
    lock_on_ = lock_on;
    offered = stats_.LockOffered;
  }
  if (!offered) return base::Ok();
  proto::LockOnEnd m;
  m.Lock = lock_on;
  return SendControl(m);
}

// With a lock offer, the final choice is sent and the session gets LeaveDone to end by itself
// before Close. A failed or late send skips that second wait.
void Connection::Leave() {
  bool lock_on = false;
  bool offered = false;
  {
    std::lock_guard lock(mu_);
    lock_on = lock_on_;
    offered = stats_.LockOffered;
  }
  if (offered) {
    // The send runs on its own thread so that a stuck channel bounds the
    // wait, not the send's own deadline.
    auto result = std::make_shared<base::Chan<base::Status>>(1);
    // The thread captures its values and shares the channel, so nothing dangles if the wait below
    // gives up first.
    std::jthread sender([peer = session_->Control, result, lock_on] {
      proto::LockOnEnd m;
      m.Lock = lock_on;
      m.Ending = true;
      (void)result->TrySend(peer->Send(m));
    });
    auto sent = result->RecvFor(base::Context::Background(), options_.Limits.LeaveSend);
    if (sent && *sent) {
      // The agent locks and then ends the session itself.
      (void)done_.WaitFor(options_.Limits.LeaveDone);
    }
    Close();
    // Closing the session unblocks a send that is still writing.
    sender.join();
    return;
  }
  Close();
}

bool Assist::Apply(const proto::Message& m) {
  if (const auto* s = proto::MessageAs<proto::AssistState>(&m)) {
    ++States;
    Available = s->Available;
    Excluded = s->Excluded;
    Presentation = s->Presentation;
    Colour = s->Colour;
    Text = internal::displayText(s->Text);
    return true;
  }
  if (const auto* a = proto::MessageAs<proto::BubbleAnswer>(&m)) {
    ++Answers;
    AnswerID = a->ID;
    Answer = a->Answer;
    // Answers is already raised, so answer n sits at n % kRecent, the index Since reads.
    proto::BubbleAnswer& slot = recent_[Answers % kRecent];
    slot.ID = a->ID;
    slot.Answer = a->Answer;
    return true;
  }
  return false;
}

// Takes the Answers count the caller last saw and returns the later ones, oldest first, as far as
// the ring still holds them. With a kRecent of 4, Answers 10 and seen 3, it starts at 7 and
// returns 7 to 10.
std::vector<proto::BubbleAnswer> Assist::Since(std::uint64_t seen) const {
  std::vector<proto::BubbleAnswer> out;
  // Also keeps the unsigned subtraction below from wrapping.
  if (Answers <= seen) return out;
  std::uint64_t first = seen + 1;
  if (Answers - seen > kRecent) first = Answers - kRecent + 1;
  for (std::uint64_t n = first; n <= Answers; ++n) out.push_back(recent_[n % kRecent]);
  return out;
}

}  // namespace quarn::viewer
