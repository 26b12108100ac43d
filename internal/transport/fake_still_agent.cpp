#include "internal/transport/fake_still_agent.h"

#include <mutex>
#include <thread>

#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"

namespace quarn::transport::testing {

struct FakeStillAgent::State {
  FakeStillAgentOptions Options;
  mutable std::mutex Mu;
  int Sessions = 0;
  int Ended = 0;
  std::shared_ptr<FakeAgentChannel> Newest;
  FakeAgentChannel* NewestVideo = nullptr;
  std::vector<bool> Indicators;
  std::vector<StillReceived> Received;
  std::vector<base::Bytes> Certificates;
  std::vector<proto::AIRequest> Requests;
  std::vector<proto::AIWorkflow> Workflows;
  // One writer at a time on a channel: the serving thread's answers and
  // the test's sends.
  std::mutex SendMu;
  std::mutex VideoSendMu;

  base::Status SendOn(FakeAgentChannel& ch, const proto::Message& m) {
    std::lock_guard lock(SendMu);
    return ch.Send(m);
  }

  base::Status SendVideo(const proto::Message& m) {
    std::lock_guard lock(Mu);
    if (NewestVideo == nullptr) return base::Fail("no video channel is open");
    // Sent under Mu, so that the channel cannot end meanwhile.
    std::lock_guard send(VideoSendMu);
    return NewestVideo->Send(m);
  }

  // Runs on the agent's thread of a video channel until the client closes it.
  void ServeVideo(FakeAgentChannel& ch) {
    {
      std::lock_guard lock(Mu);
      NewestVideo = &ch;
    }
    while (!ch.WaitClosed(std::chrono::seconds(3600))) {
    }
    std::lock_guard lock(Mu);
    if (NewestVideo == &ch) NewestVideo = nullptr;
  }

  void Note(StillReceived r) {
    std::lock_guard lock(Mu);
    Received.push_back(r);
  }

  // Runs on the agent's thread of the control channel until it closes.
  void Serve(FakeAgentChannel& ch, const std::shared_ptr<FakeAgentChannel>& shared) {
    {
      std::lock_guard lock(Mu);
      ++Sessions;
      Newest = shared;
      Certificates.push_back(ch.ClientCertificates().empty() ? base::Bytes{}
                                                             : ch.ClientCertificates().front());
    }
    const auto opened = std::chrono::steady_clock::now();
    bool ready_sent = !Options.Ready.has_value();
    for (;;) {
      if (!ready_sent && std::chrono::steady_clock::now() - opened >= *Options.Ready) {
        ready_sent = true;
        if (!SendOn(ch, FakeAgentOpening::Accept())) break;
      }
      auto m = ch.Receive(std::chrono::milliseconds(20));
      if (!m) {
        if (base::Is(m.error(), base::ErrTimeout)) continue;
        break;
      }
      const auto* ping = proto::MessageAs<proto::Ping>(*m);
      Note({(*m)->Type(), ping != nullptr && ping->ID == 0 && ping->SentAtMicros == 0});
      if (const auto* r = proto::MessageAs<proto::AIRequest>(*m)) {
        std::lock_guard lock(Mu);
        Requests.push_back(*r);
      }
      if (const auto* w = proto::MessageAs<proto::AIWorkflow>(*m)) {
        std::lock_guard lock(Mu);
        Workflows.push_back(*w);
      }
      if (const auto* r = proto::MessageAs<proto::Recording>(*m)) {
        std::lock_guard lock(Mu);
        Indicators.push_back(r->On);
      }
      if (Options.Answer && (proto::MessageAs<proto::AIRequest>(*m) != nullptr ||
                             proto::MessageAs<proto::AIWorkflow>(*m) != nullptr)) {
        Options.Answer(**m,
                       [this, &ch](const proto::Message& answer) { (void)SendOn(ch, answer); });
      }
      if (const auto* w = proto::MessageAs<proto::AIWorkflow>(*m); w != nullptr && Options.Record) {
        for (const auto& v : Options.Record(*w)) (void)SendVideo(*v);
      }
      if (ping != nullptr && Options.AnswerPings) {
        proto::Pong pong;
        pong.ID = ping->ID;
        pong.SentAtMicros = ping->SentAtMicros;
        (void)SendOn(ch, pong);
      }
    }
    std::lock_guard lock(Mu);
    ++Ended;
  }
};

FakeStillAgent::FakeStillAgent(FakeStillAgentOptions options) : state_(std::make_shared<State>()) {
  state_->Options = std::move(options);
  FakeAgentOptions agent = state_->Options.Agent;
  FakeAgentOpening control = agent.Opening;
  // The channel is shared so that the test can send on it while it is
  // served; the agent hands its own reference to Next() afterwards.
  control.Script = [state = state_](FakeAgentChannel& ch) {
    std::shared_ptr<FakeAgentChannel> alias(std::shared_ptr<FakeAgentChannel>{}, &ch);
    state->Serve(ch, alias);
    std::lock_guard lock(state->Mu);
    if (state->Newest.get() == &ch) state->Newest.reset();
  };
  agent.ByRole[proto::ChannelRole::kControl] = std::move(control);
  // With a recording side the agent keeps its video channel to send on;
  // without one the channel goes to Next() as it opens.
  if (state_->Options.Record) {
    FakeAgentOpening video = agent.ByRole.contains(proto::ChannelRole::kVideo)
                                 ? agent.ByRole[proto::ChannelRole::kVideo]
                                 : agent.Opening;
    video.Script = [state = state_](FakeAgentChannel& ch) { state->ServeVideo(ch); };
    agent.ByRole[proto::ChannelRole::kVideo] = std::move(video);
  }
  agent_ = std::make_unique<FakeAgent>(std::move(agent));
}

FakeStillAgent::~FakeStillAgent() { agent_.reset(); }

int FakeStillAgent::Sessions() const {
  std::lock_guard lock(state_->Mu);
  return state_->Sessions;
}

int FakeStillAgent::Ended() const {
  std::lock_guard lock(state_->Mu);
  return state_->Ended;
}

base::Status FakeStillAgent::Send(const proto::Message& m) {
  std::unique_lock lock(state_->Mu);
  FakeAgentChannel* ch = state_->Newest.get();
  if (ch == nullptr) return base::Fail("no control channel is open");
  // Sent under Mu, so that the channel cannot end its serving meanwhile.
  return state_->SendOn(*ch, m);
}

base::Status FakeStillAgent::SendVideo(const proto::Message& m) { return state_->SendVideo(m); }

std::vector<bool> FakeStillAgent::Indicators() const {
  std::lock_guard lock(state_->Mu);
  return state_->Indicators;
}

void FakeStillAgent::EndSession() {
  std::lock_guard lock(state_->Mu);
  if (state_->Newest) state_->Newest->Close();
}

std::vector<base::Bytes> FakeStillAgent::ControlCertificates() const {
  std::lock_guard lock(state_->Mu);
  return state_->Certificates;
}

std::vector<StillReceived> FakeStillAgent::Received() const {
  std::lock_guard lock(state_->Mu);
  return state_->Received;
}

std::vector<proto::AIRequest> FakeStillAgent::Requests() const {
  std::lock_guard lock(state_->Mu);
  return state_->Requests;
}

std::vector<proto::AIWorkflow> FakeStillAgent::Workflows() const {
  std::lock_guard lock(state_->Mu);
  return state_->Workflows;
}

bool FakeStillAgent::WaitUntil(const std::function<bool(const FakeStillAgent&)>& done,
                               std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done(*this)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quarn::transport::testing
