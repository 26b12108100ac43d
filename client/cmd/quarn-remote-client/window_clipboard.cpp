// The clipboard exchange of a session window and pasting into its fields.
//
// Everything here runs on the window's loop, once a frame; the clipboard's
// bytes are read by short-lived tasks (ClipboardReads) that report through
// the window's queues and wake it.
#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "internal/base/log.h"

namespace quarn::remote_client {
namespace {}  // namespace

void WindowLoop::MakePasteResults() {
  if (!v_.PasteResults) v_.PasteResults = std::make_shared<base::Chan<PasteResult>>(4);
}

void WindowLoop::Clipboard() {
  exchangeClipboard();
  paste();
}

void WindowLoop::exchangeClipboard() {
  if (v_.Options.ViewOnly || !v_.Connection || !v_.Stats.ClipboardEnabled) return;
  // 1. Only the newest remote text waits.
  if (auto [text, ok] = v_.Connection->Clipboard(); ok) v_.PendingRemoteText = std::move(text);
  // 2.
  writePendingClipboard();
  // 3. A read counts only for this connection, and only when the window
  // wrote nothing since it started.
  if (auto result = v_.ClipboardResults->TryRecv()) {
    if (result->Connection.lock() == v_.Connection) {
      v_.ClipboardPending = false;
      if (!result->Err && result->Epoch == v_.ClipboardEpoch && v_.Focused &&
          result->Text != v_.LastClipboard) {
        v_.LastClipboard = result->Text;
        if (!LocalClipboardText(result->Text)) v_.Connection->OfferClipboard(result->Text);
      }
    }
  }
  // 4.
  ClipboardSource* source = v_.ExchangeReader ? v_.ExchangeReader.get() : v_.NativeReader.get();
  if (!v_.Focused || v_.ClipboardPending || now() < v_.NextClipboard || !source->Ready()) return;
  v_.NextClipboard = now() + kClipboardPollInterval;
  std::unique_ptr<ClipboardStream> stream = source->ReadClipboard();
  if (!stream) return;
  v_.ClipboardPending = true;
  ClipboardResult result;
  result.Epoch = v_.ClipboardEpoch;
  result.Connection = v_.Connection;
  StartLocalRead(*v_.ClipboardReads, std::move(stream), std::move(result),
                 {v_.ClipboardResults, v_.Ctx, [waker = waker_] { waker->Wake(); }});
}

void WindowLoop::writePendingClipboard() {
  if (!v_.Focused || !v_.PendingRemoteText) return;
  std::string text = std::move(*v_.PendingRemoteText);
  v_.PendingRemoteText.reset();
  writeClipboard(std::move(text));
}

void WindowLoop::CopyLocal(std::string_view text) {
  ProcessLocalCopies().Record(text);
  writeClipboard(std::string(text));
}

void WindowLoop::writeClipboard(std::string text) {
  ++v_.ClipboardEpoch;
  v_.LastClipboard = text;
  // The native connection claims the clipboard with the keyboard's enter
  // serial too; the toolkit only with that of a key or click in the window,
  // which the desktop refuses once another program copied since.
  if (v_.Native.Open() && v_.Native.WriteClipboard(text)) return;
  if (v_.W == nullptr) return;
  if (auto st = v_.W->WriteClipboard(text); !st) kWindowLog.Printf("{}", st.error().Message());
}

std::vector<toolkit::TextField*> WindowLoop::localEditors() {
  // The Computers page adds its notes field here once it has one. The
  // settings page's name field counts only while the page is drawn: a field
  // not drawn keeps the focus it had when it was last drawn.
  std::vector<toolkit::TextField*> editors{&v_.Address};
  if (v_.ShowSettings) editors.push_back(&v_.SettingsView.NameEditor());
  return editors;
}

void WindowLoop::paste() {
  // A paste into the address field last frame has been drawn: its text
  // counts as a search the user typed.
  if (std::exchange(v_.AddressPasted, false) && v_.Address.Text() != v_.FieldValue) {
    v_.Lookups.Cancel();
    v_.SearchInput = true;
    v_.FieldValue = v_.Address.Text();
  }
  // 1.
  ClipboardSource* reader = v_.PasteReader     ? v_.PasteReader.get()
                            : v_.Native.Open() ? v_.NativeReader.get()
                                               : nullptr;
  if (reader == nullptr || !v_.PasteResults) return;
  // 2.
  if (v_.W != nullptr) {
    const std::vector<toolkit::TextField*> editors = localEditors();
    if (auto status =
            StartPastes(v_.W->KeyEvents(), editors, *reader, *v_.ClipboardReads, v_.PasteTimeout,
                        {v_.PasteResults, v_.Ctx, [waker = waker_] { waker->Wake(); }})) {
      setStatus(StatusLine::Of(*status));
    }
  }
  // 3.
  while (auto result = v_.PasteResults->TryRecv()) {
    toolkit::TextField* editor = result->Editor;
    switch (ApplyPaste(std::move(*result))) {
      case PasteOutcome::kInserted:
        if (editor == &v_.Address) v_.AddressPasted = true;
        break;
      case PasteOutcome::kDropped:
        break;
      case PasteOutcome::kNothing:
        setStatus(StatusLine::Of(kNothingToPaste));
        break;
      case PasteOutcome::kTooLarge:
        setStatus(StatusLine::Of(kPasteTooLarge));
        break;
    }
  }
}

}  // namespace quarn::remote_client
