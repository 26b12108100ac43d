// The clipboard of a session window: the exchange of texts with the remote
// computer (the remote text written locally while the window is focused,
// the local text offered to the remote computer when it changed) and
// pasting the local clipboard into the window's text fields.
//
// Threading: main thread, once a frame; the clipboard's bytes are read on
// the application's workers, whose results come back through the window's
// inbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/clipboard.h"
#include "client/cmd/quarn-remote-client/window_context.h"
#include "client/cmd/quarn-remote-client/window_texts.h"
#include "client/internal/toolkit/text_field.h"
#include "client/internal/viewer/connection.h"

namespace quarn::remote_client {

// What the clipboard reads and acts on in its window.
class ClipboardHost {
 public:
  virtual ~ClipboardHost() = default;
  // The attached session; null without one.
  virtual std::shared_ptr<viewer::Connection> ClipboardSession() = 0;
  virtual bool Focused() const = 0;
  // The native input's clipboard; null without native input.
  virtual ClipboardSource* NativeClipboard() = 0;
  // Writes through the native input, which claims the clipboard with the
  // keyboard's serial; false when it cannot.
  virtual bool WriteNativeClipboard(const std::string& text) = 0;
  // The text fields a paste may go to, in order, and the address field.
  virtual std::vector<toolkit::TextField*> Editors() = 0;
  virtual toolkit::TextField* AddressEditor() = 0;
  // A paste into the address field has been drawn: its text counts as
  // typed.
  virtual void AddressPasteDrawn() = 0;
  virtual void SetStatus(StatusLine status) = 0;
};

class ClipboardExchange {
 public:
  ClipboardExchange(WindowContext& window, ClipboardHost& host, bool view_only);
  ClipboardExchange(const ClipboardExchange&) = delete;
  ClipboardExchange& operator=(const ClipboardExchange&) = delete;

  // Frame step 4: the exchange, then the paste.
  void Step(const viewer::Stats& stats);
  // Writes a text of the viewer's own (statistics, a fingerprint) to the
  // local clipboard; such texts are never offered to a remote computer.
  void CopyLocal(std::string_view text);
  // A new session: nothing exchanged, no read under way, no remote text
  // waiting.
  void SessionAttached();
  // The window gained the focus: the local clipboard is offered again.
  void FocusGained() { last_.clear(); }

  // Where pasting and the exchange read; the native input's clipboard when
  // null (tests give doubles), and the longest a paste read may take.
  void SetPasteReader(std::shared_ptr<ClipboardSource> reader) {
    paste_reader_ = std::move(reader);
  }
  void SetExchangeReader(std::shared_ptr<ClipboardSource> reader) {
    exchange_reader_ = std::move(reader);
  }
  void SetPasteTimeout(std::chrono::nanoseconds timeout) { paste_timeout_ = timeout; }

  // The last text exchanged in either direction (not offered again).
  const std::string& Last() const { return last_; }
  // A local read is under way; when the next one may start.
  bool Reading() const { return reading_; }
  base::SteadyTime Next() const { return next_; }
  // The newest remote text not yet written locally.
  const std::optional<std::string>& PendingRemote() const { return pending_remote_; }

 private:
  void exchange(const viewer::Stats& stats);
  void writePending();
  // A write of the window's own to the local clipboard.
  void write(std::string text);
  void paste();

  WindowContext& window_;
  ClipboardHost& host_;
  const bool view_only_;
  // Raised each time the window writes the local clipboard: a read that
  // started before carries an older value and is dropped.
  std::uint64_t epoch_ = 0;
  std::string last_;
  base::SteadyTime next_{};
  bool reading_ = false;
  std::optional<std::string> pending_remote_;
  // Results handed back by the inbox, taken by the next step.
  std::optional<ClipboardResult> read_;
  std::deque<PasteResult> pastes_;
  std::shared_ptr<ClipboardSource> paste_reader_;
  std::shared_ptr<ClipboardSource> exchange_reader_;
  std::chrono::nanoseconds paste_timeout_ = kClipboardReadTimeout;
  // A paste went into the address field; its drawn text is looked at in
  // the next frame.
  bool address_pasted_ = false;
  // Last: stopped and waited for first, while what they report to exists.
  ClipboardTasks reads_;
};

}  // namespace quarn::remote_client
