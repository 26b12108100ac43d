#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "client/internal/viewer/connection.h"
#include "client/internal/viewer/session_test_util.h"
#include "internal/presentation/pictures_test_util.h"
#include "internal/proto/ai_presentation.h"

namespace quarn::viewer {
namespace {

using namespace std::chrono_literals;

// A connection attached without a stand-in, so with the engine's own
// presentation sender.
class SessionPresentationTest : public testing::SessionTest {
 protected:
  std::string picture(const std::string& name, std::size_t size) {
    const std::string path = tmp_ / name;
    const base::Bytes png = presentation::testing::PNG(60, 40, size);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return path;
  }
  void answer(std::uint64_t id, const std::string& status) {
    proto::AIPresentationResult a;
    a.ID = id;
    a.Status = status;
    ASSERT_TRUE(control_->Send(a));
  }
};

TEST_F(SessionPresentationTest, APictureGoesOutOnTheControlChannelAndItsAnswersComeBack) {
  start();
  std::shared_ptr<presentation::Sender> sender = conn_->Presentation();
  ASSERT_NE(sender, nullptr);
  EXPECT_TRUE(sender->CanTranscode());
  const std::string path = picture("p.png", 40000);
  auto shown = std::async(std::launch::async,
                          [&] { return sender->Show(base::Context::Background(), path, {}); });
  std::vector<std::size_t> chunks;
  for (;;) {
    auto show = next<proto::AIPresentation>(*control_);
    ASSERT_TRUE(show);
    chunks.push_back(show->Data.size());
    ASSERT_NO_FATAL_FAILURE(answer(show->ID, "ready"));
    if (!show->More) break;
  }
  EXPECT_EQ(chunks, (std::vector<std::size_t>{16384, 16384, 7232}));
  ASSERT_NO_FATAL_FAILURE(answer(1, "shown"));
  presentation::Result r = shown.get();
  EXPECT_EQ(r.Status, "shown");
  EXPECT_EQ(r.Code, 0);

  // The session's end ends a picture still waiting.
  auto waiting = std::async(std::launch::async,
                            [&] { return sender->Show(base::Context::Background(), path, {}); });
  ASSERT_TRUE(next<proto::AIPresentation>(*control_));
  conn_->Close();
  r = waiting.get();
  EXPECT_EQ(r.Status, "disconnected");
  EXPECT_EQ(r.Code, 4);
}

}  // namespace
}  // namespace quarn::viewer
