// The address field of a window and what it sets off: in the Computers
// window a typed address opens a session window, a Helvo ID is looked up at
// the relays, a search picks one of the listed computers; in a session
// window the field shows its computer (or the connection's label) and
// Enter reconnects it.
//
// Threading: main thread. Helvo lookups run on the application's workers
// and come back through the window's inbox.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/cmd/quarn-remote-client/helvo.h"
#include "client/cmd/quarn-remote-client/toolbar.h"
#include "client/cmd/quarn-remote-client/window_context.h"
#include "client/cmd/quarn-remote-client/window_texts.h"
#include "client/internal/toolkit/text_field.h"
#include "internal/relay/links.h"

namespace quarn::remote_client {

// Finds a Helvo ID at the relays (any thread).
using FindHelvoFunc =
    std::function<base::Result<relay::Found>(const base::Context&, std::string_view)>;
// Opens a session window for a target (the typed address, or empty).
using OpenTargetFunc = std::function<void(ConnectionTarget, std::string typed)>;

// What the field acts on in its window.
class AddressHost {
 public:
  virtual ~AddressHost() = default;
  // Connects or reconnects the session window's own target.
  virtual void StartSession(bool fresh) = 0;
  // The controller name of the settings page.
  virtual std::string PageControllerName() const = 0;
  virtual void SetStatus(StatusLine status) = 0;
};

class AddressBar {
 public:
  // `find` and `open` default to the application's relays and Open.
  AddressBar(ViewerApplication& app, std::shared_ptr<ViewerWindow> record, WindowContext& window,
             AddressHost& host, FindHelvoFunc find, OpenTargetFunc open);
  AddressBar(const AddressBar&) = delete;
  AddressBar& operator=(const AddressBar&) = delete;

  // Window set-up: a session window shows its target (read-only); the
  // Computers window offers the newest recent computer. `search` finds the
  // listed computers a submitted text's words match (the Computers page's).
  void Setup(preferences::WindowStore* settings, std::function<SearchHit(std::string_view)> search);

  // Frame step 5: the field's events; Enter submits. The field takes no
  // input while a session is attached, dialled or waited for.
  void Step(bool captured, bool busy_or_connected);
  // From the window's inbox: a lookup's answer, taken by the next poll
  // (one of an abandoned or older lookup is ignored there).
  void LookupAnswered(HelvoFound found) { found_ = std::move(found); }
  // Poll step: a Helvo lookup's answer.
  void PollLookup();
  // Submits the field: a session window reconnects its own target; the
  // Computers window opens a computer, starts a Helvo lookup or shows what
  // the text matched.
  void ConnectFromField();
  // Opens a session window for a listed computer, by its address and
  // service identity with the settings page's controller name; the status
  // line says so with its host name.
  void OpenComputer(const discovery::Service& s);
  // Cancels the Helvo lookup, marks the field as not a search and puts
  // `text` into it.
  void SetAddress(std::string_view text);
  // Abandons a running Helvo lookup (a late answer is ignored).
  void CancelLookup() { lookups_.Cancel(); }
  // A paste into the field has been drawn: its text counts as typed.
  void PasteDrawn();

  // What the toolbars draw: the editor they show (the address, or the
  // connection's label while connected) with its submit, and the
  // select-on-focus after the toolbar.
  AddressFieldInput FieldInput(const std::string& label, bool input_enabled);
  void AfterToolbar(const AddressFieldInput& field);

  toolkit::TextField& Editor() { return address_; }
  const toolkit::TextField& ConnectedLabel() const { return connected_label_; }
  Clickable& Submit() { return submit_; }
  // The field's text is a search the user typed; the last text the window
  // put into it.
  bool SearchInput() const { return search_input_; }
  const std::string& FieldValue() const { return field_value_; }
  const HelvoLookups& Lookups() const { return lookups_; }

 private:
  void openTarget(ConnectionTarget target, std::string typed);
  void openAddress(std::string_view text);
  bool hasRelays() const;
  void lookUp(std::string id);
  void accept(HelvoFound found);
  void typed();

  ViewerApplication& app_;
  const std::shared_ptr<ViewerWindow> record_;
  WindowContext& window_;
  AddressHost& host_;
  FindHelvoFunc find_;
  OpenTargetFunc open_;

  // At most 4096 bytes; read-only in a session window.
  toolkit::TextField address_{4096};
  bool search_input_ = false;
  std::string field_value_;
  HelvoLookups lookups_;
  // A lookup's answer handed back by the inbox, taken by the next poll.
  std::optional<HelvoFound> found_;
  // The read-only field that shows an attached connection's label, and
  // whether the shown field had the focus at the previous frame.
  toolkit::TextField connected_label_{4096};
  bool field_focused_ = false;
  // Enter in the field (the toolbar clicks it when the editor reports a
  // submit), taken by the field's step of the next frame.
  Clickable submit_;
  // The search of the listed computers the field connects by.
  std::function<SearchHit(std::string_view)> search_;
};

}  // namespace quarn::remote_client
