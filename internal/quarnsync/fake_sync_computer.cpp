#include "internal/quarnsync/fake_sync_computer.h"

#include <utility>

#include "internal/proto/sync.h"

namespace quarn::quarnsync::testing {

FakeSyncComputer::FakeSyncComputer(FakeSyncComputerOptions options)
    : options_(std::move(options)), sync_(options_.Sync) {
  transport::testing::FakeAgentOptions o;
  o.Hostname = options_.Hostname;
  o.QuarnID = options_.QuarnID;
  o.ByRole[proto::ChannelRole::kControl].Script = [this](transport::testing::FakeAgentChannel& ch) {
    serveControl(ch);
  };
  if (options_.Video) o.ByRole[proto::ChannelRole::kVideo].Script = options_.Video;
  o.ByRole[proto::ChannelRole::kSync].Script = [this](transport::testing::FakeAgentChannel& ch) {
    sync_.Serve(ch.TakeStream());
    std::lock_guard lock(mu_);
    ++channels_;
    cv_.notify_all();
  };
  if (options_.RefuseSync) {
    o.Refuse = [refusal = *options_.RefuseSync](
                   const proto::Hello& hello) -> std::optional<proto::Status> {
      if (hello.Role == proto::ChannelRole::kSync) return refusal;
      return std::nullopt;
    };
  }
  agent_ = std::make_unique<transport::testing::FakeAgent>(std::move(o));
}

FakeSyncComputer::~FakeSyncComputer() {
  // The agent first: its control loops end with their channels.
  agent_.reset();
  sync_.Stop();
}

void FakeSyncComputer::serveControl(transport::testing::FakeAgentChannel& ch) {
  {
    std::lock_guard lock(mu_);
    control_ = &ch;
  }
  for (;;) {
    base::Result<proto::MessagePtr> m = ch.Receive(std::chrono::seconds(1));
    if (!m) {
      if (base::Is(m.error(), base::ErrTimeout)) continue;
      break;
    }
    // A long session stays up only while its pings are answered.
    if (const auto* ping = proto::MessageAs<proto::Ping>(*m); ping != nullptr) {
      proto::Pong pong;
      pong.ID = ping->ID;
      pong.SentAtMicros = ping->SentAtMicros;
      std::lock_guard send(send_mu_);
      (void)ch.Send(pong);
      continue;
    }
    if (proto::MessageAs<proto::SyncOpen>(*m) == nullptr) continue;  // input
    {
      std::lock_guard lock(mu_);
      ++opens_;
      cv_.notify_all();
    }
    if (options_.ByHand) continue;
    std::lock_guard send(send_mu_);
    if (!sync_.Answer(**m, ch)) break;
  }
  std::lock_guard lock(mu_);
  if (control_ == &ch) control_ = nullptr;
}

int FakeSyncComputer::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

bool FakeSyncComputer::WaitOpens(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return opens_ >= n; });
}

int FakeSyncComputer::Channels() const {
  std::lock_guard lock(mu_);
  return channels_;
}

bool FakeSyncComputer::WaitChannels(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return channels_ >= n; });
}

base::Status FakeSyncComputer::Say(std::uint8_t reason, const std::string& text) {
  std::lock_guard send(send_mu_);
  transport::testing::FakeAgentChannel* ch = nullptr;
  {
    std::lock_guard lock(mu_);
    ch = control_;
  }
  if (ch == nullptr) return base::Fail("fake sync computer: no control channel");
  proto::SyncState st;
  st.Reason = reason;
  st.Text = text;
  return ch->Send(st);
}

}  // namespace quarn::quarnsync::testing
