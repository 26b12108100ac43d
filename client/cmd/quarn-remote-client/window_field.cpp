// The address field's actions and the Helvo lookups of a window.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "client/cmd/quarn-remote-client/address.h"
#include "client/cmd/quarn-remote-client/update_notice.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "client/internal/i18n/i18n.h"
#include "internal/base/text.h"
#include "internal/proto/version.h"
#include "internal/transport/fingerprint.h"

namespace quarn::remote_client {

namespace {

inline constexpr std::string_view kOpening = i18n::Mark("Opening {computer}");

// The viewer can talk to the computer: not marked as speaking another
// protocol, and reporting this protocol, or relay-listed without reporting
// one.
bool compatible(const discovery::Service& s) {
  if (s.OtherProtocol) return false;
  return s.Protocol == proto::kProtocolVersion || (!s.Relay.empty() && s.Protocol == 0);
}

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

void WindowLoop::setupControls() {
  ViewerApplication& app = *v_.Application;
  const ViewerWindow& record = *v_.Window;
  const std::shared_ptr<preferences::WindowStore>& settings = app.Services().Settings;
  if (settings) v_.Choices = settings->Snapshot();
  v_.Cfg.Apply(v_.Choices);
  if (const auto& identity = app.Services().Certificate; identity && identity->Cert() != nullptr) {
    if (auto fp = transport::KeyFingerprint(identity->Cert())) v_.Cfg.Fingerprint = std::move(*fp);
  }
  if (!v_.Search) v_.Search = std::make_unique<ListedSearch>([&app] { return app.Listed(); });
  v_.Address.SetReadOnly(!record.Computers());
  if (!record.Computers()) {
    SetAddress(record.Target().Address);
    return;
  }
  if (!settings) return;
  // The Computers window offers the newest recent computer.
  if (auto recent = settings->RecentComputers(); recent && !recent->empty()) {
    SetAddress(recent->front().Address);
  }
}

void WindowLoop::ConnectFromField() {
  // A session window keeps its own target, whatever the field shows.
  if (!v_.Window->Computers()) {
    Start(true);
    return;
  }
  const std::string text(base::text::TrimSpace(v_.Address.Text()));
  const std::optional<std::string> id = HelvoID(text);
  const SearchHit hit = v_.Search ? v_.Search->SearchTarget(text) : SearchHit{};
  if (id && !hit.Single) {
    if (hasRelays()) {
      setStatus(StatusLine::Text(i18n::F("Looking up {id} at your relays…", "id", *id)));
      lookUpHelvo(*id);
    } else {
      v_.Lookups.Cancel();
      setStatus(StatusLine::Of(i18n::Mark("Not connected to the relay.")));
    }
    return;
  }
  v_.Lookups.Cancel();
  if (!searchText(text) || !(hit.Single || hit.Several)) {
    openAddress(text);
    return;
  }
  if (!hit.Single) {
    setStatus(StatusLine::Of(i18n::Mark("Choose a computer below to connect.")));
    return;
  }
  const discovery::Service& s = *hit.Single;
  if (!compatible(s)) {
    std::string notice = ServiceUpdateNotice(s);
    if (notice.empty()) notice = UpdateNotice(s.Version, s.Protocol);
    setStatus(StatusLine::Text(std::move(notice)));
  } else if (s.ThisComputer) {
    setStatus(StatusLine::Of(i18n::Mark("This is the computer you're on.")));
  } else if (!s.OutsideHome && LocalHostname(text) == LocalHostname(s.Hostname)) {
    openAddress(text);
  } else {
    openTarget(ConnectionTarget{s.Address(), s.ServiceIdentity(), v_.Cfg.Name, ""}, "");
    setStatus(StatusLine::Of(kOpening, s.Hostname));
  }
}

void WindowLoop::SetAddress(std::string_view text) {
  v_.Lookups.Cancel();
  v_.SearchInput = false;
  v_.Address.SetText(text);
  // The field may cut a long text: remember what it holds, so the next
  // frame does not take it for the user's typing.
  v_.FieldValue = v_.Address.Text();
}

void WindowLoop::openTarget(ConnectionTarget target, std::string typed) {
  v_.Lookups.Cancel();
  if (hooks_.OpenTarget) {
    hooks_.OpenTarget(std::move(target), std::move(typed));
    return;
  }
  v_.Application->Open(std::move(target), std::move(typed), false);
}

void WindowLoop::openAddress(std::string_view text) {
  v_.Lookups.Cancel();
  auto address = Endpoint(text);
  if (!address) {
    setStatus(StatusLine::Failed(address.error()));
    return;
  }
  openTarget(ConnectionTarget{*address, *address, v_.Cfg.Name, ""}, std::string(text));
  setStatus(StatusLine::Of(kOpening, text));
}

base::Result<ConnectionTarget> WindowLoop::sessionTarget() const {
  if (!v_.Window->Computers()) return v_.Window->Target();
  QUARN_ASSIGN_OR_RETURN(std::string address, Endpoint(v_.Address.Text()));
  return ConnectionTarget{address, address, "", ""};
}

bool WindowLoop::hasRelays() const {
  return hooks_.FindHelvo || v_.Application->Services().Relays != nullptr;
}

void WindowLoop::lookUpHelvo(std::string id) {
  auto [ctx, attempt] = v_.Lookups.Begin(v_.Ctx);
  auto find = hooks_.FindHelvo;
  if (!find) {
    find = [links = v_.Application->Services().Relays](const base::Context& c,
                                                       std::string_view quarn_id) {
      return relay::Find(links, c, quarn_id);
    };
  }
  v_.Application->Post([find = std::move(find), ctx = ctx, attempt = attempt, id = std::move(id),
                        results = v_.HelvoResults, waker = waker_] {
    HelvoFound found;
    found.QuarnID = id;
    found.Attempt = attempt;
    if (auto answer = find(ctx, id)) {
      found.Agent = std::move(answer->Agent);
      found.Via = std::move(answer->RelayID);
    } else {
      found.Err = answer.error();
    }
    // A cancelled or superseded lookup gives up; an older answer still in
    // the queue is dropped by the window, which makes room.
    if (ctx.Done()) return;
    if (results->Send(ctx, std::move(found))) waker->Wake();
  });
}

void WindowLoop::pollHelvo() {
  if (auto found = v_.HelvoResults->TryRecv()) acceptHelvo(std::move(*found));
}

void WindowLoop::acceptHelvo(HelvoFound found) {
  if (!v_.Lookups.Accept(found)) return;
  if (found.Err) {
    setStatus(StatusLine::Text(HelvoMessage(found.QuarnID, *found.Err)));
    return;
  }
  ConnectionTarget target = helvoTarget(found, v_.Cfg.Name);
  SetAddress(target.Address);
  openTarget(std::move(target), "");
  setStatus(StatusLine::Of(i18n::Mark("{computer} · waiting for the person to allow it"),
                           HelvoLabel(found.QuarnID, found.Agent)));
}

void WindowLoop::AddressField() {
  // No widget of the window takes the keys that go to the remote computer.
  if (v_.Captured) v_.Address.DropFocus();
  const bool submitted = v_.Submit.Clicked();
  v_.Submit.Clear();
  // The field takes no input while connected or busy.
  if (v_.Connection || v_.Dialing || v_.Plan.Waiting()) return;
  if (v_.Address.Text() != v_.FieldValue) {
    v_.Lookups.Cancel();
    v_.SearchInput = true;
    v_.FieldValue = v_.Address.Text();
  }
  if (submitted) ConnectFromField();
}

}  // namespace quarn::remote_client
