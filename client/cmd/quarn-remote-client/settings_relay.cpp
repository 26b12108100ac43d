/*
 * Draws the relay tabs of a settings page and carries out what the user does in them. RelayLayout
 * puts the current tab on screen and records clicks and typing in the page; UpdateRelay takes
 * those events and turns them into saved names, retries or tasks, with at most one task per form
 * at a time. A task's result returns through services.Reply, which frees the form for the next
 * one. Each text exists twice, in the form and in its drawn editor: takeRelayEditor copies from
 * form to editor and relayEditor copies back. RelayShown derives the visible state from the form
 * and the link's status.
 */
#include "client/cmd/quarn-remote-client/settings_relay.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/base/wipe.h"
#include "internal/lanaccess/gate.h"
#include "internal/relay/links.h"

namespace quarn::remote_client {

namespace {

// Task results and refusals of the relay package and the gate, shown
// through the catalogue.
[[maybe_unused]] constexpr std::string_view kRelayResultTexts[] = {
    i18n::Mark("Offline admin password saved."),
    i18n::Mark("Offline admin canceled"),
    i18n::Mark("Use at least 12 characters for the offline admin password"),
    i18n::Mark("Sign in with LAN access to connect"),
    i18n::Mark("A short name has at most 5 characters."),
    i18n::Mark("A short name uses letters, digits and - only."),
    i18n::Mark("enter your password"),
};

// The editors of a form, in the order RelayEditors keeps them.
enum RelayField : std::size_t { kRelayText = 0, kRelayEmail, kRelayPassword, kRelayShort };

// Reading and clearing in one step makes an event count for a single frame; a flag left set would
// start its action again on the next one.
bool takeRelayFlag(bool& flag) {
  const bool was = flag;
  flag = false;
  return was;
}

// The login used when services.LogIn is empty; UpdateRelayForm wraps it in the same function type,
// so both take one path.
base::Status relayLogIn(relay::Links* links, const base::Context& ctx, int position,
                        std::string_view relay_string, std::string_view email,
                        std::string_view password) {
  return relay::LogIn(links, ctx, position, relay_string, email, password);
}

// Starts `task` through `post`; its one result comes back to the form
// through the window's inbox.
void startRelayWork(RelayForm& form, std::string success,
                    std::function<base::Status(const base::Context&)> task,
                    const RelayServices& services,
                    const std::function<void(std::function<void()>)>& post) {
  // The form keeps the lasting strong reference and the task only a weak one, so destroying the
  // form is enough to have a late result dropped.
  auto work = std::make_shared<RelayWork>();
  work->Success = std::move(success);
  // Set before post, so a poster that runs the task at once still finds the record in place.
  form.Work = work;
  // The raw form pointer is only carried along here. It is dereferenced in the reply, after the
  // weak reference has proved that the form still exists.
  post([task = std::move(task), lifetime = services.Lifetime, reply = services.Reply, form = &form,
        running = std::weak_ptr(work)] {
    base::Status st = task(lifetime);
    (void)reply([form, running, st = std::move(st)] {
      // The form owns its task record: a live record means a live form.
      const std::shared_ptr<RelayWork> done = running.lock();
      // The second test drops a result whose record is alive but is no longer the form's current
      // one.
      if (!done || form->Work != done) return;
      // `done` still holds the record, so Success can be read on the next line after the form has
      // let go of it.
      form->Work.reset();
      // Err carries successes as well as failures. Login and log-out pass an empty success text,
      // which leaves Err empty and lets the link's own status show.
      form->Err = st ? done->Success : st.error().Message();
    });
  });
}

void relayText(std::string_view text, toolkit::FontRole role, toolkit::Color color, float x,
               float width) {
  ImGui::SetCursorPosX(x);
  ImGui::PushFont(toolkit::FontFor(role));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(color));
  // The wrap position is window-local, like x, so x + width is the right edge of the section.
  ImGui::PushTextWrapPos(x + width);
  // The explicit length is needed because a string_view need not end in a null character; the
  // fixed format keeps a % in the text literal.
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A text the form replaced goes into its drawn editor; an emptied one is
// wiped there.
void takeRelayEditor(FormEditor& editor, toolkit::TextField& field) {
  if (!editor.Reload) return;
  if (editor.Text.empty()) {
    field.Wipe();
  } else {
    field.SetText(editor.Text);
  }
  // Without this the form's text would be put back into the editor on each frame.
  editor.Reload = false;
}

// One editor of a form in its card; keeps the form's text and the drawn
// editor in step and records the editor's events in the form.
void relayEditor(FormEditor& editor, toolkit::TextField& field, std::string_view id,
                 std::string_view hint, bool enabled, const toolkit::Metric& m, float x,
                 float width) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  // Must come before Draw, so that a text replaced by the form is what gets drawn and edited in
  // this frame.
  takeRelayEditor(editor, field);
  ImGui::SetCursorPosX(x);
  const float pad = m.Px(12);
  toolkit::Panel(m, palette.Background, palette.Line, 8, ImVec2(width, 0), [&] {
    const ImVec2 at = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(at.x + pad, at.y + pad));
    // The padding is taken off both sides: a width of 300 with a pad of 12 leaves 276. A width of
    // 20 would give -4, so the field is held to at least 1 px.
    const auto events = field.Draw(id, std::max(width - 2 * pad, 1.0f), hint, enabled);
    const float h = ImGui::GetItemRectSize().y;
    if (events.Changed) {
      // The old text is wiped, not left behind (the password).
      base::Wipe(editor.Text);
      editor.Text.assign(field.Text());
      editor.Changed = true;
    }
    if (events.Submitted && editor.EnterSubmits) editor.Submitted = true;
    return ImVec2(width, h + 2 * pad);
  });
  ImGui::SetCursorPosX(x);
  ImGui::Dummy(ImVec2(1, m.Px(8)));
}

}  // namespace

// Logged out, a message replaces the standing instructions. Logged in and online, the login line
// wins and any message is ignored; while still connecting, a message wins over the "Connecting"
// text.
std::string RelayStatusText(bool logged_in, bool online, std::string_view host,
                            std::string_view email, std::string_view message) {
  if (!logged_in) {
    if (!message.empty()) return std::string(message);
    return i18n::T(
        "Paste the relay string you were given once, then log in with your email address and "
        "password.");
  }
  if (online) return i18n::F("Logged in at {host} as {email}.", "host", host, "email", email);
  if (!message.empty()) return std::string(message);
  return i18n::F("Logged in as {email}. Connecting to {host}…", "email", email, "host", host);
}

// Tabs count from 0 but are shown from 1: tab 0 without a short name reads "1", and "1 •" once
// logged in.
std::string RelayTabLabel(int tab, const relay::LinkStatus& status) {
  std::string label = status.ShortName.empty() ? std::to_string(tab + 1) : status.ShortName;
  if (status.LoggedIn) label += " •";
  return label;
}

// Builds the prefix first and puts it into one of two sentences. In English, tab 1 with short name
// "ex" and a configured host "h" starts with "Relay 2 · ex · h".
std::string RelayTabNote(int tab, const relay::LinkStatus& status) {
  std::string relay = i18n::F("Relay {number}", "number", tab + 1);
  if (!status.ShortName.empty()) relay += " · " + status.ShortName;
  if (status.Configured) relay += " · " + status.Host;
  if (tab == 0) {
    return i18n::F("{relay} — primary account: its LAN access right allows direct LAN connections.",
                   "relay", relay);
  }
  return i18n::F("{relay} — relay connections only; LAN access comes from relay 1.", "relay",
                 relay);
}

void UpdateRelay(ViewerSettings& page, const RelayServices& services) {
  if (page.Links == nullptr) return;
  for (std::size_t i = 0; i < page.RelayTabs.size(); ++i) {
    // Several clicks in one frame: the highest tab wins.
    if (page.RelayTabs[i].Clicked()) page.RelayTab = static_cast<int>(i);
    page.RelayTabs[i].Clear();
  }
  // Hidden tabs are updated too, so each form gets loaded and leaves no events waiting for when it
  // is next shown.
  for (int tab = 0; tab < static_cast<int>(kRelayTabs); ++tab) UpdateRelayForm(page, tab, services);
}

// The order matters: load, save the short name, take all events, then act on them. Events are
// taken before the busy test, so a click made during a task is dropped instead of firing when the
// task ends. Of several actions in one frame, the first that applies wins: offline password,
// login, log-out, retry.
void UpdateRelayForm(ViewerSettings& page, int tab, const RelayServices& services) {
  relay::Link* link = page.Links != nullptr ? page.Links->Tab(tab) : nullptr;
  if (link == nullptr || tab < 0 || tab >= static_cast<int>(kRelayTabs)) return;
  RelayForm& form = page.Relays[static_cast<std::size_t>(tab)];
  // 1. Filled once; the password never.
  if (!form.Loaded) {
    form.Loaded = true;
    auto [text, email] = link->Setup();
    form.Text.Set(std::move(text));
    form.Email.Set(std::move(email));
    form.Short.Set(link->Status().ShortName);
  }
  // 2. Every change is saved at once, or refused with the reason.
  if (takeRelayFlag(form.Short.Changed)) {
    // Cleared first, so a name that is accepted after a refused one leaves no old reason on
    // screen.
    form.ShortError.clear();
    if (auto st = relay::SetShortName(page.Links, tab, form.Short.Text); !st) {
      form.ShortError = st.error().Message();
    }
  }
  // 3. The editors' events and the form's clicks.
  form.Text.Changed = form.Email.Changed = form.Password.Changed = false;
  // Enter in the relay string is discarded; only the email and password editors can submit the
  // login.
  form.Text.Submitted = false;
  // Both flags are taken, whichever was set.
  const bool email_submitted = takeRelayFlag(form.Email.Submitted);
  const bool password_submitted = takeRelayFlag(form.Password.Submitted);
  const bool submitted = email_submitted || password_submitted;
  const bool login = form.Login.Clicked();
  const bool logout = form.Logout.Clicked();
  const bool retry = form.Retry.Clicked();
  form.Login.Clear();
  form.Logout.Clear();
  form.Retry.Clear();
  // OfflineSave belongs to the page, not to a form, so only tab 0 reads and clears it.
  const bool offline = tab == 0 && page.OfflineSave.Clicked();
  if (tab == 0) page.OfflineSave.Clear();
  // 4. Nothing else is handled while a task runs (its result comes through
  // the window's inbox).
  if (form.Work) return;
  // Without a way to run a task and a way to return its result, none is started; Retry needs
  // neither and still works.
  const bool workers = services.Post && static_cast<bool>(services.Reply);
  // 5.
  const relay::LinkStatus status = link->Status();
  // 6.
  if (workers && offline && status.Online && status.LANAccess && page.Lan != nullptr) {
    // The status is tested again because the click was made on an earlier frame's drawing. The
    // task blocks on a prompt, so it goes through services.Wait when that is set and through Post
    // otherwise.
    startRelayWork(
        form, "Offline admin password saved.",
        [gate = page.Lan, dialog = services.Dialog](const base::Context& ctx) -> base::Status {
          // Having no dialog is reported like a cancelled prompt.
          if (!dialog) return base::Fail(lanaccess::ErrOfflineCanceled);
          auto password = PasswordDialog(dialog, ctx, i18n::T("Set offline admin password"), true);
          if (!password) return base::Fail(password.error());
          // The secret window closes with the page; the saving itself is
          // not cut short by it.
          base::Status st = gate->SetPassword(base::Context::Background(), *password);
          // Runs whether the saving succeeded or failed.
          base::Wipe(*password);
          return st;
        },
        services, services.Wait ? services.Wait : services.Post);
    return;
  }
  // 7.
  if (workers && !status.LoggedIn && (login || submitted)) {
    // Overwritten when the task lets go of it, whether or not it ran.
    const base::SharedSecret password(form.Password.Text);
    // Must follow the copy above, which is now the task's only source for the password. After a
    // failed login it has to be typed again.
    form.Password.Wipe();
    // RelayShown prefers Err to the link's status, so an old text would hide the progress of this
    // login.
    form.Err.clear();
    // Text and email are copied, since the form stays with the main thread while the task runs.
    // The task ignores the window's context and is bounded by services.Lasting and
    // kRelayLoginTimeout instead.
    startRelayWork(
        form, {},
        [log_in = services.LogIn ? services.LogIn : RelayServices::LogInFunc(relayLogIn),
         links = page.Links, tab, text = form.Text.Text, email = form.Email.Text, password,
         lasting = services.Lasting](const base::Context&) -> base::Status {
          auto [ctx, cancel] = base::WithTimeout(lasting, kRelayLoginTimeout);
          base::Status st = log_in(links, ctx, tab, text, email, password.Text());
          cancel();
          return st;
        },
        services, services.Post);
    return;
  }
  // 8. The outcome shows in the link's status and message.
  if (workers && status.LoggedIn && logout) {
    form.Err.clear();
    startRelayWork(
        form, {},
        [link](const base::Context&) -> base::Status {
          // A log-out runs to its end even when the window closes meanwhile:
          // a cut one leaves the tab refusing logins while it is pending.
          link->Logout(base::Context::Background());
          return base::Ok();
        },
        services, services.Post);
    return;
  }
  // 9.
  if (retry) link->Retry();
}

// Uses at(), so a tab out of range, negative ones included, throws instead of reading past the
// array.
RelayView RelayShown(const ViewerSettings& page, int tab, const relay::LinkStatus& status) {
  const RelayForm& form = page.Relays.at(static_cast<std::size_t>(tab));
  RelayView v;
  v.Busy = form.Work != nullptr;
  v.Editors = !status.LoggedIn;
  v.LoginLabel = v.Busy ? i18n::T("Logging in…") : i18n::T("Log in");
  v.Logout = status.LoggedIn;
  v.Retry = status.LoggedIn && status.Stopped;
  v.Offline = tab == 0 && page.Lan != nullptr;
  // Repeats the conditions under which UpdateRelayForm accepts the click; change the two together,
  // or an enabled button may do nothing.
  v.OfflineEnabled = v.Offline && !v.Busy && status.Online && status.LANAccess;
  // Err comes first, so "Offline admin password saved." stays in place of the link's status until
  // a login, a log-out or another result replaces it.
  v.Status = form.Err.empty() ? RelayStatusText(status.LoggedIn, status.Online, status.Host,
                                                status.Email, status.Message)
                              : i18n::Known(form.Err);
  return v;
}

// relayEditor syncs only the editors it draws. This covers the other tabs and the login editors
// hidden while logged in, which would otherwise keep replaced text, passwords included.
void RelayEditors::Take(ViewerSettings& page) {
  for (std::size_t tab = 0; tab < kRelayTabs; ++tab) {
    RelayForm& form = page.Relays[tab];
    takeRelayEditor(form.Text, fields_[tab][kRelayText]);
    takeRelayEditor(form.Email, fields_[tab][kRelayEmail]);
    takeRelayEditor(form.Password, fields_[tab][kRelayPassword]);
    takeRelayEditor(form.Short, fields_[tab][kRelayShort]);
  }
}

void WipeRelayPasswords(ViewerSettings& page, RelayEditors& editors) {
  for (std::size_t tab = 0; tab < kRelayTabs; ++tab) {
    page.Relays[tab].Password.Wipe();
    // The drawn editor is wiped directly below, so no reload is left pending.
    page.Relays[tab].Password.Reload = false;
    editors.Form(tab)[kRelayPassword].Wipe();
  }
}

RelayEditors::RelayEditors() {
  for (auto& form : fields_) {
    form[kRelayText].SetMaxChars(400);
    form[kRelayEmail].SetMaxChars(254);
    form[kRelayPassword].SetMaxChars(256);
    form[kRelayPassword].SetMasked(true);
    // Longer than the 5 characters a name may have, so a name of 6 to 8 can be typed and the
    // refusal shown rather than the input silently cut.
    form[kRelayShort].SetMaxChars(8);
  }
}

// Starts no work itself: clicks and edits are recorded in the page for the next UpdateRelay.
ImVec2 RelayLayout(ViewerSettings& page, RelayEditors& editors, const toolkit::Metric& m,
                   float width) {
  if (page.Links == nullptr) return ImVec2(0, 0);
  const int tab = std::clamp(page.RelayTab, 0, static_cast<int>(kRelayTabs) - 1);
  relay::Link* link = page.Links->Tab(tab);
  if (link == nullptr) return ImVec2(0, 0);
  RelayForm& form = page.Relays[static_cast<std::size_t>(tab)];
  std::array<toolkit::TextField, 4>& fields = editors.Form(static_cast<std::size_t>(tab));
  // One snapshot serves the current tab's note, buttons and status text, so they agree even if the
  // link changes during the frame.
  const relay::LinkStatus status = link->Status();
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const ImVec2 start = ImGui::GetCursorPos();
  const float x = start.x;
  const auto gap = [&](float dp) {
    ImGui::SetCursorPosX(x);
    ImGui::Dummy(ImVec2(1, m.Px(dp)));
  };
  const RelayView shown = RelayShown(page, tab, status);
  const bool busy = shown.Busy;
  // With zero item spacing the gap calls alone set the vertical distances. The early returns above
  // come before this push, so it is always matched by the pop at the end.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  // 1. and 2.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + width, at.y),
                                      toolkit::ToImColor(palette.Line));
  // A line on the draw list takes no layout space; this reserves its row.
  gap(1);
  gap(10);
  // 3.
  relayText(i18n::T("RELAY"), toolkit::FontRole::kTiny, palette.MutedText, x, width);
  gap(8);
  // 4. The tab row.
  ImGui::SetCursorPosX(x);
  for (int i = 0; i < static_cast<int>(kRelayTabs); ++i) {
    if (i > 0) ImGui::SameLine(0, m.Px(4));
    relay::Link* other = page.Links->Tab(i);
    // A tab without a link gets a default status and so shows just its number.
    const std::string label = RelayTabLabel(i, other ? other->Status() : relay::LinkStatus{});
    if (toolkit::ActionButton(m, "relay-tab-" + std::to_string(i), label, i == tab, true).Clicked) {
      page.RelayTabs[static_cast<std::size_t>(i)].Click();
    }
  }
  gap(8);
  // 5. and 6.
  relayText(RelayTabNote(tab, status), toolkit::FontRole::kTiny, palette.MutedText, x, width);
  gap(8);
  relayText(
      i18n::T("Short name (optional): up to 5 letters, digits or -, shown instead of the host"),
      toolkit::FontRole::kTiny, palette.MutedText, x, width);
  gap(4);
  // 7. and 8.
  const std::string id = "relay-" + std::to_string(tab) + "-";
  // The tab number in the id, as in "relay-1-short", gives each tab's editor its own ImGui state.
  relayEditor(form.Short, fields[kRelayShort], id + "short", i18n::T("e.g. ex"), !busy, m, x,
              width);
  if (!form.ShortError.empty()) {
    relayText(i18n::Known(form.ShortError), toolkit::FontRole::kTiny, palette.Text, x, width);
    gap(8);
  }
  // 9.
  if (shown.Logout) {
    ImGui::SetCursorPosX(x);
    if (toolkit::ActionButton(m, id + "logout", i18n::T("Log out"), false, !busy, width).Clicked) {
      form.Logout.Click();
    }
    gap(8);
  } else {
    relayEditor(form.Text, fields[kRelayText], id + "text", i18n::T("Relay string: host:4223#pin"),
                !busy, m, x, width);
    relayEditor(form.Email, fields[kRelayEmail], id + "email", i18n::T("Email address"), !busy, m,
                x, width);
    relayEditor(form.Password, fields[kRelayPassword], id + "password", i18n::T("Password"), !busy,
                m, x, width);
    ImGui::SetCursorPosX(x);
    if (toolkit::ActionButton(m, id + "login", shown.LoginLabel, true, !busy, width).Clicked) {
      form.Login.Click();
    }
    gap(8);
  }
  // 10.
  relayText(shown.Status, toolkit::FontRole::kTiny, palette.Text, x, width);
  // 11.
  if (shown.Retry) {
    gap(8);
    ImGui::SetCursorPosX(x);
    if (toolkit::ActionButton(m, id + "retry", i18n::T("Retry"), false, !busy, width).Clicked) {
      form.Retry.Click();
    }
    gap(8);
  }
  // 12.
  if (shown.Offline) {
    gap(8);
    ImGui::SetCursorPosX(x);
    if (toolkit::ActionButton(m, "relay-offline", i18n::T("Set offline admin password"), false,
                              shown.OfflineEnabled)
            .Clicked) {
      page.OfflineSave.Click();
    }
    relayText(i18n::T("Available while signed in with LAN access. Start with --admin during a "
                      "relay outage."),
              toolkit::FontRole::kSmall, palette.Text, x, width);
  }
  // Restored before the closing Dummy, which then adds the page's normal row spacing.
  ImGui::PopStyleVar();
  // Measured before that Dummy, so the returned height leaves the row spacing out.
  const ImVec2 size(width, ImGui::GetCursorPosY() - start.y);
  // The page's space between rows follows the section.
  ImGui::Dummy(ImVec2(0, 0));
  return size;
}

}  // namespace quarn::remote_client
