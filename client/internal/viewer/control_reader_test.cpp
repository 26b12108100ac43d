/*
 * Runs the control reader against a test session in which control_ plays the agent: the tests send
 * messages, wait with roundTrip until the reader has handled them, then compare Snapshot or what
 * comes back. The shape checks are also called directly, through a table of cases. Violations are
 * judged by the error text that ends the session. The clipboard tests follow announcement, answer,
 * transfer and disabling, and hold the send mutex where the order between reader and writer
 * matters. Callbacks and a recording object stand in for the session's other parts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/internal/viewer/control_internal.h"
#include "client/internal/viewer/session_test_util.h"
#include "internal/proto/clipboard.h"
#include "internal/proto/script.h"
#include "internal/proto/system_profile.h"

namespace quarn::viewer {
namespace {

using namespace std::chrono_literals;
using proto::CursorFormat;

class ControlReaderTest : public testing::SessionTest {};

// A shape of `format` with pitch x height bytes of `fill` and a right hash.
proto::CursorShape shape(CursorFormat format, std::uint16_t width, std::uint16_t height,
                         std::uint16_t pitch, std::uint8_t fill = 0xff) {
  proto::CursorShape s;
  s.Format = format;
  s.Width = width;
  s.Height = height;
  s.Pitch = pitch;
  // One factor is widened first, so the product is computed as std::size_t.
  s.Data = base::Blob(base::Bytes(std::size_t{pitch} * height, fill));
  // Taken last, from the finished shape; validateShape computes the same hash and compares.
  s.Hash = proto::CursorHash(s);
  return s;
}

// A 1 x 1 colour shape whose pixel is `n`: distinct shapes of 4 bytes.
proto::CursorShape tinyShape(std::uint32_t n) {
  proto::CursorShape s = shape(CursorFormat::kColor, 1, 1, 4);
  // The low three bytes of the number, lowest first: 258 gives 2, 1, 0, 255. Numbers below
  // 16777216 therefore give distinct pixels.
  base::Bytes px = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                    static_cast<std::uint8_t>(n >> 16), 0xff};
  s.Data = base::Blob(std::move(px));
  // The hash set by shape() belongs to the old pixel; left in place, it would fail the hash check.
  s.Hash = proto::CursorHash(s);
  return s;
}

std::string textOf(const base::Blob& b) { return std::string(b.View().begin(), b.View().end()); }

// The agent answers with the same message type the viewer announces with; only the direction tells
// them apart.
proto::ClipboardState answer(bool enabled) {
  proto::ClipboardState s;
  s.Enabled = enabled;
  return s;
}

// For texts that fit into a single chunk, so a test can send one message and have a complete
// transfer.
proto::ClipboardChunk piece(const std::string& text, std::uint64_t transfer = 1) {
  auto pieces = proto::SplitClipboard(transfer, text);
  EXPECT_TRUE(pieces && pieces->size() == 1);
  return pieces->front();
}

// Where a case breaks more than one rule, the expected text is that of the earlier check: height
// 2049 is also odd, yet the size error is reported and not the mask error.
TEST(ValidateShapeTest, RulesInOrder) {
  // Edits a copy, so a base shape can serve several cases. The hash is renewed after the edit,
  // since otherwise the hash check would hide the rule under test; only the wrong-hash case turns
  // that off.
  auto with = [](proto::CursorShape s, auto edit, bool rehash = true) {
    edit(s);
    if (rehash) s.Hash = proto::CursorHash(s);
    return s;
  };
  // Two pixels of 4 bytes fill the pitch of 8, so there is no padding and each alpha byte is a
  // checked one.
  proto::CursorShape masked = shape(CursorFormat::kMaskedColor, 2, 2, 8, 0);
  base::Bytes half_alpha(8 * 2, 0);
  // Byte 7 is the alpha of the second pixel: pitch 8 * row 0 + 4 * column 1 + 3.
  half_alpha[4 + 3] = 128;  // row 0, column 1
  struct Case {
    std::string Name;
    proto::CursorShape Shape;
    std::string Want;  // empty: accepted
  };
  // The pitches sit on both sides of each limit: width 32 takes 128 to 384, so 127 and 385 fail,
  // and monochrome width 9 takes 2 to 258, so 259 fails. The short data case has 15 bytes where 8
  // * 2 = 16 are due; its hash is renewed, so the size alone is wrong.
  const std::vector<Case> cases = {
      {"colour pitch 128", shape(CursorFormat::kColor, 32, 32, 128), ""},
      {"colour pitch 384", shape(CursorFormat::kColor, 32, 32, 384), ""},
      {"colour pitch 385", shape(CursorFormat::kColor, 32, 32, 385), "invalid colour cursor pitch"},
      {"colour pitch 127", shape(CursorFormat::kColor, 32, 32, 127), "invalid colour cursor pitch"},
      {"masked alpha 0 and 255", masked, ""},
      {"masked alpha 128", with(masked, [&](auto& s) { s.Data = base::Blob(half_alpha); }),
       "invalid masked cursor alpha"},
      {"padding bytes are not pixels",
       with(shape(CursorFormat::kMaskedColor, 1, 2, 8, 0),
            [](auto& s) {
              // Two rows of 8 bytes with one pixel each: the pixels are bytes 0 to 3 and 8 to 11,
              // so the 7s at bytes 7 and 15 lie in the padding and must not count as alpha.
              base::Bytes d(16, 0);
              d[4 + 3] = d[12 + 3] = 7;  // beyond the one pixel of each row
              s.Data = base::Blob(std::move(d));
            }),
       ""},
      {"monochrome 16 x 32", shape(CursorFormat::kMonochrome, 16, 32, 2), ""},
      {"monochrome odd height", shape(CursorFormat::kMonochrome, 16, 31, 2),
       "invalid monochrome cursor masks"},
      {"monochrome pitch beyond", shape(CursorFormat::kMonochrome, 9, 2, 2 + 257),
       "invalid monochrome cursor masks"},
      {"monochrome hotspot in the lower mask",
       with(shape(CursorFormat::kMonochrome, 8, 4, 1), [](auto& s) { s.HotspotY = 2; }),
       "cursor hotspot outside image"},
      {"format 4", shape(CursorFormat{4}, 1, 1, 4), "unsupported cursor format"},
      {"wrong hash",
       with(
           shape(CursorFormat::kColor, 1, 1, 4), [](auto& s) { ++s.Hash; }, false),
       "invalid cursor shape/hash"},
      {"data one byte short",
       with(shape(CursorFormat::kColor, 2, 2, 8), [](auto& s) { s.Data = s.Data.Slice(0, 15); }),
       "invalid cursor shape/hash"},
      {"width 1025", shape(CursorFormat::kColor, 1025, 1, 4100), "invalid cursor shape/hash"},
      {"height 2049", shape(CursorFormat::kMonochrome, 1, 2049, 1), "invalid cursor shape/hash"},
      {"hotspot x at the width",
       with(shape(CursorFormat::kColor, 4, 4, 16), [](auto& s) { s.HotspotX = 4; }),
       "cursor hotspot outside image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    base::Status st = internal::validateShape(c.Shape);
    // A status holds an error only when it failed, so success is mapped to the empty text.
    EXPECT_EQ(st ? "" : st.error().Message(), c.Want);
  }
}

// Covers the three ways a shape is chosen: a position with hash 0 keeps it, a position with a hash
// looks it up, and a shape message without data brings it back from the cache.
TEST_F(ControlReaderTest, CursorPositionsFollowTheCachedShapes) {
  start();
  const proto::CursorShape arrow = tinyShape(1);
  ASSERT_TRUE(control_->Send(arrow));
  proto::CursorPos pos;
  pos.Visible = true;
  pos.X = 10;
  pos.Y = 20;
  ASSERT_TRUE(control_->Send(pos));  // hash 0: the shape stays
  roundTrip(*control_);
  Stats s = conn_->Snapshot();
  EXPECT_EQ(s.Cursor.X, 10);
  EXPECT_EQ(s.Cursor.ShapeHash, arrow.Hash);
  ASSERT_NE(s.Shape, nullptr);
  EXPECT_EQ(s.Shape->Hash, arrow.Hash);

  // For a position an unknown hash is allowed: the shape goes away but the session stays up.
  pos.ShapeHash = 12345;  // never sent
  ASSERT_TRUE(control_->Send(pos));
  roundTrip(*control_);
  EXPECT_EQ(conn_->Snapshot().Shape, nullptr);

  proto::CursorShape reference;
  reference.Hash = arrow.Hash;  // no data: a reference to the cache
  ASSERT_TRUE(control_->Send(reference));
  roundTrip(*control_);
  s = conn_->Snapshot();
  ASSERT_NE(s.Shape, nullptr);
  // The 4 bytes can only come from the cache, as the reference had none.
  EXPECT_EQ(s.Shape->Data.size(), 4u);
  // A shape message changes hash and shape but leaves the position of the earlier message.
  EXPECT_EQ(s.Cursor.X, 10);
  EXPECT_FALSE(conn_->Err());
}

// Cases hold pointers to these messages, so the messages are locals that outlive the table and are
// not changed once it is built.
TEST_F(ControlReaderTest, ViolationsEndTheSession) {
  proto::ClipboardState on = answer(true);
  proto::ClipboardState off = answer(false);
  proto::ClipboardChunk text = piece("hello");
  proto::CursorShape uncached;
  uncached.Hash = 77;
  proto::CursorShape wide = shape(CursorFormat::kColor, 32, 32, 385);
  proto::CursorShape odd = shape(CursorFormat::kMonochrome, 16, 31, 2);
  // A message type the reader has no branch for, so it reaches the final error.
  proto::Key key;
  key.VirtualKey = 65;
  // 512 distinct shapes fill the cache; one of them again still passes.
  std::vector<proto::CursorShape> shapes;
  // All shapes are made before the first pointer is taken, because a growing vector would move
  // them.
  for (std::uint32_t i = 0; i < 513; ++i) shapes.push_back(tinyShape(i));
  std::vector<const proto::Message*> full;
  for (std::size_t i = 0; i < 512; ++i) full.push_back(&shapes[i]);
  full.push_back(&shapes[5]);
  // At 4 bytes each, 512 shapes use 2048 bytes, far below the byte limit, so the 513th fails on
  // the count alone.
  std::vector<const proto::Message*> overflow = full;
  overflow.push_back(&shapes[512]);

  struct Case {
    std::string Name;
    std::vector<const proto::Message*> Msgs;
    std::string Want;
    // Whether the viewer permits the clipboard; passed to start.
    bool Allowed = true;
  };
  const std::vector<Case> cases = {
      {"second answer without an announcement", {&on, &on}, "invalid clipboard acknowledgement"},
      {"enabled although not allowed", {&on}, "invalid clipboard acknowledgement", false},
      {"chunk before the answer", {&text}, "clipboard received while disabled"},
      {"chunk after a disabling answer", {&off, &text}, "clipboard received while disabled"},
      {"513th distinct shape", overflow, "cursor cache exceeded"},
      {"reference to an uncached shape", {&uncached}, "uncached cursor reference"},
      {"colour pitch 385", {&wide}, "invalid colour cursor pitch"},
      {"odd monochrome height", {&odd}, "invalid monochrome cursor masks"},
      {"unlisted kind", {&key}, "unexpected control message Key (kind 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case needs a fresh session, because the one before has ended with an error and its
    // cache and handshake state must not carry over.
    start({}, c.Allowed);
    EXPECT_EQ(endsWith(*control_, c.Msgs), c.Want);
    conn_.reset();
  }

  // The full cache and the repeated shape alone leave the session running.
  start();
  for (const proto::Message* m : full) ASSERT_TRUE(control_->Send(*m));
  roundTrip(*control_);
  EXPECT_FALSE(conn_->Err());
  // The repeated shape was not stored again but still became the current one, replacing shape 511.
  EXPECT_EQ(conn_->Snapshot().Shape->Hash, shapes[5].Hash);
}

// One session goes through the whole cycle: announcement, answer, texts both ways, disabling, then
// a second announcement and answer.
TEST_F(ControlReaderTest, ClipboardHandshakeAndTransfers) {
  start();
  auto announce = next<proto::ClipboardState>(*control_);
  ASSERT_TRUE(announce);
  EXPECT_TRUE(announce->Enabled) << "the viewer announces its permission first";
  conn_->OfferClipboard("too early");  // exchange is still off: dropped

  ASSERT_TRUE(control_->Send(answer(true)));
  // The text must appear only once all pieces have been added, however many the split makes.
  auto pieces = proto::SplitClipboard(4, std::string(40000, 'x'));
  ASSERT_TRUE(pieces);
  for (const auto& p : *pieces) ASSERT_TRUE(control_->Send(p));
  roundTrip(*control_);
  EXPECT_TRUE(conn_->Snapshot().ClipboardEnabled);
  EXPECT_EQ(conn_->Clipboard(), std::pair(std::string(40000, 'x'), true));
  EXPECT_EQ(conn_->Clipboard(), std::pair(std::string(), false)) << "taken once";

  conn_->OfferClipboard("from the viewer");
  auto sent = next<proto::ClipboardChunk>(*control_);
  ASSERT_TRUE(sent);
  // The text sent after the answer has 15 bytes; had the early offer been kept, it would have
  // arrived here first.
  EXPECT_EQ(sent->Data.View().size(), 15u) << "the early offer was never sent";
  EXPECT_EQ(textOf(sent->Data), "from the viewer");

  // Status 7: the clipboard is off, the waiting text goes, the epoch rises
  // and the viewer announces again.
  ASSERT_TRUE(control_->Send(piece("unread", 5)));
  proto::Status disabled;
  disabled.Code = 7;
  ASSERT_TRUE(control_->Send(disabled));
  announce = next<proto::ClipboardState>(*control_);
  ASSERT_TRUE(announce);
  EXPECT_TRUE(announce->Enabled);
  // No round trip is needed: the reader clears flag and text before it sends the announcement just
  // received.
  EXPECT_FALSE(conn_->Snapshot().ClipboardEnabled);
  EXPECT_EQ(conn_->Clipboard().second, false);
  const std::uint64_t epoch = SessionTestAccess::ClipboardEpoch(*conn_);
  EXPECT_EQ(epoch, 1u);

  // Accepted although the session already had an answer, because status 7 made the reader expect a
  // new one.
  ASSERT_TRUE(control_->Send(answer(true)));  // the answer to the new announcement
  roundTrip(*control_);
  ASSERT_TRUE(conn_->Snapshot().ClipboardEnabled);
  // An offer of the earlier epoch is dropped, one of this epoch goes out.
  EXPECT_TRUE(SessionTestAccess::SendClipboard(*conn_, "stale", epoch - 1));
  EXPECT_TRUE(SessionTestAccess::SendClipboard(*conn_, "fresh", epoch));
  // Messages arrive in the order sent, so finding the fresh text first shows the stale one was
  // held back.
  sent = next<proto::ClipboardChunk>(*control_);
  ASSERT_TRUE(sent);
  EXPECT_EQ(textOf(sent->Data), "fresh");

  // A local text the agent could not take is not sent and ends nothing.
  EXPECT_TRUE(SessionTestAccess::SendClipboard(*conn_, std::string("a\0b", 3), epoch));
  roundTrip(*control_);
  EXPECT_FALSE(conn_->Err());
}

// Without permission the viewer still announces, with the flag off, and a disabling answer
// completes the handshake without an error.
TEST_F(ControlReaderTest, NotAllowedAnnouncesAndAcceptsADisablingAnswer) {
  start({}, false);
  auto announce = next<proto::ClipboardState>(*control_);
  ASSERT_TRUE(announce);
  EXPECT_FALSE(announce->Enabled);
  ASSERT_TRUE(control_->Send(answer(false)));
  roundTrip(*control_);
  EXPECT_FALSE(conn_->Err());
  EXPECT_FALSE(conn_->Snapshot().ClipboardEnabled);
}

TEST_F(ControlReaderTest, InputControlAndPointingStates) {
  start();
  // Sends one input state and waits until it is handled, so a snapshot can follow at once.
  auto input = [&](bool blocked, std::string text) {
    proto::InputStatus s;
    s.Blocked = blocked;
    s.Text = std::move(text);
    ASSERT_TRUE(control_->Send(s));
    roundTrip(*control_);
  };
  // One of the two exact texts, and not blocked: it sets the flag and never becomes a message.
  input(false, "Zirare PC: no mouse connected");
  Stats s = conn_->Snapshot();
  EXPECT_TRUE(s.NoMouseConnected);
  EXPECT_EQ(s.InputMessage, "");

  input(true, "input is blocked");
  s = conn_->Snapshot();
  EXPECT_EQ(s.InputMessage, "input is blocked");
  EXPECT_EQ(s.InputMessageAt, clock_.Now());

  input(false, "Zirare PC: mouse connected");
  s = conn_->Snapshot();
  EXPECT_FALSE(s.NoMouseConnected);
  EXPECT_EQ(s.InputMessage, "input is blocked") << "only the mouse flag changes";

  input(true, "Zirare PC: mouse connected");  // blocked: an ordinary message
  EXPECT_EQ(conn_->Snapshot().InputMessage, "Zirare PC: mouse connected");

  input(true, "Zirare input is blocked because Windows rejected the desktop attachment.");
  s = conn_->Snapshot();
  EXPECT_EQ(s.InputMessage,
            "Zirare input is blocked because Windows rejected the desktop attachment.");
  // This one text is stored with the zero time in place of the arrival time.
  EXPECT_EQ(s.InputMessageAt, base::SteadyTime{});

  proto::PointState point;
  point.Available = true;
  point.Text = "pointing on";
  proto::ControlState control;
  // Mobile mode must clear the input message still standing from the step before.
  control.Mode = proto::ControlMode::kMobile;
  control.Text = "phone";
  ASSERT_TRUE(control_->Send(point));
  ASSERT_TRUE(control_->Send(control));
  roundTrip(*control_);
  s = conn_->Snapshot();
  EXPECT_TRUE(s.PointStateReceived && s.PointingAvailable);
  EXPECT_EQ(s.PointingText, "pointing on");
  EXPECT_TRUE(s.ControlStateReceived);
  EXPECT_EQ(s.ControlMode, proto::ControlMode::kMobile);
  EXPECT_EQ(s.ControlText, "phone");
  EXPECT_EQ(s.InputMessage, "") << "a mobile device has no input message";

  // The agent's texts are cleaned for display: format and C1 control
  // characters become spaces, at most 300 characters are kept.
  input(true, "held\u202Eby \u0085admin  ");
  // U+202E becomes the space after "held", U+0085 the second space before "admin", and the two
  // spaces at the end are cut off.
  EXPECT_EQ(conn_->Snapshot().InputMessage, "held by  admin");
  input(true, std::string(400, 'x'));
  EXPECT_EQ(conn_->Snapshot().InputMessage, std::string(300, 'x'));
  point.Text = "\u200Bpointing off";
  control.Text = "desk\u2066top";
  ASSERT_TRUE(control_->Send(point));
  ASSERT_TRUE(control_->Send(control));
  roundTrip(*control_);
  s = conn_->Snapshot();
  // The leading U+200B turns into a space and is then trimmed, while the one inside "desk top"
  // stays.
  EXPECT_EQ(s.PointingText, "pointing off");
  EXPECT_EQ(s.ControlText, "desk top");
}

TEST_F(ControlReaderTest, PostitAndProfileReachTheirOwners) {
  std::string identity;
  profile::Profile got;
  AttachOptions o;
  // Runs while the reader handles the profile, so both variables are read only after the round
  // trip.
  o.OnProfile = [&](const std::string& id, const profile::Profile& p) {
    identity = id;
    got = p;
  };
  start(std::move(o));
  // Support for notes is known only from the first state received.
  EXPECT_FALSE(conn_->Snapshot().Postit.Supported());

  proto::PostitState note;
  note.Text = "back at 3";
  note.Version = 4;
  note.Shown = true;
  // Reply, Error and Stale get values here so that the zeros checked below prove the reader
  // cleared them.
  note.Reply = 9;
  note.Error = "stale edit";
  note.Stale = true;
  ASSERT_TRUE(control_->Send(note));
  proto::SystemProfile sp;
  sp.Schema = 2;
  sp.Profile.OS = "Linux";
  sp.Profile.Cores = 8;
  ASSERT_TRUE(control_->Send(sp));
  roundTrip(*control_);

  Postit p = conn_->Snapshot().Postit;
  EXPECT_TRUE(p.Supported());
  EXPECT_EQ(p.States, 1u);
  EXPECT_EQ(p.Note.Text, "back at 3");
  EXPECT_EQ(p.Note.Version, 4u);
  EXPECT_EQ(p.Note.Reply, 0u);
  EXPECT_EQ(p.Note.Error, "");
  EXPECT_FALSE(p.Note.Stale);

  EXPECT_EQ(identity, "key:" + agent_->Key());
  EXPECT_EQ(got.OS, "Linux");
  EXPECT_EQ(got.Cores, 8);
}

TEST_F(ControlReaderTest, OnlyTheNewestOfferWaitsAndStatusSevenDropsOlderOnes) {
  start();
  ASSERT_TRUE(next<proto::ClipboardState>(*control_));
  ASSERT_TRUE(control_->Send(answer(true)));
  roundTrip(*control_);
  // The same mutex the reader takes before it announces again; holding it stops a sender at a
  // known point.
  std::mutex& sending = SessionTestAccess::ClipboardSendMu(*conn_);
  // True once the writer has taken the waiting offer, even if it cannot send it yet.
  auto taken = [&] { return SessionTestAccess::OffersWaiting(*conn_) == 0; };

  // The writer holds "first" as during a long transfer: of the two offers
  // made meanwhile only the newer one waits.
  {
    std::lock_guard busy(sending);
    conn_->OfferClipboard("first");
    // Without this wait "second" could replace "first" before the writer took it, and "first"
    // would never arrive.
    ASSERT_TRUE(spinUntil(taken));
    conn_->OfferClipboard("second");
    conn_->OfferClipboard("third");
  }
  for (const char* want : {"first", "third"}) {
    auto sent = next<proto::ClipboardChunk>(*control_);
    ASSERT_TRUE(sent);
    EXPECT_EQ(textOf(sent->Data), want);
  }

  // An offer already in the writer's hand when the agent disables the
  // clipboard is not sent, even once the agent enables it again.
  {
    std::lock_guard busy(sending);
    conn_->OfferClipboard("stale");
    ASSERT_TRUE(spinUntil(taken));
    proto::Status disabled;
    disabled.Code = 7;
    ASSERT_TRUE(control_->Send(disabled));
    // The epoch can rise while this block holds the mutex, because the reader raises it before it
    // waits for the same mutex. Only then is the stale offer released, already outdated.
    ASSERT_TRUE(spinUntil([&] { return SessionTestAccess::ClipboardEpoch(*conn_) == 1; }));
  }
  // Until the agent's answer is handled: the announcement, and no chunk.
  ASSERT_TRUE(control_->Send(answer(true)));
  proto::Ping ping;
  // Marks the end of the wait: the reader handles messages in order, so this pong comes after the
  // status and the answer were handled.
  ping.ID = 99;
  ASSERT_TRUE(control_->Send(ping));
  bool announced = false;
  for (;;) {
    auto m = control_->Receive(5s);
    ASSERT_TRUE(m) << m.error().Message();
    announced = announced || proto::MessageAs<proto::ClipboardState>(*m) != nullptr;
    EXPECT_EQ(proto::MessageAs<proto::ClipboardChunk>(*m), nullptr) << "the stale offer went out";
    if (const auto* p = proto::MessageAs<proto::Pong>(*m); p != nullptr && p->ID == 99) break;
  }
  EXPECT_TRUE(announced);
  conn_->OfferClipboard("fresh");
  auto sent = next<proto::ClipboardChunk>(*control_);
  ASSERT_TRUE(sent);
  EXPECT_EQ(textOf(sent->Data), "fresh");
  EXPECT_FALSE(conn_->Err());
}

// The presentation sender and the folder-sync agent of a session, recording
// what the control reader hands them.
struct Owners : PresentationSender, SyncViewer, SyncAgent, std::enable_shared_from_this<Owners> {
  // Guards both lists, which the reader fills and the test reads.
  std::mutex Mu;
  std::vector<proto::ExactAck> Acks;
  std::vector<proto::SyncState> States;

  void Close() override {}
  void Deliver(const proto::AIPresentationResult&) override {}
  void DeliverExact(const proto::ExactAck& ack) override {
    std::lock_guard lock(Mu);
    Acks.push_back(ack);
  }
  std::shared_ptr<SyncAgent> Attach(SyncRemote) override {
    // Shares ownership with the object itself, so it stays alive while the session holds the
    // agent. The object must already belong to a shared_ptr, as make_shared provides below.
    return std::shared_ptr<SyncAgent>(shared_from_this(), static_cast<SyncAgent*>(this));
  }
  void NoteInput() override {}
  void State(const proto::SyncState& state) override {
    std::lock_guard lock(Mu);
    States.push_back(state);
  }
  void Detach() override {}
};

TEST_F(ControlReaderTest, ExactAcksAndSyncStatesReachTheirOwners) {
  auto owners = std::make_shared<Owners>();
  AttachOptions o;
  // The same object serves as presentation sender and, through Sync and Attach, as sync agent, so
  // one place records both kinds of message.
  o.Presentation = [&](const base::Context&, auto, auto) { return owners; };
  o.Sync = owners;
  start(std::move(o));
  proto::ExactAck ack;
  ack.Generation = 3;
  ack.Seq = 17;
  proto::SyncState state;
  state.Reason = 2;
  state.Text = "paused";
  ASSERT_TRUE(control_->Send(ack));
  ASSERT_TRUE(control_->Send(state));
  roundTrip(*control_);
  EXPECT_FALSE(conn_->Err());
  // Taken after the round trip, when both messages have been handed over.
  std::lock_guard lock(owners->Mu);
  ASSERT_EQ(owners->Acks.size(), 1u);
  EXPECT_EQ(owners->Acks[0].Generation, 3u);
  EXPECT_EQ(owners->Acks[0].Seq, 17u);
  ASSERT_EQ(owners->States.size(), 1u);
  EXPECT_EQ(owners->States[0].Reason, 2);
  EXPECT_EQ(owners->States[0].Text, "paused");
}

}  // namespace
}  // namespace quarn::viewer
