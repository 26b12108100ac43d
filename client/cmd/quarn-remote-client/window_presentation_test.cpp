// A session window's presentation sender against the fake agent over TLS:
// the engine's own sender with the sound transcoder, a picture that reaches
// the agent's control channel in paced chunks and comes back shown, and a
// picture still waiting when the window closes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "client/internal/viewer/connection.h"
#include "internal/mkv/source.h"
#include "internal/presentation/pictures_test_util.h"
#include "internal/proto/ai_presentation.h"

namespace quarn::remote_client {
namespace {

using ::testing::ElementsAre;

// Runs a session window's presentation sender against a fake agent, from a PNG on disk to the
// result the caller gets. The first test starts the loop tests inside a headless compositor. In
// those, a reader callback answers the agent's side of the control channel and logs each chunk,
// while a worker thread waits in the sender and the test thread keeps stepping the window. Job 1
// is answered to the end; job 2 is left waiting until the window closes.
TEST(WindowPresentationTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"PresentationLoopTest.*", 1});
}

class PresentationLoopTest : public testing::WindowLoopFixture {
 protected:
  PresentationLoopTest()
      : WindowLoopFixture({"WindowPresentationTest.LoopTestsInAHeadlessCompositor"}) {}

  // The agent acknowledges every chunk and shows the pictures of jobs up
  // to `show_until`; each chunk is one line of received().
  void answerPictures(std::uint64_t show_until) {
    ASSERT_NO_FATAL_FAILURE(readControl(
        [this, show_until](const proto::Message& m) -> std::string {
          if (proto::MessageAs<proto::SecureAttention>(&m) != nullptr) return "end";
          const auto* p = proto::MessageAs<proto::AIPresentation>(&m);
          if (p == nullptr) return "";
          // Held over both answers, so no other holder of this lock can send between "ready" and
          // "shown".
          std::lock_guard lock(send_mu_);
          proto::AIPresentationResult answer;
          answer.ID = p->ID;
          answer.Status = "ready";
          (void)control_->Send(answer);
          // Only a job's last chunk can bring "shown". With show_until 1, job 2 gets "ready" for
          // its chunks and nothing more, so its caller keeps waiting.
          if (!p->More && p->ID <= show_until) {
            answer.Status = "shown";
            (void)control_->Send(answer);
          }
          return p->Operation + " " + std::to_string(p->ID) + " " + std::to_string(p->Data.size()) +
                 (p->More ? " more" : "");
        },
        true));
  }

  std::future<presentation::Result> showLater(std::shared_ptr<presentation::Sender> sender,
                                              const std::string& path) {
    // ShowFile blocks until the job has a result, so it needs its own thread: the test thread must
    // go on stepping the loop. The closure owns a reference to the sender.
    return std::async(std::launch::async, [sender = std::move(sender), path] {
      auto file = mkv::File::Open(path);
      if (!file) return presentation::Result{.Status = "open", .Error = file.error().Message()};
      return sender->ShowFile(base::Context::Background(), **file, {});
    });
  }
};

TEST_F(PresentationLoopTest, PicturesGoThroughTheSessionsOwnSender) {
  startAgent();
  LinuxOptions o;
  o.SoftwarePicture = true;
  ASSERT_NO_FATAL_FAILURE(openWindow(o));
  ASSERT_TRUE(stepUntil([&] { return loop_->Session().Connection() != nullptr; })) << log();
  std::shared_ptr<presentation::Sender> sender = loop_->Session().Connection()->Presentation();
  ASSERT_NE(sender, nullptr);
  EXPECT_TRUE(sender->CanTranscode());
  ASSERT_NO_FATAL_FAILURE(answerPictures(1));

  const std::string path = (dir_.Path() / "picture.png").string();
  const base::Bytes png = presentation::testing::PNG(60, 40, 40000);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  auto shown = showLater(sender, path);
  // Polls with a zero timeout, since calling get() early would block the thread that steps the
  // window.
  ASSERT_TRUE(stepUntil(
      [&] { return shown.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  presentation::Result r = shown.get();
  EXPECT_EQ(r.Status, "shown") << r.Error;
  EXPECT_EQ(r.Code, 0);
  // The 40000 bytes travel as 16384 + 16384 + 7232.
  EXPECT_THAT(received(), ElementsAre("show 1 16384 more", "show 1 16384 more", "show 1 7232"));

  // The second picture is never shown; closing the window ends its wait.
  auto waiting = showLater(sender, path);
  // Counts under the lock without draining the lines, as received() does; the check below still
  // needs all three.
  ASSERT_TRUE(stepUntil([&] {
    std::lock_guard lock(mu_);
    return std::count_if(received_.begin(), received_.end(),
                         [](const std::string& line) { return line.starts_with("show 2 "); }) == 3;
  }));
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_THAT(received(), ElementsAre("show 2 16384 more", "show 2 16384 more", "show 2 7232"));
  // Drops the test's own reference before closing; the worker's closure still has one.
  sender.reset();
  loop_->OS()->Close();
  EXPECT_TRUE(stepUntilEnded(std::chrono::seconds(20)));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  r = waiting.get();
  EXPECT_EQ(r.Status, "disconnected");
  EXPECT_EQ(r.Code, 4);
}

}  // namespace
}  // namespace quarn::remote_client
