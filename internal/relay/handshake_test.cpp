/*
 * Runs the opening against an in-process fake relay with real sockets, one rule per test: the
 * successful exchange, the digest's bytes, pin and validity checks, refusals at each step,
 * cancellation, and the unreachable result kept for the viewer_policy role. The helpers make a
 * fresh identity, take the endpoint from the fake relay, and call open with default options.
 * Counters on the relay side, hellos seen and valid proofs, show how far a failed opening got.
 * SilentListener provides the connect that gets no answer, which a closed port cannot show because
 * it refuses at once.
 */
#include "internal/relay/handshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/relay/fake_relay.h"
#include "internal/relay/handshake_internal.h"
#include "internal/testkit/certs.h"

namespace quarn::relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelay;
using testing::FakeRelayOptions;

// ID is built from Cert, and members are initialized in declaration order, so Cert has to stay
// first.
struct TestViewer {
  testkit::Cert Cert = testkit::MakeCert({});
  Identity ID = IdentityOf(Cert.Key.get(), {Cert.DER}).value();
};

Endpoint endpointOf(const FakeRelay& relay) {
  return ParseViewerString(relay.ViewerString()).value();
}

// Leaves Type and SPKI unset, since open fills them in.
Hello helloFor(std::string role) {
  Hello h;
  h.Role = std::move(role);
  h.Name = "desk";
  return h;
}

base::Result<Opened> openAt(const FakeRelay& relay, const Identity& id,
                            const std::string& role = "viewer") {
  return open(base::Context::Background(), endpointOf(relay), id, helloFor(role));
}

TEST(RelayOpenTest, ProvesTheKeyAndReturnsTheReply) {
  TestViewer v;
  FakeRelay relay;
  auto opened = openAt(relay, v.ID);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Reply.Type, "ok");
  EXPECT_EQ(opened->Reply.Fingerprint, v.ID.Fingerprint());
  EXPECT_EQ(opened->WS->Subprotocol(), "quarn-relay/2");

  // The relay's view of the same exchange: it checked the proof itself and saw the fields that
  // open filled in.
  auto peer = relay.Next();
  ASSERT_TRUE(peer);
  EXPECT_TRUE((*peer)->ProofValid());
  EXPECT_EQ(relay.ValidProofs(), 1);
  const auto& hello = (*peer)->Hello();
  EXPECT_EQ(hello.Role, "viewer");
  EXPECT_EQ(hello.Fingerprint, v.ID.Fingerprint());
  EXPECT_EQ(hello.JSON["type"], "hello");
  EXPECT_EQ(hello.JSON["name"], "desk");

  // The socket stays usable for control frames both ways.
  ASSERT_TRUE(writeControl(*opened->WS, json::Value{{"type", "ping"}}));
  auto got = (*peer)->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text(), R"({"type":"ping"})");
  ASSERT_TRUE((*peer)->SendText(R"({"type":"agents","lan_access":true})"));
  // Replaces the read deadline left over from the opening, which would otherwise also limit this
  // later read.
  opened->WS->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  ControlFrame f = readControl(*opened->WS);
  ASSERT_FALSE(f.Err);
  EXPECT_TRUE(f.Msg.LANAccess);

  // A control message beyond 524288 bytes fails the read.
  std::string big = R"({"type":"agents","name":")" + std::string(524288, 'x') + R"("})";
  ASSERT_TRUE((*peer)->SendText(big));
  f = readControl(*opened->WS);
  ASSERT_TRUE(f.Err) << f.Msg.Type << " " << f.Msg.Agents.size();
  EXPECT_TRUE(f.Err->Is(ErrReadLimit)) << f.Err->Message();
}

TEST(RelayChallengeDigestTest, CoversTheHelloBytesAsSent) {
  auto hex = [](base::ByteView b) {
    std::string out;
    for (std::uint8_t x : b) out += fmt::format("{:02x}", x);
    return out;
  };
  base::Bytes nonce(32);
  // A fixed nonce of 0, 1, ... 31 keeps the expected digests constant; its zero byte and its
  // newline (10) also go through the hashing as plain data.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  struct Case {
    std::string Host, Hello, Want;
  } cases[] = {
      {"relay.example", R"({"type":"hello","role":"viewer","spki":"AAE="})",
       "eef9d4befdcc5ec752acb784bbb0b62337f0b11650e1e3b7c04e4d7c598486ce"},
      // The same object with its keys in another order is another digest.
      {"relay.example", R"({"role":"viewer","type":"hello","spki":"AAE="})",
       "cfa2d76dac615051de7b38a8a3f6978242a8fb5147170bea3e267ba88906197b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(challengeDigest(c.Host, base::AsBytes(c.Hello), nonce)), c.Want) << c.Hello;
  }
  std::string want = cases[0].Want;
  // One changed letter in the host must change the digest, and so must one flipped bit in the
  // nonce's last byte below.
  EXPECT_NE(hex(challengeDigest("relay.exampla", base::AsBytes(cases[0].Hello), nonce)), want);
  nonce[31] ^= 1;
  EXPECT_NE(hex(challengeDigest("relay.example", base::AsBytes(cases[0].Hello), nonce)), want);
}

TEST(RelayOpenTest, WrongPinFailsBeforeTheHello) {
  TestViewer v;
  FakeRelay relay;
  Endpoint e = endpointOf(relay);
  // A well-formed fingerprint of other bytes, so it gets past the format check and fails at the
  // comparison during the TLS handshake.
  e.Pin = Fingerprint(base::AsBytes("another certificate"));
  auto opened = open(base::Context::Background(), e, v.ID, helloFor("viewer"));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(ErrPinMismatch)) << opened.error().Message();
  EXPECT_EQ(relay.Hellos(), 0);

  // Three digits are an odd length, so hexBytes fails and open returns before it dials.
  e.Pin = "abc";
  opened = open(base::Context::Background(), e, v.ID, helloFor("viewer"));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(ErrPinRequired));
}

TEST(RelayOpenTest, CertificateValidityHasFiveMinutesOfSlack) {
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::system_clock::time_point NotBefore, NotAfter;
    bool Ok;
  } cases[] = {
      {now - 1h, now - 4min, true},
      {now - 1h, now - 6min, false},
      {now + 4min, now + 1h, true},
      {now + 6min, now + 1h, false},
  };
  TestViewer v;
  for (const auto& c : cases) {
    FakeRelay relay(FakeRelayOptions{.NotBefore = c.NotBefore, .NotAfter = c.NotAfter});
    auto opened = openAt(relay, v.ID);
    EXPECT_EQ(opened.has_value(), c.Ok);
    if (!c.Ok && !opened) {
      EXPECT_EQ(opened.error().Message(),
                "relay certificate is outside its validity period: if it is not out of date, "
                "this computer's clock is wrong");
      // The certificate is judged during the handshake, so a refused relay never receives the
      // hello.
      EXPECT_EQ(relay.Hellos(), 0);
    }
  }
}

TEST(RelayOpenTest, JudgesValidityByTheGivenClock) {
  TestViewer v;
  FakeRelay relay;
  // Moves the client's idea of now 25 hours ahead while the certificate stays as issued, which
  // shows that the check uses the clock from the options.
  base::FakeClock clock(std::chrono::system_clock::now() + 25h);
  auto opened = open(base::Context::Background(), endpointOf(relay), v.ID, helloFor("viewer"),
                     OpenOptions{.Clock = &clock});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(ErrCertificateOutOfDate));
}

TEST(RelayOpenTest, UpgradeAndProtocolRefusals) {
  TestViewer v;
  {
    // The relay answers the upgrade with an HTTP status, which open puts into its message through
    // the HTTPStatus detail.
    FakeRelay relay(FakeRelayOptions{.UpgradeStatus = 403});
    auto opened = openAt(relay, v.ID);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), "relay answered 403 Forbidden");
  }
  {
    // The upgrade succeeds but names no subprotocol; open has to stop there, before it sends the
    // hello.
    FakeRelay relay(FakeRelayOptions{.EchoSubprotocol = false});
    auto opened = openAt(relay, v.ID);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), "relay did not accept the protocol");
    EXPECT_EQ(relay.Hellos(), 0);
  }
}

TEST(RelayOpenTest, BadChallenges) {
  struct Case {
    const char* Name;
    FakeRelayOptions Options;
    std::string Want;
  } cases[] = {
      {"short nonce", {.NonceLength = 31}, "relay sent an invalid challenge"},
      {"long nonce", {.NonceLength = 33}, "relay sent an invalid challenge"},
      {"other type", {.ChallengeType = "welcome"}, "relay sent no challenge"},
      {"binary frame", {.ChallengeBinary = true}, "relay sent an unexpected message"},
      {"refusal",
       {.InsteadOfChallenge =
            json::Value{{"type", "error"}, {"code", "throttled"}, {"retry_after", 7}}},
       "relay refused: throttled"},
  };
  TestViewer v;
  for (auto& c : cases) {
    FakeRelay relay(c.Options);
    auto opened = openAt(relay, v.ID);
    ASSERT_FALSE(opened) << c.Name;
    EXPECT_EQ(opened.error().Message(), c.Want) << c.Name;
    // In each case the opening ended before a proof was made.
    EXPECT_EQ(relay.ValidProofs(), 0) << c.Name;
    // Holds for the refusal case, whose retry_after of 7 arrives as seconds; the other failures
    // are not relay Errors.
    if (const auto* refusal = opened.error().As<Error>()) {
      EXPECT_EQ(refusal->RetryAfter, 7s);
    }
  }
}

TEST(RelayOpenTest, RefusedProofOrRoleArrivesAsRelayError) {
  TestViewer v;
  FakeRelay relay(FakeRelayOptions{.Reply = [](const testing::FakeRelayHello&) {
    // Sent in place of "ok" after the proof. It has no retry_after, so the parsed value is zero.
    return std::optional(json::Value{{"type", "error"}, {"code", "invalid"}});
  }});
  auto opened = openAt(relay, v.ID);
  ASSERT_FALSE(opened);
  const auto* refusal = opened.error().As<Error>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->Code, "invalid");
  EXPECT_EQ(refusal->RetryAfter, 0s);
}

TEST(RelayOpenTest, CancellingClosesAtOnce) {
  TestViewer v;
  FakeRelay relay(FakeRelayOptions{.Reply = [](const testing::FakeRelayHello&) {
    return std::optional<json::Value>();  // never answers the proof
  }});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread gets its own copy of the cancel function. It is declared after the relay it refers
  // to, so it is joined before that relay is destroyed.
  std::jthread canceller([&, c = cancel] {
    ASSERT_TRUE(relay.Next());  // the proof has been checked
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto opened = open(ctx, endpointOf(relay), v.ID, helloFor("viewer"));
  ASSERT_FALSE(opened);
  // The cancel closes the socket under the pending read; stepError then reports the cancellation
  // rather than the read failure it caused.
  EXPECT_TRUE(opened.error().Is(base::ErrCanceled)) << opened.error().Message();
  // Below the opening's default limit of 10 s, so running into that limit would not pass for a
  // cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RelayOpenTest, PolicyRoleTellsAnUnreachableRelay) {
  TestViewer v;
  std::uint16_t port;
  {
    // Port 0 lets the system choose a free port; when the listener goes out of scope, a connect to
    // that port is refused.
    auto listener = base::ListenTCP("127.0.0.1", 0).value();
    port = listener->Port();
  }  // nothing listens there any more
  // The pin is 64 hexadecimal digits, enough to pass the format check and reach the dial; no
  // certificate is ever compared with it.
  Endpoint e{"127.0.0.1", port, std::string(64, 'a')};

  auto policy = open(base::Context::Background(), e, v.ID, helloFor("viewer_policy"));
  ASSERT_FALSE(policy);
  EXPECT_TRUE(policy.error().Is(ErrUnreachable)) << policy.error().Message();
  EXPECT_TRUE(IsConnectFailure(policy.error()));
  EXPECT_NE(policy.error().Message().find("relay is unreachable: dial tcp"), std::string::npos)
      << policy.error().Message();

  // The same failure for another role stays a plain connect failure, without ErrUnreachable.
  auto viewer = open(base::Context::Background(), e, v.ID, helloFor("viewer"));
  ASSERT_FALSE(viewer);
  EXPECT_FALSE(viewer.error().Is(ErrUnreachable));
  EXPECT_TRUE(IsConnectFailure(viewer.error()));

  // Cancelled before the call: ctx is done for a reason other than a deadline, so even the policy
  // role must not report the relay as unreachable.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto canceled = open(ctx, e, v.ID, helloFor("viewer_policy"));
  ASSERT_FALSE(canceled);
  EXPECT_FALSE(canceled.error().Is(ErrUnreachable));
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect to it neither succeeds nor fails, like a relay behind a firewall
// that swallows packets.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // A failed set-up leaves port_ at 0, which the test checks before it uses the listener.
      return;
    }
    port_ = ntohs(addr.sin_port);
    // With a backlog of 0, the first of these connections fill the queue and the rest hang. The
    // sockets are non-blocking so that the constructor does not hang with them; their results do
    // not matter.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), len);
      fillers_.push_back(c);
    }
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t Port() const { return port_; }

  // Connects to this listener still waiting for an answer (SYN_SENT in the
  // kernel's table); -1 when the table cannot be read.
  int PendingConnects() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    if (!std::getline(table, line)) return -1;  // the heading
    // The table writes ports as four upper-case hexadecimal digits, so port 8080 is looked for as
    // ":1F90".
    const std::string to = fmt::format(":{:04X}", port_);
    int n = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // Matching the remote column picks the connecting side; the listener's own row has this port
      // in the local column.
      if (state == "02" && remote.ends_with(to)) ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(RelayOpenTest, PolicyRoleTellsARelayThatNeverAnswersTheConnect) {
  TestViewer v;
  SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  // Again a well-formed pin, so that the opening gets as far as the connect.
  Endpoint e{"127.0.0.1", silent.Port(), std::string(64, 'a')};
  // Short enough to keep the test quick; nothing answers, so this limit is what ends the connect.
  OpenOptions quick{.Timeout = 300ms};

  // The opening's own time limit ends the connect: unreachable.
  auto policy = open(base::Context::Background(), e, v.ID, helloFor("viewer_policy"), quick);
  ASSERT_FALSE(policy);
  EXPECT_TRUE(policy.error().Is(ErrUnreachable)) << policy.error().Message();
  EXPECT_TRUE(IsConnectFailure(policy.error()));

  // Nor does the caller's time limit change that (the LAN-access gate gives
  // the policy 5 s, less than the opening's own 10 s).
  {
    // Here the caller's 300 ms run out well before the opening's 5 s. ctx is then done, but with
    // ErrDeadlineExceeded, which open does not count as a cancellation.
    auto [limited, release] = base::WithTimeout(base::Context::Background(), 300ms);
    auto late = open(limited, e, v.ID, helloFor("viewer_policy"), OpenOptions{.Timeout = 5s});
    release();
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(ErrUnreachable)) << late.error().Message();
  }

  // The caller's own cancellation is not.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Fillers that are still waiting show up in this count too, so the thread looks for a rise above
  // it rather than for a count above zero.
  const int before = silent.PendingConnects();
  std::jthread canceller([&silent, before, c = cancel] {
    // Cancels once the connect waits for its answer, as the kernel's table
    // shows it; at the latest after 2 s, well within the opening's own 5 s
    // (on a loaded machine the table may not show the connect apart from the
    // listener's fillers).
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    // An unreadable table gives before = -1, which skips the loop and cancels at once.
    while (before >= 0 && silent.PendingConnects() <= before &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    c();
  });
  auto canceled = open(ctx, e, v.ID, helloFor("viewer_policy"), OpenOptions{.Timeout = 5s});
  ASSERT_FALSE(canceled);
  EXPECT_FALSE(canceled.error().Is(ErrUnreachable)) << canceled.error().Message();
  // The same silent connect as above, but ended by cancel: the error must name the cancellation,
  // not a timeout or an unreachable relay.
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled)) << canceled.error().Message();
}

}  // namespace
}  // namespace quarn::relay
