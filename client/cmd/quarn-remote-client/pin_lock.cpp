#include "client/cmd/quarn-remote-client/pin_lock.h"

#include <openssl/crypto.h>

#include "internal/lanaccess/gate.h"

namespace quarn::remote_client {

base::Result<std::shared_ptr<viewerpin::Checker>> PromptLock(const std::filesystem::path& directory,
                                                             const SecretPrompt& prompt,
                                                             base::Clock& clock) {
  auto checker = std::make_shared<viewerpin::Checker>(directory, &clock);
  if (!viewerpin::Enabled(directory)) return checker;
  std::string_view ask = kPinPrompt;
  for (;;) {
    auto pin = prompt(base::Context::Background(), ask);
    if (!pin) {
      if (base::Is(pin.error(), lanaccess::ErrNoConsole)) return base::Fail(ErrLockUnavailable);
      if (base::Is(pin.error(), lanaccess::ErrOfflineCanceled)) return base::Fail(ErrStayedLocked);
      // An over-long entry is a wrong PIN like any other.
      if (!base::Is(pin.error(), lanaccess::ErrWrongPassword)) return base::Fail(pin.error());
      pin = std::string();
    }
    auto [wait, st] = checker->Check(*pin);
    OPENSSL_cleanse(pin->data(), pin->size());
    if (st) return checker;
    // The PIN was turned off meanwhile (by a shell program's settings).
    if (base::Is(st.error(), viewerpin::ErrOff)) return checker;
    if (!base::Is(st.error(), viewerpin::ErrWrong)) return base::Fail(st.error());
    ask = kWrongPinPrompt;
    clock.Sleep(base::Context::Background(), wait);
  }
}

base::Result<std::shared_ptr<viewerpin::Checker>> TerminalLock(
    const std::filesystem::path& directory) {
  return PromptLock(directory, lanaccess::ConsoleSecret, base::RealClock());
}

}  // namespace quarn::remote_client
