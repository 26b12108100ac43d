// The sync link's limits and what ends its reader, with the test playing the
// agent's end of the channel over an in-memory pipe.
#include "cmd/quarn-remote-client-ai/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "internal/base/sha256.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client_ai {
namespace {

namespace linkfs = std::filesystem;

class SyncLinkTest : public ::testing::Test {
 protected:
  void start(SyncLinkLimits limits = {}) {
    auto [mine, theirs] = base::Pipe();
    ASSERT_TRUE(linkfs::create_directory(dir_ / "session"));
    link_ = std::make_unique<SyncLink>(std::make_shared<transport::Peer>(std::move(mine)),
                                       dir_ / "session", limits);
    // A missing answer fails the test rather than hanging it.
    theirs->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    agent_ = std::make_unique<transport::Peer>(std::move(theirs));
    link_->Start(base::Context::Background());
  }

  // Offers `content` under `name` with all of it in one chunk right behind
  // the offer (the chunk of a refused offer is ignored); the first
  // acknowledgement, which for one chunk is the final one.
  proto::SyncAck send(std::uint32_t id, const std::string& name, const std::string& content) {
    base::Sha256Hash h;
    h.Update(base::AsBytes(content));
    proto::SyncOffer o;
    o.ID = id;
    o.Size = content.size();
    o.SHA256 = h.Sum();
    o.Name = name;
    EXPECT_TRUE(agent_->Send(o));
    if (!content.empty()) {
      proto::SyncChunk c;
      c.ID = id;
      c.Offset = 0;
      c.Data = base::Blob::Copy(content);
      EXPECT_TRUE(agent_->Send(c));
    }
    for (;;) {
      auto m = agent_->Receive();
      if (!m) return {};
      if (const auto* a = proto::MessageAs<proto::SyncAck>(m->get())) return *a;
    }
  }

  testkit::TempDir dir_;
  std::unique_ptr<SyncLink> link_;
  std::unique_ptr<transport::Peer> agent_;
};

// The total counts the offered size against what is kept, an earlier file
// of the same name included; reaching the limit exactly is allowed.
TEST_F(SyncLinkTest, TheStoredTotalRefusesAnOfferWithStatus7) {
  EXPECT_EQ(SyncLinkLimits{}.MaxTotal, 4294967296ULL);
  start({.MaxTotal = 100});
  EXPECT_EQ(send(1, "a.bin", std::string(60, 'a')).Status, kSyncStored);
  const proto::SyncAck over = send(2, "b.bin", std::string(41, 'b'));
  EXPECT_EQ(over.ID, 2u);
  EXPECT_EQ(over.Status, kSyncTooMany);
  EXPECT_EQ(over.Written, 0u);
  EXPECT_EQ(send(3, "b.bin", std::string(40, 'b')).Status, kSyncStored);
  EXPECT_EQ(send(4, "empty.bin", "").Status, kSyncStored);
  EXPECT_EQ(send(5, "A.BIN", "x").Status, kSyncTooMany);
  // Only stored files are in the staging folder.
  int files = 0;
  for ([[maybe_unused]] const auto& e : linkfs::directory_iterator(dir_ / "session")) ++files;
  EXPECT_EQ(files, 3);
}

TEST_F(SyncLinkTest, AnOfferWithIDZeroOrABadNameIsRefusedWithStatus4) {
  start();
  for (const auto& [id, name] :
       {std::pair<std::uint32_t, std::string>{0, "ok.bin"}, {7, "a/b"}, {8, ".."}}) {
    SCOPED_TRACE(name);
    const proto::SyncAck a = send(id, name, "data");
    EXPECT_EQ(a.ID, id);
    EXPECT_EQ(a.Status, kSyncBadName);
    EXPECT_EQ(a.Written, 0u);
  }
  // The link goes on.
  EXPECT_EQ(send(9, "ok.bin", "data").Status, kSyncStored);
}

// A sparse file stands in for 2 GiB: one byte more is refused before it is
// read; 2 GiB itself passes the check and reaches the read, which the
// request's end stops.
TEST_F(SyncLinkTest, AnUploadIsAtMost2GiB) {
  start();
  const auto sized = [this](const std::string& name, std::uint64_t size) {
    const linkfs::path path = dir_ / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path.string();
  };
  const std::string over = sized("over.bin", kMaxSyncFile + 1);
  base::Status refused = link_->Put(base::Context::Background(), "over.bin", over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "use a regular file up to 2 GiB");

  const std::string most = sized("most.bin", kMaxSyncFile);
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Status cut = link_->Put(ended, "most.bin", most);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), base::ErrCanceled)) << cut.error().Message();
  // Neither reached the channel: the first thing the agent reads is the
  // answer to an offer of its own.
  proto::SyncOffer o;
  o.ID = 1;
  o.Name = "after.bin";
  ASSERT_TRUE(agent_->Send(o));
  auto first = agent_->Receive();
  ASSERT_TRUE(first);
  const auto* a = proto::MessageAs<proto::SyncAck>(first->get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ID, 1u);
}

// A file whose contents are not its size (a /proc file says 0 bytes and
// holds more) is caught while hashing, before the offer goes.
TEST_F(SyncLinkTest, AFileThatReadsOtherThanItsSizeIsNotSent) {
  start();
  base::Status put = link_->Put(base::Context::Background(), "version", "/proc/version");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "the local file changed during hashing");
}

// A staging write that fails (here the file size limit, as a full disk
// would) refuses the file with status 3, leaves nothing behind and keeps the
// link.
TEST_F(SyncLinkTest, AFailedStagingWriteGivesStatus3) {
  start();
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const proto::SyncAck refused = send(1, "big.bin", std::string(100, 'b'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(refused.ID, 1u);
  EXPECT_EQ(refused.Status, kSyncNotWritten);
  EXPECT_TRUE(linkfs::is_empty(dir_ / "session"));
  EXPECT_EQ(send(2, "big.bin", std::string(100, 'b')).Status, kSyncStored);
}

// What the reader cannot take ends the link: a second offer while a file is
// being received, or acknowledgements that no put takes beyond the queue's 4.
// A put waiting on the link then fails with "Sync disconnected".
TEST_F(SyncLinkTest, TheReaderEndsOnWhatItCannotTake) {
  const auto wait_stopped = [this] {
    for (int i = 0; i < 1000 && !link_->Stopped(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return link_->Stopped();
  };
  start();
  proto::SyncOffer first;
  first.ID = 1;
  first.Size = 10;
  first.Name = "one.bin";
  ASSERT_TRUE(agent_->Send(first));
  proto::SyncOffer second = first;
  second.ID = 2;
  second.Name = "two.bin";
  ASSERT_TRUE(agent_->Send(second));
  EXPECT_TRUE(wait_stopped());
  EXPECT_FALSE(linkfs::exists(dir_ / "session"));

  linkfs::remove_all(dir_ / "session");
  start();
  for (std::uint32_t id = 1; id <= kSyncAcks; ++id) {
    proto::SyncAck stray;
    stray.ID = 100 + id;
    ASSERT_TRUE(agent_->Send(stray));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(link_->Stopped());
  proto::SyncAck one_more;
  one_more.ID = 200;
  ASSERT_TRUE(agent_->Send(one_more));
  EXPECT_TRUE(wait_stopped());

  linkfs::remove_all(dir_ / "session");
  start();
  const linkfs::path local = dir_ / "f.bin";
  {
    const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "twelve bytes", 12), 12);
    ::close(fd);
  }
  std::jthread ender([this] {
    // The offer and its chunk arrive; then the agent goes.
    (void)agent_->Receive();
    (void)agent_->Receive();
    (void)agent_->Close();
  });
  base::Status put = link_->Put(base::Context::Background(), "f.bin", local.string());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "Sync disconnected");
}

}  // namespace
}  // namespace quarn::remote_client_ai
