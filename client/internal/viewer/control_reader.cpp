// The control reader: liveness, refusals, the lock offer, the screen list,
// assist state and the messages it hands to the session's other parts.
#include <chrono>

#include "client/internal/viewer/connection.h"
#include "internal/proto/assist.h"
#include "internal/transport/channel_dialer.h"

namespace quarn::viewer {

namespace {

constexpr std::uint8_t kClipboardDisabled = 7;
constexpr std::int64_t kMaxRoundTripUs = 10'000'000;

// Kinds of the control channel whose handling comes with the cursor,
// clipboard, post-it and profile paths; until then they are read and
// dropped rather than taken as a violation.
bool laterKind(proto::MsgType t) {
  namespace k = proto::kinds;
  switch (t) {
    case k::kCursorPos:
    case k::kCursorShape:
    case k::kClipboardState:
    case k::kClipboardChunk:
    case k::kControlState:
    case k::kPointState:
    case k::kInputStatus:
    case k::kPostitState:
    case k::kSystemProfile:
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Status Connection::readControl() {
  transport::Peer& peer = *session_->Control;
  for (;;) {
    peer.Conn().SetReadDeadline(std::chrono::steady_clock::now() + options_.Limits.Read);
    QUARN_ASSIGN_OR_RETURN(proto::MessagePtr m, peer.Receive());
    QUARN_RETURN_IF_ERROR(controlMessage(*m));
  }
}

base::Status Connection::controlMessage(const proto::Message& m) {
  if (const auto* pong = proto::MessageAs<proto::Pong>(&m)) {
    if (pong->SentAtMicros != 0) {
      const auto now_us =
          std::chrono::duration_cast<std::chrono::microseconds>(clock_.Wall().time_since_epoch())
              .count();
      // Unsigned first: a time far in the future must not overflow.
      const auto rtt =
          static_cast<std::int64_t>(static_cast<std::uint64_t>(now_us) - pong->SentAtMicros);
      if (rtt >= 0 && rtt < kMaxRoundTripUs) {
        std::lock_guard lock(mu_);
        stats_.PingMS = static_cast<double>(rtt) / 1000;
      }
    }
  } else if (const auto* ping = proto::MessageAs<proto::Ping>(&m)) {
    proto::Pong pong;
    pong.ID = ping->ID;
    pong.SentAtMicros = ping->SentAtMicros;
    QUARN_RETURN_IF_ERROR(SendControl(pong));
  } else if (const auto* st = proto::MessageAs<proto::Status>(&m)) {
    if (st->Code != kClipboardDisabled) {
      return base::Fail(base::Error::Typed(transport::RefusalError{st->Code, st->Text}));
    }
    std::lock_guard lock(mu_);
    stats_.ClipboardEnabled = false;
    return base::Ok();
  } else if (const auto* offer = proto::MessageAs<proto::LockOffer>(&m)) {
    std::lock_guard lock(mu_);
    stats_.LockOffered = true;
    stats_.LockDefault = offer->Default;
  } else if (const auto* list = proto::MessageAs<proto::ScreenList>(&m)) {
    std::lock_guard lock(mu_);
    screens_.List = *list;
    ++screens_.Seq;
  } else if (m.Type() == proto::kinds::kAssistState || m.Type() == proto::kinds::kBubbleAnswer) {
    std::lock_guard lock(mu_);
    stats_.Assist.Apply(m);
  } else if (const auto* sync = proto::MessageAs<proto::SyncState>(&m)) {
    if (sync_agent_) sync_agent_->State(*sync);
  } else if (const auto* ack = proto::MessageAs<proto::ExactAck>(&m)) {
    if (media_) media_->DeliverExact(*ack);
  } else if (const auto* result = proto::MessageAs<proto::AIPresentationResult>(&m)) {
    if (media_) media_->Deliver(*result);
  } else if (!laterKind(m.Type())) {
    return base::Fail(base::Errorf("unexpected control message {}", transport::DescribeMessage(m)));
  }
  invalidate_();
  return base::Ok();
}

}  // namespace quarn::viewer
