/*
 * Plays the agent's end of a shell session over two channels taken from a FakeAgent. Accept()
 * pairs the channels by role, and the constructor starts a reader thread that receives from the
 * control channel and records what the client sent. Shell messages to the client go out on the
 * data channel. Tests read the records as copies under one mutex, or block in WaitFor(), which
 * re-evaluates its condition whenever the reader's change counter moves.
 */
#include "internal/transport/fake_shell_agent.h"

#include <algorithm>
#include <utility>

namespace quarn::transport::testing {

namespace {
constexpr std::chrono::milliseconds kSecondChannelWait{10000};
}  // namespace

// The channels may arrive in either order, as each goes into the slot its role selects. Two of the
// same role land in one slot and leave the other null, which is the failure reported below. A
// timeout of 2 s still gives the second channel 10 s, while 30 s stays 30 s.
base::Result<std::unique_ptr<FakeShellAgent>> FakeShellAgent::Accept(
    FakeAgent& agent, FakeShellOptions options, std::chrono::milliseconds timeout) {
  std::shared_ptr<FakeAgentChannel> data;
  std::shared_ptr<FakeAgentChannel> control;
  QUARN_ASSIGN_OR_RETURN(auto first, agent.Next(timeout));
  (first->Role() == proto::ChannelRole::kVideo ? data : control) = std::move(first);
  // The second channel of a session that has begun follows soon.
  QUARN_ASSIGN_OR_RETURN(auto second, agent.Next(std::max(timeout, kSecondChannelWait)));
  (second->Role() == proto::ChannelRole::kVideo ? data : control) = std::move(second);
  if (!data || !control) return base::Fail("the two channels of a session have one role");
  return std::unique_ptr<FakeShellAgent>(
      new FakeShellAgent(std::move(options), std::move(data), std::move(control)));
}

FakeShellAgent::FakeShellAgent(FakeShellOptions options, std::shared_ptr<FakeAgentChannel> data,
                               std::shared_ptr<FakeAgentChannel> control)
    : options_(std::move(options)),
      data_(std::move(data)),
      control_(std::move(control)),
      answer_pings_(options_.AnswerPings) {
  // Started last, because serve() uses the channels and options at once.
  reader_ = std::jthread([this] { serve(); });
}

FakeShellAgent::~FakeShellAgent() {
  // The shell's end travels on the first channel: it closes first.
  data_->Close();
  // This also ends the reader's pending Receive, so the join below can return.
  control_->Close();
  if (reader_.joinable()) reader_.join();
}

void FakeShellAgent::serve() {
  for (;;) {
    // Closing the channel ends the wait; a deadline could cut a frame.
    auto m = control_->Receive(std::chrono::hours(24));
    if (!m) {
      std::lock_guard lock(mu_);
      // Any failed receive ends the reader for good and counts as closed. The counter is raised
      // too, so waiters look once more at the final records.
      closed_ = true;
      ++changes_;
      cv_.notify_all();
      return;
    }
    bool answer_ping = false;
    // The answer goes out before the start is recorded, so that a test that
    // saw the start never gets ahead of the ready.
    if (proto::MessageAs<proto::ShellStart>(*m) != nullptr && options_.AnswerStart) {
      (void)Ready(options_.Shell, options_.User);
    }
    {
      std::lock_guard lock(mu_);
      if (const auto* start = proto::MessageAs<proto::ShellStart>(*m)) {
        start_ = *start;
      } else if (const auto* in = proto::MessageAs<proto::ShellInput>(*m)) {
        inputs_.emplace_back(in->Data.Text());
      } else if (const auto* resize = proto::MessageAs<proto::ShellResize>(*m)) {
        resizes_.push_back(*resize);
      } else if (proto::MessageAs<proto::Ping>(*m) != nullptr) {
        ++pings_;
        // The choice is made under mu_, but the pong is sent after the lock is released, so a slow
        // send does not block tests reading the records.
        answer_ping = answer_pings_;
      }
      // Raised for every message, including kinds that are not recorded, so a waiter may wake and
      // find its condition still false.
      ++changes_;
      cv_.notify_all();
    }
    if (answer_ping) (void)SendControl(proto::Pong{});
  }
}

base::Status FakeShellAgent::Ready(std::string shell, std::string user) {
  proto::ShellReady ready;
  ready.Shell = std::move(shell);
  ready.User = std::move(user);
  return SendData(ready);
}

base::Status FakeShellAgent::Output(std::string_view data) {
  proto::ShellOutput out;
  out.Data = base::Blob::Copy(data);
  return SendData(out);
}

base::Status FakeShellAgent::Exit(std::uint32_t code, std::string reason) {
  proto::ShellExit exit;
  exit.Code = code;
  exit.Reason = std::move(reason);
  return SendData(exit);
}

base::Status FakeShellAgent::SendData(const proto::Message& m) {
  // The reader's automatic ready and a test's own output can come from different threads; the lock
  // keeps their frames from interleaving.
  std::lock_guard lock(data_mu_);
  return data_->Send(m);
}

base::Status FakeShellAgent::SendControl(const proto::Message& m) {
  std::lock_guard lock(control_mu_);
  return control_->Send(m);
}

void FakeShellAgent::AnswerPings(bool answer) {
  std::lock_guard lock(mu_);
  answer_pings_ = answer;
}

std::optional<proto::ShellStart> FakeShellAgent::Start() const {
  std::lock_guard lock(mu_);
  return start_;
}

std::string FakeShellAgent::Input() const {
  std::lock_guard lock(mu_);
  std::string all;
  // Joins the pieces in arrival order, so "ab" and "c" give "abc"; Inputs() keeps the message
  // boundaries.
  for (const auto& in : inputs_) all += in;
  return all;
}

std::vector<std::string> FakeShellAgent::Inputs() const {
  std::lock_guard lock(mu_);
  return inputs_;
}

std::vector<proto::ShellResize> FakeShellAgent::Resizes() const {
  std::lock_guard lock(mu_);
  return resizes_;
}

int FakeShellAgent::Pings() const {
  std::lock_guard lock(mu_);
  return pings_;
}

bool FakeShellAgent::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool FakeShellAgent::WaitFor(const std::function<bool()>& pred,
                             std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    // pred reads the records under mu_ itself; a message that comes while it
    // runs shows in the count.
    const std::uint64_t seen = changes_;
    // mu_ must be free while pred runs, since accessors such as Input() lock it and it is not
    // recursive.
    lock.unlock();
    const bool ok = pred();
    lock.lock();
    if (ok) return true;
    // The count was taken before pred ran, so a message recorded meanwhile satisfies this wait
    // immediately instead of being missed. False means the time ran out with no change.
    if (!cv_.wait_until(lock, until, [&] { return changes_ != seen || closed_; })) return false;
    // The reader has ended and nothing changed since the last look, so no further wake-up will
    // come: one last evaluation decides.
    if (closed_ && changes_ == seen) {
      lock.unlock();
      return pred();
    }
  }
}

}  // namespace quarn::transport::testing
