// Doubles of the AI parts' peers: a relay viewer with scripted AI state
// that records answers and log-outs and fails on request, and a runner of
// approval windows that keeps the windows it was given for the test to
// drive (frames in a bare ImGui context, configuration, closing).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/ai_log.h"
#include "client/cmd/quarn-remote-client/ai_login.h"
#include "internal/base/chan.h"

namespace quarn::remote_client::testing {

// Scripted state and call records share mu_, since the code under test and the test may use the
// double from different threads. Each call is noted twice: in a list that keeps everything, and in
// a channel from which the test takes one call at a time. Create it through a shared_ptr, as
// Identity depends on that.
class FakeAIViewer final : public AIRelayViewer, public std::enable_shared_from_this<FakeAIViewer> {
 public:
  struct Answer {
    std::string Request;
    bool Accept = false;
    bool operator==(const Answer&) const = default;
  };

  // The next snapshots.
  void Set(relay::AIState state) {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  // Replaces this one field and keeps the rest of the scripted state, whereas Set overwrites all
  // of it, a problem text included.
  void SetAccounts(std::vector<relay::AIAccount> accounts) {
    std::lock_guard lock(mu_);
    state_.Accounts = std::move(accounts);
  }
  void SetRequests(std::vector<relay::AILoginRequest> requests) {
    std::lock_guard lock(mu_);
    state_.Requests = std::move(requests);
  }
  void SetProblem(std::string text) {
    std::lock_guard lock(mu_);
    state_.Error = std::move(text);
  }
  // The next answers or log-outs fail with this error.
  void FailAnswers(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    // Stays in force for each later answer until set again; std::nullopt makes answers succeed.
    answer_error_ = std::move(err);
  }
  void FailLogouts(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    logout_error_ = std::move(err);
  }

  relay::AIState AIState() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  bool HasAIAccounts() const override {
    std::lock_guard lock(mu_);
    // An unset account list and an empty one both give false.
    return state_.Accounts && !state_.Accounts->empty();
  }
  base::Status AnswerAILogin(const std::string& request, bool accept) override {
    {
      // The call is recorded before the error is looked at, so an answer that fails still shows up
      // in AnswerCalls.
      std::lock_guard lock(mu_);
      answer_calls_.push_back({request, accept});
    }
    (void)answered_.TrySend(Answer{request, accept});
    std::lock_guard lock(mu_);
    if (answer_error_) return base::Fail(*answer_error_);
    return base::Ok();
  }
  base::Status LogoutAI(const std::string& account) override {
    std::optional<base::Error> err;
    {
      std::lock_guard lock(mu_);
      logouts_.push_back(account);
      // Taken under the same lock as the record, so a test woken by NextLogout can change the
      // error without altering this call's result.
      err = logout_error_;
    }
    (void)logged_out_.TrySend(account);
    if (err) return base::Fail(*err);
    return base::Ok();
  }
  // Throws std::bad_weak_ptr if no shared_ptr owns the object.
  std::shared_ptr<const void> Identity() const override { return shared_from_this(); }

  // The next answer or log-out made, waiting up to 10 s.
  std::optional<Answer> NextAnswer() {
    auto a = answered_.RecvFor(base::Context::Background(), std::chrono::seconds(10));
    return a ? std::optional<Answer>(*a) : std::nullopt;
  }
  std::optional<std::string> NextLogout() {
    auto a = logged_out_.RecvFor(base::Context::Background(), std::chrono::seconds(10));
    return a ? std::optional<std::string>(*a) : std::nullopt;
  }
  std::vector<Answer> AnswerCalls() const {
    std::lock_guard lock(mu_);
    return answer_calls_;
  }
  std::vector<std::string> Logouts() const {
    std::lock_guard lock(mu_);
    return logouts_;
  }

 private:
  mutable std::mutex mu_;
  relay::AIState state_;
  std::optional<base::Error> answer_error_;
  std::optional<base::Error> logout_error_;
  std::vector<Answer> answer_calls_;
  std::vector<std::string> logouts_;
  // TrySend's result is ignored, so the lists above, not these channels, are the complete record.
  base::Chan<Answer> answered_{64};
  base::Chan<std::string> logged_out_{64};
};

// An approval window's OS window as the fake runner keeps it.
class FakePromptWindow final : public PromptWindowActions {
 public:
  void Minimize() override { ++Minimized; }
  void SetMaximized(bool m) override { Maximized = m; }
  void Close() override { ++Closes; }
  void SetMoveHandle(std::optional<toolkit::Rect> area) override { Handle = area; }
  void Centre() override { ++Centred; }
  void Raise() override { ++Raised; }

  int Minimized = 0;
  bool Maximized = false;
  int Closes = 0;
  int Centred = 0;
  int Raised = 0;
  // Empty both before the first SetMoveHandle and after a call that clears the area.
  std::optional<toolkit::Rect> Handle;
};

class FakePromptRunner final : public PromptWindowRunner {
 public:
  // Copies share the same three objects, so what a test does through an entry from Windows()
  // reaches the window that the runner was given.
  struct Shown {
    std::shared_ptr<AILoginWindow> State;
    std::shared_ptr<FakePromptWindow> Window;
    std::shared_ptr<std::atomic<int>> Redraws;
  };

  void RunAILogin(std::shared_ptr<AILoginWindow> window) override {
    Shown s{std::move(window), std::make_shared<FakePromptWindow>(),
            std::make_shared<std::atomic<int>>(0)};
    // The callback holds the counter alone, not the window, so a window that keeps its callback
    // does not own itself. Opened comes before the listing, so a window found in Windows() has
    // already been opened.
    s.State->Opened([r = s.Redraws] { r->fetch_add(1); });
    std::lock_guard lock(mu_);
    shown_.push_back(s);
  }
  std::vector<Shown> Windows() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
};

}  // namespace quarn::remote_client::testing
