/*
 * Shows the card for a pending identity change and carries out the user's choice. Drawing only
 * records clicks on the page; UpdateIdentityWarning later reads them, writes the pin and changes
 * the page. The pending change in the page is the shared state: while it is set the card is drawn,
 * and clearing it removes the card. A failed write leaves it set, with the reason shown on the
 * card for another try.
 */
#include "client/cmd/quarn-remote-client/identity_warning.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/computer_card.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/preferences/preferences.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {

namespace {

// The pin store's refusals a user may meet here, shown translated.
constexpr std::string_view kChangedAgain =
    i18n::Mark("identity changed again; reconnect and review the new warning");
constexpr std::string_view kFingerprints = "fingerprints";

// Pins the received key through a store opened for this one call. A failure to find the directory
// and a refusal by the store come back the same way, as a status whose text the card shows.
base::Status trust(const DiscoveryUI& page, const transport::IdentityChangedError& change) {
  std::filesystem::path directory;
  if (page.Application != nullptr) directory = page.Application->Services().Directory;
  // Never a "fingerprints" folder in the working directory.
  if (directory.empty()) {
    // An empty path joined with the folder name would be relative, so the preferences directory is
    // used, and an error there ends the attempt before any pin is touched.
    QUARN_ASSIGN_OR_RETURN(directory, preferences::Directory());
  }
  transport::Pins pins(directory / kFingerprints);
  // The whole record is passed, not just the new key, so the store can refuse when the pin is no
  // longer the previous key the user was shown.
  return pins.TrustReplacement(change);
}

}  // namespace

WarningTexts IdentityWarningTexts(const transport::IdentityChangedError& change) {
  if (change.FirstUse) {
    // A first use has no earlier key to compare with, so only the received fingerprint is shown.
    return {i18n::T("Not in your home group"),
            i18n::F("Verify this computer’s fingerprint before connecting.\nFingerprint: "
                    "{fingerprint}",
                    "fingerprint", change.Received),
            i18n::T("Trust and connect")};
  }
  return {i18n::T("This computer’s identity changed"),
          i18n::F("This can mean a reinstall, another Windows user, or someone impersonating the "
                  "computer. Verify the new fingerprint on that computer before trusting it.\n"
                  "Previous: {previous}\nNew: {new}",
                  "previous", change.Previous, "new", change.Received),
          i18n::T("Trust new identity")};
}

void UpdateIdentityWarning(DiscoveryUI& page) {
  // Cancel first: with both in one frame nothing is trusted.
  if (page.CancelTrust.Clicked()) {
    page.IdentityChange.reset();
    page.Notes.StoreError.clear();
  }
  // A Cancel handled above has already emptied IdentityChange, so a trust click in the same frame
  // stops here.
  if (!page.TrustNew.Clicked() || !page.IdentityChange) return;
  const auto* change = page.IdentityChange->As<transport::IdentityChangedError>();
  // A copy: the store is given the record as it was shown.
  const transport::IdentityChangedError record =
      change != nullptr ? *change : transport::IdentityChangedError{};
  if (const base::Status trusted = trust(page, record); !trusted) {
    // The change is kept, so the card stays up and the user can press the button again or cancel.
    page.Notes.StoreError = trusted.error().Message();
    return;
  }
  // The page is changed only once the pin is stored; a reconnect asked for earlier could meet the
  // old pin and raise the same warning.
  page.SelectedIdentity = record.Identity;
  page.SelectedAddress = page.ChangedAddress;
  page.IdentityChange.reset();
  page.Notes.StoreError.clear();
  page.TrustAccepted = true;
}

// The card is laid out by hand: y runs down from the cursor's start, each part adds its height,
// and the total becomes the card's height.
ImVec2 IdentityWarning(DiscoveryUI& page, const toolkit::Metric& m, float width) {
  if (!page.IdentityChange) return ImVec2(0, 0);
  const auto* change = page.IdentityChange->As<transport::IdentityChangedError>();
  const transport::IdentityChangedError record =
      change != nullptr ? *change : transport::IdentityChangedError{};
  const WarningTexts texts = IdentityWarningTexts(record);
  const toolkit::Palette& p = toolkit::CurrentPalette();
  const ImVec2 o = ImGui::GetCursorScreenPos();
  const float card_width = std::max(width, 1.0f);
  const ImVec2 card = toolkit::Panel(m, p.Surface, p.Accent, 12, ImVec2(card_width, 0), [&] {
    const float pad = m.Px(18);
    const float left = o.x + pad;
    // At scale 1 a 600 px card has 18 px of padding on each side, leaving 564 px for text. The
    // lower bound of 1 keeps a very narrow page from giving a zero or negative width.
    const float inner = std::max(card_width - 2 * pad, 1.0f);
    float y = o.y + pad;
    const auto text = [&](toolkit::FontRole role, const std::string& t) {
      ImFont* font = toolkit::FontFor(role);
      // The line limit is INT_MAX so that a long fingerprint wraps in full; the user has to
      // compare all of it.
      const std::vector<std::string> lines = FitLines(font, t, inner, INT_MAX);
      ImGui::PushFont(font);
      ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(p.Text));
      for (const std::string& line : lines) {
        // ImGui moves the cursor to its own line start after each item, so every line is placed
        // again at the card's inset.
        ImGui::SetCursorScreenPos(ImVec2(left, y));
        // Fingerprints and errors come from outside: never a format.
        ImGui::TextUnformatted(line.c_str());
        y += font->FontSize;
      }
      ImGui::PopStyleColor();
      ImGui::PopFont();
    };
    text(toolkit::FontRole::kHeading, texts.Title);
    y += m.Px(8);
    text(toolkit::FontRole::kSmall, texts.Body);
    if (!page.Notes.StoreError.empty()) {
      // The page keeps the error text as the store gave it; it goes through i18n::Known only when
      // drawn.
      text(toolkit::FontRole::kSmall, i18n::Known(page.Notes.StoreError));
    }
    y += m.Px(12);
    ImGui::SetCursorScreenPos(ImVec2(left, y));
    const toolkit::ButtonResult cancel =
        toolkit::ActionButton(m, "identity-cancel", i18n::T("Cancel"), false, true);
    // Nothing is pinned while drawing: the click waits in the page for UpdateIdentityWarning.
    if (cancel.Clicked) page.CancelTrust.Click();
    // The second button starts after the measured width of the first, as the label's length
    // changes with the language.
    ImGui::SetCursorScreenPos(ImVec2(left + cancel.Size.x + m.Px(10), y));
    const toolkit::ButtonResult trust =
        toolkit::ActionButton(m, "identity-trust", texts.Trust, true, true);
    if (trust.Clicked) page.TrustNew.Click();
    y += std::max(cancel.Size.y, trust.Size.y) + pad;
    return ImVec2(card_width, y - o.y);
  });
  const ImVec2 size(card.x, card.y + m.Px(18));
  // The parts were placed at absolute positions, so the cursor goes back to the start and one
  // Dummy claims the card and the 18 dp gap in the page's layout.
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(size);
  return size;
}

}  // namespace quarn::remote_client
