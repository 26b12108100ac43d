/*
 * Runs Dial and Session against a FakeAgent on loopback that keeps the connections, hellos and
 * client certificates it saw, so a case can compare both ends. The fixture builds working options
 * with a pin store for the agent's key; a case edits them, dials, and takes the agent's channels
 * with Next, video before control. Failure cases also look at what the agent saw, such as a closed
 * stream or a connection count, to show how far the dial got. Timing cases keep the expected limit
 * and the competing ones far apart, so that a wrong choice shows in the elapsed time.
 */
#include "internal/transport/dial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <thread>

#include "internal/homegroup/group.h"
#include "internal/homegroup/homegroup_test_util.h"
#include "internal/proto/sync.h"
#include "internal/testkit/results.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/fake_agent.h"

namespace quarn::transport {

// Session names this struct as a friend in quarn::transport, so it has to stay outside the unnamed
// namespace below; in there it would be another type without access.
struct SessionTestAccess {
  static void SetSyncAttempts(Session& s, std::uint64_t n) {
    std::lock_guard lock(s.sync_mu_);
    s.sync_attempts_ = n;
  }
};

namespace {

using namespace std::chrono_literals;
using proto::ChannelRole;
using testing::FakeAgent;
using testing::FakeAgentOpening;
using testing::FakeAgentOptions;

// A port on loopback where nothing listens.
std::string closedAddress() {
  // Port 0 lets the system pick a free port. Closing the listener gives the port up again, so a
  // later connect to it is refused at once instead of running into the connect limit.
  auto l = base::ListenTCP("127.0.0.1", 0);
  std::string address = "127.0.0.1:" + std::to_string((*l)->Port());
  (void)(*l)->Close();
  return address;
}

class DialTest : public ::testing::Test {
 protected:
  // Each agent gets a fingerprint folder of its own: an agent of an earlier
  // case may have listened on the same loopback port (the system hands a
  // freed port out again) with another key, which reads as a changed
  // identity.
  DialOptions options(const FakeAgent& agent) {
    // An agent with the same key keeps its store, so a second dial within a case meets a key that
    // is already pinned. The member starts empty, so the first call creates a store.
    if (agent.Key() != pinned_key_) {
      pinned_key_ = agent.Key();
      pins_ = std::make_shared<Pins>(tmp_ / ("fingerprints-" + pinned_key_));
    }
    DialOptions o;
    o.Address = agent.Address();
    o.Pins = pins_;
    o.Hello.Hostname = "viewer-host";
    o.Hello.Username = "viewer";
    o.Hello.Codecs = {proto::Codec::kAV1, proto::Codec::kH264};
    return o;
  }

  testkit::TempDir tmp_;
  std::shared_ptr<Pins> pins_;
  std::string pinned_key_;
  base::Context bg_ = base::Context::Background();
};

TEST_F(DialTest, OpensVideoThenControlUnderOneSessionID) {
  FakeAgent agent;
  DialOptions o = options(agent);
  std::vector<std::string> verified;
  o.OnVerifiedPeer = [&](const std::string& key) {
    verified.push_back(key);
    return base::Ok();
  };
  auto session = Dial(bg_, o);
  ASSERT_TRUE(session) << session.error().Message();

  // The agent's list is in order of arrival, which is how the video-before-control order is
  // checked. Both hellos must carry the session's random identifier, since that is what joins the
  // two channels.
  auto hellos = agent.Hellos();
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[0].Role, ChannelRole::kVideo);
  EXPECT_EQ(hellos[1].Role, ChannelRole::kControl);
  EXPECT_EQ(hellos[0].SessionID, (*session)->ID);
  EXPECT_EQ(hellos[1].SessionID, (*session)->ID);
  EXPECT_EQ(hellos[0].Hostname, "viewer-host");
  EXPECT_EQ((*session)->AgentHello.Hostname, "agent-host");
  EXPECT_EQ((*session)->AgentHello.QuarnID, "0a1-f9c");
  // One entry although two channels were secured: the callback runs after the video handshake and
  // not again for control.
  EXPECT_EQ(verified, std::vector<std::string>{agent.Key()});
  // First use pinned the agent's key under its address.
  EXPECT_TRUE(std::filesystem::exists(pins_->PinPath(agent.Address())));

  auto video = agent.Next();
  auto control = agent.Next();
  ASSERT_TRUE(video && control);
  EXPECT_EQ((*video)->Protocol(), "quarn-remote/48");
  EXPECT_EQ((*video)->Role(), ChannelRole::kVideo);
  EXPECT_EQ((*control)->Role(), ChannelRole::kControl);

  // Accepted channels have no deadline left and carry messages both ways.
  proto::Ping ping;
  // The number is arbitrary; finding 7 again on the agent's side shows that the payload arrived,
  // not merely some Ping.
  ping.ID = 7;
  ASSERT_TRUE((*session)->Control->Send(ping));
  auto got = (*control)->Receive();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(proto::MessageAs<proto::Ping>(*got)->ID, 7u);
  ASSERT_TRUE((*video)->Send(ping));
  auto back = (*session)->Video->Receive();
  ASSERT_TRUE(back) << back.error().Message();

  (*session)->Close();
  (*session)->Close();
  EXPECT_TRUE((*session)->Context.Done());
  EXPECT_TRUE((*video)->WaitClosed());
  EXPECT_TRUE((*control)->WaitClosed());
  // Close has closed the control peer as well, so Send reports an error.
  EXPECT_FALSE((*session)->Control->Send(ping));
}

TEST_F(DialTest, OptionChecksComeBeforeAnyConnection) {
  FakeAgent agent;
  // An empty identity is enough, because the option checks look only at whether the pointer is
  // set.
  auto home = std::make_shared<homegroup::Identity>();
  struct Case {
    const char* Name;
    std::function<void(DialOptions&)> Edit;
    std::string Want;
  };
  // Each edit is applied to options that would otherwise dial successfully, so the edit alone
  // explains the error. The wanted texts also pin down which of the checks in Dial answers.
  const std::vector<Case> cases = {
      {"home error", [](DialOptions& o) { o.HomeError = base::Error("membership unreadable"); },
       "membership unreadable"},
      {"diagnostic first use",
       [](DialOptions& o) {
         o.DebugNoTLS = true;
         o.ConfirmFirstUse = true;
       },
       "invalid home group route"},
      {"expected key with home group",
       [&](DialOptions& o) {
         o.HomeGroup = home;
         // The check asks only whether the key is non-empty. Pins stay set here, so the later
         // fingerprint store check could not be the one that fails.
         o.ExpectedKey = std::string(64, 'a');
       },
       "invalid home group route"},
      {"nothing to check with", [](DialOptions& o) { o.Pins.reset(); },
       "TLS requires a fingerprint store"},
      {"first use without pins",
       [&](DialOptions& o) {
         o.Pins.reset();
         o.HomeGroup = home;
         // Without this line the route would pass the check with no pins, since a home group alone
         // is judged by its member certificate.
         o.ConfirmFirstUse = true;
       },
       "TLS requires a fingerprint store"},
  };
  for (const auto& c : cases) {
    DialOptions o = options(agent);
    c.Edit(o);
    EXPECT_EQ(testkit::ErrorText(Dial(bg_, o)), c.Want) << c.Name;
  }
  // The agent was listening the whole time, so a count of zero shows that the options were refused
  // before any connect.
  EXPECT_EQ(agent.Connections(), 0);
}

TEST_F(DialTest, AgentWithoutOurProtocolIsAMismatch) {
  const std::string want = "Please update Quarn Zirare on both computers to protocol 48.";
  // No common application protocol, none negotiated, and a frame with
  // another protocol byte after TLS.
  for (auto alpn : std::vector<std::vector<std::string>>{{"quarn-remote/47"}, {}}) {
    FakeAgentOptions ao;
    ao.ALPN = alpn;
    FakeAgent agent(ao);
    auto s = Dial(bg_, options(agent));
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrProtocolMismatch)) << s.error().Message();
    EXPECT_EQ(s.error().Message(), want);
  }
  FakeAgentOptions ao;
  // The default application protocol lets TLS succeed, so the mismatch can come only from the
  // protocol byte 47. A size of 0 is enough, as that byte is checked before any payload is read.
  ao.Opening.RawInsteadOfHello = FakeAgent::Header(47, proto::kinds::kHello, 0);
  FakeAgent agent(ao);
  auto s = Dial(bg_, options(agent));
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrProtocolMismatch));
}

TEST_F(DialTest, AgentAnswersThatDoNotOpenTheChannel) {
  struct Case {
    const char* Name;
    FakeAgentOpening Opening;
    std::string Want;        // whole text, or
    std::string WantPrefix;  // its beginning
    // Codes are 8-bit and include 0, so -1 is free to mean that no RefusalError is expected.
    int RefusalCode = -1;    // RefusalError carried
  };
  // Starts from the default opening and changes one aspect, which leaves the rest of the agent's
  // behaviour as in a successful dial.
  auto opening = [](auto edit) {
    FakeAgentOpening o;
    edit(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"status before the hello",
       opening([](auto& o) { o.StatusInsteadOfHello = FakeAgentOpening::Answer(3, "busy"); }),
       "agent refused (3): busy", "", 3},
      {"refused after the hello",
       opening([](auto& o) { o.Statuses = {FakeAgentOpening::Answer(2, "denied")}; }),
       "agent refused (2): denied", "", 2},
      {"pending twice", opening([](auto& o) {
         // One pending status is allowed; the second is taken as a final answer that is not an
         // acceptance. Its code 3 appears in the text, the same number that reads as a refusal
         // when a status comes before the hello, as in the first case.
         o.Statuses = {FakeAgentOpening::Pending(), FakeAgentOpening::Pending("still")};
       }),
       "agent did not accept session: Status{Code:3 Text:\"still\"}"},
      {"unknown code", opening([](auto& o) { o.Statuses = {FakeAgentOpening::Answer(9)}; }), "",
       "agent did not accept session: Status{Code:9"},
      {"oversized start-up frame", opening([](auto& o) {
         // One byte over kMaxStartupPayload: 16385 against 16384. Just the header is sent, so the
         // error has to come from the size check and not from reading the payload.
         o.RawInsteadOfHello = FakeAgent::Header(48, proto::kinds::kHello, 16385);
       }),
       "startup message too large"},
      {"hello for another session",
       opening([](auto& o) { o.EditHello = [](proto::Hello& h) { h.SessionID[0] ^= 1; }; }),
       "invalid agent Hello"},
      {"hello for another role", opening([](auto& o) {
         // The first channel dialled is video, so an answer with the control role does not match
         // the hello it replies to.
         o.EditHello = [](proto::Hello& h) { h.Role = ChannelRole::kControl; };
       }),
       "invalid agent Hello"},
      {"hello of another kind", opening([](auto& o) {
         o.EditHello = [](proto::Hello& h) { h.Kind = proto::SessionKind::kShell; };
       }),
       "invalid agent Hello"},
  };
  for (const auto& c : cases) {
    FakeAgentOptions ao;
    ao.Opening = c.Opening;
    FakeAgent agent(ao);
    auto s = Dial(bg_, options(agent));
    ASSERT_FALSE(s) << c.Name;
    if (!c.Want.empty()) {
      EXPECT_EQ(s.error().Message(), c.Want) << c.Name;
    }
    if (!c.WantPrefix.empty()) {
      EXPECT_TRUE(s.error().Message().starts_with(c.WantPrefix))
          << c.Name << ": " << s.error().Message();
    }
    if (c.RefusalCode >= 0) {
      // Callers get the code from the typed detail and need not parse it out of the message.
      const auto* refusal = s.error().As<RefusalError>();
      ASSERT_NE(refusal, nullptr) << c.Name;
      EXPECT_EQ(refusal->Code, c.RefusalCode);
    }
    // The failed channel's stream was closed.
    auto ch = agent.Next();
    ASSERT_TRUE(ch) << c.Name;
    EXPECT_TRUE((*ch)->WaitClosed()) << c.Name;
    // A single connection means that the control channel was not attempted after video failed.
    EXPECT_EQ(agent.Connections(), 1) << c.Name;
  }
}

TEST_F(DialTest, PendingSessionWaitsForTheUser) {
  FakeAgentOptions ao;
  // The override applies to the video role alone. Control keeps the default opening and is
  // accepted directly, so the callback is expected once for the whole session.
  ao.ByRole[ChannelRole::kVideo].Statuses = {FakeAgentOpening::Pending(),
                                             FakeAgentOpening::Accept()};
  FakeAgent agent(ao);
  int pending = 0;
  DialOptions o = options(agent);
  o.OnPending = [&] { ++pending; };
  auto s = Dial(bg_, o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(pending, 1);

  // No decision within the pending limit: the read times out.
  FakeAgentOptions silent;
  silent.Opening.Statuses = {FakeAgentOpening::Pending()};
  FakeAgent undecided(silent);
  o = options(undecided);
  pending = 0;
  o.OnPending = [&] { ++pending; };
  // Shortens just the wait that follows the pending status. The handshake limit keeps its 5 s, so
  // TLS and the hello are not squeezed into 100 ms.
  o.Limits.Pending = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto t = Dial(bg_, o);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), base::ErrTimeout)) << t.error().Message();
  EXPECT_EQ(pending, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the default 500 s
}

TEST_F(DialTest, HandshakeDeadlineBoundsASilentAgent) {
  FakeAgentOptions ao;
  ao.Opening.Delay = 10s;
  FakeAgent agent(ao);
  // Direct and handed-over channels each run under their own limit; the
  // other one is far away, so a swap shows as a 10 s wait.
  for (bool relayed : {false, true}) {
    DialOptions o = options(agent);
    o.Limits.DirectHandshake = relayed ? 10s : 150ms;
    o.Limits.RelayedHandshake = relayed ? 150ms : 10s;
    if (relayed) {
      // Handing over a stream makes the channel count as relayed even though it is a plain TCP
      // connection here, and that selects RelayedHandshake.
      o.Channel = [&](const base::Context& ctx, ChannelRole) {
        return base::DialTCP(ctx, agent.Address());
      };
    }
    auto start = std::chrono::steady_clock::now();
    auto s = Dial(bg_, o);
    ASSERT_FALSE(s) << relayed;
    EXPECT_TRUE(base::Is(s.error(), base::ErrTimeout)) << relayed << ": " << s.error().Message();
    // The bound lies between the two limits: a dial under the right one ends after about 150 ms,
    // under the wrong one after about 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << relayed;
  }
}

TEST_F(DialTest, ControlChannelMustMatchTheVideoChannel) {
  // Another host name in the control channel's hello.
  {
    FakeAgentOptions ao;
    // The video hello keeps the default host name, so the two hellos of one session disagree.
    ao.ByRole[ChannelRole::kControl].EditHello = [](proto::Hello& h) { h.Hostname = "other"; };
    FakeAgent agent(ao);
    auto s = Dial(bg_, options(agent));
    EXPECT_EQ(testkit::ErrorText(s), "agent channel metadata differs");
    auto video = agent.Next();
    ASSERT_TRUE(video);
    EXPECT_EQ((*video)->Role(), ChannelRole::kVideo);
    // Dial itself must close the accepted video channel when control fails, because the caller
    // receives no Session to close.
    EXPECT_TRUE((*video)->WaitClosed());
  }
  // Another key on the control channel.
  {
    // Two separately made certificates have different keys. The dialer records the key accepted on
    // the first channel, and the control channel has to show the same one.
    testkit::Cert a = testkit::MakeCert({});
    testkit::Cert b = testkit::MakeCert({});
    FakeAgentOptions ao;
    ao.Certificates = {base::tls::KeyPair(a.X509.get(), a.Key.get()),
                       base::tls::KeyPair(b.X509.get(), b.Key.get())};
    FakeAgent agent(ao);
    auto s = Dial(bg_, options(agent));
    EXPECT_EQ(testkit::ErrorText(s), "video/control agent keys differ");
    auto video = agent.Next();
    ASSERT_TRUE(video);
    EXPECT_TRUE((*video)->WaitClosed());
  }
}

// The mark of a LAN dialer's refusal in these tests.
struct Refused {};

TEST_F(DialTest, AddressesAreTriedInOrderAndTheWinnerIsKept) {
  FakeAgent agent;
  const std::string dead = closedAddress();
  std::vector<std::string> tried;
  DialOptions o = options(agent);
  o.Addresses = {dead, agent.Address()};
  o.Sync = true;
  o.DialLAN = [&](const base::Context& ctx, const std::string& address) {
    tried.push_back(address);
    return base::DialTCP(ctx, address);
  };
  auto s = Dial(bg_, o);
  ASSERT_TRUE(s) << s.error().Message();
  // Video tries the dead address and then the live one; control starts at the address video
  // selected, so the dead one appears once.
  EXPECT_EQ(tried, (std::vector<std::string>{dead, agent.Address(), agent.Address()}));
  // Later channels go to the selected address too.
  auto sync = (*s)->DialSync(bg_);
  ASSERT_TRUE(sync) << sync.error().Message();
  // Three calls from the dial plus one for the sync channel: the dead address is not tried again.
  EXPECT_EQ(tried.size(), 4u);
  EXPECT_EQ(tried.back(), agent.Address());

  // The same over plain TCP: the refused first address is skipped.
  o.DialLAN = nullptr;
  // The agent's count runs on from the first session, so the difference is compared: video and
  // control make 2.
  const int before = agent.Connections();
  auto tcp = Dial(bg_, o);
  ASSERT_TRUE(tcp) << tcp.error().Message();
  EXPECT_EQ(agent.Connections() - before, 2);

  // A refusal of the LAN dialer's own ends the dial at once, also one whose
  // cause is a file that could not be read: an errno, but not of the network.
  const base::Error refusals[] = {
      base::Error("LAN access is not allowed for this account."),
      base::Error::WithDetail(Refused{}, "the offline admin password could not be read",
                              {base::ErrnoError("open", "/state/lan-admin.json", EACCES)})};
  for (const base::Error& refusal : refusals) {
    tried.clear();
    o.DialLAN = [&](const base::Context&,
                    const std::string& address) -> base::Result<base::StreamPtr> {
      tried.push_back(address);
      return base::Fail(refusal);
    };
    auto r = Dial(bg_, o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), refusal)) << refusal.Message();
    // Had the refusal been taken for a network error, the dial would have gone on and the agent's
    // address would follow the dead one in the list.
    EXPECT_EQ(tried, std::vector<std::string>{dead}) << refusal.Message();
  }

  // Without a LAN dialer every address fails with the last error.
  o.DialLAN = nullptr;
  o.Addresses = {dead, dead};
  auto t = Dial(bg_, o);
  ASSERT_FALSE(t);
  // Just the beginning is compared, since the rest of the text comes from the failed connect.
  EXPECT_TRUE(t.error().Message().starts_with("dial tcp " + dead)) << t.error().Message();
}

TEST_F(DialTest, CancellingTheDialContextEndsTheSession) {
  FakeAgent agent;
  auto [ctx, cancel] = base::WithCancel(bg_);
  auto s = Dial(ctx, options(agent));
  ASSERT_TRUE(s) << s.error().Message();
  auto video = agent.Next();
  auto control = agent.Next();
  ASSERT_TRUE(video && control);
  // Nobody calls Close here. The session's context is derived from ctx, so it ends too, and its
  // callback runs the Closer that closes both streams.
  cancel();
  EXPECT_TRUE((*s)->Context.Done());
  EXPECT_TRUE((*video)->WaitClosed());
  EXPECT_TRUE((*control)->WaitClosed());
  auto r = (*s)->Video->Receive();
  ASSERT_FALSE(r);
  // The stream was closed on this side, so the reader gets ErrClosed and not a time-out.
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed)) << r.error().Message();
  (*s)->Close();  // after the context ended: nothing happens
}

TEST_F(DialTest, CancellingDuringTheDialUnblocksIt) {
  FakeAgentOptions ao;
  ao.Opening.Delay = 10s;
  FakeAgent agent(ao);
  // The context ends while the dial waits for the agent's answer to its
  // hello; the handshake limit (3 s) is far away.
  auto [ctx, cancel] = base::WithCancel(bg_);
  std::chrono::steady_clock::time_point cancelled{};
  std::jthread canceller([&, cancel = cancel] {
    // Bounds the polling: if no hello ever arrives, the thread still cancels and the case fails on
    // its checks instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (agent.Hellos().empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    cancelled = std::chrono::steady_clock::now();
    cancel();
  });
  auto s = Dial(ctx, options(agent));
  const auto returned = std::chrono::steady_clock::now();
  // The thread writes the cancelled time without a lock; joining first makes the read below well
  // ordered.
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(agent.Hellos().size(), 1u);
  // Separates the two ways out: a return on cancellation takes moments, while the default
  // handshake limit of 5 s would end the dial about 5 s after the hello.
  EXPECT_LT(returned - cancelled, 1s);
}

TEST_F(DialTest, SyncChannelsByRequestAndDirect) {
  FakeAgent agent;
  std::vector<ChannelRole> roles;
  std::vector<std::uint64_t> attempts;
  DialOptions o = options(agent);
  o.Sync = true;
  o.Channel = [&](const base::Context& ctx, ChannelRole role) {
    roles.push_back(role);
    return base::DialTCP(ctx, agent.Address());
  };
  // With both callbacks set, sync channels come through this one, by attempt number, and the role
  // callback serves video and control.
  o.SyncChannel = [&](const base::Context& ctx, std::uint64_t attempt) {
    attempts.push_back(attempt);
    return base::DialTCP(ctx, agent.Address());
  };
  auto s = Dial(bg_, o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(roles, (std::vector<ChannelRole>{ChannelRole::kVideo, ChannelRole::kControl}));
  (void)agent.Next();
  auto control = agent.Next();
  ASSERT_TRUE(control);

  // Both requests are made before either function is called, so each function must keep the number
  // of its own request: 1 for the first and 2 for the second.
  auto first = (*s)->RequestSync();
  auto second = (*s)->RequestSync();
  ASSERT_TRUE(first && second);
  for (int i = 0; i < 2; ++i) {
    auto m = (*control)->Receive();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_NE(proto::MessageAs<proto::SyncOpen>(*m), nullptr);
  }
  auto p1 = (*first)(bg_);
  auto p2 = (*second)(bg_);
  auto p0 = (*s)->DialSync(bg_);
  ASSERT_TRUE(p1 && p2 && p0) << testkit::ErrorText(p1) << testkit::ErrorText(p2)
                              << testkit::ErrorText(p0);
  // The list follows the order of the dials. DialSync sends no SyncOpen and uses 0, which
  // RequestSync does not hand out because it increments before use.
  EXPECT_EQ(attempts, (std::vector<std::uint64_t>{1, 2, 0}));
  auto hellos = agent.Hellos();
  // Video, control and three sync channels.
  ASSERT_EQ(hellos.size(), 5u);
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(hellos[i].Role, ChannelRole::kSync);
    EXPECT_EQ(hellos[i].SessionID, (*s)->ID);
  }

  // Sync channels are not part of the session's close.
  for (int i = 0; i < 3; ++i) (void)agent.Next();
  (*s)->Close();
  proto::Ping ping;
  // The Closer holds the video and control peers but no sync peer, so this channel still works
  // after Close.
  EXPECT_TRUE((*p1)->Send(ping));

  // A session dialled without sync still asks, but has no way to connect.
  o.Sync = false;
  auto plain = Dial(bg_, o);
  ASSERT_TRUE(plain) << plain.error().Message();
  // This succeeds because RequestSync only takes a number and sends SyncOpen on control. The
  // absent sync dialer shows when the returned function is called.
  auto fn = (*plain)->RequestSync();
  ASSERT_TRUE(fn);
  auto none = (*fn)(bg_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoSyncConnection));
  auto direct = (*plain)->DialSync(bg_);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), "this session has no sync connection");
}

TEST_F(DialTest, SyncAttemptCounterStopsAtItsMaximum) {
  FakeAgent agent;
  std::vector<std::uint64_t> attempts;
  DialOptions o = options(agent);
  o.Sync = true;
  o.SyncChannel = [&](const base::Context& ctx, std::uint64_t attempt) {
    attempts.push_back(attempt);
    return base::DialTCP(ctx, agent.Address());
  };
  auto s = Dial(bg_, o);
  ASSERT_TRUE(s) << s.error().Message();
  (void)agent.Next();
  auto control = agent.Next();
  ASSERT_TRUE(control);

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // One below the end: the next request increments to 2^64-1 and is served, and the one after it
  // finds the counter at its maximum.
  SessionTestAccess::SetSyncAttempts(**s, kMax - 1);
  auto last = (*s)->RequestSync();
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(testkit::ErrorText((*s)->RequestSync()), "sync attempt counter exhausted");
  // Only the request that got a number reached the agent.
  auto m = (*control)->Receive();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_NE(proto::MessageAs<proto::SyncOpen>(*m), nullptr);
  // The refused request returns before its Send, so no second SyncOpen may arrive; 200 ms of
  // silence stands for that.
  auto none = (*control)->Receive(200ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrTimeout)) << none.error().Message();

  auto p = (*last)(bg_);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(attempts, std::vector<std::uint64_t>{kMax});
}

TEST_F(DialTest, ClosingTheSessionEndsASyncDialInProgress) {
  FakeAgentOptions ao;
  // The delay is limited to the sync role, so the dial of the session itself is not held up.
  ao.ByRole[ChannelRole::kSync].Delay = 10s;
  FakeAgent agent(ao);
  DialOptions o = options(agent);
  o.Sync = true;
  auto s = Dial(bg_, o);
  ASSERT_TRUE(s) << s.error().Message();
  std::chrono::steady_clock::time_point closed{};
  // The copied shared pointer keeps the session alive for as long as the thread uses it.
  std::jthread closer([&, session = *s] {
    // Close once the sync channel's hello reached the agent.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    // Video and control account for two hellos, so the third belongs to the sync dial that is now
    // waiting for its answer.
    while (agent.Hellos().size() < 3 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    closed = std::chrono::steady_clock::now();
    session->Close();
  });
  // The background context is not cancelled by anyone, so what can interrupt this dial early is
  // the session's end, passed on by the guard in syncDialer.
  auto sync = (*s)->DialSync(bg_);
  const auto returned = std::chrono::steady_clock::now();
  closer.join();
  ASSERT_FALSE(sync);
  EXPECT_EQ(agent.Hellos().size(), 3u);
  EXPECT_LT(returned - closed, 1s);
}

TEST_F(DialTest, ClientCertificateChoice) {
  FakeAgentOptions ao;
  ao.RequestClientCertificate = true;
  FakeAgent agent(ao);
  testkit::Cert fallback = testkit::MakeCert({});
  testkit::Cert chosen = testkit::MakeCert({});
  std::vector<std::string> asked;
  DialOptions o = options(agent);
  o.Certificate = base::tls::KeyPair(fallback.X509.get(), fallback.Key.get());
  o.CertificateFor = [&](const std::string& key) -> std::optional<base::tls::KeyPair> {
    asked.push_back(key);
    // The first call, for video, picks a certificate; later calls return nullopt, which must lead
    // to the fallback. One session thus covers both outcomes.
    if (asked.size() == 1) return base::tls::KeyPair(chosen.X509.get(), chosen.Key.get());
    return std::nullopt;
  };
  auto s = Dial(bg_, o);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(asked, (std::vector<std::string>{agent.Key(), agent.Key()}));
  auto video = agent.Next();
  auto control = agent.Next();
  ASSERT_TRUE(video && control);
  ASSERT_EQ((*video)->ClientCertificates().size(), 1u);
  EXPECT_EQ((*video)->ClientCertificates()[0], chosen.DER);
  ASSERT_EQ((*control)->ClientCertificates().size(), 1u);
  EXPECT_EQ((*control)->ClientCertificates()[0], fallback.DER);
}

TEST_F(DialTest, HomeGroupRouteTrustsMembersAndPresentsTheMemberCertificate) {
  using namespace homegroup::testing;
  const auto now = std::chrono::system_clock::now();
  testkit::Cert root = testkit::MakeCert(RootSpec());
  testkit::Cert member = testkit::MakeCert(AgentSpec(), &root);
  testkit::Cert local = LocalIdentity();
  auto group = homegroup::ParseGroup(GroupFile(root), now);
  ASSERT_TRUE(group);
  // Issues a member certificate for the viewer's own key. The identity built from it below holds
  // the group's root for judging agents and this certificate for presenting itself.
  auto issued = (*group)->Issue(homegroup::Purpose::kClientAuth, now, KeyPairOf(local));
  ASSERT_TRUE(issued);
  auto home = homegroup::Membership{issued->RootDER, issued->MemberDER}.Identity(
      homegroup::Purpose::kClientAuth, KeyPairOf(local), now);
  ASSERT_TRUE(home);

  FakeAgentOptions ao;
  ao.RequestClientCertificate = true;
  ao.Certificates = {KeyPairOf(member)};
  FakeAgent agent(ao);
  DialOptions o = options(agent);
  // With no pin store left, the agent can be accepted only through its member certificate, which
  // was signed by the group's root.
  o.Pins.reset();
  o.HomeGroup = *home;
  // Set as a rival on purpose: the check below expects the issued member certificate, so the home
  // group's choice has to win over this one.
  o.Certificate = KeyPairOf(local);
  auto s = Dial(bg_, o);
  ASSERT_TRUE(s) << s.error().Message();
  auto video = agent.Next();
  ASSERT_TRUE(video);
  ASSERT_EQ((*video)->ClientCertificates().size(), 1u);
  EXPECT_EQ((*video)->ClientCertificates()[0], issued->MemberDER);

  // An agent outside the group is refused on that route.
  FakeAgent outsider;
  // Everything but the address stays the same, so the refusal comes from the outsider's
  // certificate, which the group's root did not sign.
  o.Address = outsider.Address();
  auto r = Dial(bg_, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), homegroup::ErrOtherGroup)) << r.error().Message();
}

TEST_F(DialTest, VerifiedPeerCallbackCanStopTheDial) {
  FakeAgent agent;
  DialOptions o = options(agent);
  const base::Error stop("not this computer");
  o.OnVerifiedPeer = [&](const std::string&) { return base::Status(base::Fail(stop)); };
  auto s = Dial(bg_, o);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), stop));
  // The callback runs before control is dialled, so its error leaves the agent with the video
  // connection alone.
  EXPECT_EQ(agent.Connections(), 1);
}

}  // namespace
}  // namespace quarn::transport
