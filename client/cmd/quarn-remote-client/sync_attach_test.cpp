// Folder sync through the session engine: real sessions attached with
// viewer::Connection to fake agents that answer SyncOpen and run the agent's
// end of the sync protocol on their sync channels.
#include "client/cmd/quarn-remote-client/sync_attach.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "client/internal/viewer/connection.h"
#include "internal/base/clock.h"
#include "internal/proto/core_messages.h"
#include "internal/quarnsync/chat.h"
#include "internal/quarnsync/fake_sync_computer.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/dial.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;
using quarnsync::testing::FakeSyncComputer;

class SyncAttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(base_.Path() / "Quarn Sync" / "inbound");
    quarnsync::ViewerOptions o;
    o.Base = std::filesystem::canonical(base_.Path()).string();
    o.Settle = 30ms;
    o.Clock = &sync_clock_;
    sync_ = quarnsync::NewViewer(std::move(o));
  }

  void TearDown() override {
    for (const std::shared_ptr<viewer::Connection>& c : connections_) c->Close();
  }

  // A session with the computer, attached as a session window attaches it.
  viewer::Connection& connect(FakeSyncComputer& computer) {
    transport::DialOptions o;
    o.Address = computer.Agent().Address();
    o.Pins = std::make_shared<transport::Pins>(base_.Path() / computer.Hostname());
    o.Hello.Hostname = "viewer-host";
    o.Sync = true;
    auto session = transport::Dial(base::Context::Background(), o);
    EXPECT_TRUE(session) << session.error().Message();
    viewer::AttachOptions a;
    a.Sync = SyncAttach(sync_);
    a.SyncOn = [](const std::string&) { return true; };
    a.Clock = &engine_clock_;
    a.Limits.Read = std::chrono::hours(1);
    connections_.push_back(viewer::Connection::Attach(*session, {}, false, std::move(a)));
    return *connections_.back();
  }

  quarnsync::Computer line(const std::string& name) {
    for (const quarnsync::Computer& c : sync_->Snapshot().Computers) {
      if (c.Name == name) return c;
    }
    return {};
  }

  // Polls (at most 20 s of real time) until pred holds.
  template <class Pred>
  static bool eventually(Pred pred) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::vector<quarnsync::Message> chat() { return quarnsync::Chat(sync_->Events()); }

  testkit::TempDir base_ = testkit::TempDir::InMemory();
  base::FakeClock sync_clock_;
  base::FakeClock engine_clock_;
  std::shared_ptr<quarnsync::Viewer> sync_;
  FakeSyncComputer pc1_{{.Hostname = "PC1"}};
  FakeSyncComputer pc2_{{.Hostname = "PC2"}};
  std::vector<std::shared_ptr<viewer::Connection>> connections_;
};

TEST_F(SyncAttachTest, TwoSessionsReceiveTheSyncFolderAndDetachWhenClosed) {
  viewer::Connection& first = connect(pc1_);
  viewer::Connection& second = connect(pc2_);
  ASSERT_TRUE(eventually([&] { return line("PC1").State == "on" && line("PC2").State == "on"; }))
      << line("PC1").State << " / " << line("PC2").State;

  // Input through the engine pauses sending for a while; the sync clock
  // stands still, so the file stays on its way.
  proto::Key key;
  key.VirtualKey = 65;
  key.Down = true;
  ASSERT_TRUE(first.SendControl(key));
  EXPECT_GT(sync_->Busy(), 0ns);
  std::ofstream(base_.Path() / "Quarn Sync" / "a.txt", std::ios::binary) << "shared text";
  ASSERT_TRUE(eventually([&] {
    const std::vector<quarnsync::Message> c = chat();
    return c.size() == 1 && c[0].Targets.size() == 2;
  }));
  std::vector<quarnsync::Message> messages = chat();
  EXPECT_EQ(messages[0].Kind, quarnsync::MessageKind::kMessageOutgoing);
  EXPECT_EQ(quarnsync::Line(messages[0]), "a.txt \u2192 PC1, PC2");
  EXPECT_TRUE(messages[0].Moving());
  EXPECT_EQ(quarnsync::ButtonLabel(messages, {}), "Sync \u21911");

  sync_clock_.Advance(quarnsync::kInputPause);
  const base::Bytes want{'s', 'h', 'a', 'r', 'e', 'd', ' ', 't', 'e', 'x', 't'};
  EXPECT_EQ(pc1_.Sync().WaitFile("a.txt"), want);
  EXPECT_EQ(pc2_.Sync().WaitFile("a.txt"), want);
  ASSERT_TRUE(eventually([&] {
    messages = chat();
    return messages.size() == 1 && messages[0].Complete();
  }));
  EXPECT_EQ(quarnsync::ButtonLabel(messages, {}), "Sync \u2713");

  // Closing a session detaches its agent; the last one empties the log.
  first.Close();
  EXPECT_EQ(sync_->Snapshot().Computers.size(), 1u);
  EXPECT_EQ(quarnsync::Line(chat().back()), "PC1 disconnected, its copies are removed there");
  second.Close();
  EXPECT_TRUE(sync_->Snapshot().Computers.empty());
  EXPECT_EQ(quarnsync::ButtonLabel(chat(), {}), "Sync");
}

}  // namespace
}  // namespace quarn::remote_client
