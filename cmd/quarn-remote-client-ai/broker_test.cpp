/*
 * Drives a Broker in one process against fake desktops and a hand-moved clock, checking how
 * commands are chosen, answered, logged and serialised, and when the reaper ends desktops and the
 * broker itself. Each fake desktop has two separate ends: cancelling its session context makes it
 * look dead to the broker, while a call to its operations' Close is only counted and releases
 * waiting recordings. Tests that need a command in mid-flight hold it in a second thread, wait for
 * its entry signal, look at the broker from the main thread, then release it and join before
 * reading the answer.
 */
#include "cmd/quarn-remote-client-ai/broker.h"

#include <gtest/gtest.h>

#include <thread>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/profile_test_util.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace quarn::remote_client_ai {
namespace {

using namespace std::chrono_literals;

const std::string kRelayPin(64, 'e');

// A desktop session whose actions can be held until the test lets them go.
class HeldDesktopOps : public DesktopOps {
 public:
  // While holding, the entry signal goes out before the wait, so a test that has seen it knows the
  // broker has already taken the desktop's turn. The wait ends with a release token or with the
  // request's context. The operation is echoed in Detail.
  Response Action(const base::Context& ctx, const Request& req) override {
    if (hold_) {
      (void)entered_.TrySend(true);
      (void)release_.Recv(ctx);
    }
    return Response{.Status = "ok", .Detail = req.Operation};
  }
  Response Batch(const base::Context&, const Request&) override { return {.Status = "batch"}; }
  Response Transfer(const base::Context&, const Request&) override {
    return {.Status = "transfer"};
  }
  Response Postit(const base::Context&, const Request&) override { return {.Status = "postit"}; }
  Response StopRecording(const base::Context&, const Request&) override {
    return {.Status = "stopped"};
  }
  // A request with a duration gets a Wait that lasts until Release or Close. With DurationMS at 0
  // there is no Wait, so the broker has nothing to block on and recording_ stays true.
  StartedRecording StartRecording(const base::Context&, const Request& req) override {
    recording_ = true;
    StartedRecording s{.Result = {.Status = "recording"}};
    if (req.Workflow.DurationMS != 0) {
      // Waits on the fake's own context rather than the request's, so a client that goes away ends
      // the recording only if the broker really calls Close.
      s.Wait = [this] {
        (void)release_.Recv(closed_ctx_);
        recording_ = false;
        return Response{.Status = "recorded"};
      };
    }
    return s;
  }
  Response Media(const base::Context&, const Request&) override { return {.Status = "media"}; }
  bool RecordingActive() override { return recording_; }
  bool PresentationBusy() override { return presenting_; }
  // Counts every call, so a test that expects 1 also notices a desktop closed twice.
  void Close() override {
    closes_.fetch_add(1);
    close_();
  }

  void Hold(bool on = true) { hold_ = on; }
  // The assertion returns from this helper only; a test goes on after a timeout, with the failure
  // recorded.
  void AwaitEntry() { ASSERT_TRUE(entered_.RecvFor(base::Context::Background(), 10s)); }
  // The token stays in the channel if nobody waits yet, so a release just ahead of the wait is not
  // lost.
  void Release() { (void)release_.TrySend(true); }
  void SetPresenting(bool on) { presenting_ = on; }
  int Closes() const { return closes_.load(); }

 private:
  std::atomic<bool> hold_{false}, recording_{false}, presenting_{false};
  std::atomic<int> closes_{0};
  base::Chan<bool> entered_{1}, release_{1};
  base::Context closed_ctx_ = base::Context::Background();
  base::CancelFunc close_;

 public:
  HeldDesktopOps() {
    // Replaces the background context from the member initializer, and sets the function that
    // Close calls.
    std::tie(closed_ctx_, close_) = base::WithCancel(base::Context::Background());
  }
};

// Keeps its own pointer to the fake operations, so a test can still read the close count after the
// broker has dropped the desktop.
struct OpenDesktop {
  std::shared_ptr<Desktop> D;
  std::shared_ptr<HeldDesktopOps> Ops;
  base::CancelFunc EndSession;
};

// Builds the relay text as host, port and pin, for example "relay.one:4223#eee…". With an empty
// label the desktop is listed under its host.
Gateway gatewayNamed(const std::string& host, const std::string& label = "") {
  return Gateway{.Relay = host + ":4223#" + kRelayPin, .Account = "acc", .Label = label};
}

// EndSession cancels only the session context and leaves Ops alone, so any count in Closes comes
// from the broker.
OpenDesktop openDesktop(const std::string& name, const std::string& fingerprint,
                        const Gateway& g = gatewayNamed("relay.one")) {
  OpenDesktop o;
  o.Ops = std::make_shared<HeldDesktopOps>();
  o.D = std::make_shared<Desktop>();
  o.D->Machine.Name = name;
  o.D->Machine.Fingerprint = fingerprint;
  o.D->Name = "Vornik";
  o.D->Gateway = g;
  std::tie(o.D->Session, o.EndSession) = base::WithCancel(base::Context::Background());
  o.D->Ops = o.Ops;
  return o;
}

// The operation is needed in the request and in its action; it is copied into the first and moved
// into the second, so the order of the two matters.
Request brokerRequest(std::string op, std::string target = "", std::string via = "") {
  Request r{.Operation = op, .Target = std::move(target), .Via = std::move(via)};
  r.Action.Operation = std::move(op);
  return r;
}

// Six chosen digits and 58 fillers make 64 characters. The first six show up as the short ID:
// 3fa9c1 becomes 3fa-9c1.
const std::string kPrint1 = "3fa9c1" + std::string(58, '1');
const std::string kPrint2 = "77b0d2" + std::string(58, '2');

// Members are destroyed in reverse order, so the broker goes first, while the profile, its private
// home and the clock still exist. Keep broker_ last.
class BrokerDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = OpenProfile("default");
    ASSERT_TRUE(p);
    profile_ = *p;
    // The parts are empty here, so a command that needs one answers that it is not available in
    // this build yet.
    broker_ = std::make_unique<Broker>(profile_, clock_, parts_);
  }
  // A log that cannot be read counts as empty, which covers the time before the first line is
  // written.
  std::string actionLog() const {
    auto text = base::files::ReadFile(profile_.Work / "actions.log");
    return text ? *text : "";
  }
  Response run(const Request& req) { return broker_->Run(base::Context::Background(), req); }

  testing::PrivateHome home_;
  Profile profile_;
  base::FakeClock clock_;
  BrokerParts parts_;
  std::unique_ptr<Broker> broker_;
};

TEST_F(BrokerDispatchTest, PingStopAndUnknownOperationsWriteNoLine) {
  for (const char* op : {"ping", "stop"}) {
    Response r = run(brokerRequest(op));
    EXPECT_EQ(r.Status, "ok");
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Line, "");
  }
  // Clients send show-next; the presentation's own words are not commands.
  for (const char* op : {"slides-next", "Shot", "_broker", ""}) {
    Response r = run(brokerRequest(op));
    EXPECT_EQ(r.Status, "error") << op;
    EXPECT_EQ(r.Error, "unknown AI command");
    EXPECT_EQ(r.Line, "");
  }
  // Checked before the commands below, because the log only grows and their lines would hide a
  // wrong one.
  EXPECT_EQ(actionLog(), "");

  // Every dispatched command is logged and its line comes back.
  Response shot = run(brokerRequest("shot"));
  EXPECT_EQ(shot.Error, "there is no running AI session");
  Response computers = run(brokerRequest("computers"));
  EXPECT_EQ(computers.Error, "computers is not available in this build yet");
  Response next = run(brokerRequest("show-next"));
  EXPECT_EQ(next.Error, "there is no running AI session");
  // Comparing the whole file proves the order and that failed commands are logged too; each Line
  // comes back without its line break.
  EXPECT_EQ(actionLog(), shot.Line + "\n" + computers.Line + "\n" + next.Line + "\n");
  EXPECT_NE(shot.Line.find(" \u00b7 shot \u00b7 error"), std::string::npos);
}

TEST_F(BrokerDispatchTest, WithoutADesktopStatusAndAskAreDisconnected) {
  struct Case {
    Request Req;
    std::string Status;
    // Having no desktop is a plain result for status and disconnect (0), a lost one for ask (4)
    // and a failure for the others (1).
    std::int64_t Code;
    std::string Error;
  } cases[] = {
      {brokerRequest("status"), "disconnected", 0, ""},
      {brokerRequest("status", "PC1"), "disconnected", 0, ""},
      {brokerRequest("disconnect", "PC1"), "disconnected", 0, ""},
      {brokerRequest("ask"), "disconnected", 4, ""},
      {brokerRequest("shot", "PC1"), "error", 1, "there is no running AI session"},
      {brokerRequest("get"), "error", 1, "there is no running AI session"},
      // A via text needs saved gateways first.
      {brokerRequest("shot", "", "lab"), "error", 1, "this AI profile needs login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Req.Operation + " " + c.Req.Target);
    Response r = run(c.Req);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Code, c.Code);
    EXPECT_EQ(r.Error, c.Error);
  }
}

TEST_F(BrokerDispatchTest, SelectionByNameFingerprintShortIDAndGateway) {
  // A via text is looked up among the saved gateways, so both must be on disk before the cases
  // below.
  ASSERT_TRUE(SaveProfileJSON(
      profile_, "account.json",
      AccountSettings{.Gateways = {gatewayNamed("relay.one"), gatewayNamed("relay.two", "lab")}}));
  OpenDesktop pc1 = openDesktop("PC1", kPrint1);
  OpenDesktop pc2 = openDesktop("PC2", kPrint2, gatewayNamed("relay.two", "lab"));
  // Only one desktop is added at first, so a status without a target has a single match; the
  // second then makes the same request ambiguous.
  broker_->AddSession(pc1.D);

  Response one = run(brokerRequest("status"));
  EXPECT_EQ(one.Status, "connected");
  EXPECT_EQ(one.Computers, std::vector<std::string>{"PC1 \u00b7 Quarn 3fa-9c1 \u00b7 relay.one"});

  broker_->AddSession(pc2.D);
  Response two = run(brokerRequest("status"));
  EXPECT_EQ(two.Status, "error");
  EXPECT_EQ(two.Error,
            "several sessions match; specify the Quarn ID or fingerprint and --via GATEWAY");
  // The last column shows the gateway's label where it has one, otherwise the host without port
  // and pin.
  EXPECT_EQ(two.Computers, (std::vector<std::string>{"PC1 \u00b7 Quarn 3fa-9c1 \u00b7 relay.one",
                                                     "PC2 \u00b7 Quarn 77b-0d2 \u00b7 lab"}));
  EXPECT_EQ(run(brokerRequest("shot")).Error, two.Error);

  struct Case {
    Request Req;
    std::string Computer;
  } cases[] = {
      {brokerRequest("shot", "3FA-9C1"), "PC1"},
      {brokerRequest("shot", "pc2"), "PC2"},
      {brokerRequest("shot", base::text::ToUpper(kPrint1)), "PC1"},
      {brokerRequest("shot", "", "LAB"), "PC2"},
      {brokerRequest("shot", "", "relay.one:4223"), "PC1"},
      {brokerRequest("status", "77b-0d2"), "PC2"},
  };
  // Upper-case targets and labels match as well: "3FA-9C1" finds the fingerprint that starts with
  // 3fa9c1, and "LAB" the gateway labelled lab.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Req.Target + " via " + c.Req.Via);
    Response r = run(c.Req);
    EXPECT_EQ(r.Computer, c.Computer);
    EXPECT_EQ(r.AIName, "Vornik");
    EXPECT_EQ(r.Code, 0);
  }
  // Target and gateway must both match: PC1 is open, but on relay.one.
  EXPECT_EQ(run(brokerRequest("shot", "PC1", "lab")).Error, "there is no running AI session");
  EXPECT_EQ(run(brokerRequest("shot", "", "nowhere")).Error,
            "this AI profile has no login for gateway \"nowhere\"");

  // An ended session is no longer chosen.
  pc2.EndSession();
  Response left = run(brokerRequest("status"));
  EXPECT_EQ(left.Status, "connected");
  EXPECT_EQ(left.Computers.size(), 1u);
  EXPECT_EQ(run(brokerRequest("ask", "PC2")).Code, kExitDisconnected);
  // So is one whose relay connection has ended.
  base::CancelFunc end_viewer;
  // The session context of PC1 is still alive here, so only the ended relay connection can make
  // status answer disconnected.
  std::tie(pc1.D->Viewer, end_viewer) = base::WithCancel(base::Context::Background());
  end_viewer();
  EXPECT_EQ(run(brokerRequest("status")).Status, "disconnected");
  // Makes PC1 eligible again; otherwise disconnect would find nothing to close.
  pc1.D->Viewer = base::Context::Background();

  // disconnect closes the session it names.
  Response gone = run(brokerRequest("disconnect", "PC1"));
  EXPECT_EQ(gone.Status, "disconnected");
  EXPECT_EQ(gone.Computer, "PC1");
  EXPECT_EQ(pc1.Ops->Closes(), 1);
}

TEST_F(BrokerDispatchTest, OneCommandAtATimePerDesktop) {
  OpenDesktop pc1 = openDesktop("PC1", kPrint1);
  OpenDesktop pc2 = openDesktop("PC2", kPrint2);
  broker_->AddSession(pc1.D);
  broker_->AddSession(pc2.D);
  pc1.Ops->Hold();
  Response first;
  // The response is declared before the thread, which writes it, and is read only after the join.
  std::jthread running([&] { first = run(brokerRequest("shot", "PC1")); });
  pc1.Ops->AwaitEntry();
  EXPECT_EQ(pc1.D->InFlight.load(), 1);

  Response second = run(brokerRequest("shot", "PC1"));
  EXPECT_EQ(second.Status, "error");
  EXPECT_EQ(second.Error, "this desktop already has a command in progress");
  EXPECT_EQ(run(brokerRequest("key", "PC1")).Error, second.Error);
  // Another desktop is not held up.
  EXPECT_EQ(run(brokerRequest("shot", "PC2")).Status, "ok");

  // Time moves while the command is held, so the check of Touched below tells the end of a command
  // from its start: the value must include these 5 seconds.
  clock_.Advance(5s);
  // Holding is switched off before the release, so the commands further down pass straight
  // through.
  pc1.Ops->Hold(false);
  pc1.Ops->Release();
  running.join();
  EXPECT_EQ(first.Status, "ok");
  EXPECT_EQ(first.Computer, "PC1");
  EXPECT_EQ(pc1.D->InFlight.load(), 0);
  EXPECT_EQ(pc1.D->Touched.load(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Wall().time_since_epoch())
                .count());
  // The turn is free again; each operation reaches its own part.
  for (auto [op, status] : {std::pair{"do", "batch"},
                            {"get", "transfer"},
                            {"postit-set", "postit"},
                            {"record-stop", "stopped"},
                            {"click", "ok"}}) {
    EXPECT_EQ(run(brokerRequest(op, "PC1")).Status, status) << op;
  }
}

// The fake is not held and would answer ok at once, so the error must come from the broker.
// InFlight at 0 shows that the refused command did not keep the turn.
TEST_F(BrokerDispatchTest, ACommandOnAnEndedSessionOrContext) {
  OpenDesktop pc1 = openDesktop("PC1", kPrint1);
  broker_->AddSession(pc1.D);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Response r = broker_->Run(ctx, brokerRequest("shot", "PC1"));
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Error, "context canceled");
  EXPECT_EQ(pc1.D->InFlight.load(), 0);
}

TEST_F(BrokerDispatchTest, RecordingRequestsAreCheckedAndHoldOnlyTheRequest) {
  Invocation inv;
  // Parsing a real command line gives a request with all its defaults; each copy below then spoils
  // a single field.
  ASSERT_TRUE(Parse(std::vector<std::string>{"record", "PC1", "--for", "2s"}, inv));
  Request record = inv.Request;

  Request no_target = record;
  no_target.Target.clear();
  Request mismatched = record;
  mismatched.Workflow.Operation = "learn";
  Request unchecked = record;
  unchecked.Workflow.Keep = 0;
  EXPECT_EQ(run(no_target).Error, "invalid recording request");
  EXPECT_EQ(run(mismatched).Error, "invalid recording request");
  EXPECT_EQ(run(unchecked).Status, "error");
  // The unspoiled request passes the checks and gets as far as connect, for which this broker has
  // no part.
  EXPECT_EQ(run(record).Error, "connect is not available in this build yet");

  OpenDesktop pc1 = openDesktop("PC1", kPrint1);
  parts_.Connect = [&](const base::Context&, const Request& req) {
    EXPECT_EQ(req.Operation, "connect");
    EXPECT_EQ(req.Target, "PC1");
    EXPECT_EQ(req.LAN, "");
    // Adds the desktop only while there is none, so a repeated connect does not register it twice.
    if (broker_->Sessions() == 0) broker_->AddSession(pc1.D);
    return Response{.Status = "connected", .Gateway = "relay.one:4223"};
  };
  ASSERT_TRUE(SaveProfileJSON(profile_, "account.json",
                              AccountSettings{.Gateways = {gatewayNamed("relay.one")}}));
  // The lambda reads broker_ when it is called, so it adds the desktop to this new broker, not to
  // the one replaced here.
  broker_ = std::make_unique<Broker>(profile_, clock_, parts_);

  Response recorded;
  std::jthread recording([&] { recorded = run(record); });
  {
    // Let go of the recording whatever happens, or the join would wait for good.
    struct ReleaseOnExit {
      OpenDesktop& D;
      ~ReleaseOnExit() { D.Ops->Release(); }
    } release{pc1};
    // The request waits for the recording; the desktop takes other commands.
    for (int i = 0; i < 10000 && !pc1.Ops->RecordingActive(); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(pc1.Ops->RecordingActive());
    EXPECT_EQ(run(brokerRequest("shot", "PC1")).Status, "ok");
  }
  // Has to stay outside the block above: the guard's destructor sends the token that lets this
  // thread finish.
  recording.join();
  EXPECT_EQ(recorded.Status, "recorded");
  EXPECT_EQ(recorded.Computer, "PC1");

  // A client that goes away closes the desktop, which ends the recording.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread abandoned([&, c = ctx] { recorded = broker_->Run(c, record); });
  // The first recording has cleared the flag, so seeing it set again means that the second one is
  // running.
  for (int i = 0; i < 10000 && !pc1.Ops->RecordingActive(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  cancel();
  abandoned.join();
  // One close in total: the finished first recording closed nothing, and the abandoned one closed
  // the desktop once.
  EXPECT_EQ(pc1.Ops->Closes(), 1);

  // A recording until stop answers at once.
  Invocation until;
  ASSERT_TRUE(Parse(std::vector<std::string>{"learn", "start", "PC1", "topic"}, until));
  EXPECT_EQ(run(until.Request).Status, "recording");
}

class BrokerReapTest : public BrokerDispatchTest {};

TEST_F(BrokerReapTest, IdleDesktopsCloseAfterTenMinutesUnlessBusy) {
  OpenDesktop idle = openDesktop("IDLE", std::string(64, 'a'));
  OpenDesktop busy = openDesktop("BUSY", std::string(64, 'b'));
  OpenDesktop recording = openDesktop("REC", std::string(64, 'c'));
  OpenDesktop presenting = openDesktop("SHOW", std::string(64, 'd'));
  OpenDesktop ended = openDesktop("GONE", std::string(64, 'f'));
  // All five are added at the same clock reading, so differences in the passes below come from
  // their state, not their age.
  for (auto* o : {&idle, &busy, &recording, &presenting, &ended}) broker_->AddSession(o->D);
  // Set by hand to stand for a running command, without a thread.
  busy.D->InFlight.store(1);
  Invocation inv;
  ASSERT_TRUE(Parse(std::vector<std::string>{"learn", "start", "REC", "t"}, inv));
  (void)recording.Ops->StartRecording(base::Context::Background(), inv.Request);
  presenting.Ops->SetPresenting(true);

  ended.EndSession();
  EXPECT_FALSE(broker_->ReapPass());
  // An ended session goes at the next pass, whatever its idle time: five become four.
  EXPECT_EQ(broker_->Sessions(), 4u);
  EXPECT_EQ(ended.Ops->Closes(), 1);

  // One second short of the 600 that close an idle desktop; the next second reaches the limit
  // exactly.
  clock_.Advance(599s);
  EXPECT_FALSE(broker_->ReapPass());
  EXPECT_EQ(broker_->Sessions(), 4u);
  clock_.Advance(1s);
  EXPECT_FALSE(broker_->ReapPass());
  EXPECT_EQ(broker_->Sessions(), 3u);
  EXPECT_EQ(idle.Ops->Closes(), 1);
  EXPECT_EQ(busy.Ops->Closes() + recording.Ops->Closes() + presenting.Ops->Closes(), 0);

  // A broker with sessions stays however long they last.
  clock_.Advance(1h);
  EXPECT_FALSE(broker_->ReapPass());
}

TEST_F(BrokerReapTest, AnIdleBrokerEndsThirtySecondsAfterItsLastWork) {
  clock_.Advance(29s);
  EXPECT_FALSE(broker_->ReapPass());
  // A command being served keeps it; the thirty seconds count from its end,
  // not from the last pass that saw it.
  broker_->BeginServing();
  clock_.Advance(20s);
  EXPECT_FALSE(broker_->ReapPass());
  clock_.Advance(900ms);
  broker_->EndServing();
  // The work ended at 49.9s and this pass runs at 79.4s, 29.5s later. Counted from the pass at 49s
  // it would be 30.4s, and the broker would wrongly end.
  clock_.Advance(29500ms);
  EXPECT_FALSE(broker_->ReapPass());
  clock_.Advance(500ms);
  EXPECT_TRUE(broker_->ReapPass());

  // A command that begins and ends between two passes counts as well.
  Broker quick(profile_, clock_, {});
  clock_.Advance(20s);
  EXPECT_FALSE(quick.ReapPass());
  clock_.Advance(500ms);
  quick.BeginServing();
  quick.EndServing();
  // Work at 20.5s and a pass at 49.5s are 29s apart, so the broker stays, although it is older
  // than thirty seconds; the next second brings it to 30.
  clock_.Advance(29s);
  EXPECT_FALSE(quick.ReapPass());
  clock_.Advance(1s);
  EXPECT_TRUE(quick.ReapPass());

  // The reaper's loop ticks every second and then closes the server.
  Broker fresh(profile_, clock_, {});
  std::atomic<bool> closed{false};
  std::jthread reaper([&] { fresh.Reap([&] { closed = true; }); });
  for (int i = 0; i < 30; ++i) {
    // Waits until the reaper sleeps on the fake clock; advancing earlier could pass its tick by.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    // Checked after 0 to 29 elapsed seconds; only the thirtieth step may end the broker.
    EXPECT_FALSE(fresh.Ctx().Done()) << i;
    clock_.Advance(1s);
  }
  reaper.join();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(fresh.Ctx().Done());
}

}  // namespace
}  // namespace quarn::remote_client_ai
