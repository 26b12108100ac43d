/*
 * Runs the viewer PIN controls, from a click to the result shown below them. PINLayout draws the
 * switch and the button and only records their clicks; UpdatePIN reads those clicks and posts
 * RunPINFlow, whose text comes back through the reply to pinDone. A non-null PinWork marks a flow
 * in progress: it disables the controls, keeps a second flow from starting and tells a late reply
 * whether its task is still the current one. Result texts are kept in their English source form
 * and go through the catalogue at drawing.
 */
#include "client/cmd/quarn-remote-client/settings_pin.h"

#include <utility>

#include "client/cmd/quarn-remote-client/viewer_pin.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/base/wipe.h"

namespace quarn::remote_client {

namespace {

// Success texts and the store's errors with their period, shown through the
// catalogue when drawn.
[[maybe_unused]] constexpr std::string_view kPINResultTexts[] = {
    i18n::Mark("PIN changed."),
    i18n::Mark("The viewer no longer asks for a PIN."),
    i18n::Mark("The viewer asks for this PIN when it starts."),
    i18n::Mark("The PIN is already on."),
    i18n::Mark("The PIN is off."),
    i18n::Mark("Wrong PIN."),
    i18n::Mark("Use at least 4 digits for the PIN."),
    i18n::Mark("The two PINs do not match."),
    i18n::Mark("The PIN file is damaged; delete it to turn the PIN off."),
};

// Turns a store result into a catalogue key: an error "Wrong PIN" becomes "Wrong PIN.", which is
// marked above. Without the added period the lookup would not match.
std::string pinStoreText(const base::Status& st, std::string success) {
  if (st) return success;
  return st.error().Message() + ".";
}

// Main thread: the running task's text.
void pinDone(ViewerSettings& page, std::string text) {
  // Reset comes before the empty check, so a cancelled flow also gives the controls back.
  page.PinWork.reset();
  page.PinMessage = std::move(text);
  if (page.PinMessage.empty()) return;
  // The user may have changed tabs or scrolled during the flow, so a result brings its row into
  // view. A cancelled flow leaves the page where it is.
  page.Tab = kSecurityTab;
  page.ScrollTo = ViewerSettings::ListPosition{page.SecurityPINIndex(), 0};
}

}  // namespace

// Returns the untranslated result text, or an empty string when a dialog gave no PIN. Each PIN
// obtained is wiped on every return path that follows.
std::string RunPINFlow(PINFlow flow, const SecretDialogFunc& dialog, const base::Context& ctx,
                       const std::shared_ptr<viewerpin::Checker>& checker) {
  switch (flow) {
    case PINFlow::kChange: {
      auto current = CurrentPIN(dialog, ctx, checker, i18n::T("Continue"));
      if (!current) return {};
      auto next = NewPIN(dialog, ctx, i18n::T("Choose a new PIN"), i18n::T("Change PIN"));
      if (!next) {
        // The current PIN is already held when the second dialog is cancelled, so this early
        // return has to wipe it too.
        base::Wipe(*current);
        return {};
      }
      // The window compared the new PIN with its repetition already.
      std::string text = pinStoreText(checker->Change(*current, *next, *next), "PIN changed.");
      base::Wipe(*current);
      base::Wipe(*next);
      return text;
    }
    case PINFlow::kTurnOff: {
      auto current = CurrentPIN(dialog, ctx, checker, i18n::T("Turn off"));
      if (!current) return {};
      std::string text =
          pinStoreText(checker->Disable(*current), "The viewer no longer asks for a PIN.");
      base::Wipe(*current);
      return text;
    }
    case PINFlow::kTurnOn: {
      auto next = NewPIN(dialog, ctx, i18n::T("Choose a viewer PIN"), i18n::T("Turn on"));
      if (!next) return {};
      std::string text = pinStoreText(viewerpin::Enable(checker->Directory, *next, *next),
                                      "The viewer asks for this PIN when it starts.");
      base::Wipe(*next);
      return text;
    }
  }
  return {};
}

void UpdatePIN(ViewerSettings& page, const PINServices& services) {
  // 1.
  if (!page.Pin) return;
  // 2. A finished task's text came through the inbox (pinDone).
  // 3. and 4.: the switch only starts a flow; it shows what is on disk.
  const bool enabled = viewerpin::Enabled(page.Pin->Directory);
  const bool toggled = page.PinOnToggle.Clicked();
  page.PinOn = enabled;
  // 5.
  const bool change = page.PinChange.Clicked() && enabled;
  // 6.
  if (page.PinWork || (!toggled && !change) || !services.Post || !services.Reply ||
      !services.Dialog) {
    return;
  }
  // 7. A toggle and a change click together while on run the change.
  const PINFlow flow = change ? PINFlow::kChange : enabled ? PINFlow::kTurnOff : PINFlow::kTurnOn;
  // Created before the post because the closure captures a weak pointer to it, which the reply
  // compares with PinWork.
  page.PinWork = std::make_shared<ViewerSettings::PINTask>();
  page.PinMessage.clear();
  // The checker and the callbacks are captured by value; the raw page pointer is used only in the
  // reply, after the task check.
  services.Post([flow, dialog = services.Dialog, ctx = services.Lifetime, checker = page.Pin,
                 reply = services.Reply, task = std::weak_ptr(page.PinWork), page = &page] {
    std::string text = RunPINFlow(flow, dialog, ctx, checker);
    (void)reply([task, page, text = std::move(text)]() mutable {
      // The record owns its task: a live task means a live record.
      if (const auto running = task.lock(); running && page->PinWork == running) {
        pinDone(*page, std::move(text));
      }
    });
  });
}

// Draws at the cursor and returns the space taken, or zero size when the page has no PIN checker.
// The height is the cursor's travel, so whatever is drawn must also advance the cursor.
ImVec2 PINLayout(ViewerSettings& page, const toolkit::Metric& m, float width) {
  if (!page.Pin) return ImVec2(0, 0);
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const ImVec2 start = ImGui::GetCursorPos();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const auto line = [&](std::string_view text, toolkit::FontRole role, toolkit::Color color) {
    ImGui::SetCursorPosX(start.x);
    ImGui::PushFont(toolkit::FontFor(role));
    ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(color));
    ImGui::PushTextWrapPos(start.x + width);
    // The explicit length is needed because a string_view need not end in a null character.
    ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
  };
  const auto gap = [&](float dp) {
    ImGui::SetCursorPosX(start.x);
    ImGui::Dummy(ImVec2(1, m.Px(dp)));
  };
  // Vertical item spacing is zero, so gap() alone sets the distances between items.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(m.Px(8), 0));
  // 1. and 2.
  ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + width, at.y),
                                      toolkit::ToImColor(palette.Line));
  // A draw-list line takes no layout space; this item reserves its one pixel.
  ImGui::Dummy(ImVec2(1, 1));
  gap(10);
  // 3.
  line(i18n::T("VIEWER PIN"), toolkit::FontRole::kTiny, palette.MutedText);
  gap(8);
  // 4.
  const bool running = page.PinWork != nullptr;
  ImGui::SetCursorPosX(start.x);
  ImGui::BeginDisabled(running);
  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kSmall));
  // The checkbox flips only this local copy, so the switch keeps showing the stored state until a
  // flow has really changed it.
  bool on = page.PinOn;
  const std::string label = i18n::T("Ask for a PIN when the viewer starts") + "##pin-on";
  if (ImGui::Checkbox(label.c_str(), &on)) page.PinOnToggle.Click();
  ImGui::PopFont();
  ImGui::EndDisabled();
  gap(8);
  // 6.
  ImGui::SetCursorPosX(start.x);
  if (toolkit::ActionButton(m, "pin-change", i18n::T("Change PIN"), false, !running && page.PinOn)
          .Clicked) {
    page.PinChange.Click();
  }
  // 7.
  if (!page.PinMessage.empty()) {
    gap(8);
    line(i18n::Known(page.PinMessage), toolkit::FontRole::kSmall, palette.Text);
  }
  // 8.
  gap(8);
  line(i18n::F("A lock screen, not encryption. A forgotten PIN: delete {file} in the viewer's "
               "settings folder.",
               "file", viewerpin::kFileName),
       toolkit::FontRole::kTiny, palette.MutedText);
  ImGui::PopStyleVar();
  return ImVec2(width, ImGui::GetCursorPosY() - start.y);
}

}  // namespace quarn::remote_client
