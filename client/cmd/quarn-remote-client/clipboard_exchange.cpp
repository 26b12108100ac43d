/*
 * Keeps the local and remote clipboards in step once a frame and carries out pastes into the
 * window's fields. Remote text waits until the window has the focus and is then written locally;
 * local text is polled on a worker, comes back through the window's inbox and is offered if it is
 * new. The last exchanged text stops a text from bouncing back, and a write counter voids reads
 * that were overtaken by a write. Pastes share the same worker tasks but have their own queue,
 * which is emptied in the same frame step.
 */
#include "client/cmd/quarn-remote-client/clipboard_exchange.h"

#include <utility>

#include "client/cmd/quarn-remote-client/logs.h"

namespace quarn::remote_client {

ClipboardExchange::ClipboardExchange(WindowContext& window, ClipboardHost& host, bool view_only)
    : window_(window), host_(host), view_only_(view_only), reads_(window.Background()) {}

void ClipboardExchange::Step(const viewer::Stats& stats) {
  exchange(stats);
  paste();
}

// Reads of the previous session may still be running; they are not cancelled here, and their
// results fail the connection comparison later. The zero time makes the first poll due at once.
void ClipboardExchange::SessionAttached() {
  last_.clear();
  next_ = {};
  reading_ = false;
  pending_remote_.reset();
}

void ClipboardExchange::exchange(const viewer::Stats& stats) {
  const std::shared_ptr<viewer::Connection> connection = host_.ClipboardSession();
  if (view_only_ || !connection || !stats.ClipboardEnabled) return;
  // 1. Only the newest remote text waits.
  if (auto [text, ok] = connection->Clipboard(); ok) pending_remote_ = std::move(text);
  // 2.
  writePending();
  // 3. A read counts only for this connection, and only when the window
  // wrote nothing since it started.
  if (auto result = std::exchange(read_, std::nullopt)) {
    // A result from an earlier session must leave the reading flag alone, as the flag may now
    // stand for a read started for the current one.
    if (result->Connection.lock() == connection) {
      reading_ = false;
      if (!result->Err && result->Epoch == epoch_ && host_.Focused() && result->Text != last_) {
        // Remembered before the own-copy check, so a text the viewer wrote itself is looked up
        // once and then filtered by the comparison above at later polls.
        last_ = result->Text;
        if (!LocalClipboardText(result->Text)) connection->OfferClipboard(result->Text);
      }
    }
  }
  // 4.
  ClipboardSource* source = exchange_reader_ ? exchange_reader_.get() : host_.NativeClipboard();
  const base::SteadyTime now = window_.Now();
  // The source is asked last, so it is not queried while unfocused, while a read runs or before
  // the next poll is due.
  if (source == nullptr || !host_.Focused() || reading_ || now < next_ || !source->Ready()) {
    return;
  }
  // Set before the stream is requested, so finding no text also waits out the 500 ms interval.
  next_ = now + kClipboardPollInterval;
  std::unique_ptr<ClipboardStream> stream = source->ReadClipboard();
  if (!stream) return;
  reading_ = true;
  ClipboardResult result;
  // Notes the write count at the start. If the read begins at 4 and a write raises it to 5, the
  // result no longer matches and is not offered.
  result.Epoch = epoch_;
  result.Connection = connection;
  StartLocalRead(reads_, std::move(stream), std::move(result),
                 [post = window_.MainThread(), this](ClipboardResult r) {
                   (void)post([this, r = std::move(r)]() mutable { read_ = std::move(r); });
                 });
}

void ClipboardExchange::writePending() {
  if (!host_.Focused() || !pending_remote_) return;
  std::string text = std::move(*pending_remote_);
  // Moving the text out leaves the optional engaged, so without this reset the next frame would
  // write a moved-from string.
  pending_remote_.reset();
  write(std::move(text));
}

void ClipboardExchange::CopyLocal(std::string_view text) {
  // Recorded before the write, so a read that sees this text on the clipboard already finds its
  // digest.
  ProcessLocalCopies().Record(text);
  write(std::string(text));
}

void ClipboardExchange::write(std::string text) {
  // The count and the last text are updated before the write is tried: a running read becomes
  // outdated, and reading this same text back does not send it to the remote computer.
  ++epoch_;
  last_ = text;
  // The native connection claims the clipboard with the keyboard's enter
  // serial too; the toolkit only with that of a key or click in the window,
  // which the desktop refuses once another program copied since.
  if (host_.WriteNativeClipboard(text)) return;
  toolkit::Window* w = window_.OSWindow();
  if (w == nullptr) return;
  if (auto st = w->WriteClipboard(text); !st) kWindowLog.Printf("{}", st.error().Message());
}

void ClipboardExchange::paste() {
  // A paste into the address field last frame has been drawn.
  if (std::exchange(address_pasted_, false)) host_.AddressPasteDrawn();
  // 1.
  ClipboardSource* reader = paste_reader_ ? paste_reader_.get() : host_.NativeClipboard();
  // Without a source, finished pastes also stay in the queue until a later frame has one.
  if (reader == nullptr) return;
  // 2.
  if (toolkit::Window* w = window_.OSWindow()) {
    const std::vector<toolkit::TextField*> editors = host_.Editors();
    if (auto status = StartPastes(w->KeyEvents(), editors, *reader, reads_, paste_timeout_,
                                  [post = window_.MainThread(), this](PasteResult r) {
                                    (void)post([this, r = std::move(r)]() mutable {
                                      pastes_.push_back(std::move(r));
                                    });
                                  })) {
      host_.SetStatus(StatusLine::Of(*status));
    }
  }
  // 3.
  while (!pastes_.empty()) {
    PasteResult result = std::move(pastes_.front());
    pastes_.pop_front();
    // Kept aside because the result is moved into ApplyPaste on the next line.
    toolkit::TextField* editor = result.Editor;
    switch (ApplyPaste(std::move(result))) {
      case PasteOutcome::kInserted:
        // The text goes in at the field's next draw, so the host is told in the following step
        // rather than now.
        if (editor == host_.AddressEditor()) address_pasted_ = true;
        break;
      case PasteOutcome::kDropped:
        break;
      case PasteOutcome::kNothing:
        host_.SetStatus(StatusLine::Of(kNothingToPaste));
        break;
      case PasteOutcome::kTooLarge:
        host_.SetStatus(StatusLine::Of(kPasteTooLarge));
        break;
    }
  }
}

}  // namespace quarn::remote_client
