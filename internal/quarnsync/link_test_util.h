// The link under test on one end of an in-memory pipe, the test's own end of
// the protocol on the other, a fake clock and a record of the link's reports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/sha256.h"
#include "internal/base/stream.h"
#include "internal/proto/sync.h"
#include "internal/quarnsync/fake_sync_agent.h"
#include "internal/quarnsync/link.h"
#include "internal/transport/peer.h"

namespace quarn::quarnsync::testing {

inline base::Sha256Sum SumOf(base::ByteView data) {
  base::Sha256Hash h;
  h.Update(data);
  return h.Sum();
}

inline base::Bytes Pattern(std::size_t n, std::uint8_t seed = 1) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 251);
  return b;
}

// A sink whose answers the test chooses, recording what the link did.
class TestSink : public Sink {
 public:
  enum class Verdict { kMatch, kMismatch, kError };

  std::uint8_t Refuse = 0;
  bool WriteFails = false;
  Verdict Verify = Verdict::kMatch;
  std::optional<base::Error> CommitError;

  struct Record {
    std::vector<std::string> Begun;
    int Aborts = 0;
    int Verifies = 0;
    std::vector<std::string> Committed;
    base::Bytes Data;
  };
  Record Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  Answer Begin(const std::string& name, std::int64_t, const base::Sha256Sum&) override {
    {
      std::lock_guard lock(mu_);
      seen_.Begun.push_back(name);
    }
    if (Refuse != 0) return {.Status = Refuse};
    return {.Incoming = std::make_unique<File>(*this, name)};
  }

 private:
  class File : public Incoming {
   public:
    File(TestSink& s, std::string name) : s_(s), name_(std::move(name)) {}
    void Abort() override {
      std::lock_guard lock(s_.mu_);
      ++s_.seen_.Aborts;
    }
    base::Result<std::string> Commit() override {
      if (s_.CommitError) return base::Fail(*s_.CommitError);
      std::lock_guard lock(s_.mu_);
      s_.seen_.Committed.push_back(name_);
      return "stored-" + name_;
    }
    base::Result<bool> Verify(const base::Sha256Sum& sum) override {
      {
        std::lock_guard lock(s_.mu_);
        ++s_.seen_.Verifies;
      }
      if (s_.Verify == Verdict::kError) return base::Fail("disk on fire");
      return s_.Verify == Verdict::kMatch && SumOf(data_) == sum;
    }
    base::Result<std::size_t> Write(base::ByteView data) override {
      if (s_.WriteFails) return base::Fail("no space left on device");
      data_.insert(data_.end(), data.begin(), data.end());
      std::lock_guard lock(s_.mu_);
      s_.seen_.Data = data_;
      return data.size();
    }

   private:
    TestSink& s_;
    std::string name_;
    base::Bytes data_;
  };

  mutable std::mutex mu_;
  Record seen_;  // guarded by mu_
};

// The fixture: Start runs a link on a pipe; `other` is the test's end.
class LinkFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (link_) link_->Stop();
  }

  // Starts the link with the fixture's clock and report record; the other
  // end is the test's own, or the fake agent's when one is given.
  void Start(LinkConfig c, FakeSyncAgent* agent = nullptr) {
    if (link_) link_->Stop();
    auto [ours, theirs] = base::Pipe(16 << 20);
    c.Peer = std::make_shared<transport::Peer>(std::move(ours));
    c.Clock = &clock_;
    {
      std::lock_guard lock(mu_);
      reports_.clear();
    }
    c.Progress = [this](const Progress& p) {
      std::lock_guard lock(mu_);
      reports_.push_back(p);
      reported_.notify_all();
    };
    if (agent != nullptr) {
      agent->Serve(std::move(theirs));
    } else {
      other_ = std::make_shared<transport::Peer>(std::move(theirs));
    }
    link_ = StartLink(base::Context::Background(), std::move(c));
  }

  // The next message from the link; fails the test after `wait` of real
  // time.
  proto::MessagePtr Next(std::chrono::seconds wait = std::chrono::seconds(10)) {
    other_->Conn().SetReadDeadline(std::chrono::steady_clock::now() + wait);
    base::Result<proto::MessagePtr> m = other_->Receive();
    other_->Conn().SetReadDeadline(std::nullopt);
    if (!m) {
      ADD_FAILURE() << "no message from the link: " << m.error().Message();
      return nullptr;
    }
    return std::move(*m);
  }

  // The next message, which must be a T.
  template <class T>
  T Expect(std::chrono::seconds wait = std::chrono::seconds(10)) {
    proto::MessagePtr m = Next(wait);
    const T* t = proto::MessageAs<T>(m);
    if (t == nullptr) {
      ADD_FAILURE() << "expected kind " << int{T::kType} << ", got " << (m ? int{m->Type()} : -1);
      return T{};
    }
    return *t;
  }

  // True when the link has sent nothing that was not read yet. Only for
  // moments when the link is known to be waiting.
  bool Quiet() {
    other_->Conn().SetReadDeadline(std::chrono::steady_clock::now());
    base::Result<proto::MessagePtr> m = other_->Receive();
    other_->Conn().SetReadDeadline(std::nullopt);
    if (m) ADD_FAILURE() << "unexpected message of kind " << int{(*m)->Type()};
    return !m;
  }

  void Send(const proto::Message& m) { ASSERT_TRUE(other_->Send(m)); }
  void Ack(std::uint32_t id, std::uint64_t written, std::uint8_t status) {
    proto::SyncAck a;
    a.ID = id;
    a.Written = written;
    a.Status = status;
    Send(a);
  }
  void Offer(std::uint32_t id, const std::string& name, base::ByteView content) {
    proto::SyncOffer o;
    o.ID = id;
    o.Size = content.size();
    o.SHA256 = SumOf(content);
    o.Name = name;
    Send(o);
  }
  void Chunk(std::uint32_t id, std::uint64_t offset, base::ByteView data) {
    proto::SyncChunk c;
    c.ID = id;
    c.Offset = offset;
    c.Data = base::Blob::Copy(data);
    Send(c);
  }

  // Waits for the link's end and returns its error text ("" when none).
  std::string Ended() {
    if (!link_->Done().WaitFor(std::chrono::seconds(10))) return "<still running>";
    std::optional<base::Error> err = link_->Err();
    return err ? err->Message() : "";
  }

  std::vector<Progress> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Waits (real time, as a safety net) for a final report.
  std::optional<Progress> Final() {
    std::unique_lock lock(mu_);
    std::optional<Progress> found;
    reported_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const Progress& p : reports_) {
        if (p.Final) found = p;
      }
      return found.has_value();
    });
    return found;
  }
  int FinalCount() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Progress& p : reports_) n += p.Final ? 1 : 0;
    return n;
  }

  base::FakeClock clock_;
  std::shared_ptr<transport::Peer> other_;
  std::shared_ptr<Link> link_;

 private:
  std::mutex mu_;
  std::condition_variable reported_;
  std::vector<Progress> reports_;
};

}  // namespace quarn::quarnsync::testing
