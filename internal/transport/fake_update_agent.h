// The agent's side of the update conversation for tests, scripted: what it
// answers to "status" before and after it took a package, what it answers
// to "update" at each turn (or a refusal in its place), whether it goes
// without a word after the package, and for how many questions it is away
// while it restarts. It serves any stream: an in-memory pipe through Dial,
// or the fake agent's TLS channel (FakeAgentOptions::Update).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/transport/update_conn.h"
#include "internal/updatewire/updatewire.h"

namespace quarn::transport::testing {

struct FakeUpdateScript {
  // The version "result" reports before the hand-off.
  std::string Version = "0.70.0";
  // The version "ready" reports; empty: Version.
  std::string ReadyVersion;
  // Sent in place of the state the agent would send at that turn: a
  // refusal (State::Current "refused" with Code and Text) or a wrong state.
  std::optional<updatewire::State> InsteadOfResult;
  std::optional<updatewire::State> InsteadOfReady;
  std::optional<updatewire::State> InsteadOfSend;
  std::optional<updatewire::State> InsteadOfInstalling;
  // Closes after the end of the package without answering.
  bool CloseAfterEnd = false;
  // After the hand-off, this many status questions find the agent away:
  // Dial fails, and a TLS channel closes before it answers.
  int AwayAfterHandOff = 0;
  // Then these answers, in order, the last one repeating. Empty: "result"
  // with the manifest's version installed ("version", "last_target" and
  // "last_state" "installed").
  std::vector<updatewire::State> AfterHandOff;
};

// A state record, for scripts.
updatewire::State FakeUpdateState(std::string state, std::string version = "");
updatewire::State FakeUpdateRefusal(std::string code, std::string text);

// What the agent received on its update connections.
struct FakeUpdateReceived {
  // The kinds of the frames after the open frame, in order.
  std::vector<std::uint8_t> Kinds;
  base::Bytes Manifest, Signature, PublicKey;
  // The payload size of each package frame, and the package.
  std::vector<std::size_t> Pieces;
  base::Bytes Package;
  // The end frame came, and with an empty payload.
  bool Ended = false;
  bool EndEmpty = false;
};

class FakeUpdateAgent {
 public:
  explicit FakeUpdateAgent(FakeUpdateScript script = {});
  // Closes the conversations still served and joins their threads.
  ~FakeUpdateAgent();
  FakeUpdateAgent(const FakeUpdateAgent&) = delete;
  FakeUpdateAgent& operator=(const FakeUpdateAgent&) = delete;

  // An update connection over an in-memory pipe whose far end this agent
  // serves on a thread of its own; the open frame has gone out. Fails, as
  // an unreachable computer does, while the agent is away.
  base::Result<std::unique_ptr<UpdateConn>> Dial(const base::Context& ctx,
                                                 std::string_view request);
  // Serves one conversation on `stream` whose open frame `open` was read;
  // returns when the client closes it or the script ends it. While the
  // agent is away it closes the stream at once.
  void Serve(base::Stream& stream, const updatewire::Open& open);

  // Changes the script; what a conversation has begun keeps its turns.
  void Edit(const std::function<void(FakeUpdateScript&)>& edit);
  // The requests of the connections that reached the agent, in order, and
  // the questions that found it away.
  std::vector<std::string> Requests() const;
  int Away() const;
  // The agent took a package and answered (or closed) after its end.
  bool HandedOff() const;
  // The last update connection's frames.
  FakeUpdateReceived Received() const;
  // Connections served now.
  int Open() const;

 private:
  // True when this status question finds the agent away.
  bool takeAway(std::string_view request);
  void serveOpen(base::Stream& stream, const updatewire::Open& open);
  void serveUpdate(base::Stream& stream);
  updatewire::State statusAnswer();

  mutable std::mutex mu_;
  FakeUpdateScript script_;                          // guarded by mu_
  std::vector<std::string> requests_;                // guarded by mu_
  int away_ = 0;                                     // guarded by mu_
  int away_left_ = 0;                                // guarded by mu_
  bool handed_off_ = false;                          // guarded by mu_
  std::size_t after_index_ = 0;                      // guarded by mu_
  std::string installed_;                            // guarded by mu_: the manifest's version
  FakeUpdateReceived received_;                      // guarded by mu_
  int open_ = 0;                                     // guarded by mu_
  std::vector<std::shared_ptr<base::Stream>> ends_;  // guarded by mu_
  std::vector<std::jthread> threads_;                // guarded by mu_
};

}  // namespace quarn::transport::testing
