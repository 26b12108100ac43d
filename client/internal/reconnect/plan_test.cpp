/*
 * Checks which failures are worth another attempt and when that attempt is due. Retryable is tried
 * first on errors built by hand, then on errors from real dials to local servers, which shows that
 * the causes survive the wrapping of the transport layer. Plan gets its times as arguments, so the
 * back-off tests step through seconds and hours without waiting.
 */
#include "client/internal/reconnect/plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/stream.h"
#include "internal/base/tls.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/agent_check.h"
#include "internal/transport/dial.h"
#include "internal/transport/fake_agent.h"
#include "internal/transport/pins.h"

namespace quarn::reconnect {
namespace {

using namespace std::chrono_literals;

// The refusal is stored as the error's typed detail, which is where Retryable looks for the code.
// Codes 1 and 4 are the retried ones.
base::Error refusal(std::uint8_t code) {
  return base::Error::Typed(transport::RefusalError{.Code = code, .Text = "no"});
}

TEST(RetryableTest, DecidesByCause) {
  struct Case {
    std::string Name;
    std::optional<base::Error> Err;
    bool Want;
  };
  transport::IdentityChangedError changed{.Identity = "office", .Previous = "aa", .Received = "bb"};
  // Several causes appear bare and wrapped, because the decision must look through the layers that
  // callers add. The joined case depends on the order in Retryable: it holds both a TLS failure
  // and an unexpected end, and the final failure is tested before the network error, so the answer
  // is false. An error of no known kind, such as the protocol violation, is not retried.
  const std::vector<Case> cases = {
      {"no error", std::nullopt, false},
      {"cancelled", base::ErrCanceled, false},
      {"cancelled, wrapped", base::Wrap(base::Wrap(base::ErrCanceled, "dial"), "session"), false},
      {"identity changed", base::Wrap(base::Error::Typed(changed), "dial"), false},
      {"key mismatch", base::Error::Typed(transport::KeyMismatchError{"aa", "bb"}), false},
      {"refused busy", refusal(1), true},
      {"refused, try later", base::Wrap(refusal(4), "dial"), true},
      {"refused for good", refusal(2), false},
      {"refused pending", refusal(3), false},
      {"end of stream", base::Wrap(base::ErrEOF, "read video"), true},
      {"unexpected end", base::ErrUnexpectedEOF, true},
      {"closed connection", base::ErrClosed, true},
      {"i/o timeout", base::ErrTimeout, true},
      {"deadline exceeded", base::ErrDeadlineExceeded, true},
      {"errno", base::ErrnoError("dial tcp", "", ECONNREFUSED), true},
      {"reset connection",
       base::Wrap(base::ErrnoError("read tcp", "10.0.0.5:4222", ECONNRESET), "read video"), true},
      // A file the dial needs that cannot be written or read is no network
      // drop: trying again every 5 s would only hide it.
      {"pin that cannot be written",
       base::Wrap(base::ErrnoError("mkdir", "/state/fingerprints", EACCES), "dial"), false},
      {"read-only state folder", base::ErrnoError("open", "/state/pin.tmp", EROFS), false},
      {"marked temporary", base::Error::WithDetail(Temporary{}, "relay offline"), true},
      {"TLS alert beside a network error",
       base::Join({base::Error::WithDetail(base::tls::TLSFailure{base::tls::TLSFailureKind::kAlert},
                                           "tls: tlsv1 alert internal error"),
                   base::ErrUnexpectedEOF}),
       false},
      {"TLS record header",
       base::Wrap(
           base::Error::WithDetail(base::tls::TLSFailure{base::tls::TLSFailureKind::kRecordHeader},
                                   "tls: wrong version number"),
           "dial"),
       false},
      {"protocol violation", base::Error("frame outside configured sequence/generation"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Retryable(c.Err), c.Want) << c.Name;
}

// Failures as a real dial over TLS reports them: a protocol mismatch, a
// broken TLS record and a changed key must not look like network drops; an
// agent that is down must.
TEST(RetryableTest, DecidesRealDialFailures) {
  using transport::testing::FakeAgent;
  using transport::testing::FakeAgentOptions;
  testkit::TempDir tmp;
  // All dials share these pins, so what one dial records under an identity is what a later dial
  // under the same identity is checked against.
  auto pins = std::make_shared<transport::Pins>(tmp / "fingerprints");
  // The default identity is left to the two dials that test a changed key. The earlier ones pass
  // names of their own and so stay clear of its pin.
  auto dial = [&](const std::string& address, const std::string& identity = "office") {
    transport::DialOptions o;
    o.Address = address;
    o.Identity = identity;
    o.Pins = pins;
    return transport::Dial(base::Context::Background(), o);
  };

  // An agent with an empty ALPN list stands for one that does not speak the expected protocol; the
  // same dial would fail again, so the error must be final.
  FakeAgentOptions no_alpn;
  no_alpn.ALPN = {};
  FakeAgent old_protocol(no_alpn);
  auto mismatch = dial(old_protocol.Address(), "lab");
  ASSERT_FALSE(mismatch);
  EXPECT_FALSE(Retryable(mismatch.error())) << mismatch.error().Message();

  // A server that answers in plain text: the TLS record header is wrong.
  auto listener = base::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().Message();
  // The dial below blocks this thread, so another one has to answer it. It takes a single
  // connection and ends, also when accepting fails.
  std::jthread plain([&] {
    auto conn = (*listener)->Accept(base::Context::Background());
    if (!conn) return;
    // The client expects a TLS record here and reads the letter H where the record type belongs.
    const std::string_view reply = "HTTP/1.1 400 Bad Request\r\n\r\n";
    (void)(*conn)->Write(
        base::ByteView(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    (void)(*conn)->Close();
  });
  auto garbled = dial("127.0.0.1:" + std::to_string((*listener)->Port()), "nas");
  // The thread uses the listener by reference, so it has to end before the listener is closed.
  plain.join();
  (void)(*listener)->Close();
  ASSERT_FALSE(garbled);
  // The type is checked as well, since Retryable also answers false for an error it knows nothing
  // about.
  EXPECT_NE(garbled.error().As<base::tls::TLSFailure>(), nullptr) << garbled.error().Message();
  EXPECT_FALSE(Retryable(garbled.error())) << garbled.error().Message();

  FakeAgent first;
  auto pinned = dial(first.Address());
  ASSERT_TRUE(pinned) << "the first key is pinned: " << pinned.error().Message();
  // A second agent under the same identity shows another key than the one pinned from `first`, as
  // if the machine had been replaced.
  FakeAgent replaced;
  auto changed = dial(replaced.Address());
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().As<transport::IdentityChangedError>(), nullptr)
      << changed.error().Message();
  EXPECT_FALSE(Retryable(changed.error()));

  // The address outlives its agent, which ends with the block, so the dial finds nobody listening.
  // That may pass by itself and is retried.
  std::string down;
  {
    FakeAgent gone;
    down = gone.Address();
  }
  auto refused = dial(down);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Retryable(refused.error())) << refused.error().Message();
}

TEST(PlanTest, BacksOffAndResetsOnConnect) {
  // Well away from the zero time, which a plan uses to say that no attempt is planned.
  const base::SteadyTime t0{std::chrono::hours(1)};
  Plan p;
  p.Start();
  EXPECT_FALSE(p.Waiting());
  EXPECT_FALSE(p.Due(t0)) << "active plan without a planned attempt";
  std::vector<std::chrono::seconds> delays;
  base::SteadyTime now = t0;
  // Five failures in a row double the delay to 1, 2, 4 and 8 s; the cap turns the 8 s of the
  // fourth and fifth into 5 s. The clock jumps to each planned time instead of waiting for it.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(p.Failed(base::ErrEOF, now));
    ASSERT_TRUE(p.Waiting());
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(p.Next() - now));
    EXPECT_FALSE(p.Due(p.Next() - 1ns));
    EXPECT_TRUE(p.Due(p.Next())) << "due at exactly the planned time";
    now = p.Next();
    // Clears the planned time but keeps the failure count; if it reset both, every delay would be
    // 1 s.
    p.Attempting();
    EXPECT_FALSE(p.Waiting());
    EXPECT_EQ(p.Next(), base::SteadyTime{});
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 5s, 5s}));

  // A session that came up sets the count back to 0 and leaves the plan active, so the next
  // failure is planned after 1 s again.
  p.Connected();
  ASSERT_TRUE(p.Failed(base::ErrTimeout, now));
  EXPECT_EQ(p.Next() - now, 1s);
}

// An end of stream is retryable by itself, so each false returned for it here can come only from
// the plan being inactive.
TEST(PlanTest, FinalFailuresAndStopDeactivate) {
  const base::SteadyTime now{std::chrono::hours(1)};
  Plan p;
  EXPECT_FALSE(p.Failed(base::ErrEOF, now)) << "inactive plan";
  EXPECT_FALSE(p.Waiting());

  p.Start();
  ASSERT_TRUE(p.Failed(base::ErrEOF, now));
  // The refusal arrives while an attempt is planned. It must drop that attempt too, not just
  // decline a new one.
  EXPECT_FALSE(p.Failed(refusal(2), now));
  EXPECT_FALSE(p.Waiting());
  EXPECT_FALSE(p.Failed(base::ErrEOF, now)) << "a final failure leaves the plan inactive";

  p.Start();
  ASSERT_TRUE(p.Failed(base::ErrEOF, now));
  p.Stop();
  // An hour is far beyond the 1 s delay, so a planned time left over from before Stop would be due
  // here.
  EXPECT_FALSE(p.Due(now + 1h));
  EXPECT_EQ(p.Next(), base::SteadyTime{});
}

}  // namespace
}  // namespace quarn::reconnect
