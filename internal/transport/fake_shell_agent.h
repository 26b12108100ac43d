// The remote shell of a fake agent: it takes the two channels of one shell
// session from the agent (the first channel, then the control channel) and
// plays the agent's side of an interactive shell as the test scripts it. It
// records what the client sends on the control channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/shell.h"
#include "internal/transport/fake_agent.h"

namespace quarn::transport::testing {

struct FakeShellOptions {
  // Answers ShellStart with ShellReady {Shell, User} on the first channel.
  bool AnswerStart = true;
  std::string Shell = "/bin/bash";
  std::string User = "agent-user";
  // Answers each Ping with a Pong on the control channel.
  bool AnswerPings = true;
};

class FakeShellAgent {
 public:
  // Serves the agent's next two channels: the first must arrive within
  // `timeout`, the second within 10 s more (or `timeout` when longer).
  static base::Result<std::unique_ptr<FakeShellAgent>> Accept(
      FakeAgent& agent, FakeShellOptions options = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes both channels.
  ~FakeShellAgent();
  FakeShellAgent(const FakeShellAgent&) = delete;
  FakeShellAgent& operator=(const FakeShellAgent&) = delete;

  // Sends on the first channel.
  base::Status Ready(std::string shell, std::string user);
  base::Status Output(std::string_view data);
  base::Status Exit(std::uint32_t code, std::string reason = "");
  base::Status SendData(const proto::Message& m);
  // Sends on the control channel.
  base::Status SendControl(const proto::Message& m);
  // From now on pings are answered (or left without an answer).
  void AnswerPings(bool answer);

  // What came on the control channel so far.
  std::optional<proto::ShellStart> Start() const;
  std::string Input() const;
  // The ShellInput messages one by one.
  std::vector<std::string> Inputs() const;
  std::vector<proto::ShellResize> Resizes() const;
  int Pings() const;
  // The client closed the control channel (or it failed).
  bool Closed() const;
  // Waits (on real time) until `pred` holds; it is tested after each message.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The channels themselves.
  FakeAgentChannel& Data() { return *data_; }
  FakeAgentChannel& Control() { return *control_; }

 private:
  FakeShellAgent(FakeShellOptions options, std::shared_ptr<FakeAgentChannel> data,
                 std::shared_ptr<FakeAgentChannel> control);
  void serve();

  FakeShellOptions options_;
  const std::shared_ptr<FakeAgentChannel> data_;
  const std::shared_ptr<FakeAgentChannel> control_;
  std::mutex data_mu_;     // one writer on the first channel at a time
  std::mutex control_mu_;  // and on the control channel

  mutable std::mutex mu_;  // guards the records
  mutable std::condition_variable cv_;
  std::optional<proto::ShellStart> start_;
  std::vector<std::string> inputs_;
  std::vector<proto::ShellResize> resizes_;
  int pings_ = 0;
  bool answer_pings_ = true;
  bool closed_ = false;
  std::uint64_t changes_ = 0;  // messages and the end, counted

  std::jthread reader_;
};

}  // namespace quarn::transport::testing
