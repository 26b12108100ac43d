#include "client/cmd/quarn-remote-client/address_bar.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "client/cmd/quarn-remote-client/address.h"
#include "client/cmd/quarn-remote-client/update_notice.h"
#include "client/internal/i18n/i18n.h"
#include "internal/base/text.h"

namespace quarn::remote_client {

namespace {

inline constexpr std::string_view kOpening = i18n::Mark("Opening {computer}");

// A text the user meant as words to search for rather than an address.
bool searchText(std::string_view text) {
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) return true;
  return text.find_first_of(".:") == std::string_view::npos;
}

// The target of a found Helvo ID: the agent through the relay that found it.
ConnectionTarget helvoTarget(const HelvoFound& found, std::string_view controller) {
  ConnectionTarget t;
  t.Identity = "relay:" + found.Agent.Fingerprint;
  t.Address = found.Via.empty() ? t.Identity : t.Identity + "@" + found.Via;
  t.ControllerName = std::string(controller);
  t.HelvoID = found.QuarnID;
  return t;
}

}  // namespace

AddressBar::AddressBar(ViewerApplication& app, std::shared_ptr<ViewerWindow> record,
                       WindowContext& window, AddressHost& host, FindHelvoFunc find,
                       OpenTargetFunc open)
    : app_(app),
      record_(std::move(record)),
      window_(window),
      host_(host),
      find_(std::move(find)),
      open_(std::move(open)) {}

void AddressBar::Setup(preferences::WindowStore* settings,
                       std::function<SearchHit(std::string_view)> search) {
  search_ = std::move(search);
  address_.SetReadOnly(!record_->Computers());
  if (!record_->Computers()) {
    SetAddress(record_->Target().Address);
    return;
  }
  if (settings == nullptr) return;
  // The Computers window offers the newest recent computer.
  if (auto recent = settings->RecentComputers(); recent && !recent->empty()) {
    SetAddress(recent->front().Address);
  }
}

void AddressBar::ConnectFromField() {
  // A session window keeps its own target, whatever the field shows.
  if (!record_->Computers()) {
    host_.StartSession(true);
    return;
  }
  const std::string text(base::text::TrimSpace(address_.Text()));
  const std::optional<std::string> id = HelvoID(text);
  const SearchHit hit = search_ ? search_(text) : SearchHit{};
  if (id && !hit.Single) {
    if (hasRelays()) {
      host_.SetStatus(StatusLine::Text(i18n::F("Looking up {id} at your relays…", "id", *id)));
      lookUp(*id);
    } else {
      lookups_.Cancel();
      host_.SetStatus(StatusLine::Of(i18n::Mark("Not connected to the relay.")));
    }
    return;
  }
  lookups_.Cancel();
  if (!searchText(text) || !(hit.Single || hit.Several)) {
    openAddress(text);
    return;
  }
  if (!hit.Single) {
    host_.SetStatus(StatusLine::Of(i18n::Mark("Choose a computer below to connect.")));
    return;
  }
  const discovery::Service& s = *hit.Single;
  // The first rows of the page's Connect rule: the protocol, then this
  // computer.
  if (!s.Compatible()) {
    host_.SetStatus(StatusLine::Text(ServiceUpdateNotice(s, app_.Services().Release)));
  } else if (s.ThisComputer) {
    host_.SetStatus(StatusLine::Of(i18n::Mark("This is the computer you're on.")));
  } else if (!s.OutsideHome && LocalHostname(text) == LocalHostname(s.Hostname)) {
    openAddress(text);
  } else {
    OpenComputer(s);
  }
}

void AddressBar::OpenComputer(const discovery::Service& s) {
  openTarget(ConnectionTarget{s.Address(), s.ServiceIdentity(), host_.PageControllerName(), ""},
             "");
  host_.SetStatus(StatusLine::Of(kOpening, s.Hostname));
}

void AddressBar::SetAddress(std::string_view text) {
  lookups_.Cancel();
  search_input_ = false;
  address_.SetText(text);
  // The field may cut a long text: remember what it holds, so the next
  // frame does not take it for the user's typing.
  field_value_ = address_.Text();
}

void AddressBar::openTarget(ConnectionTarget target, std::string typed) {
  lookups_.Cancel();
  if (open_) {
    open_(std::move(target), std::move(typed));
    return;
  }
  app_.Open(std::move(target), std::move(typed), false);
}

void AddressBar::openAddress(std::string_view text) {
  lookups_.Cancel();
  auto address = Endpoint(text);
  if (!address) {
    host_.SetStatus(StatusLine::Failed(address.error()));
    return;
  }
  openTarget(ConnectionTarget{*address, *address, host_.PageControllerName(), ""},
             std::string(text));
  host_.SetStatus(StatusLine::Of(kOpening, text));
}

bool AddressBar::hasRelays() const { return find_ || app_.Services().Relays != nullptr; }

void AddressBar::lookUp(std::string id) {
  auto [ctx, attempt] = lookups_.Begin(window_.Lifetime());
  FindHelvoFunc find = find_;
  if (!find) {
    // Through the application, which remembers the release the relay
    // reported for the agent.
    find = [&app = app_](const base::Context& c, std::string_view quarn_id) {
      return app.FindHelvo(c, quarn_id);
    };
  }
  window_.Background()([find = std::move(find), ctx = ctx, attempt = attempt, id = std::move(id),
                        post = window_.MainThread(), this] {
    HelvoFound found;
    found.QuarnID = id;
    found.Attempt = attempt;
    if (auto answer = find(ctx, id)) {
      found.Agent = std::move(answer->Agent);
      found.Via = std::move(answer->RelayID);
    } else {
      found.Err = answer.error();
    }
    // A cancelled or superseded lookup gives up.
    if (ctx.Done()) return;
    (void)post([this, found = std::move(found)]() mutable { LookupAnswered(std::move(found)); });
  });
}

void AddressBar::PollLookup() {
  if (auto found = std::exchange(found_, std::nullopt)) accept(std::move(*found));
}

void AddressBar::accept(HelvoFound found) {
  if (!lookups_.Accept(found)) return;
  if (found.Err) {
    host_.SetStatus(StatusLine::Text(HelvoMessage(found.QuarnID, *found.Err)));
    return;
  }
  ConnectionTarget target = helvoTarget(found, host_.PageControllerName());
  SetAddress(target.Address);
  openTarget(std::move(target), "");
  host_.SetStatus(StatusLine::Of(i18n::Mark("{computer} · waiting for the person to allow it"),
                                 HelvoLabel(found.QuarnID, found.Agent)));
}

void AddressBar::typed() {
  if (address_.Text() == field_value_) return;
  lookups_.Cancel();
  search_input_ = true;
  field_value_ = address_.Text();
}

void AddressBar::PasteDrawn() { typed(); }

void AddressBar::Step(bool captured, bool busy_or_connected) {
  // No widget of the window takes the keys that go to the remote computer.
  if (captured) address_.DropFocus();
  const bool submitted = submit_.Clicked();
  submit_.Clear();
  // The field takes no input while connected or busy.
  if (busy_or_connected) return;
  typed();
  if (submitted) ConnectFromField();
}

AddressFieldInput AddressBar::FieldInput(const std::string& label, bool input_enabled) {
  toolkit::TextField& editor = ConnectedAddressEditor(address_, connected_label_, label);
  AddressFieldInput field;
  field.Editor = &editor;
  if (&editor == &address_) {
    // The address editor takes no input while a session runs or is dialled.
    field.InputEnabled = input_enabled;
    field.Submit = &submit_;
  } else {
    field.ID = "connected-label";
  }
  return field;
}

void AddressBar::AfterToolbar(const AddressFieldInput& field) {
  SelectOnFocus(field_focused_, *field.Editor, field.InputEnabled,
                [this] { window_.Invalidate(); });
}

}  // namespace quarn::remote_client
