// A scripted presentation agent for the Sender's tests: installed as the
// Sender's send callback, it passes every message through the real
// AIPresentation encoder and decoder, records it, and answers through
// Deliver from a thread of its own, by a policy or by script.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/presentation/sender.h"
#include "internal/proto/ai_presentation.h"
#include "internal/proto/video_control.h"

namespace quarn::presentation::testing {

struct AgentPolicy {
  // "ready" for every chunk of a "show", "slide" or "packet".
  bool AckChunks = true;
  // "shown" after the last chunk of a picture, with this remark as Error.
  bool ShowPictures = true;
  std::string ShownRemark;
  // "stopped" for "stop".
  bool AnswerStop = true;
  // "ready" for "play".
  bool AcceptPlay = true;
  // The "ready" of a "play" that asks for Exact confirms it.
  bool ReadyExact = false;
  // A "play" for which it gives a text is refused with "error" and that text.
  std::function<std::string(const proto::AIPresentation&)> RefusePlay;
  // An ExactAck for every ExactTile.
  bool AckTiles = true;
};

class FakePresentationAgent {
 public:
  explicit FakePresentationAgent(AgentPolicy policy = {});
  ~FakePresentationAgent();
  FakePresentationAgent(const FakePresentationAgent&) = delete;
  FakePresentationAgent& operator=(const FakePresentationAgent&) = delete;

  // The Sender the answers go to.
  void Attach(const std::shared_ptr<Sender>& sender);
  // Answers go to `reply` as session messages instead of to a Sender: the
  // agent of a real session (null goes back to the Sender).
  void AttachReplies(std::function<void(const proto::Message&)> reply);
  // The send callback to build the Sender with.
  SendFunc Send();
  void SetPolicy(AgentPolicy policy);
  // Every message received from now on is stamped with this clock's time.
  void SetClock(base::Clock& clock);
  // Sends fail with this error for the messages the test picks.
  void FailSends(std::function<bool(const proto::AIPresentation&)> which, base::Error err);

  // Sends of any kind fail with this error for the messages the test picks.
  void FailMessages(std::function<bool(const proto::Message&)> which, base::Error err);

  // An answer of the script, delivered after those already due.
  void Answer(std::uint64_t id, std::string status, std::string error = "");
  // Waits until every answer due so far was delivered.
  void Flush();
  // Waits (real time, at most 10 s) until n messages arrived in all.
  bool WaitReceived(std::size_t n);
  std::vector<proto::AIPresentation> Received();
  // When each message arrived, in microseconds of the clock given to
  // SetClock since it was given; 0 without one.
  std::vector<std::uint64_t> Times();
  std::vector<proto::ExactTile> Tiles();
  std::vector<proto::ExactClear> Clears();
  // "op id" for each message received, with " more" for a chunk that has
  // more after it and the data's size for one with data; "clear generation"
  // for an ExactClear and "tile generation seq" for an ExactTile.
  std::vector<std::string> Log();

 private:
  using Reply = std::variant<proto::AIPresentationResult, proto::ExactAck>;

  base::Status receive(const proto::Message& m);
  base::Status receiveExact(const proto::Message& m, base::Bytes payload);
  void deliver();

  std::mutex mu_;
  std::condition_variable cv_;
  AgentPolicy policy_;                                      // guarded by mu_
  std::function<bool(const proto::AIPresentation&)> fail_;  // guarded by mu_
  base::Error fail_err_{"send failed"};                     // guarded by mu_
  std::function<bool(const proto::Message&)> fail_any_;     // guarded by mu_
  std::vector<proto::AIPresentation> received_;             // guarded by mu_
  std::vector<std::uint64_t> times_;                        // guarded by mu_
  base::Clock* clock_ = nullptr;                            // guarded by mu_
  base::SteadyTime epoch_{};                                // guarded by mu_
  std::vector<proto::ExactTile> tiles_;                     // guarded by mu_
  std::vector<proto::ExactClear> clears_;                   // guarded by mu_
  std::vector<std::string> log_;                            // guarded by mu_
  std::deque<Reply> answers_;                               // guarded by mu_
  std::size_t delivering_ = 0;                              // guarded by mu_
  bool stop_ = false;                                       // guarded by mu_
  std::weak_ptr<Sender> sender_;                            // guarded by mu_
  std::function<void(const proto::Message&)> reply_;        // guarded by mu_
  std::jthread thread_;
};

}  // namespace quarn::presentation::testing
