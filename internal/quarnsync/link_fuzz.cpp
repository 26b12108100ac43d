// The other end of a sync channel sends what it likes: whatever the frames,
// the link answers, refuses or ends with an error, and never crashes. The
// link also has a file of its own on the way, so acknowledgements reach its
// sending side.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/sha256.h"
#include "internal/quarnsync/link.h"
#include "internal/testkit/memory_stream.h"
#include "internal/transport/peer.h"

namespace {

using namespace quarn;

class FuzzIncoming final : public quarnsync::Incoming {
 public:
  void Abort() override {}
  base::Result<std::string> Commit() override { return std::string("stored"); }
  base::Result<bool> Verify(const base::Sha256Sum& sum) override { return h_.Sum() == sum; }
  base::Result<std::size_t> Write(base::ByteView data) override {
    h_.Update(data);
    return data.size();
  }

 private:
  base::Sha256Hash h_;
};

class FuzzSink final : public quarnsync::Sink {
 public:
  Answer Begin(const std::string& name, std::int64_t, const base::Sha256Sum&) override {
    if (name.size() % 5 == 4) return {.Status = quarnsync::kStatusTooMany};
    return {.Incoming = std::make_unique<FuzzIncoming>()};
  }
};

class FuzzFile final : public quarnsync::SourceFile {
 public:
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min<std::size_t>(buf.size(), kSize - pos_);
    std::fill_n(buf.begin(), n, std::uint8_t{7});
    pos_ += n;
    return n;
  }
  base::Status Rewind() override {
    pos_ = 0;
    return base::Ok();
  }
  void Close() override {}
  static constexpr std::size_t kSize = 40000;

 private:
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarnsync::LinkConfig c;
  c.Peer = std::make_shared<transport::Peer>(
      std::make_unique<testkit::MemoryStream>(base::Bytes(data, data + size)));
  c.Sink = std::make_shared<FuzzSink>();
  c.Remove = [](const std::string&) {};
  c.Free = [](std::uint64_t) {};
  c.FreeBytes = [] { return std::uint64_t{1} << 40; };
  c.Priority = [](bool) {};
  std::shared_ptr<quarnsync::Link> link = quarnsync::StartLink(base::Context::Background(), c);
  link->Push("mine.txt", false, 1, [] {
    return base::Result<quarnsync::OpenedFile>(quarnsync::OpenedFile{
        std::make_unique<FuzzFile>(), static_cast<std::int64_t>(FuzzFile::kSize)});
  });
  link->Done().Wait();
  return 0;
}
