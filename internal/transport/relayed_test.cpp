/*
 * Checks relay detection on real sessions dialled to a fake agent, once directly and once through
 * a channel hook, and then on bare streams without TLS. The hook wraps its TCP stream in one that
 * names a peer and forwards the reads and writes, so both sessions talk to the agent in the same
 * way and only the type of the lower stream differs.
 */
#include "internal/transport/relayed.h"

#include <gtest/gtest.h>

#include "internal/base/relayed_stream.h"
#include "internal/testkit/results.h"
#include "internal/transport/dial.h"
#include "internal/transport/fake_agent.h"

namespace quarn::transport {
namespace {

// A TCP stream that names a relay peer, as a relayed channel does.
class PeerNamingStream : public base::Stream, public base::RelayedStream {
 public:
  PeerNamingStream(base::StreamPtr inner, std::string peer)
      : inner_(std::move(inner)), peer_(std::move(peer)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> b) override { return inner_->Read(b); }
  base::Result<std::size_t> Write(base::ByteView d) override { return inner_->Write(d); }
  base::Status Close() override { return inner_->Close(); }
  void SetReadDeadline(std::optional<base::SteadyTime> d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<base::SteadyTime> d) override { inner_->SetWriteDeadline(d); }
  base::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  // Not forwarded like the calls above: the address is the relay's, while the far end is named by
  // RelayPeer() alone.
  base::Addr RemoteAddr() const override { return {"relay", "relay.example:4223"}; }
  const std::string& RelayPeer() const override { return peer_; }

 private:
  base::StreamPtr inner_;
  std::string peer_;
};

TEST(RelayedTest, OnlyAChannelOverARelayedStreamIsRelayed) {
  testing::FakeAgent agent;
  for (bool relayed : {false, true}) {
    SCOPED_TRACE(relayed);
    DialOptions o;
    o.Address = agent.Address();
    o.ExpectedKey = agent.Key();
    if (relayed) {
      o.Channel = [&agent](const base::Context& ctx,
                           proto::ChannelRole) -> base::Result<base::StreamPtr> {
        QUARN_ASSIGN_OR_RETURN(base::StreamPtr s, base::DialTCP(ctx, agent.Address()));
        // The hook hands back the stream without TLS; the dial puts TLS on top, which is the layer
        // Relayed() has to look through.
        return base::StreamPtr(std::make_unique<PeerNamingStream>(std::move(s), "far-end"));
      };
    }
    auto session = Dial(base::Context::Background(), o);
    ASSERT_TRUE(session) << testkit::ErrorText(session);
    // The TLS stream is looked through to the stream below it.
    for (Peer* p : {(*session)->Video.get(), (*session)->Control.get()}) {
      EXPECT_EQ(Relayed(p->Conn()), relayed ? std::optional<std::string>("far-end") : std::nullopt);
    }
  }
  // A bare relayed stream is one too.
  auto [a, b] = base::Pipe();
  PeerNamingStream bare(std::move(a), "bare");
  // The first cast finds no TLS here, so the wrapper itself is asked; the plain pipe end names no
  // peer and gives nullopt.
  EXPECT_EQ(Relayed(bare), "bare");
  EXPECT_EQ(Relayed(*b), std::nullopt);
}

}  // namespace
}  // namespace quarn::transport
