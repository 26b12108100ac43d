// The session clipboard, viewer to agent: the window offers each new local
// text, only the newest waits, and the clipboard writer sends it unless the
// agent disabled the clipboard since the offer or exchange is off.
#include "internal/proto/clipboard.h"
#include "client/internal/viewer/connection.h"
#include "internal/base/log.h"

namespace quarn::viewer {

std::pair<std::string, bool> Connection::Clipboard() {
  std::lock_guard lock(mu_);
  if (!clipboard_) return {"", false};
  std::string text = std::move(*clipboard_);
  clipboard_.reset();
  return {std::move(text), true};
}

void Connection::OfferClipboard(std::string text) {
  const std::uint64_t epoch = clipboard_epoch_.load();
  {
    std::lock_guard lock(mu_);
    if (!stats_.ClipboardEnabled) return;
  }
  // An older offer that still waits is replaced.
  (void)outgoing_.TryRecv();
  (void)outgoing_.Send(session_->Context, ClipboardOffer{std::move(text), epoch});
}

base::Status Connection::writeClipboard() {
  const base::Context& ctx = session_->Context;
  for (;;) {
    base::Result<ClipboardOffer> offer = outgoing_.Recv(ctx);
    if (!offer) return base::Fail(ctx.Err().value_or(offer.error()));
    QUARN_RETURN_IF_ERROR(sendClipboard(offer->Text, offer->Epoch));
  }
}

base::Status Connection::sendClipboard(const std::string& text, std::uint64_t epoch) {
  std::lock_guard send_lock(clipboard_send_mu_);
  if (epoch != clipboard_epoch_.load()) return base::Ok();
  {
    std::lock_guard lock(mu_);
    if (!stats_.ClipboardEnabled) return base::Ok();
  }
  // A local text the agent could not take (over 1 MiB, a NUL, broken UTF-8)
  // is the user's clipboard, not a fault of the session: it is not sent.
  if (!proto::ValidateClipboardText(text)) {
    static const base::Logger kLog("CLIPBOARD");
    kLog.Print("local clipboard text not sent: not valid for sharing");
    return base::Ok();
  }
  return session_->Control->SendClipboard(text);
}

}  // namespace quarn::viewer
