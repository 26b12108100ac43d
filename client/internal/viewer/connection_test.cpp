/*
 * Tests a viewer connection from the agent's end of a real session: messages go out on the video
 * or control channel, and the effects are read from the acknowledgements and from Take, Snapshot
 * and Err. The connection works through its messages concurrently with the test, so a check has to
 * wait first for an acknowledgement, a round trip on the same channel or the end of the session.
 * Calling start() sets up the channels and the connection and must come before either is used.
 * Tests that run several cases call it once per case, after closing or dropping the previous
 * connection. Heartbeats and rates follow a clock that the tests move by hand.
 */
#include "client/internal/viewer/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/avcodec/streams_test_util.h"
#include "client/internal/avcodec/zq_soft.h"
#include "client/internal/viewer/session_test_util.h"
#include "internal/base/clock.h"
#include "internal/base/relayed_stream.h"
#include "internal/proto/assist.h"
#include "internal/proto/clipboard.h"
#include "internal/proto/script.h"
#include "internal/proto/video_control.h"
#include "internal/transport/dial.h"
#include "internal/transport/fake_agent.h"

namespace quarn::viewer {

// Sets the note counter directly, so that its wrap at 32 bits can be tested without four billion
// calls. It stands outside the unnamed namespace, where Connection can name it as a friend.
struct ConnectionTestAccess {
  static void SetPostitIDs(Connection& c, std::uint32_t v) { c.postit_ids_ = v; }
};

namespace {

using namespace std::chrono_literals;
using testing::SmallVideoConfig;
using transport::testing::FakeAgentOptions;

// A stream that reports another remote address (a relay, a link-local peer).
class AddressedStream : public base::Stream {
 public:
  AddressedStream(base::StreamPtr inner, base::Addr remote)
      : inner_(std::move(inner)), remote_(std::move(remote)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> b) override { return inner_->Read(b); }
  base::Result<std::size_t> Write(base::ByteView d) override { return inner_->Write(d); }
  base::Status Close() override { return inner_->Close(); }
  void SetReadDeadline(std::optional<base::SteadyTime> d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<base::SteadyTime> d) override { inner_->SetWriteDeadline(d); }
  // Only the remote address is replaced; the local one is still that of the real socket.
  base::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return remote_; }

 private:
  base::StreamPtr inner_;
  base::Addr remote_;
};

// A relayed channel: it names its far end, as the relay's channels do.
class RelayedAddressedStream : public AddressedStream, public base::RelayedStream {
 public:
  RelayedAddressedStream(base::StreamPtr inner, base::Addr remote, std::string peer)
      : AddressedStream(std::move(inner), std::move(remote)), peer_(std::move(peer)) {}
  const std::string& RelayPeer() const override { return peer_; }

 private:
  std::string peer_;
};

// Counts the calls the connection makes to its presentation sender. The counters are atomic
// because the calls can come from a thread other than the test's.
struct FakePresentation : PresentationSender {
  std::atomic<int> Closed{0};
  std::atomic<int> Delivered{0};
  void Close() override { ++Closed; }
  void Deliver(const proto::AIPresentationResult&) override { ++Delivered; }
  void DeliverExact(const proto::ExactAck&) override {}
};

// Plays both ends of the sync interface: Attach records what the connection tells it and hands the
// same object back as the agent's side. It must be owned by a shared_ptr, since shared_from_this
// fails otherwise.
struct FakeSync : SyncViewer, SyncAgent, std::enable_shared_from_this<FakeSync> {
  std::atomic<int> Detached{0};
  std::atomic<int> Inputs{0};
  SyncRemote Remote;
  std::shared_ptr<SyncAgent> Attach(SyncRemote remote) override {
    Remote = std::move(remote);
    // Points to the SyncAgent base but shares ownership of the whole object, so the double lives
    // as long as the connection holds its side.
    return std::shared_ptr<SyncAgent>(shared_from_this(), static_cast<SyncAgent*>(this));
  }
  void NoteInput() override { ++Inputs; }
  void State(const proto::SyncState&) override {}
  void Detach() override { ++Detached; }
};

// One session with the fake agent over TLS on loopback, its two channels as
// the agent sees them, and the connection attached to it, with a
// presentation double and the frames of a short H.264 stream.
class ConnectionTest : public testing::SessionTest {
 protected:
  // A missing encoder skips the test, while an encoder that fails is an error. The session is not
  // started here, because each test picks its own options.
  void SetUp() override {
    auto enc = avcodec::testing::Encode(avcodec::testing::Spec("h264", 4));
    ASSERT_TRUE(enc) << enc.error().Message();
    if (!enc->Unavailable.empty()) GTEST_SKIP() << enc->Unavailable;
    packets_ = enc->Packets;
  }

  // `remote`: the address the session's channels report instead of the
  // agent's own.
  void start(FakeAgentOptions agent_options = {}, AttachOptions options = {},
             std::optional<base::Addr> remote = std::nullopt) {
    // Replaces any factory in the caller's options. Every session gets the same double, so its
    // counts run on over several starts within a test.
    options.Presentation = [this](const base::Context&, auto, auto) { return media_; };
    SessionTest::start(
        std::move(options), true, std::move(agent_options),
        [this, remote](transport::DialOptions& o) {
          if (!remote) return;
          // The channels still connect to the fake agent over TCP; only the address they report is
          // changed. `remote` is captured by value, so the function does not depend on the
          // argument of start().
          o.Channel = [this, remote](const base::Context& ctx,
                                     proto::ChannelRole) -> base::Result<base::StreamPtr> {
            QUARN_ASSIGN_OR_RETURN(base::StreamPtr s, base::DialTCP(ctx, agent_->Address()));
            // Only a "relay" address gets the stream type that names its far end, here by the
            // agent's key. Other networks look like direct connections from an unusual address.
            if (remote->Network == "relay") {
              return base::StreamPtr(
                  std::make_unique<RelayedAddressedStream>(std::move(s), *remote, agent_->Key()));
            }
            return base::StreamPtr(std::make_unique<AddressedStream>(std::move(s), *remote));
          };
        });
  }

  // Builds a main-stream frame around one packet of the clip. Tests pass packet 0 as the keyframe
  // and later packets as frames that depend on it; a packet number beyond the clip throws. Frames
  // are spaced 33333 µs apart, about 30 per second.
  proto::VideoFrame frame(std::uint64_t seq, std::size_t packet, bool keyframe,
                          std::uint64_t generation = 1) {
    proto::VideoFrame f;
    f.Generation = generation;
    f.Seq = seq;
    f.SourceSeq = seq;
    f.TimestampUs = seq * 33333;
    f.Keyframe = keyframe;
    f.CaptureToSendUs = 1500;
    f.Data = base::Blob(packets_.at(packet));
    return f;
  }

  // The next acknowledgement on the control channel, skipping pings.
  proto::KeyframeReq nextAck() {
    for (;;) {
      auto m = control_->Receive(5s);
      if (!m) {
        // A non-fatal failure, because a function that returns a value can't use the ASSERT
        // macros. The caller goes on with an empty acknowledgement.
        ADD_FAILURE() << "no acknowledgement: " << m.error().Message();
        return {};
      }
      if (const auto* k = proto::MessageAs<proto::KeyframeReq>(*m)) return *k;
    }
  }

  // The four packets of the clip, in decoding order.
  std::vector<base::Bytes> packets_;
  std::shared_ptr<FakePresentation> media_ = std::make_shared<FakePresentation>();
};

// Follows three frames through the slot: one dropped for want of a keyframe, one overwritten
// before it is taken, and one shown.
TEST_F(ConnectionTest, AsksForKeyframeAcknowledgesAndKeepsNewestFrame) {
  start();
  ASSERT_TRUE(video_->Send(SmallVideoConfig()));
  // Packet 1 depends on packet 0, which was never sent, so the decoder has nothing to build on.
  ASSERT_TRUE(video_->Send(frame(1, 1, false)));
  auto first = nextAck();
  EXPECT_EQ(first.AckSeq, 1u);
  EXPECT_TRUE(first.ForceKeyframe) << "a non-keyframe after a configuration";
  EXPECT_FALSE(conn_->Take()) << "the dropped frame is not decoded";

  ASSERT_TRUE(video_->Send(frame(2, 0, true)));
  ASSERT_TRUE(video_->Send(frame(3, 1, false)));
  // Both acknowledgements are awaited before Take, so frame 3 is known to have replaced frame 2 in
  // the slot.
  for (std::uint64_t seq : {2u, 3u}) {
    auto ack = nextAck();
    EXPECT_EQ(ack.AckSeq, seq);
    EXPECT_EQ(ack.Generation, 1u);
    EXPECT_FALSE(ack.ForceKeyframe);
  }
  auto got = conn_->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sequence, 3u);
  ASSERT_TRUE(got->Image);
  EXPECT_EQ(got->Image->Width, 64);
  EXPECT_EQ(got->Image->Height, 48);
  // Four bytes per pixel with no padding between rows: 64 * 48 * 4 = 12288.
  EXPECT_EQ(got->Image->Pix.size(), 64u * 48u * 4u);
  // The 1500 µs from capture to sending that frame() sets, in milliseconds.
  EXPECT_DOUBLE_EQ(got->AgentMS, 1.5);
  // Take empties the slot, so a frame is handed out once.
  EXPECT_FALSE(conn_->Take());

  conn_->Presented(&*got, 2ms);
  got->Close();
  Stats st = conn_->Snapshot();
  // The dropped frame 1 counts as received but not as decoded.
  EXPECT_EQ(st.Received, 3u);
  EXPECT_EQ(st.Decoded, 2u);
  EXPECT_EQ(st.Replaced, 1u) << "frame 2 was replaced before the window took it";
  EXPECT_EQ(st.Displayed, 1u);
  EXPECT_EQ(st.DecoderName, "h264");
  EXPECT_EQ(st.Version, 48);
  EXPECT_DOUBLE_EQ(st.RenderMS, 2.0);
  EXPECT_FALSE(conn_->Err());
}

// The coded picture is 64 x 48, and the window gets only the 32 x 20 pixels that start at (8, 4):
// 32 * 20 * 4 = 2560 bytes, without the rest of each coded row.
TEST_F(ConnectionTest, CroppedToTheVisibleRectangle) {
  start();
  proto::VideoConfig c = SmallVideoConfig();
  c.VisibleX = 8;
  c.VisibleY = 4;
  c.VisibleWidth = 32;
  c.VisibleHeight = 20;
  ASSERT_TRUE(video_->Send(c));
  ASSERT_TRUE(video_->Send(frame(1, 0, true)));
  ASSERT_FALSE(nextAck().ForceKeyframe);
  auto got = conn_->Take();
  ASSERT_TRUE(got && got->Image);
  EXPECT_EQ(got->Image->Width, 32);
  EXPECT_EQ(got->Image->Height, 20);
  EXPECT_EQ(got->Image->Pix.size(), 32u * 20u * 4u);
}

// Compares the addresses of the pixel buffers to see which one each new picture lies in. The four
// configurations cover plain and merged pictures, each with and without cropping.
TEST_F(ConnectionTest, PicturesGivenBackAreFilledAgainAndHeldOnesAreLeftAlone) {
  // Under the address sanitizer the heap never hands freed memory out again
  // at once: a picture in a buffer of an earlier one came back through the
  // reader.
  proto::VideoConfig plain = SmallVideoConfig();
  proto::VideoConfig cropped = plain;
  cropped.VisibleX = 8;
  cropped.VisibleY = 4;
  cropped.VisibleWidth = 32;
  cropped.VisibleHeight = 20;
  proto::VideoConfig merged = plain;
  merged.HQ = true;
  merged.Packing = 1;
  proto::VideoConfig merged_cropped = cropped;
  merged_cropped.HQ = true;
  merged_cropped.Packing = 1;
  struct Case {
    const char* Name;
    proto::VideoConfig Config;
  };
  for (const Case& c : {Case{"decoded", plain}, Case{"cropped", cropped}, Case{"merged", merged},
                        Case{"merged and cropped", merged_cropped}}) {
    SCOPED_TRACE(c.Name);
    start();
    ASSERT_TRUE(video_->Send(c.Config));
    std::uint64_t seq = 0;
    // Sends the next packet and waits until it is acknowledged. A case sends six frames, which use
    // packets 0, 1, 2, 3, 0 and 1, so frame 5 is a keyframe again.
    auto next = [&] {
      ++seq;
      const std::size_t packet = (seq - 1) % packets_.size();
      EXPECT_TRUE(video_->Send(frame(seq, packet, packet == 0)));
      EXPECT_FALSE(nextAck().ForceKeyframe);
    };
    auto pixels_of = [](const std::optional<Frame>& f) {
      EXPECT_TRUE(f && f->Image);
      return f && f->Image ? f->Image->Pix.data() : nullptr;
    };

    next();
    std::optional<Frame> held = conn_->Take();
    const std::uint8_t* held_pixels = pixels_of(held);
    ASSERT_NE(held_pixels, nullptr);
    // A copy of the contents, since an unchanged address would not show that the pixels had been
    // overwritten.
    const base::Bytes held_copy = held->Image->Pix;

    next();
    std::optional<Frame> second = conn_->Take();
    const std::uint8_t* second_pixels = pixels_of(second);
    EXPECT_NE(second_pixels, held_pixels) << "the window still holds the first picture";
    // Closed before the next frame is sent, so that its buffer is free when that frame is decoded.
    second->Close();
    next();
    std::optional<Frame> third = conn_->Take();
    EXPECT_EQ(pixels_of(third), second_pixels) << "the closed picture is filled again";
    EXPECT_EQ(held->Image->Pix, held_copy) << "a held picture is never written";
    third->Close();
    // Both known buffers are free from here on, so the next pictures may use either of them.
    held->Close();

    // Frames replaced in the slot before the window takes them come back too:
    // without that the last of three would lie in new memory.
    for (int i = 0; i < 3; ++i) next();
    std::optional<Frame> last = conn_->Take();
    const std::uint8_t* last_pixels = pixels_of(last);
    EXPECT_TRUE(last_pixels == held_pixels || last_pixels == second_pixels);
    last->Close();
    // Frames 4 and 5 were overwritten in the slot; only frame 6 was taken.
    EXPECT_EQ(conn_->Snapshot().Replaced, 2u);
    EXPECT_FALSE(conn_->Err());
    conn_->Close();
  }
}

// A status with code 5 on the video channel says that there is no picture: the waiting frame is
// withdrawn and the text is kept for display. The session goes on.
TEST_F(ConnectionTest, PictureUnavailableRetiresTheWaitingFrame) {
  start();
  ASSERT_TRUE(video_->Send(SmallVideoConfig()));
  ASSERT_TRUE(video_->Send(frame(1, 0, true)));
  nextAck();
  proto::Status st;
  st.Code = 5;
  st.Text = " screen\u200blocked\tby user ";
  // The zero-width space and the tab each become a plain space, and the spaces at both ends are
  // cut off.
  ASSERT_TRUE(video_->Send(st));
  // The status has no acknowledgement of its own. Messages on a channel are handled in order, so
  // once the round trip is over the status has been dealt with.
  roundTrip(*video_);
  EXPECT_FALSE(conn_->Take());
  Stats s = conn_->Snapshot();
  EXPECT_EQ(s.Cancelled, 1u);
  EXPECT_EQ(s.PictureStatus, "screen locked by user");
  EXPECT_FALSE(s.Shape);

  ASSERT_TRUE(video_->Send(frame(2, 1, false)));
  nextAck();
  EXPECT_EQ(conn_->Snapshot().PictureStatus, "") << "the next main frame empties it";
}

// The pieces carry the encoded payload of the whole frame message, not just its video data, and
// the connection joins them before decoding.
TEST_F(ConnectionTest, AFrameInPiecesIsDecodedAndANoticeIsKept) {
  start();
  ASSERT_TRUE(video_->Send(SmallVideoConfig()));
  const base::Bytes payload = frame(1, 0, true).EncodePayload().value();
  for (std::size_t at = 0; at < payload.size(); at += 100) {
    proto::VideoPart piece;
    piece.Generation = 1;
    piece.Seq = 1;
    piece.Offset = static_cast<std::uint32_t>(at);
    piece.Total = static_cast<std::uint32_t>(payload.size());
    // The last piece may be shorter: a payload of 250 bytes gives pieces at 0, 100 and 200, the
    // last with 50 bytes.
    const std::size_t end = std::min(payload.size(), at + 100);
    piece.Data = base::Blob(base::Bytes(payload.begin() + static_cast<std::ptrdiff_t>(at),
                                        payload.begin() + static_cast<std::ptrdiff_t>(end)));
    ASSERT_TRUE(video_->Send(piece));
  }
  // One acknowledgement answers the whole frame, however many pieces it came in.
  EXPECT_EQ(nextAck().AckSeq, 1u);
  auto got = conn_->Take();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Image);
  EXPECT_EQ(got->Image->Width, 64);
  got->Close();

  // A picture notice is kept, cleaned, beside the picture.
  proto::Status notice;
  notice.Code = 6;
  notice.Text = "second screen\u200bdisconnected";
  ASSERT_TRUE(video_->Send(notice));
  roundTrip(*video_);
  EXPECT_EQ(conn_->Snapshot().PictureNotice, "second screen disconnected");
  EXPECT_FALSE(conn_->Err());
}

// The auxiliary stream carries extra detail for a main picture and names that picture by its
// SourceSeq. Both streams draw on one sequence, so the three frames are numbered 1, 2 and 3.
TEST_F(ConnectionTest, AuxiliaryFramesRefineTheMatchingMainPicture) {
  start();
  proto::VideoConfig main = SmallVideoConfig();
  main.HQ = true;
  main.Packing = 1;
  proto::VideoConfig aux = main;
  aux.Stream = 1;
  ASSERT_TRUE(video_->Send(main));
  ASSERT_TRUE(video_->Send(aux));
  ASSERT_TRUE(video_->Send(frame(1, 0, true)));
  proto::VideoFrame refine = frame(2, 0, true);
  refine.Stream = 1;
  // Names main frame 1, which is the picture the connection has saved for merging.
  refine.SourceSeq = 1;
  proto::VideoFrame stale = frame(3, 1, false);
  stale.Stream = 1;
  // No main frame 7 was sent, so this frame has nothing to refine.
  stale.SourceSeq = 7;
  ASSERT_TRUE(video_->Send(refine));
  ASSERT_TRUE(video_->Send(stale));
  // The acknowledgements come in the order of sending and carry the stream number. The stale frame
  // is decoded and acknowledged like the others and only left out of the merge.
  for (std::uint8_t stream : {0, 1, 1}) {
    auto ack = nextAck();
    EXPECT_EQ(ack.Stream, stream);
    EXPECT_FALSE(ack.ForceKeyframe);
  }
  auto got = conn_->Take();
  ASSERT_TRUE(got && got->Image);
  EXPECT_TRUE(got->Refinement);
  // A merged picture goes by the number of the auxiliary frame, not by that of the main frame it
  // refines.
  EXPECT_EQ(got->Sequence, 2u);
  EXPECT_EQ(got->Image->Width, 64);
  conn_->Presented(&*got, 1ms);
  Stats s = conn_->Snapshot();
  EXPECT_EQ(s.AuxReceived, 2u);
  EXPECT_EQ(s.AuxDecoded, 2u);
  EXPECT_EQ(s.Refinements, 1u);
  EXPECT_EQ(s.AuxStale, 1u) << "source 7 is not the saved main picture";
  EXPECT_EQ(s.Replaced, 1u) << "the main frame was replaced by its refinement";
  EXPECT_EQ(s.Refined, 1u);
  EXPECT_TRUE(s.MergeActive);
  EXPECT_EQ(s.AuxConfig.Stream, 1);
}

// Rates come from the difference between two records of the current generation. They are left
// alone when that difference can't give a sensible rate.
TEST_F(ConnectionTest, TelemetryOfTheCurrentGenerationGivesRates) {
  start();
  ASSERT_TRUE(video_->Send(SmallVideoConfig()));
  auto send = [this](std::uint64_t generation, std::uint64_t elapsed_us, std::uint64_t desktop,
                     std::uint64_t sent, std::string recovery = "") {
    proto::VideoTelemetry t;
    t.Generation = generation;
    t.ElapsedUS = elapsed_us;
    t.DesktopFrames = desktop;
    t.MainFrames = sent;
    t.EncoderRecovery = std::move(recovery);
    ASSERT_TRUE(video_->Send(t));
    roundTrip(*video_);
  };
  // The session is at generation 1, so the counters of this record are ignored and only its text
  // is used.
  send(2, 5'000'000, 500, 500, "encoder\u202E restarted");
  Stats s = conn_->Snapshot();
  // Two spaces: the direction override is turned into one, and the space that followed it stays.
  EXPECT_EQ(s.InputMessage, "encoder  restarted")
      << "the notice is shown for any generation, cleaned for display";
  EXPECT_EQ(s.Telemetry.ElapsedUS, 0u) << "another generation's record is not kept";

  // The first record only gives a starting point. The second comes 1 s later with 60 more desktop
  // frames and 30 more sent ones, hence 60 and 30 per second.
  send(1, 1'000'000, 10, 10);
  send(1, 2'000'000, 70, 40);
  s = conn_->Snapshot();
  EXPECT_DOUBLE_EQ(s.DesktopFPS, 60.0);
  EXPECT_DOUBLE_EQ(s.SentFPS, 30.0);

  // The elapsed time equals that of the record before, so a rate would mean dividing by zero.
  send(1, 2'000'000, 100, 50);
  s = conn_->Snapshot();
  EXPECT_EQ(s.Telemetry.DesktopFrames, 100u) << "the record is kept";
  EXPECT_DOUBLE_EQ(s.DesktopFPS, 60.0) << "time did not move: the rates stay";
  // The desktop count falls from 100 to 90, which would give a negative rate.
  send(1, 3'000'000, 90, 60);
  EXPECT_DOUBLE_EQ(conn_->Snapshot().DesktopFPS, 60.0) << "a counter fell: the rates stay";
}

// Each case sends its messages in a session of its own and expects the connection to end it with
// exactly the given text, both as the returned error and in the statistics.
TEST_F(ConnectionTest, ProtocolViolationsEndTheSession) {
  proto::VideoConfig cfg = SmallVideoConfig();
  proto::VideoConfig older = SmallVideoConfig(0);
  proto::VideoConfig odd = SmallVideoConfig();
  odd.Width = 63;
  proto::VideoConfig fast = SmallVideoConfig();
  fast.FPS = 241;
  proto::VideoConfig packing = SmallVideoConfig();
  packing.HQ = true;
  proto::VideoConfig huge = SmallVideoConfig();
  huge.Width = huge.Height = huge.VisibleWidth = huge.VisibleHeight = 16384;
  proto::VideoConfig aux = SmallVideoConfig();
  aux.Stream = 1;
  aux.HQ = true;
  aux.Packing = 1;
  proto::VideoConfig hq = SmallVideoConfig();
  hq.HQ = true;
  hq.Packing = 1;
  proto::VideoFrame key1 = frame(1, 0, true);
  proto::VideoFrame again1 = frame(1, 1, false);
  // Seq 1 again, but on the auxiliary stream: a number used on one stream can't be used on the
  // other.
  proto::VideoFrame aux_again1 = frame(1, 0, true);
  aux_again1.Stream = 1;
  proto::VideoFrame other_gen = frame(2, 1, false, 2);
  // The first half of key1 in a piece, then a piece of another frame.
  const base::Bytes key1_payload = key1.EncodePayload().value();
  proto::VideoPart first_half, stray_half;
  first_half.Generation = stray_half.Generation = 1;
  first_half.Seq = 1;
  stray_half.Seq = 2;
  first_half.Total = stray_half.Total = static_cast<std::uint32_t>(key1_payload.size());
  // The offset continues exactly where the first piece ends, so the different Seq is the only
  // thing wrong with this piece.
  stray_half.Offset = first_half.Total / 2;
  first_half.Data =
      base::Blob(base::Bytes(key1_payload.begin(), key1_payload.begin() + stray_half.Offset));
  stray_half.Data =
      base::Blob(base::Bytes(key1_payload.begin() + stray_half.Offset, key1_payload.end()));
  proto::Status refused;
  refused.Code = 2;
  refused.Text = "viewer removed";
  proto::Key key;
  key.VirtualKey = 65;
  proto::ExactTile tile;
  tile.Generation = 1;
  tile.Seq = 1;
  tile.W = tile.H = 1;
  tile.Data = base::Blob(base::Bytes{1});
  // The messages are held as pointers to the locals above, which must outlive the table.
  struct Case {
    std::string Name;
    std::vector<const proto::Message*> Msgs;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"repeated Seq", {&cfg, &key1, &again1}, "frame outside configured sequence/generation"},
      {"repeated Seq on the other stream",
       {&hq, &aux, &key1, &aux_again1},
       "frame outside configured sequence/generation"},
      {"frame of another generation",
       {&cfg, &key1, &other_gen},
       "frame outside configured sequence/generation"},
      {"frame before any configuration", {&key1}, "frame outside configured sequence/generation"},
      {"regressing generation", {&cfg, &older}, "regressing video generation"},
      {"aux before main", {&aux}, "invalid auxiliary configuration"},
      {"aux of a main without HQ", {&cfg, &aux}, "invalid auxiliary configuration"},
      {"odd width", {&odd}, "invalid agent video configuration"},
      {"fps 241", {&fast}, "invalid agent video configuration"},
      {"16384 x 16384", {&huge}, "invalid agent video configuration"},
      {"HQ with packing 0", {&packing}, "invalid HQ packing configuration"},
      {"refusal", {&refused}, "agent refused (2): viewer removed"},
      {"unexpected kind", {&key}, "unexpected video message Key (kind 6)"},
      {"tile before configuration", {&tile}, "exact tile outside configured generation"},
      {"a piece that does not continue its frame",
       {&cfg, &first_half, &stray_half},
       "video part does not continue its frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    start();
    EXPECT_EQ(endsWith(*video_, c.Msgs), c.Want);
    EXPECT_EQ(conn_->Snapshot().Error, c.Want);
    // Drops the ended connection, so that the next case starts with nothing left over from it.
    conn_.reset();
  }
}

// A configuration that repeats the current generation is allowed, unlike an older one. It
// withdraws the waiting frame and resets the decoder, while sequence numbers carry on: the next
// frame is 2.
TEST_F(ConnectionTest, SameGenerationResetsAndAsksForKeyframe) {
  start();
  ASSERT_TRUE(video_->Send(SmallVideoConfig()));
  ASSERT_TRUE(video_->Send(frame(1, 0, true)));
  EXPECT_FALSE(nextAck().ForceKeyframe);
  ASSERT_TRUE(video_->Send(SmallVideoConfig()));
  ASSERT_TRUE(video_->Send(frame(2, 1, false)));
  EXPECT_TRUE(nextAck().ForceKeyframe) << "the reset decoder needs a keyframe";
  Stats s = conn_->Snapshot();
  EXPECT_EQ(s.Cancelled, 1u) << "the waiting frame was retired by the reset";
  EXPECT_FALSE(conn_->Err());
}

// Three undecodable frames in a row are tolerated, each answered with a request for a keyframe.
// The fourth ends the session, with the decoder's own error kept as the cause.
TEST_F(ConnectionTest, FourthFailedDecodeInARowEndsTheSession) {
  start();
  ASSERT_TRUE(video_->Send(SmallVideoConfig()));
  base::Bytes junk(64, 0x5a);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    // Marked as a keyframe, so it reaches the decoder and fails there instead of being dropped
    // beforehand.
    proto::VideoFrame f = frame(seq, 0, true);
    f.Data = base::Blob(junk);
    ASSERT_TRUE(video_->Send(f));
    auto ack = nextAck();
    EXPECT_EQ(ack.AckSeq, seq);
    EXPECT_TRUE(ack.ForceKeyframe);
  }
  EXPECT_FALSE(conn_->Err());
  proto::VideoFrame fourth = frame(4, 0, true);
  fourth.Data = base::Blob(junk);
  std::string err = endsWith(*video_, {&fourth});
  EXPECT_TRUE(err.starts_with("decoder failed after keyframe retries: ")) << err;
  ASSERT_TRUE(conn_->Err());
  ASSERT_EQ(conn_->Err()->Causes().size(), 1u) << "the decode error stays reachable";
  EXPECT_EQ(err,
            "decoder failed after keyframe retries: " + conn_->Err()->Causes().front().Message());
  EXPECT_EQ(conn_->Snapshot().DecodeErrors, 4u);
}

// The first failure of a hardware decoder is not fatal: the connection changes to software
// decoding, says so in Fallback and asks for a keyframe, because the new decoder has no earlier
// pictures.
TEST_F(ConnectionTest, FailedHardwareDecoderFallsBackToSoftware) {
  int opened = 0;
  // Pretends that the machine has one render node and counts how often a decoder is opened on it,
  // so the test needs no graphics hardware.
  avcodec::RenderNodes nodes{[] { return std::vector<std::string>{"/dev/dri/renderD128"}; },
                             [&opened](const char* decoder, const char*) -> ZQSoft* {
                               ++opened;
                               // A software decoder stands in for the VAAPI one.
                               return zq_soft_new(decoder);
                             }};
  AttachOptions o;
  o.NativeImages = true;
  o.RenderNodes = &nodes;
  start({}, std::move(o));
  ASSERT_TRUE(video_->Send(SmallVideoConfig()));
  // Waits until the configuration has been handled, since that is when the decoder is opened.
  roundTrip(*video_);
  EXPECT_TRUE(conn_->Snapshot().Hardware);

  proto::VideoFrame bad = frame(1, 0, true);
  bad.Data = base::Blob(base::Bytes(64, 0x5a));
  ASSERT_TRUE(video_->Send(bad));
  EXPECT_TRUE(nextAck().ForceKeyframe);
  Stats s = conn_->Snapshot();
  EXPECT_FALSE(s.Hardware);
  EXPECT_EQ(s.Fallback, "Hardware decoder failed; using software.");
  EXPECT_EQ(opened, 1) << "no second hardware attempt until the next main configuration";

  // The requested keyframe, which the software decoder takes without a further request.
  ASSERT_TRUE(video_->Send(frame(2, 0, true)));
  EXPECT_FALSE(nextAck().ForceKeyframe);
  auto got = conn_->Take();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Main.Width(), 64);
  EXPECT_FALSE(got->Image) << "native mode hands images, not RGBA";
  got->Close();
}

// Covers what a session leaves behind when it ends: the first error, the withdrawn frame and one
// closing call to each attached helper.
TEST_F(ConnectionTest, FirstErrorStaysAndTeardownReleasesEverything) {
  auto sync = std::make_shared<FakeSync>();
  AttachOptions o;
  o.Sync = sync;
  // Sync is decided by computer name. The fake agent calls itself "agent-host" unless told
  // otherwise.
  o.SyncOn = [](const std::string& computer) { return computer == "agent-host"; };
  start({}, std::move(o));
  EXPECT_EQ(sync->Remote.Computer, "agent-host");
  EXPECT_TRUE(sync->Remote.On);
  ASSERT_TRUE(video_->Send(SmallVideoConfig()));
  ASSERT_TRUE(video_->Send(frame(1, 0, true)));
  nextAck();

  proto::Key key;
  key.VirtualKey = 65;
  ASSERT_TRUE(conn_->SendControl(key));
  EXPECT_EQ(sync->Inputs, 1) << "input pauses sync";

  // The first error is the one the user should see. Neither the second abort nor the cancellation
  // that Close would record may replace it.
  conn_->AbortInput(base::Error("input could not be delivered"));
  conn_->AbortInput(base::Error("second"));
  conn_->Close();
  EXPECT_TRUE(conn_->Done().Done());
  EXPECT_EQ(conn_->Err()->Message(), "input could not be delivered");
  Stats s = conn_->Snapshot();
  EXPECT_EQ(s.Error, "input could not be delivered");
  EXPECT_EQ(s.Cancelled, 1u) << "the waiting frame is retired at teardown";
  EXPECT_EQ(media_->Closed, 1);
  EXPECT_EQ(sync->Detached, 1);
  EXPECT_FALSE(conn_->Take());
}

// Without an earlier error, Close records a cancellation, and the agent sees both channels close.
TEST_F(ConnectionTest, CloseOnARunningConnectionRecordsCancellation) {
  start();
  conn_->Close();
  EXPECT_TRUE(conn_->Done().Done());
  ASSERT_TRUE(conn_->Err());
  EXPECT_EQ(conn_->Err()->Message(), "context canceled");
  EXPECT_TRUE(base::Is(*conn_->Err(), base::ErrCanceled));
  EXPECT_TRUE(video_->WaitClosed(5s));
  EXPECT_TRUE(control_->WaitClosed(5s));
}

TEST_F(ConnectionTest, HeartbeatPingsAndPongsGiveTheRoundTrip) {
  start();
  // The heartbeat must already be asleep on the test clock. If the clock moved sooner, the sleep
  // would start after the jump and no ping would follow.
  clock_.WaitForSleepers(1);
  clock_.Advance(1s);
  proto::Ping ping;
  for (;;) {
    auto m = control_->Receive(5s);
    ASSERT_TRUE(m) << m.error().Message();
    if (const auto* p = proto::MessageAs<proto::Ping>(*m)) {
      ping = *p;
      break;
    }
  }
  const auto wall_us =
      std::chrono::duration_cast<std::chrono::microseconds>(clock_.Wall().time_since_epoch())
          .count();
  EXPECT_EQ(ping.SentAtMicros, static_cast<std::uint64_t>(wall_us));
  // The identifier is the sending time in nanoseconds, derived from the microsecond value.
  EXPECT_EQ(ping.ID, ping.SentAtMicros * 1000);

  proto::Pong pong;
  pong.ID = ping.ID;
  // The test clock stands still, so a pong that claims to answer a ping from 25000 µs ago gives a
  // round trip of 25 ms.
  pong.SentAtMicros = ping.SentAtMicros - 25'000;
  ASSERT_TRUE(control_->Send(pong));
  roundTrip(*control_);
  EXPECT_DOUBLE_EQ(conn_->Snapshot().PingMS, 25.0);

  // One time lies 1 ms in the future, which would make the round trip negative, and the other 10 s
  // in the past. Both are ignored and the 25 ms stay.
  for (std::uint64_t implausible : {ping.SentAtMicros + 1'000, ping.SentAtMicros - 10'000'000}) {
    pong.SentAtMicros = implausible;
    ASSERT_TRUE(control_->Send(pong));
    roundTrip(*control_);
    EXPECT_DOUBLE_EQ(conn_->Snapshot().PingMS, 25.0);
  }
}

// The render time shows at once, but the frame rate waits for a full second: after 500 ms it is
// still 0, and after 1 s the three calls give 3.0. Calls without a frame count towards that rate,
// though not towards Displayed.
TEST_F(ConnectionTest, RatesAreRecomputedOncePerSecond) {
  start();
  for (int i = 0; i < 3; ++i) conn_->Presented(nullptr, 4ms);
  clock_.Advance(500ms);
  Stats s = conn_->Snapshot();
  EXPECT_EQ(s.Submitted, 3u);
  EXPECT_EQ(s.Displayed, 0u) << "a call without a frame only counts and times";
  EXPECT_DOUBLE_EQ(s.RenderMS, 4.0);
  EXPECT_DOUBLE_EQ(s.DisplayedFPS, 0.0);
  clock_.Advance(500ms);
  EXPECT_DOUBLE_EQ(conn_->Snapshot().DisplayedFPS, 3.0);
}

// Takes one message of each kind through the control channel, then ends the session with a
// refusal.
TEST_F(ConnectionTest, ControlReaderKeepsScreensAssistAndRefusals) {
  start();
  proto::ScreenList list;
  list.ListID = 7;
  list.Shown = 1;
  list.Screens = {proto::Screen{.Width = 1920, .Height = 1080, .Primary = true}};
  ASSERT_TRUE(control_->Send(list));
  proto::AssistState assist;
  assist.Available = true;
  assist.Text = "help\u200b";
  ASSERT_TRUE(control_->Send(assist));
  proto::AIPresentationResult result;
  result.ID = 3;
  result.Status = "end";
  ASSERT_TRUE(control_->Send(result));
  // One round trip covers all three messages, because they went out before it on the same channel.
  roundTrip(*control_);
  EXPECT_EQ(conn_->Screens().Seq, 1u);
  // The trailing zero-width space is cleaned away.
  EXPECT_EQ(conn_->Snapshot().Assist.Text, "help");
  EXPECT_EQ(media_->Delivered, 1);

  // Screens are numbered from 1, so with one screen in the list both 0 and 2 are out of range.
  // Nothing is sent for them, and the next message the agent receives is the choice of screen 1.
  for (int n : {0, 2}) EXPECT_FALSE(conn_->SelectScreen(n).first) << n;
  auto [sent, st] = conn_->SelectScreen(1);
  EXPECT_TRUE(sent && st);
  auto m = control_->Receive(5s);
  ASSERT_TRUE(m);
  const auto* select = proto::MessageAs<proto::SelectScreen>(*m);
  ASSERT_NE(select, nullptr);
  // The choice names the list it was made from, so that its index belongs to a known set of
  // screens.
  EXPECT_EQ(select->ListID, 7u);
  EXPECT_EQ(select->Index, 1);

  // A status on the control channel ends the session too. The error keeps its type, so callers can
  // read the code from it.
  proto::Status refused;
  refused.Code = 4;
  refused.Text = "busy";
  ASSERT_TRUE(control_->Send(refused));
  ASSERT_TRUE(conn_->Done().WaitFor(10s));
  const auto* r = conn_->Err()->As<transport::RefusalError>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, 4);
}

TEST_F(ConnectionTest, PostitIdentifiersSkipZero) {
  start();
  // Two below the wrap: the first call gives 0xFFFFFFFF, and the second would reach 0, which is
  // passed over for 1.
  ConnectionTestAccess::SetPostitIDs(*conn_, 0xFFFFFFFEu);
  for (std::uint32_t want : {0xFFFFFFFFu, 1u}) {
    auto [id, st] = conn_->ShowPostit(true);
    EXPECT_EQ(id, want);
    EXPECT_TRUE(st);
    auto m = control_->Receive(5s);
    ASSERT_TRUE(m);
    // The control reader's clipboard announcement goes out first.
    if (proto::MessageAs<proto::ClipboardState>(*m) != nullptr) m = control_->Receive(5s);
    ASSERT_TRUE(m);
    const auto* edit = proto::MessageAs<proto::PostitEdit>(*m);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->ID, want);
    EXPECT_EQ(edit->Op, "show");
    EXPECT_TRUE(edit->Shown);
  }
  // Quality requests have a counter of their own, which starts at 1 whatever the note counter has
  // reached.
  EXPECT_EQ(conn_->ModeHQ(true, proto::BitrateLevel::kLow).RequestID, 1u);
  EXPECT_EQ(conn_->ModeHQ(false, proto::BitrateLevel::kHigh).RequestID, 2u);
}

// On a direct connection the label is made of the host name with its outer spaces cut off, the
// agent's identifier and the kind of network. The identity is built from the agent's key, not from
// its name or address.
TEST_F(ConnectionTest, IdentityAndLabelsOfADirectSession) {
  FakeAgentOptions a;
  a.Hostname = "  office ";
  std::string identity;
  AttachOptions o;
  o.OnIdentity = [&identity](const std::string& id) { identity = id; };
  start(a, std::move(o));
  EXPECT_EQ(identity, "key:" + agent_->Key());
  EXPECT_EQ(conn_->PeerFingerprint(), agent_->Key());
  EXPECT_EQ(conn_->ConnectionLabel(), "office · Quarn 0a1-f9c · LAN");
  Connection::PeerInfo peer = conn_->Peer();
  EXPECT_EQ(peer.Name, "office");
  EXPECT_EQ(peer.Address, "127.0.0.1");
  EXPECT_FALSE(peer.Relayed);
  EXPECT_EQ(conn_->RelayID(), "");
  EXPECT_EQ(conn_->Transport(), "TLS 1.3");
}

// An agent without an identifier of its own is labelled with the first six characters of its
// fingerprint, split three and three. The word for the relay goes through Translate.
TEST_F(ConnectionTest, IdentityAndLabelsOfARelayedSession) {
  FakeAgentOptions a;
  a.Hostname = "office";
  a.QuarnID = "";
  AttachOptions o;
  o.Translate = [](const std::string& s) { return s == "Relay" ? "Relais" : s; };
  start(a, std::move(o), base::Addr{"relay", "r1:443"});
  const std::string fp = agent_->Key();
  EXPECT_EQ(conn_->ConnectionLabel(),
            "office · Quarn " + fp.substr(0, 3) + "-" + fp.substr(3, 3) + " · Relais");
  EXPECT_EQ(conn_->RelayID(), "r1:443");
  Connection::PeerInfo peer = conn_->Peer();
  EXPECT_TRUE(peer.Relayed);
  // The only address known here is the relay's, so none is given for the peer; RelayID reports it
  // instead.
  EXPECT_EQ(peer.Address, "");
  EXPECT_EQ(peer.Fingerprint, fp);
  EXPECT_EQ(conn_->Computer(), "office");
}

// The port, the brackets and the zone after the percent sign are removed, so "[fe80::1%eth0]:4100"
// becomes "fe80::1". A name without a port is kept whole.
TEST_F(ConnectionTest, PeerAddressIsTheHostWithoutPortOrZone) {
  struct Case {
    std::string Remote;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"[fe80::1%eth0]:4100", "fe80::1"},
      {"192.168.1.5:4100", "192.168.1.5"},
      {"office.lan", "office.lan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Remote);
    start({}, {}, base::Addr{"tcp", c.Remote});
    Connection::PeerInfo peer = conn_->Peer();
    EXPECT_EQ(peer.Address, c.Want);
    EXPECT_FALSE(peer.Relayed);
    EXPECT_EQ(conn_->RelayID(), "");
    EXPECT_EQ(conn_->ConnectionLabel(), "agent-host · Quarn 0a1-f9c · LAN");
    conn_.reset();
  }
}

// The agent sends nothing after the start and the test clock isn't moved, so the 200 ms limit runs
// out in real time and ends the session with a timeout.
TEST_F(ConnectionTest, SilentChannelsEndTheSessionAtTheReadDeadline) {
  AttachOptions o;
  o.Limits.Read = 200ms;
  start({}, std::move(o));
  ASSERT_TRUE(conn_->Done().WaitFor(10s)) << "nothing arrived within the read limit";
  ASSERT_TRUE(conn_->Err());
  EXPECT_TRUE(base::Is(*conn_->Err(), base::ErrTimeout)) << conn_->Err()->Message();
}

// The choice is accepted but not sent, since the agent has not offered to lock. Leave then has
// nothing to announce and ends the session as Close does.
TEST_F(ConnectionTest, LockChoiceBeforeAnOfferSendsNothing) {
  start();
  ASSERT_TRUE(conn_->SetLock(true));
  roundTrip(*control_);  // the next message is the pong, no LockOnEnd before it
  conn_->Leave();
  EXPECT_TRUE(conn_->Done().Done());
  EXPECT_EQ(conn_->Err()->Message(), "context canceled");
}

// After an offer the choice goes out at once with Ending unset. Leave sends it again with Ending
// set, then waits for the agent to end the session, at most for LeaveDone.
TEST_F(ConnectionTest, LeaveWithAnOfferLocksAndWaitsForTheAgent) {
  for (bool agent_ends : {true, false}) {
    SCOPED_TRACE(agent_ends ? "agent ends the session" : "agent stays");
    AttachOptions o;
    // Generous when the agent closes the channels, so that the wait doesn't run out first, and
    // short when it doesn't, so that the test isn't held up.
    o.Limits.LeaveDone = agent_ends ? 10s : 50ms;
    start({}, std::move(o));
    proto::LockOffer offer;
    offer.Default = true;
    ASSERT_TRUE(control_->Send(offer));
    roundTrip(*control_);
    EXPECT_EQ(conn_->LockOffer(), std::make_pair(true, true));
    ASSERT_TRUE(conn_->SetLock(true));
    auto m = control_->Receive(5s);
    ASSERT_TRUE(m);
    const auto* choice = proto::MessageAs<proto::LockOnEnd>(*m);
    ASSERT_NE(choice, nullptr);
    EXPECT_TRUE(choice->Lock);
    EXPECT_FALSE(choice->Ending);

    // Leave blocks until the session is over, while this thread still has to read the final
    // message and close the channels as the agent, so it runs on a thread of its own.
    std::jthread leaving([this] { conn_->Leave(); });
    m = control_->Receive(5s);
    ASSERT_TRUE(m);
    const auto* ending = proto::MessageAs<proto::LockOnEnd>(*m);
    ASSERT_NE(ending, nullptr);
    EXPECT_TRUE(ending->Lock);
    EXPECT_TRUE(ending->Ending);
    if (agent_ends) {
      video_->Close();
      control_->Close();
    }
    leaving.join();
    EXPECT_TRUE(conn_->Done().Done());
    // With an agent that stays, the wait runs out and the viewer ends the session itself, which is
    // recorded as a cancellation.
    if (!agent_ends) {
      EXPECT_EQ(conn_->Err()->Message(), "context canceled");
    }
    conn_.reset();
  }
}

}  // namespace
}  // namespace quarn::viewer
