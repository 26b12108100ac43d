#include "internal/quarnsync/fake_sync_agent.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/base/sha256.h"
#include "internal/proto/frame.h"
#include "internal/testkit/memory_stream.h"

namespace quarn::quarnsync::testing {

base::Result<std::size_t> MemoryFile::Read(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), content_.size() - std::min(pos_, content_.size()));
  if (n > 0) std::memcpy(buf.data(), content_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Status MemoryFile::Rewind() {
  pos_ = 0;
  if (OnRewind) OnRewind(content_);
  return base::Ok();
}

OpenFunc OpenMemory(base::Bytes content, std::shared_ptr<int> opens) {
  return [content = std::move(content), opens]() -> base::Result<OpenedFile> {
    if (opens) ++*opens;
    return OpenedFile{std::make_unique<MemoryFile>(content),
                      static_cast<std::int64_t>(content.size())};
  };
}

// What the agent's link hands over, shared with its callbacks.
class FakeSyncAgent::Store {
 public:
  mutable std::mutex Mu;
  std::condition_variable Changed;
  std::map<std::string, base::Bytes> Files;
  std::vector<std::string> Removed;
  std::vector<std::string> Offered;
  std::vector<bool> Priorities;
  std::vector<Progress> Reports;

  void Note(const std::function<void()>& change) {
    std::lock_guard lock(Mu);
    change();
    Changed.notify_all();
  }
  bool Wait(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    std::unique_lock lock(Mu);
    return Changed.wait_for(lock, timeout, ready);
  }
};

// The bytes the other end sent, as the link read them.
class FakeSyncAgent::Recorder {
 public:
  void Add(base::ByteView data) {
    std::lock_guard lock(mu_);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    grew_.notify_all();
  }
  // Waits until more than `had` bytes were read, or `until`.
  std::size_t WaitGrow(std::size_t had, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    grew_.wait_until(lock, until, [&] { return bytes_.size() > had; });
    return bytes_.size();
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return bytes_.size();
  }
  std::vector<proto::MessagePtr> Messages() const {
    base::Bytes copy;
    {
      std::lock_guard lock(mu_);
      copy = bytes_;
    }
    testkit::MemoryStream in(std::move(copy));
    std::vector<proto::MessagePtr> out;
    for (;;) {
      base::Result<proto::MessagePtr> m = proto::ReadMsg(in);
      if (!m) return out;  // the end, or a frame still arriving
      out.push_back(std::move(*m));
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable grew_;
  base::Bytes bytes_;
};

namespace {

// Passes everything to the channel's stream and copies what is read.
class RecordingStream final : public base::Stream {
 public:
  RecordingStream(base::StreamPtr inner, std::shared_ptr<FakeSyncAgent::Recorder> rec)
      : inner_(std::move(inner)), rec_(std::move(rec)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  base::Result<std::size_t> Write(base::ByteView data) override { return inner_->Write(data); }
  base::Result<std::size_t> WriteV(std::span<const base::ByteView> pieces) override {
    return inner_->WriteV(pieces);
  }
  base::Status Close() override { return inner_->Close(); }
  void SetReadDeadline(std::optional<base::SteadyTime> d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(std::optional<base::SteadyTime> d) override { inner_->SetWriteDeadline(d); }
  base::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  base::StreamPtr inner_;
  std::shared_ptr<FakeSyncAgent::Recorder> rec_;
};

// The agent's stored file grows as chunks arrive.
class FakeIncoming final : public Incoming {
 public:
  FakeIncoming(std::shared_ptr<FakeSyncAgent::Store> store, std::string name, bool damage)
      : store_(std::move(store)), name_(std::move(name)), damage_(damage) {}
  void Abort() override {}
  base::Result<std::string> Commit() override {
    store_->Note([&] { store_->Files[name_] = data_; });
    return name_;
  }
  base::Result<bool> Verify(const base::Sha256Sum& sum) override {
    base::Sha256Hash h;
    h.Update(data_);
    return !damage_ && h.Sum() == sum;
  }
  base::Result<std::size_t> Write(base::ByteView data) override {
    data_.insert(data_.end(), data.begin(), data.end());
    return data.size();
  }

 private:
  std::shared_ptr<FakeSyncAgent::Store> store_;
  std::string name_;
  bool damage_;
  base::Bytes data_;
};

class FakeSink final : public Sink {
 public:
  FakeSink(std::shared_ptr<FakeSyncAgent::Store> store, std::uint8_t refuse, bool damage)
      : store_(std::move(store)), refuse_(refuse), damage_(damage) {}
  Answer Begin(const std::string& name, std::int64_t, const base::Sha256Sum&) override {
    if (refuse_ != 0) return {.Status = refuse_};
    return {.Incoming = std::make_unique<FakeIncoming>(store_, name, damage_)};
  }

 private:
  std::shared_ptr<FakeSyncAgent::Store> store_;
  std::uint8_t refuse_;
  bool damage_;
};

}  // namespace

base::Result<std::size_t> RecordingStream::Read(std::span<std::uint8_t> buf) {
  base::Result<std::size_t> n = inner_->Read(buf);
  if (n && *n > 0) rec_->Add(base::ByteView(buf.data(), *n));
  return n;
}

FakeSyncAgent::FakeSyncAgent(FakeSyncAgentOptions options)
    : options_(std::move(options)), store_(std::make_shared<Store>()) {}

FakeSyncAgent::~FakeSyncAgent() { Stop(); }

void FakeSyncAgent::Serve(base::StreamPtr stream) {
  Stop();
  auto rec = std::make_shared<Recorder>();
  LinkConfig c;
  c.Peer =
      std::make_shared<transport::Peer>(std::make_unique<RecordingStream>(std::move(stream), rec));
  c.Sink = std::make_shared<FakeSink>(store_, options_.Refuse, options_.Damage);
  std::shared_ptr<Store> store = store_;
  c.Remove = [store](const std::string& name) {
    store->Note([&] { store->Removed.push_back(name); });
  };
  const std::uint64_t free = options_.FreeBytes;
  c.FreeBytes = [free] { return free; };
  c.Priority = [store](bool high) { store->Note([&] { store->Priorities.push_back(high); }); };
  c.High = options_.High;
  c.Progress = [store](const Progress& p) { store->Note([&] { store->Reports.push_back(p); }); };
  c.Clock = options_.Clock;
  std::shared_ptr<transport::Peer> peer = c.Peer;
  std::shared_ptr<Link> link = StartLink(base::Context::Background(), std::move(c));
  std::lock_guard lock(mu_);
  link_ = std::move(link);
  peer_ = std::move(peer);
  seen_ = std::move(rec);
}

base::Status FakeSyncAgent::Answer(const proto::Message& open,
                                   transport::testing::FakeAgentChannel& control) {
  if (proto::MessageAs<proto::SyncOpen>(&open) == nullptr) {
    return base::Fail(base::Errorf("fake sync agent: expected SyncOpen, got kind {}", open.Type()));
  }
  SyncAnswer a = SyncAnswer::Available();
  {
    std::lock_guard lock(mu_);
    if (answered_ < options_.Answers.size()) a = options_.Answers[answered_];
    ++answered_;
  }
  if (a.Silent) return base::Ok();
  proto::SyncState st;
  st.Reason = a.Reason;
  st.Text = a.Text;
  return control.Send(st);
}

bool FakeSyncAgent::Offer(std::string name, base::Bytes content) {
  std::shared_ptr<Link> link = CurrentLink();
  if (!link || !link->Push(name, false, 0, OpenMemory(std::move(content)))) return false;
  store_->Note([&] { store_->Offered.push_back(std::move(name)); });
  return true;
}

std::vector<std::string> FakeSyncAgent::Offered() const {
  std::lock_guard lock(store_->Mu);
  return store_->Offered;
}

base::Status FakeSyncAgent::Send(const proto::Message& m) {
  std::shared_ptr<transport::Peer> peer;
  {
    std::lock_guard lock(mu_);
    peer = peer_;
  }
  if (!peer) return base::Fail("fake sync agent: no channel");
  return peer->Send(m);
}

base::Status FakeSyncAgent::SendOffer(std::uint32_t id, const std::string& name,
                                      base::ByteView content) {
  base::Sha256Hash h;
  h.Update(content);
  proto::SyncOffer o;
  o.ID = id;
  o.Size = content.size();
  o.SHA256 = h.Sum();
  o.Name = name;
  return Send(o);
}

base::Status FakeSyncAgent::SendChunk(std::uint32_t id, std::uint64_t offset, base::ByteView data) {
  proto::SyncChunk c;
  c.ID = id;
  c.Offset = offset;
  c.Data = base::Blob::Copy(data);
  return Send(c);
}

base::Status FakeSyncAgent::FloodAcks(std::uint32_t id, int count) {
  proto::SyncAck a;
  a.ID = id;
  for (int i = 0; i < count; ++i) QUARN_RETURN_IF_ERROR(Send(a));
  return base::Ok();
}

std::map<std::string, base::Bytes> FakeSyncAgent::Files() const {
  std::lock_guard lock(store_->Mu);
  return store_->Files;
}

std::optional<base::Bytes> FakeSyncAgent::WaitFile(const std::string& name,
                                                   std::chrono::milliseconds timeout) {
  if (!store_->Wait([&] { return store_->Files.contains(name); }, timeout)) return std::nullopt;
  std::lock_guard lock(store_->Mu);
  return store_->Files[name];
}

std::vector<std::string> FakeSyncAgent::Removed() const {
  std::lock_guard lock(store_->Mu);
  return store_->Removed;
}

std::vector<bool> FakeSyncAgent::Priorities() const {
  std::lock_guard lock(store_->Mu);
  return store_->Priorities;
}

std::vector<Progress> FakeSyncAgent::Reports() const {
  std::lock_guard lock(store_->Mu);
  return store_->Reports;
}

bool FakeSyncAgent::WaitReport(const std::function<bool(const Progress&)>& want,
                               std::chrono::milliseconds timeout) {
  return store_->Wait(
      [&] { return std::any_of(store_->Reports.begin(), store_->Reports.end(), want); }, timeout);
}

std::vector<proto::MessagePtr> FakeSyncAgent::Seen() const {
  std::shared_ptr<Recorder> rec;
  {
    std::lock_guard lock(mu_);
    rec = seen_;
  }
  return rec ? rec->Messages() : std::vector<proto::MessagePtr>{};
}

bool FakeSyncAgent::WaitSeen(const std::function<bool(const std::vector<proto::MessagePtr>&)>& want,
                             std::chrono::milliseconds timeout) {
  std::shared_ptr<Recorder> rec;
  {
    std::lock_guard lock(mu_);
    rec = seen_;
  }
  if (!rec) return false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t had = rec->Size();
    if (want(rec->Messages())) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    rec->WaitGrow(had, until);
  }
}

std::shared_ptr<Link> FakeSyncAgent::CurrentLink() const {
  std::lock_guard lock(mu_);
  return link_;
}

void FakeSyncAgent::Stop() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = link_;
  }
  if (link) link->Stop();
}

}  // namespace quarn::quarnsync::testing
