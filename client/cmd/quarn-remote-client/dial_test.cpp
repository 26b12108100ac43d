#include "client/cmd/quarn-remote-client/dial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/errors.h"
#include "client/cmd/quarn-remote-client/update_notice.h"
#include "internal/base/chan.h"
#include "internal/base/stream.h"
#include "internal/discovery/service.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/frame.h"
#include "internal/testkit/certs.h"
#include "internal/transport/fake_agent.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;
using transport::testing::FakeAgent;
using transport::testing::FakeAgentChannel;
using transport::testing::FakeAgentOptions;

// An agent without TLS, as --debug-no-tls reaches one: every channel's hello
// is answered and accepted, and the channel stays open until the client
// closes it or the agent ends.
class PlainAgent {
 public:
  PlainAgent() {
    auto listener = base::ListenTCP("127.0.0.1", 0);
    if (!listener) std::abort();  // loopback is always there in tests
    listener_ = std::move(*listener);
    std::tie(ctx_, stop_) = base::WithCancel(base::Context::Background());
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }
  ~PlainAgent() {
    stop_();
    (void)listener_->Close();
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (const auto& s : streams_) (void)s->Close();
    }
    handlers_.clear();  // joins
  }
  PlainAgent(const PlainAgent&) = delete;
  PlainAgent& operator=(const PlainAgent&) = delete;

  std::uint16_t Port() const { return listener_->Port(); }
  int Connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(streams_.size());
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto conn = listener_->Accept(ctx_);
      if (!conn) return;
      std::shared_ptr<base::Stream> stream = std::move(*conn);
      {
        std::lock_guard lock(mu_);
        streams_.push_back(stream);
      }
      handlers_.emplace_back([stream] { serve(*stream); });
    }
  }

  static void serve(base::Stream& stream) {
    auto first = proto::ReadMsg(stream);
    if (!first) return;
    const auto* client = proto::MessageAs<proto::Hello>(*first);
    if (client == nullptr) return;
    proto::Hello hello;
    hello.Kind = client->Kind;
    hello.Role = client->Role;
    hello.SessionID = client->SessionID;
    hello.Codecs = {proto::Codec::kH264};
    hello.Hostname = "plain-agent";
    hello.Username = "agent-user";
    if (!proto::WriteMsg(stream, hello)) return;
    if (!proto::WriteMsg(stream, transport::testing::FakeAgentOpening::Accept())) return;
    while (proto::ReadMsg(stream)) {
    }
  }

  std::unique_ptr<base::Listener> listener_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc stop_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::Stream>> streams_;  // guarded by mu_
  std::vector<std::jthread> handlers_;                  // the acceptor's, then joined
  std::jthread acceptor_;
};

class DialTest : public ::testing::Test, protected testing::AppFixture {
 protected:
  std::unique_ptr<ViewerApplication> newApp(ViewerServices services) {
    return std::make_unique<ViewerApplication>(std::move(services), Runner);
  }

  static ConnectionTarget targetOf(const FakeAgent& agent) {
    return {.Address = agent.Address(), .Identity = agent.Address()};
  }

  // Waits for the next Ping on the agent's side of a channel, skipping any
  // other message.
  static bool receivePing(FakeAgentChannel& channel) {
    for (int i = 0; i < 8; ++i) {
      auto m = channel.Receive();
      if (!m) return false;
      if (dynamic_cast<const proto::Ping*>(m->get()) != nullptr) return true;
    }
    return false;
  }
};

TEST_F(DialTest, PingsTheControlChannelEverySecondUntilTheWindowTakesTheSession) {
  FakeAgent agent;
  auto app = newApp(Services());
  app->Open(targetOf(agent), agent.Address(), false);
  auto window = Runner->NextStarted();
  ASSERT_NE(window, nullptr);
  auto handover = window->TakeHandover();
  ASSERT_TRUE(handover);
  ASSERT_FALSE(handover->Err.has_value()) << handover->Err->Message();
  EXPECT_EQ(window->Peer(), "key:" + agent.Key());
  auto video = agent.Next();
  auto control = agent.Next();
  ASSERT_TRUE(video.has_value() && control.has_value());
  ASSERT_EQ((*control)->Role(), proto::ChannelRole::kControl);

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Clock.WaitForTimers(1));
    Clock.Advance(1s);
    ASSERT_TRUE(receivePing(**control)) << "ping " << i;
  }

  // The window takes the session: the pinger ends and stays quiet.
  handover->StopWarm();
  handover->StopWarm();
  auto session = handover->Session;
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(window->TakeHandover().has_value());
  // No timer waits for a tick any more.
  for (int i = 0; i < 10000 && Clock.Timers() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Clock.Timers(), 0);
  Clock.Advance(3s);
  auto quiet = (*control)->Receive(100ms);
  EXPECT_FALSE(quiet.has_value());

  session->Close();
  window->Cancel();
  EXPECT_TRUE(app->Done().WaitFor(10s));
}

TEST_F(DialTest, PingerEndsWhenAPingCannotBeSent) {
  FakeAgent agent;
  auto app = newApp(Services());
  app->Open(targetOf(agent), "", false);
  auto window = Runner->NextStarted();
  ASSERT_NE(window, nullptr);
  auto handover = window->TakeHandover();
  ASSERT_TRUE(handover);
  auto session = handover->Session;
  ASSERT_NE(session, nullptr);
  session->Close();
  ASSERT_TRUE(Clock.WaitForTimers(1));
  Clock.Advance(1s);
  // After its tick, a live pinger would set the timer of the next one.
  for (int i = 0; i < 10000 && Clock.Timers() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(Clock.WaitForTimers(1, 300ms));
  EXPECT_FALSE(window->Context().Done());
  window->Cancel();
}

// A resolution error skips the dial: the window opens with the error.
TEST_F(DialTest, ResolutionErrorOpensTheWindowWithoutDialling) {
  ViewerServices services = Services();
  services.Browser = [] {
    std::vector<discovery::Service> list(2);
    for (std::size_t i = 0; i < list.size(); ++i) {
      list[i].Name = "Desk._quarnremote._tcp.local.";
      list[i].QuarnID = i == 0 ? "aaa-111" : "bbb-222";
      list[i].IPs = {"192.0.2." + std::to_string(10 + i)};
      list[i].Port = 4771;
      list[i].Protocol = 48;
    }
    return list;
  };
  auto app = newApp(std::move(services));
  app->Open({.Address = "192.0.2.10:4771", .Identity = "service:desk._quarnremote._tcp.local"}, "",
            false);
  auto window = Runner->NextStarted();
  ASSERT_NE(window, nullptr);
  auto handover = window->TakeHandover();
  ASSERT_TRUE(handover && handover->Err);
  EXPECT_EQ(handover->Err->Message(),
            "multiple discovered computers have the selected service name");
  EXPECT_EQ(handover->Session, nullptr);
  EXPECT_EQ(PolicyCalls.load(), 0);
  window->Cancel();
  EXPECT_TRUE(app->Done().WaitFor(10s));
}

// Two addresses of one agent: the second dial ends when the agent's key is
// verified, its window is never shown, and what the user typed goes to the
// window that already shows the computer.
TEST_F(DialTest, ASecondDialReachingTheSameKeyHandsItsAddressToTheOwner) {
  testkit::Cert cert = testkit::MakeCert({});
  FakeAgentOptions options;
  options.Certificates = {base::tls::KeyPair(cert.X509.get(), cert.Key.get())};
  FakeAgent first(options);
  FakeAgent second(options);
  ASSERT_EQ(first.Key(), second.Key());

  base::Chan<base::Error> errors(4);
  ViewerServices services = Services();
  services.ExplainProtocol = [&](std::string_view, std::string_view, const base::Error& err) {
    (void)errors.TrySend(err);
    return err;
  };
  auto app = newApp(std::move(services));
  app->Open(targetOf(first), "first typed", false);
  auto owner = Runner->NextStarted();
  ASSERT_NE(owner, nullptr);
  {
    auto handover = owner->TakeHandover();
    ASSERT_TRUE(handover);
    ASSERT_NE(handover->Session, nullptr);
  }
  app->DesktopReady(owner);  // connected: later typed addresses are recorded at once

  app->Open(targetOf(second), "second typed", false);
  auto err = errors.RecvFor(base::Context::Background(), 10s);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "computer already has a viewer window");
  const auto* existing = err->As<ExistingWindowError>();
  ASSERT_NE(existing, nullptr);
  EXPECT_EQ(existing->Owner.lock(), owner);

  EXPECT_FALSE(owner->Context().Done());
  app.reset();  // joins the second dial
  EXPECT_EQ(Runner->Runs(), 1);
  EXPECT_EQ(second.Connections(), 1);
  auto rows = Store->Database()->TextSettings(preferences::kAddressesScope);
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  std::set<std::string> stored;
  for (const auto& [slot, address] : *rows) stored.insert(address);
  EXPECT_EQ(stored, (std::set<std::string>{"first typed", "second typed"}));
}

// Without TLS no key is verified during the dial: the session's remote
// address is the identity bound after it, and a second window that reaches
// the same agent under another alias loses there, closing its session.
TEST_F(DialTest, WithoutTLSASecondDialLosesWhenItsSessionAddressIsBound) {
  PlainAgent agent;
  ViewerServices services = Services();
  services.Options.NoTLS = true;
  auto app = newApp(std::move(services));
  const std::string address = fmt::format("127.0.0.1:{}", agent.Port());
  app->Open({.Address = address, .Identity = address}, "first typed", false);
  auto owner = Runner->NextStarted();
  ASSERT_NE(owner, nullptr);
  {
    // Looked at and put back: the window still holds its session.
    auto handover = owner->TakeHandover();
    ASSERT_TRUE(handover);
    ASSERT_FALSE(handover->Err.has_value()) << handover->Err->Message();
    owner->SetHandover(std::move(*handover));
  }
  EXPECT_EQ(owner->Peer(), "debug-address:" + address);
  app->DesktopReady(owner);

  // The port written with a leading zero: another alias, the same agent.
  const std::string other = fmt::format("127.0.0.1:0{}", agent.Port());
  app->Open({.Address = other, .Identity = other}, "second typed", false);
  // Focusing the owner is the loser's last step.
  std::shared_ptr<ViewerWindow> focus;
  for (int i = 0; i < 10000 && !focus; ++i) {
    focus = owner->TakeFocusTarget();
    if (!focus) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(focus, owner);
  EXPECT_EQ(agent.Connections(), 4);
  EXPECT_EQ(Runner->Runs(), 1);
  EXPECT_FALSE(owner->Context().Done());

  app.reset();
  auto rows = Store->Database()->TextSettings(preferences::kAddressesScope);
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  std::set<std::string> stored;
  for (const auto& [slot, text] : *rows) stored.insert(text);
  EXPECT_EQ(stored, (std::set<std::string>{"first typed", "second typed"}));
}

// An agent of another protocol: the window opens with the version notice of
// what the computer list tells about that agent, the mismatch beneath it.
TEST_F(DialTest, AProtocolMismatchOpensTheWindowWithTheAgentsVersionNotice) {
  FakeAgentOptions options;
  options.ALPN = {};
  FakeAgent agent(options);
  ViewerServices services = Services();
  services.Browser = [port = agent.Port()] {
    discovery::Service s;
    s.Name = "Desk.";
    // Loopback is no usable LAN address; announced without addresses, the
    // host name is the entry's endpoint.
    s.Hostname = "127.0.0.1";
    s.Port = port;
    s.Protocol = 49;
    s.Version = "v0.90.0";
    return std::vector<discovery::Service>{s};
  };
  auto app = newApp(std::move(services));
  app->Open(targetOf(agent), "", false);
  auto window = Runner->NextStarted();
  ASSERT_NE(window, nullptr);
  auto handover = window->TakeHandover();
  ASSERT_TRUE(handover);
  auto err = handover->Err;
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(transport::ErrProtocolMismatch));
  EXPECT_NE(err->As<UpdateError>(), nullptr);
  EXPECT_EQ(err->Message(), UpdateNotice("0.90.0", 49));
  EXPECT_TRUE(err->Message().starts_with("This computer runs Quarn Zirare 0.90.0; please update"))
      << err->Message();
  window->Cancel();
  EXPECT_TRUE(app->Done().WaitFor(10s));
}

}  // namespace
}  // namespace quarn::remote_client
