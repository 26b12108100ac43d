/*
 * Builds the prompts in which the secret window asks for a PIN and turns the checker's answers
 * into the outcome that window shows. A prompt is a plain record carrying its texts and its check;
 * the caller's dialog function runs it and gives back the text or an error. PinCheck serves both
 * the lock screen and the current-PIN prompt, while a new PIN is tested for its form alone.
 * LockScreen creates the checker that the other functions expect to be handed.
 */
#include "client/cmd/quarn-remote-client/viewer_pin.h"

#include <openssl/crypto.h>

#include <utility>

#include "client/cmd/quarn-remote-client/pin_lock.h"
#include "client/internal/i18n/i18n.h"
#include "internal/lanaccess/gate.h"

namespace quarn::remote_client {

namespace {

// Texts of the checker that reach the prompts and the PIN section.
[[maybe_unused]] constexpr std::string_view kPinCheckerTexts[] = {
    i18n::Mark("The PIN is off"),
    i18n::Mark("The PIN file is damaged; delete it to turn the PIN off"),
};

}  // namespace

SecretCheck PinCheck(std::shared_ptr<viewerpin::Checker> checker) {
  // The closure owns a share of the checker, so the checker lives as long as any prompt holding
  // this check.
  return [checker = std::move(checker)](std::string_view pin) -> Outcome {
    auto [wait, st] = checker->Check(pin);
    if (st) return {};
    if (base::Is(st.error(), viewerpin::ErrWrong)) return {i18n::T("Wrong PIN."), wait};
    // This text is known only at run time, so it goes through Known instead of T; kPinCheckerTexts
    // above marks the checker's texts.
    return {i18n::Known(st.error().Message()), {}};
  };
}

Outcome NewPINCheck(std::string_view text) {
  if (viewerpin::Valid(text)) return {};
  return {i18n::T("Use at least 4 digits for the PIN."), {}};
}

SecretPrompt PINPrompt(std::string_view heading, std::string_view submit) {
  SecretPrompt p;
  p.Title = i18n::T("Viewer PIN");
  p.Heading = std::string(heading);
  p.Label = i18n::T("PIN");
  p.Submit = std::string(submit);
  p.Cancel = i18n::T("Cancel");
  p.Digits = true;
  return p;
}

base::Result<std::string> NewPIN(const SecretDialogFunc& dialog, const base::Context& ctx,
                                 std::string_view heading, std::string_view submit) {
  SecretPrompt p = PINPrompt(heading, submit);
  // Replaces the plain "PIN" label that PINPrompt filled in.
  p.Label = i18n::T("New PIN");
  p.RepeatLabel = i18n::T("Repeat PIN");
  p.Mismatch = i18n::T("The PINs do not match.");
  p.Note = i18n::T("At least 4 digits.");
  p.Check = NewPINCheck;
  return dialog(ctx, p);
}

base::Result<std::string> CurrentPIN(const SecretDialogFunc& dialog, const base::Context& ctx,
                                     std::shared_ptr<viewerpin::Checker> checker,
                                     std::string_view submit) {
  SecretPrompt p = PINPrompt(i18n::T("Enter the current PIN"), submit);
  p.Check = PinCheck(std::move(checker));
  return dialog(ctx, p);
}

SecretPrompt LockPrompt(std::shared_ptr<viewerpin::Checker> checker) {
  SecretPrompt p;
  p.Title = i18n::T("Locked");
  p.Heading = i18n::T("Quarn Zirare is locked");
  p.Label = i18n::T("PIN");
  p.Submit = i18n::T("Unlock");
  p.Cancel = i18n::T("Quit");
  p.Note = i18n::T("Enter the viewer PIN to start.");
  p.Digits = true;
  p.Check = PinCheck(std::move(checker));
  return p;
}

base::Result<std::shared_ptr<viewerpin::Checker>> LockScreen(const std::filesystem::path& directory,
                                                             const SecretDialogFunc& dialog,
                                                             const base::Context& ctx,
                                                             base::Clock* clock) {
  auto checker = std::make_shared<viewerpin::Checker>(directory, clock);
  // Without a PIN no window opens, yet the caller still gets a checker for later prompts.
  if (!viewerpin::Enabled(directory)) return checker;
  // The prompt gets a copy of the pointer, because the same checker is returned below.
  auto pin = dialog(ctx, LockPrompt(checker));
  if (pin) {
    // The check already ran inside the dialog, so the typed PIN is no longer needed. A plain
    // memset before the string's end could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(pin->data(), pin->size());
    return checker;
  }
  // Quit, the window's close or the viewer asked to quit: a normal end. A
  // window that could not be shown is a failure the start-up reports.
  if (base::Is(pin.error(), lanaccess::ErrOfflineCanceled)) return base::Fail(ErrStayedLocked);
  return base::Fail(pin.error());
}

}  // namespace quarn::remote_client
