/*
 * Stands in for the far end of a Sender. Messages come in on the sending thread through receive,
 * which records them and queues the answers the policy calls for; the agent's own thread takes
 * these in order and hands them to the Sender or the reply function. Both sides share mu_ and one
 * condition variable, which signals new answers, finished deliveries, arrivals and the stop alike.
 * An answer that comes due with no receiver attached is dropped.
 */
#include "internal/presentation/fake_presentation_agent.h"

#include <chrono>
#include <utility>

namespace quarn::presentation::testing {

FakePresentationAgent::FakePresentationAgent(AgentPolicy policy) : policy_(std::move(policy)) {
  // Started in the body, when the members the thread uses are all built.
  thread_ = std::jthread([this] { deliver(); });
}

FakePresentationAgent::~FakePresentationAgent() {
  {
    // The lock has to be released before the join, because deliver needs it to see stop_ and
    // leave. Answers still queued are delivered first.
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

void FakePresentationAgent::Attach(const std::shared_ptr<Sender>& sender) {
  std::lock_guard lock(mu_);
  // Held weakly: the agent does not keep the Sender alive, and answers due after its end go
  // nowhere.
  sender_ = sender;
}

void FakePresentationAgent::AttachReplies(std::function<void(const proto::Message&)> reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

SendFunc FakePresentationAgent::Send() {
  // The callback holds a bare pointer to the agent, which must therefore outlive whatever sends
  // through it.
  return [this](const proto::Message& m) { return receive(m); };
}

void FakePresentationAgent::SetPolicy(AgentPolicy policy) {
  std::lock_guard lock(mu_);
  policy_ = std::move(policy);
}

void FakePresentationAgent::SetClock(base::Clock& clock) {
  std::lock_guard lock(mu_);
  clock_ = &clock;
  // Times are counted from this moment; messages recorded earlier keep their stamp of 0.
  epoch_ = clock.Now();
}

std::vector<std::uint64_t> FakePresentationAgent::Times() {
  std::lock_guard lock(mu_);
  return times_;
}

void FakePresentationAgent::FailMessages(std::function<bool(const proto::Message&)> which,
                                         base::Error err) {
  std::lock_guard lock(mu_);
  fail_any_ = std::move(which);
  fail_err_ = std::move(err);
}

void FakePresentationAgent::FailSends(std::function<bool(const proto::AIPresentation&)> which,
                                      base::Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(which);
  fail_err_ = std::move(err);
}

base::Status FakePresentationAgent::receive(const proto::Message& m) {
  // The wire's own checks, both ways.
  QUARN_ASSIGN_OR_RETURN(base::Bytes payload, m.EncodePayload());
  {
    // Locked only for this check, since receiveExact takes mu_ itself. The picker runs under the
    // lock and must not call back into the agent.
    std::lock_guard lock(mu_);
    if (fail_any_ && fail_any_(m)) return base::Fail(fail_err_);
  }
  if (m.Type() == proto::ExactTile::kType || m.Type() == proto::ExactClear::kType) {
    return receiveExact(m, std::move(payload));
  }
  if (m.Type() != proto::AIPresentation::kType) {
    return base::Fail(
        base::Errorf("fake agent: message kind {} on the presentation path", m.Type()));
  }
  QUARN_ASSIGN_OR_RETURN(proto::AIPresentation p,
                         proto::AIPresentation::Decode(base::Blob(std::move(payload))));
  std::lock_guard lock(mu_);
  // A send failed by the script is neither logged nor answered, as if it had never arrived.
  if (fail_ && fail_(p)) return base::Fail(fail_err_);
  // Only queues the answer, with mu_ held by receive; the delivery thread can take it once receive
  // has returned and let the lock go.
  auto answer = [&](std::string status, std::string error = "") {
    proto::AIPresentationResult a;
    a.ID = p.ID;
    a.Status = std::move(status);
    a.Error = std::move(error);
    answers_.push_back(std::move(a));
  };
  const std::string& op = p.Operation;
  // The last chunk of a picture can earn two answers, in this order: a "show" of two chunks gets
  // ready, ready, shown under the default policy.
  if ((op == "show" || op == "slide" || op == "packet") && policy_.AckChunks) answer("ready");
  if (op == "show" && !p.More && policy_.ShowPictures) answer("shown", policy_.ShownRemark);
  if (op == "stop" && policy_.AnswerStop) answer("stopped");
  if (op == "play" && policy_.AcceptPlay) {
    const std::string refusal = policy_.RefusePlay ? policy_.RefusePlay(p) : "";
    if (!refusal.empty()) {
      answer("error", refusal);
    } else {
      answer("ready");
      // Marks the answer just queued; Exact is confirmed only if the play asked for it and the
      // policy agrees.
      std::get<proto::AIPresentationResult>(answers_.back()).Exact = p.Exact && policy_.ReadyExact;
    }
  }
  // Built before p is moved away below. A first chunk of 1024 bytes for picture 7 reads "show 7
  // 1024 more".
  std::string line = p.Operation + " " + std::to_string(p.ID);
  if (!p.Data.empty()) line += " " + std::to_string(p.Data.size());
  if (p.More) line += " more";
  log_.push_back(std::move(line));
  received_.push_back(std::move(p));
  // Grows in step with received_, so entry i of Times belongs to entry i of Received.
  times_.push_back(clock_ == nullptr ? 0
                                     : static_cast<std::uint64_t>(
                                           std::chrono::duration_cast<std::chrono::microseconds>(
                                               clock_->Now() - epoch_)
                                               .count()));
  cv_.notify_all();
  return base::Ok();
}

// Tiles and clears do not enter received_, so WaitReceived does not count them; log_ alone shows
// their order among the other messages. A clear gets no answer.
base::Status FakePresentationAgent::receiveExact(const proto::Message& m, base::Bytes payload) {
  std::lock_guard lock(mu_);
  if (m.Type() == proto::ExactClear::kType) {
    QUARN_ASSIGN_OR_RETURN(proto::ExactClear c,
                           proto::ExactClear::Decode(base::Blob(std::move(payload))));
    log_.push_back("clear " + std::to_string(c.Generation));
    clears_.push_back(std::move(c));
  } else {
    QUARN_ASSIGN_OR_RETURN(proto::ExactTile t,
                           proto::ExactTile::Decode(base::Blob(std::move(payload))));
    log_.push_back("tile " + std::to_string(t.Generation) + " " + std::to_string(t.Seq));
    if (policy_.AckTiles) {
      proto::ExactAck ack;
      ack.Generation = t.Generation;
      ack.Seq = t.Seq;
      answers_.push_back(ack);
    }
    tiles_.push_back(std::move(t));
  }
  cv_.notify_all();
  return base::Ok();
}

// The id is not checked against the messages received, so a test can also answer something that
// was never sent.
void FakePresentationAgent::Answer(std::uint64_t id, std::string status, std::string error) {
  proto::AIPresentationResult a;
  a.ID = id;
  a.Status = std::move(status);
  a.Error = std::move(error);
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(a));
  cv_.notify_all();
}

void FakePresentationAgent::deliver() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !answers_.empty(); });
    // After a stop the wait no longer blocks, and the loop goes on until the queue is empty.
    if (answers_.empty()) return;
    Reply a = std::move(answers_.front());
    answers_.pop_front();
    // Covers the time when an answer has left the queue but not yet reached its receiver; without
    // it Flush could return too early.
    ++delivering_;
    auto sender = sender_.lock();
    auto reply = reply_;
    // The receiver is called without mu_, since it may send again at once and so enter receive.
    lock.unlock();
    // Through the wire form, as the session's reader would see it.
    if (auto* result = std::get_if<proto::AIPresentationResult>(&a)) {
      auto payload = result->EncodePayload();
      if (reply) {
        reply(*result);
      } else if (sender && payload) {
        auto decoded = proto::AIPresentationResult::Decode(base::Blob(std::move(*payload)));
        if (decoded) sender->Deliver(*decoded);
      }
    } else {
      auto payload = std::get<proto::ExactAck>(a).EncodePayload();
      if (reply) {
        reply(std::get<proto::ExactAck>(a));
      } else if (sender && payload) {
        auto decoded = proto::ExactAck::Decode(base::Blob(std::move(*payload)));
        if (decoded) sender->DeliverExact(*decoded);
      }
    }
    // Let go before the lock is taken: if this was the last reference, the Sender is destroyed
    // here without mu_ held, and before Flush can return.
    sender.reset();
    reply = nullptr;
    lock.lock();
    --delivering_;
    cv_.notify_all();
  }
}

void FakePresentationAgent::Flush() {
  std::unique_lock lock(mu_);
  // Must not be called from the reply function, whose own delivery keeps delivering_ above zero
  // until it returns.
  cv_.wait(lock, [&] { return stop_ || (answers_.empty() && delivering_ == 0); });
}

bool FakePresentationAgent::WaitReceived(std::size_t n) {
  std::unique_lock lock(mu_);
  // The count runs from the agent's construction, not from the last wait; false means the time ran
  // out.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= n; });
}

std::vector<proto::AIPresentation> FakePresentationAgent::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> FakePresentationAgent::Log() {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<proto::ExactTile> FakePresentationAgent::Tiles() {
  std::lock_guard lock(mu_);
  return tiles_;
}

std::vector<proto::ExactClear> FakePresentationAgent::Clears() {
  std::lock_guard lock(mu_);
  return clears_;
}

}  // namespace quarn::presentation::testing
