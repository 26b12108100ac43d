// The control reader: liveness, refusals, cursor positions and shapes, the
// clipboard handshake and received clipboard text, input and pointing
// states, the lock offer, the screen list, assist and post-it states, the
// system profile and the messages it hands to the session's other parts.
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "client/internal/viewer/connection.h"
#include "client/internal/viewer/control_internal.h"
#include "client/internal/viewer/text_internal.h"
#include "internal/proto/assist.h"
#include "internal/proto/clipboard.h"
#include "internal/transport/channel_dialer.h"

namespace quarn::viewer {

namespace {

constexpr std::uint8_t kClipboardDisabled = 7;
// A round trip counts from 0 up to, but not including, this limit of 10 seconds; anything else
// leaves the last ping value standing.
constexpr std::int64_t kMaxRoundTripUs = 10'000'000;
// Nothing is ever evicted from the cursor cache: an agent that keeps
// sending new shapes ends the session at these limits.
constexpr std::size_t kMaxCursorShapes = 512;
// Covers the pixel data of the whole cache. The largest colour shape the checks accept has 4352 x
// 2048 = 8912896 bytes, so one fits and a second does not.
constexpr std::uint64_t kMaxCursorBytes = 16'777'216;

constexpr std::string_view kNoMouse = "Zirare PC: no mouse connected";
constexpr std::string_view kMouse = "Zirare PC: mouse connected";
constexpr std::string_view kAttachRejected =
    "Zirare input is blocked because Windows rejected the desktop attachment.";

}  // namespace

namespace internal {

// The order matters: size and hash come first, so later steps may index the data by pitch and
// height. The hotspot comes last because its limit depends on the format.
base::Status validateShape(const proto::CursorShape& shape) {
  const std::uint64_t width = shape.Width;
  const std::uint64_t height = shape.Height;
  const std::uint64_t pitch = shape.Pitch;
  const base::ByteView data = shape.Data.View();
  // 16-bit factors: the product fits in 64 bits.
  if (width < 1 || width > 1024 || height < 1 || height > 2048 || pitch * height != data.size() ||
      proto::CursorHash(shape) != shape.Hash) {
    return base::Fail("invalid cursor shape/hash");
  }
  std::uint64_t picture_height = height;
  switch (shape.Format) {
    case proto::CursorFormat::kColor:
    case proto::CursorFormat::kMaskedColor:
      // Up to 256 bytes of padding may follow the pixels of a row: width 32 allows a pitch of 128
      // to 384.
      if (pitch < width * 4 || pitch > width * 4 + 256) {
        return base::Fail("invalid colour cursor pitch");
      }
      if (shape.Format == proto::CursorFormat::kMaskedColor) {
        for (std::uint64_t r = 0; r < height; ++r) {
          for (std::uint64_t c = 0; c < width; ++c) {
            // The fourth byte of the pixel. The index stays inside the data because the pitch is
            // at least 4 * width and the size is exactly pitch * height.
            const std::uint8_t alpha = data[pitch * r + 4 * c + 3];
            if (alpha != 0 && alpha != 255) return base::Fail("invalid masked cursor alpha");
          }
        }
      }
      break;
    case proto::CursorFormat::kMonochrome:
      // One bit per pixel, rounded up to whole bytes: width 9 needs 2, so a pitch of 2 to 258
      // passes. The height covers two masks of equal size, one above the other.
      if (height % 2 != 0 || pitch < (width + 7) / 8 || pitch > (width + 7) / 8 + 256) {
        return base::Fail("invalid monochrome cursor masks");
      }
      picture_height = height / 2;
      break;
    default:
      return base::Fail("unsupported cursor format");
  }
  // Hotspots count from 0: an 8 x 4 monochrome shape has a picture of 2 rows, so row 1 is the last
  // one allowed.
  if (shape.HotspotX >= width || shape.HotspotY >= picture_height) {
    return base::Fail("cursor hotspot outside image");
  }
  return base::Ok();
}

}  // namespace internal

// State of one control reader, alive as long as the reader.
struct Connection::ControlState {
  // Keyed by shape hash. Shared ownership lets stats_.Shape keep its shape after this state is
  // gone.
  std::unordered_map<std::uint64_t, std::shared_ptr<const proto::CursorShape>> Shapes;
  // Sum of the data sizes in Shapes, at most kMaxCursorBytes.
  std::uint64_t ShapeBytes = 0;
  proto::ClipboardTransfer Transfer;
  // The agent answered the last announcement.
  bool Acknowledged = false;
};

// Returns only with an error, from sending, receiving or a refused message. The state is local to
// this call and needs no lock; what is shared goes into members under mu_.
base::Status Connection::readControl() {
  transport::Peer& peer = *session_->Control;
  ControlState cs;
  QUARN_RETURN_IF_ERROR(announceClipboard());
  for (;;) {
    // Set anew before each message, so it limits the wait for one message and not the length of
    // the session.
    peer.Conn().SetReadDeadline(std::chrono::steady_clock::now() + options_.Limits.Read);
    QUARN_ASSIGN_OR_RETURN(proto::MessagePtr m, peer.Receive());
    QUARN_RETURN_IF_ERROR(controlMessage(cs, *m));
  }
}

base::Status Connection::announceClipboard() {
  proto::ClipboardState announce;
  announce.Enabled = clipboard_allowed_;
  return SendControl(announce);
}

// Each branch holds mu_ only for its own update, so the lock is free again when invalidate_ runs
// at the end.
base::Status Connection::controlMessage(ControlState& cs, const proto::Message& m) {
  if (const auto* pos = proto::MessageAs<proto::CursorPos>(&m)) {
    std::lock_guard lock(mu_);
    // Hash 0 means the shape is unchanged. The old hash has to be read before the assignment below
    // overwrites it.
    const std::uint64_t hash = pos->ShapeHash != 0 ? pos->ShapeHash : stats_.Cursor.ShapeHash;
    stats_.Cursor = *pos;
    stats_.Cursor.ShapeHash = hash;
    const auto cached = cs.Shapes.find(hash);
    // An unknown hash is no error here, unlike in cursorShape: it only leaves the position without
    // a shape.
    stats_.Shape = cached != cs.Shapes.end() ? cached->second : nullptr;
  } else if (const auto* shape = proto::MessageAs<proto::CursorShape>(&m)) {
    QUARN_RETURN_IF_ERROR(cursorShape(cs, *shape));
  } else if (const auto* pong = proto::MessageAs<proto::Pong>(&m)) {
    if (pong->SentAtMicros != 0) {
      const auto now_us =
          std::chrono::duration_cast<std::chrono::microseconds>(clock_.Wall().time_since_epoch())
              .count();
      // Unsigned first: a time far in the future must not overflow.
      const auto rtt =
          static_cast<std::int64_t>(static_cast<std::uint64_t>(now_us) - pong->SentAtMicros);
      // A sending time ahead of the clock gives a negative difference and is ignored; 12500
      // microseconds are stored as 12.5 ms.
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
  } else if (m.Type() == proto::kinds::kStatus || m.Type() == proto::kinds::kClipboardState ||
             m.Type() == proto::kinds::kClipboardChunk) {
    return clipboardMessage(cs, m);
  } else if (const auto* offer = proto::MessageAs<proto::LockOffer>(&m)) {
    std::lock_guard lock(mu_);
    stats_.LockOffered = true;
    stats_.LockDefault = offer->Default;
  } else if (const auto* list = proto::MessageAs<proto::ScreenList>(&m)) {
    std::lock_guard lock(mu_);
    screens_.List = *list;
    ++screens_.Seq;
  } else if (const auto* control = proto::MessageAs<proto::ControlState>(&m)) {
    std::lock_guard lock(mu_);
    stats_.ControlStateReceived = true;
    stats_.ControlMode = control->Mode;
    stats_.ControlText = internal::displayText(control->Text);
    if (control->Mode == proto::ControlMode::kMobile) stats_.InputMessage.clear();
  } else if (const auto* point = proto::MessageAs<proto::PointState>(&m)) {
    std::lock_guard lock(mu_);
    stats_.PointStateReceived = true;
    stats_.PointingAvailable = point->Available;
    stats_.PointingText = internal::displayText(point->Text);
  } else if (const auto* input = proto::MessageAs<proto::InputStatus>(&m)) {
    const base::SteadyTime now = clock_.Now();
    std::lock_guard lock(mu_);
    // The raw text must match exactly and be unblocked to change the mouse flag; the input message
    // then stays as it is.
    if (!input->Blocked && (input->Text == kNoMouse || input->Text == kMouse)) {
      stats_.NoMouseConnected = input->Text == kNoMouse;
    } else {
      stats_.InputMessage = internal::displayText(input->Text);
      stats_.InputMessageAt = now;
      // The zero time sets this message apart from the others, which carry their arrival time.
      if (input->Blocked && input->Text == kAttachRejected) stats_.InputMessageAt = {};
    }
  } else if (m.Type() == proto::kinds::kAssistState || m.Type() == proto::kinds::kBubbleAnswer) {
    std::lock_guard lock(mu_);
    stats_.Assist.Apply(m);
  } else if (const auto* postit = proto::MessageAs<proto::PostitState>(&m)) {
    std::lock_guard lock(mu_);
    ++stats_.Postit.States;
    stats_.Postit.Note = *postit;
    stats_.Postit.Note.Reply = 0;
    stats_.Postit.Note.Error.clear();
    stats_.Postit.Note.Stale = false;
  } else if (const auto* profile = proto::MessageAs<proto::SystemProfile>(&m)) {
    // Called without mu_ held; the next message is not read until the callback returns.
    if (options_.OnProfile) options_.OnProfile(SessionIdentity(*session_), profile->Profile);
  } else if (const auto* sync = proto::MessageAs<proto::SyncState>(&m)) {
    // Without a sync agent the message is dropped and the session goes on; the two media_ branches
    // below do the same.
    if (sync_agent_) sync_agent_->State(*sync);
  } else if (const auto* ack = proto::MessageAs<proto::ExactAck>(&m)) {
    if (media_) media_->DeliverExact(*ack);
  } else if (const auto* result = proto::MessageAs<proto::AIPresentationResult>(&m)) {
    if (media_) media_->Deliver(*result);
  } else {
    return base::Fail(base::Errorf("unexpected control message {}", transport::DescribeMessage(m)));
  }
  invalidate_();
  return base::Ok();
}

// Data makes the message a definition, which is checked and cached once; without data it refers to
// a cached shape. Either way the shape becomes the current one and the position stays.
base::Status Connection::cursorShape(ControlState& cs, const proto::CursorShape& shape) {
  auto cached = cs.Shapes.find(shape.Hash);
  if (!shape.Data.empty()) {
    QUARN_RETURN_IF_ERROR(internal::validateShape(shape));
    if (cached == cs.Shapes.end()) {
      // Subtracting from the limit cannot wrap, because ShapeBytes never exceeds it.
      if (cs.Shapes.size() >= kMaxCursorShapes ||
          shape.Data.size() > kMaxCursorBytes - cs.ShapeBytes) {
        return base::Fail("cursor cache exceeded");
      }
      cached =
          cs.Shapes.emplace(shape.Hash, std::make_shared<const proto::CursorShape>(shape)).first;
      cs.ShapeBytes += shape.Data.size();
    }
  } else if (cached == cs.Shapes.end()) {
    return base::Fail("uncached cursor reference");
  }
  std::lock_guard lock(mu_);
  stats_.Cursor.ShapeHash = shape.Hash;
  stats_.Shape = cached->second;
  return base::Ok();
}

base::Status Connection::clipboardMessage(ControlState& cs, const proto::Message& m) {
  if (const auto* st = proto::MessageAs<proto::Status>(&m)) {
    // Any other code is a refusal: it ends the session with a typed error that keeps code and
    // text.
    if (st->Code != kClipboardDisabled) {
      return base::Fail(base::Error::Typed(transport::RefusalError{st->Code, st->Text}));
    }
    {
      std::lock_guard lock(mu_);
      stats_.ClipboardEnabled = false;
      // Raised before the wait for clipboard_send_mu_ below, so an offer held by a sender at that
      // moment already belongs to an older epoch.
      clipboard_epoch_.fetch_add(1);
      clipboard_.reset();
    }
    {
      std::lock_guard send_lock(clipboard_send_mu_);
      QUARN_RETURN_IF_ERROR(announceClipboard());
    }
    // The new announcement is owed one answer; with the flag still set, that answer would be
    // refused below.
    cs.Acknowledged = false;
    return base::Ok();  // the window has nothing new to show
  }
  if (const auto* state = proto::MessageAs<proto::ClipboardState>(&m)) {
    // One answer per announcement. A disabling answer is accepted whether or not the clipboard is
    // allowed here.
    if (cs.Acknowledged || (state->Enabled && !clipboard_allowed_)) {
      return base::Fail("invalid clipboard acknowledgement");
    }
    {
      std::lock_guard lock(mu_);
      stats_.ClipboardEnabled = state->Enabled;
    }
    cs.Acknowledged = true;
  } else if (const auto* chunk = proto::MessageAs<proto::ClipboardChunk>(&m)) {
    {
      std::lock_guard lock(mu_);
      if (!stats_.ClipboardEnabled) return base::Fail("clipboard received while disabled");
    }
    // Empty until the last chunk completes the text; a failed chunk ends the session.
    QUARN_ASSIGN_OR_RETURN(std::optional<std::string> text, cs.Transfer.Add(*chunk));
    if (text) {
      std::lock_guard lock(mu_);
      clipboard_ = std::move(*text);
    }
  }
  invalidate_();
  return base::Ok();
}

}  // namespace quarn::viewer
