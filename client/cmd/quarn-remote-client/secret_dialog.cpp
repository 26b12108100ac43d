/*
 * Runs one secret prompt from opening to result, with masked text fields, an optional check on a
 * thread of its own and the hand-over to a blocked caller. Each frame, Step feeds the typed
 * characters and keys to the focused field, lets Advance decide what happens, then draws the state
 * Advance returned; clicks on the drawn buttons count at the next frame. The check thread shares a
 * channel and a redraw callback with the window, so its outcome is picked up by a later Advance.
 * Destroyed releases the caller blocked in Wait, which joins the check thread and moves the result
 * out. The free functions at the end build password prompts and choose between terminal and
 * window.
 */
#include "client/cmd/quarn-remote-client/secret_dialog.h"

#include <imgui.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/lanaccess/gate.h"

namespace quarn::remote_client {

namespace {

// Lengths in dp; draw converts them to pixels with the frame's scale.
constexpr float kSecretMarginDp = 20;
constexpr float kSecretFieldGapDp = 8;
constexpr float kSecretFieldInsetDp = 12;
constexpr float kSecretCornerDp = 8;
// "•", U+2022.
constexpr std::string_view kSecretMask = "\xE2\x80\xA2";

// Continuation bytes have the form 10xxxxxx. In "€" (E2 82 AC) the bytes 82 and AC match and E2
// does not, which is how Type and Backspace find where a character starts.
bool isUTF8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The characters ImGui queued since the last frame, from `from` up to `to`,
// as UTF-8.
std::string typedCharacters(std::size_t from, std::size_t to) {
  const ImGuiIO& io = ImGui::GetIO();
  std::string out;
  // The queue may hold fewer characters than the caller counts on, so the end is clamped to its
  // size.
  to = std::min(to, static_cast<std::size_t>(io.InputQueueCharacters.Size));
  for (std::size_t i = from; i < to; ++i) {
    const auto u = static_cast<unsigned>(io.InputQueueCharacters[static_cast<int>(i)]);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      // Two-byte form: U+00E4 gives C3 A4.
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0xD800 || u > 0xDFFF) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// Empties ImGui's queue of typed characters, overwriting them, so that
// nothing else sees them.
void dropTypedCharacters() {
  ImGuiIO& io = ImGui::GetIO();
  if (io.InputQueueCharacters.empty()) return;
  // Wiped before the resize, which only lowers the size and leaves the old characters in the
  // buffer.
  OPENSSL_cleanse(io.InputQueueCharacters.Data,
                  sizeof(ImWchar) * static_cast<std::size_t>(io.InputQueueCharacters.Size));
  io.InputQueueCharacters.resize(0);
}

void secretText(std::string_view text, toolkit::FontRole role, toolkit::Color color) {
  ImGui::PushFont(toolkit::FontFor(role));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(color));
  // The "%.*s" format prints a percent sign in the text literally and needs no terminating zero,
  // which a string_view does not promise.
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace

SecretField::SecretField(bool digits) : digits_(digits) {
  // Four bytes per character at most: the buffer never grows.
  text_.reserve(Limit() * 4);
}

SecretField::~SecretField() { Clear(); }

// Splits the input into whole UTF-8 characters and decides on each one separately, so a refused
// character does not stop those after it: in digits mode "12ab3" leaves "123".
void SecretField::Type(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t n = 1;
    while (i + n < utf8.size() && isUTF8Continuation(utf8[i + n])) ++n;
    const std::string_view c = utf8.substr(i, n);
    i += n;
    // A full field drops the rest of the input, hence a return and not a continue.
    if (chars_ >= Limit()) return;
    // The size test turns away multi-byte characters before their first byte is compared with the
    // digits.
    if (digits_ && (c.size() != 1 || c[0] < '0' || c[0] > '9')) continue;
    // Control characters are keys, not text.
    if (c.size() == 1 && static_cast<unsigned char>(c[0]) < 0x20) continue;
    text_.append(c);
    ++chars_;
  }
}

void SecretField::Backspace() {
  if (text_.empty()) return;
  // Walks back from the last byte over continuation bytes to the start of the character, so "€"
  // goes as three bytes but counts as one.
  std::size_t n = text_.size() - 1;
  while (n > 0 && isUTF8Continuation(text_[n])) --n;
  // Wiped before the resize, which would leave the removed bytes in the buffer.
  OPENSSL_cleanse(text_.data() + n, text_.size() - n);
  text_.resize(n);
  --chars_;
}

void SecretField::Clear() {
  // The whole buffer: a longer text typed before may still be in it.
  if (text_.capacity() > 0) {
    // Growing to the capacity does not reallocate and makes every byte of the buffer part of the
    // string, so that the wipe may write to it.
    text_.resize(text_.capacity());
    OPENSSL_cleanse(text_.data(), text_.size());
  }
  text_.clear();
  chars_ = 0;
}

// The result starts as the cancel error, so each way of closing that sets no other result reports
// a cancellation. The fields read prompt_, which must therefore stay declared before them.
SecretWindow::SecretWindow(base::Context ctx, SecretPrompt prompt, base::Clock& clock)
    : ctx_(std::move(ctx)),
      prompt_(std::move(prompt)),
      clock_(clock),
      first_(prompt_.Digits),
      second_(prompt_.Digits),
      result_(base::Fail(lanaccess::ErrOfflineCanceled)) {
  toolkit::UsePalette(&theme_);
}

SecretWindow::~SecretWindow() {
  first_.Clear();
  second_.Clear();
}

toolkit::WindowOptions SecretWindow::Options() const {
  toolkit::WindowOptions o;
  o.Title = "Quarn Zirare — " + prompt_.Title;
  o.WidthDp = kSecretWidthDp;
  // With a repeat field and a note the height is 300 + 60 + 30 = 390 dp.
  o.HeightDp = kSecretHeightDp + (prompt_.RepeatLabel.empty() ? 0 : kSecretRepeatDp) +
               (prompt_.Note.empty() ? 0 : kSecretNoteDp);
  o.MinWidthDp = o.WidthDp;
  o.MinHeightDp = o.HeightDp;
  o.Decorated = true;
  return o;
}

void SecretWindow::Opened(std::function<void()> redraw,
                          std::function<void(toolkit::TimePoint)> redraw_at) {
  {
    // The check thread reads Redraw under the same mutex. The callback is copied here because the
    // context guard below takes the original.
    std::lock_guard lock(shared_->Mu);
    shared_->Redraw = redraw;
  }
  redraw_at_ = std::move(redraw_at);
  // An ended context wakes the window, whose next frame closes it.
  watch_ = std::make_unique<base::OnDoneGuard>(ctx_, std::move(redraw));
}

void SecretWindow::Viewed(const toolkit::ViewEvent& view, PromptWindowActions& window) {
  // Centres once, at the first view that has a surface; views without one leave the flag unset, so
  // a later view still does it.
  if (centred_ || view.Surface == nullptr) return;
  centred_ = true;
  window.Centre();
}

void SecretWindow::close(PromptWindowActions& window) {
  // From here on Step does nothing and Advance only reports Closing, so the window is asked to
  // close once.
  closing_ = true;
  window.Close();
}

// The order of the steps matters. An outcome is taken before cancel is looked at, so an acceptance
// wins over a cancel in the same frame. It also comes before the submission, so a refusal's wait
// already blocks an Enter arriving with it.
SecretWindow::Shown SecretWindow::Advance(PromptWindowActions& window, bool submit, bool cancel) {
  Shown shown;
  // 1.
  if (closing_) {
    shown.Closing = true;
    return shown;
  }
  // 2.
  if (first_frame_) {
    first_frame_ = false;
    focus_ = 0;
  }
  const base::SteadyTime now = clock_.Now();
  // 3.
  if (auto outcome = shared_->Outcomes.TryRecv()) {
    busy_ = false;
    if (outcome->Message.empty()) {
      result_ = first_.Text();
      close(window);
      shown.Closing = true;
      return shown;
    }
    // The wait runs from the frame that takes the outcome, not from the moment the check ended.
    blocked_until_ = now + outcome->Wait;
    first_.Clear();
    focus_ = 0;
    message_ = std::move(outcome->Message);
  }
  // 4.
  const auto remaining = blocked_until_ - now;
  // 6.
  if (cancel || ctx_.Done()) {
    close(window);
    shown.Closing = true;
    return shown;
  }
  // 7. A submission during a check or a wait is dropped.
  if (submit && !busy_ && remaining <= std::chrono::nanoseconds::zero()) {
    // Differing fields are reported without running the check, and both texts stay for the user to
    // correct.
    if (!prompt_.RepeatLabel.empty() && second_.Text() != first_.Text()) {
      message_ = prompt_.Mismatch;
    } else if (!prompt_.Check) {
      result_ = first_.Text();
      close(window);
      shown.Closing = true;
      return shown;
    } else {
      // Stays set until the outcome is taken, so one check runs at a time and the channel's single
      // slot is free when it reports.
      busy_ = true;
      message_.clear();
      // The previous check's thread has sent its outcome: joining it ends
      // at once.
      check_ = std::jthread(
          [shared = shared_, check = prompt_.Check, secret = std::string(first_.Text())]() mutable {
            // The thread works on its own copies of the check and the secret and on the shared
            // state, never on the window object.
            Outcome outcome = check(secret);
            OPENSSL_cleanse(secret.data(), secret.size());
            (void)shared->Outcomes.TrySend(std::move(outcome));
            // The outcome is sent before the redraw is asked for, so the frame this brings finds
            // it. Holding the lock during the call keeps Destroyed from removing the callback
            // meanwhile.
            std::lock_guard lock(shared->Mu);
            if (shared->Redraw) shared->Redraw();
          });
    }
  }
  // 8.
  shown.Message = message_;
  if (remaining > std::chrono::nanoseconds::zero()) {
    // Rounded up, so the text never says 0 s while submitting is blocked: 2100 ms shows 3, 1100 ms
    // shows 2 and 100 ms shows 1.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(remaining).count();
    shown.Message += " " + i18n::F("Try again in {seconds} s.", "seconds", seconds);
    // With 2100 ms left the next redraw is due in 250 ms; with 100 ms left it is due in 100 ms,
    // just when the button becomes usable again.
    shown.RedrawAt = now + std::min<std::chrono::nanoseconds>(remaining, kSecretCountdownStep);
  }
  // Computed after the submission step, so the frame that starts a check already shows the button
  // disabled.
  shown.SubmitEnabled = !busy_ && remaining <= std::chrono::nanoseconds::zero();
  return shown;
}

void SecretWindow::Step(const HostedFrame& frame) {
  toolkit::UsePalette(&theme_);
  if (closing_) return;
  // The keys and characters since the last frame go to the focused field,
  // in the order they were typed: the characters before each key first, so
  // that a Tab between digits sends the later ones to the other field.
  bool submit = submit_.Clicked();
  const bool cancel = cancel_.Clicked();
  // Looks at focus_ on each call, so a Tab handled halfway through the keys redirects what
  // follows.
  auto focused = [this]() -> SecretField& {
    return focus_ == 0 || prompt_.RepeatLabel.empty() ? first_ : second_;
  };
  std::size_t taken = 0;
  // Moves `taken` forward through the queue so that no character is typed twice. For "12", Tab,
  // "34" the Tab brings the first two to the first field, and the call after the loop brings the
  // rest to the second.
  auto type_up_to = [&](std::size_t end) {
    end = std::min(end, static_cast<std::size_t>(ImGui::GetIO().InputQueueCharacters.Size));
    if (end <= taken) return;
    std::string typed = typedCharacters(taken, end);
    focused().Type(typed);
    OPENSSL_cleanse(typed.data(), typed.size());
    taken = end;
  };
  for (const toolkit::KeyEvent& k : frame.Keys) {
    if (!k.Down) continue;
    type_up_to(k.TextBefore);
    switch (k.Scancode) {
      case SDL_SCANCODE_RETURN:
      case SDL_SCANCODE_KP_ENTER:
        submit = true;
        break;
      case SDL_SCANCODE_BACKSPACE:
        focused().Backspace();
        break;
      case SDL_SCANCODE_TAB:
        if (!prompt_.RepeatLabel.empty()) focus_ = 1 - focus_;
        break;
      default:
        break;
    }
  }
  type_up_to(static_cast<std::size_t>(ImGui::GetIO().InputQueueCharacters.Size));
  // Must follow the last type_up_to, which still reads the queue.
  dropTypedCharacters();

  // Runs after all input of the frame is in the fields, so an Enter submits the digits typed just
  // before it.
  const Shown shown = Advance(frame.Window, submit, cancel);
  if (shown.Closing) return;
  if (shown.RedrawAt && redraw_at_) {
    // RedrawAt is a time of clock_, which need not be the steady clock the host uses, so only the
    // distance is carried over: due in 250 ms there means 250 ms from now here.
    redraw_at_(
        toolkit::TimePoint(std::chrono::steady_clock::now() + (*shown.RedrawAt - clock_.Now())));
  }
  bool clicked_submit = false;
  bool clicked_cancel = false;
  draw(frame, shown, clicked_submit, clicked_cancel);
  // A click is taken at the next frame, which nothing else may ask for.
  if (clicked_submit) submit_.Click();
  if (clicked_cancel) cancel_.Click();
  if (clicked_submit || clicked_cancel) {
    std::lock_guard lock(shared_->Mu);
    if (shared_->Redraw) shared_->Redraw();
  }
}

// Lays out the frame from top to bottom and reports clicks through `submit` and `cancel`. Each
// push of a style, font, clip or wrap position needs its pop, or it would leak into what ImGui
// draws afterwards.
void SecretWindow::draw(const HostedFrame& frame, const Shown& shown, bool& submit, bool& cancel) {
  const toolkit::Metric& m = frame.Info.Scale;
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const auto width = static_cast<float>(frame.Info.Width);
  const auto height = static_cast<float>(frame.Info.Height);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetWindowPos();
  list->AddRectFilled(origin, ImVec2(origin.x + width, origin.y + height),
                      toolkit::ToImColor(palette.Background));
  const float margin = m.Px(kSecretMarginDp);
  // At least one pixel, so a window narrower than its margins gives no negative width.
  const float inner = std::max(width - 2 * margin, 1.0f);
  ImGui::SetCursorPos(ImVec2(margin, margin));
  ImGui::PushTextWrapPos(margin + inner);
  // No automatic spacing: the vertical distances come from gap() alone.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  const auto gap = [&](float dp) {
    ImGui::SetCursorPosX(margin);
    ImGui::Dummy(ImVec2(1, m.Px(dp)));
  };

  ImGui::SetCursorPosX(margin);
  secretText(prompt_.Heading, toolkit::FontRole::kHeading, palette.Text);
  if (!prompt_.Note.empty()) {
    gap(6);
    ImGui::SetCursorPosX(margin);
    secretText(prompt_.Note, toolkit::FontRole::kSmall, palette.MutedText);
  }
  gap(16);

  const auto field = [&](SecretField& f, std::string_view placeholder, int index) {
    ImGui::SetCursorPosX(margin);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kSmall));
    const float line = ImGui::GetTextLineHeight();
    const ImVec2 size =
        toolkit::Panel(m, palette.Surface, palette.Line, kSecretCornerDp, ImVec2(inner, 0), [&] {
          const float inset = m.Px(kSecretFieldInsetDp);
          const ImVec2 start = ImGui::GetCursorPos();
          ImGui::SetCursorPos(ImVec2(start.x + inset, start.y + inset));
          std::string masked;
          // One bullet per character, not per byte. ImGui is given the mask and not the text
          // itself.
          for (std::size_t i = 0; i < f.Chars(); ++i) masked += kSecretMask;
          const bool empty = f.Chars() == 0;
          const std::string_view shown_text = empty ? placeholder : std::string_view(masked);
          ImGui::PushStyleColor(ImGuiCol_Text,
                                toolkit::ToImVec4(empty ? palette.MutedText : palette.Text));
          // Cuts a long mask off at the right inset instead of letting it run over the panel's
          // border.
          ImGui::PushClipRect(ImGui::GetCursorScreenPos(),
                              ImVec2(at.x + inner - inset, at.y + line + 2 * inset), true);
          const ImVec2 text_at = ImGui::GetCursorScreenPos();
          ImGui::TextUnformatted(shown_text.data(), shown_text.data() + shown_text.size());
          if (focus_ == index) {
            // The caret stands after the last character.
            const float x = text_at.x + (empty ? 0 : ImGui::CalcTextSize(masked.c_str()).x) + 1;
            list->AddLine(ImVec2(x, text_at.y), ImVec2(x, text_at.y + line),
                          toolkit::ToImColor(palette.Text));
          }
          ImGui::PopClipRect();
          ImGui::PopStyleColor();
          return ImVec2(inner, line + 2 * inset);
        });
    ImGui::PopFont();
    // Tested after the panel is drawn, since its size is known only then; the caret appears in the
    // clicked field with the next frame.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
        ImGui::IsMouseHoveringRect(at, ImVec2(at.x + size.x, at.y + size.y))) {
      focus_ = index;
    }
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + size.y));
    gap(kSecretFieldGapDp);
  };
  field(first_, prompt_.Label, 0);
  if (!prompt_.RepeatLabel.empty()) field(second_, prompt_.RepeatLabel, 1);

  ImGui::SetCursorPosX(margin);
  secretText(shown.Message, toolkit::FontRole::kSmall, palette.MutedText);
  gap(12);
  ImGui::SetCursorPosX(margin);
  // A click on the disabled button does not count.
  submit = toolkit::ActionButton(m, "secret-submit", prompt_.Submit, true, shown.SubmitEnabled)
               .Clicked &&
           shown.SubmitEnabled;
  ImGui::SameLine(0, m.Px(12));
  cancel = toolkit::ActionButton(m, "secret-cancel", prompt_.Cancel, false, true).Clicked;
  ImGui::PopStyleVar();
  ImGui::PopTextWrapPos();
}

// A window system error replaces whatever result was set before. The guard goes first, so an ended
// context no longer asks for redraws.
void SecretWindow::Destroyed(const std::optional<base::Error>& err) {
  if (err) result_ = base::Fail(*err);
  watch_.reset();
  {
    // A check still running finds no window to redraw.
    std::lock_guard lock(shared_->Mu);
    shared_->Redraw = nullptr;
  }
  first_.Clear();
  second_.Clear();
  {
    // Set last: the waiting thread may go on as soon as it sees the flag, and it reads the result
    // and the fields without a lock.
    std::lock_guard lock(done_mu_);
    destroyed_ = true;
  }
  done_cv_.notify_all();
}

void SecretWindow::JoinCheck() {
  if (check_.joinable()) check_.join();
}

// Call it once, since the result is moved out. Joining the check before returning means that
// anything the check refers to in the caller may go away afterwards.
base::Result<std::string> SecretWindow::Wait() {
  {
    std::unique_lock lock(done_mu_);
    done_cv_.wait(lock, [this] { return destroyed_; });
  }
  JoinCheck();
  first_.Clear();
  second_.Clear();
  return std::move(result_);
}

base::Result<std::string> SecretDialog(SecretWindowRunner& runner, base::Clock& clock,
                                       const base::Context& ctx, const SecretPrompt& prompt) {
  auto window = std::make_shared<SecretWindow>(ctx, prompt, clock);
  // Wait returns only after Destroyed has run, so the runner must bring that about even when no
  // window could be opened.
  runner.RunHosted(window);
  return window->Wait();
}

SecretDialogFunc WindowSecretDialog(std::shared_ptr<SecretWindowRunner> runner) {
  // Holds the runner by shared pointer, so it lives as long as the function value.
  return [runner](const base::Context& ctx, const SecretPrompt& prompt) {
    return SecretDialog(*runner, base::RealClock(), ctx, prompt);
  };
}

// Leaves Note, Digits and Check at their defaults: any text is taken and no check thread starts.
SecretPrompt PasswordPrompt(std::string_view title, bool repeat) {
  SecretPrompt p;
  // The callers' titles are catalogue keys they Mark.
  p.Title = i18n::Known(title);
  p.Heading = p.Title;
  p.Label = i18n::T("Password");
  if (repeat) p.RepeatLabel = i18n::T("Repeat password");
  p.Mismatch = i18n::T("Passwords do not match.");
  p.Submit = i18n::T("Continue");
  p.Cancel = i18n::T("Cancel");
  return p;
}

base::Result<std::string> PasswordDialog(const SecretDialogFunc& dialog, const base::Context& ctx,
                                         std::string_view title, bool repeat) {
  return dialog(ctx, PasswordPrompt(title, repeat));
}

base::Result<std::string> PromptOfflinePassword(
    const base::Context& ctx, const SecretDialogFunc& dialog,
    const std::function<base::Result<std::string>(const base::Context&, std::string_view)>&
        console) {
  auto typed = console(ctx, "Offline admin password: ");
  // Only a missing console leads to the window. A typed password and every other error, a
  // cancellation at the terminal included, are returned as they are.
  if (typed || !base::Is(typed.error(), lanaccess::ErrNoConsole)) return typed;
  return PasswordDialog(dialog, ctx, i18n::Mark("Offline admin password"), false);
}

}  // namespace quarn::remote_client
