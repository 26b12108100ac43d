// The agent's end of the sync protocol, for tests: a Link with Remove,
// FreeBytes and Priority set (the agent is the end that reports its free
// space and follows the viewer's priority), an in-memory store of the files
// it receives, files of its own to offer, refusals with a chosen status, and
// misbehaviour on the test's script (raw messages beside its link: wrong
// offsets, stray kinds, acknowledgement floods, second offers, cancels). It
// also answers the SyncOpen questions its test hands it from the control
// channel with scripted SyncState answers.
//
// It serves one sync channel at a time: a stream from base::Pipe, from
// base::DialTCP/ListenTCP, or taken from the transport fake agent's role-3
// channel (FakeAgentChannel::TakeStream).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/proto/message.h"
#include "internal/proto/sync.h"
#include "internal/quarnsync/link.h"
#include "internal/transport/fake_agent.h"

namespace quarn::quarnsync::testing {

// A file in memory for a sending side. OnRewind runs when the link goes back
// to the start after hashing, and may change the content (a file that shrinks
// while it is sent).
class MemoryFile : public SourceFile {
 public:
  explicit MemoryFile(base::Bytes content) : content_(std::move(content)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  base::Status Rewind() override;
  void Close() override {}

  std::function<void(base::Bytes&)> OnRewind;

 private:
  base::Bytes content_;
  std::size_t pos_ = 0;
};

// An Open function over a copy of the content, counting its calls.
OpenFunc OpenMemory(base::Bytes content, std::shared_ptr<int> opens = nullptr);

// One scripted answer to SyncOpen.
struct SyncAnswer {
  bool Silent = false;  // no answer at all
  std::uint8_t Reason = 0;
  std::string Text;  // the destination with reason 0, else why not

  static SyncAnswer Available(std::string destination = "C:\\Users\\agent\\Quarn Sync") {
    return {.Reason = 0, .Text = std::move(destination)};
  }
  static SyncAnswer Unavailable(std::uint8_t reason, std::string text) {
    return {.Reason = reason, .Text = std::move(text)};
  }
  static SyncAnswer None() { return {.Silent = true}; }
};

struct FakeSyncAgentOptions {
  // The status every offer is answered with; 0 accepts.
  std::uint8_t Refuse = 0;
  // Every received file fails its check (status 2).
  bool Damage = false;
  std::uint64_t FreeBytes = 1ull << 30;
  bool High = false;
  // Answers to the SyncOpen questions in order; once used up, each further
  // question is answered as available.
  std::vector<SyncAnswer> Answers;
  base::Clock* Clock = nullptr;
};

class FakeSyncAgent {
 public:
  explicit FakeSyncAgent(FakeSyncAgentOptions options = {});
  ~FakeSyncAgent();
  FakeSyncAgent(const FakeSyncAgent&) = delete;
  FakeSyncAgent& operator=(const FakeSyncAgent&) = delete;

  // Runs the agent's link on a sync channel, ending the previous one.
  void Serve(base::StreamPtr stream);
  // Answers a message the test took from the control channel: a SyncOpen
  // gets the next scripted SyncState; anything else is an error.
  base::Status Answer(const proto::Message& open, transport::testing::FakeAgentChannel& control);

  // Offers a file of its own through its link's queue.
  bool Offer(std::string name, base::Bytes content);
  // The names of the files it offered, in order.
  std::vector<std::string> Offered() const;
  // A raw message on the channel beside the link.
  base::Status Send(const proto::Message& m);
  // Raw misbehaviour.
  base::Status SendOffer(std::uint32_t id, const std::string& name, base::ByteView content);
  base::Status SendChunk(std::uint32_t id, std::uint64_t offset, base::ByteView data);
  base::Status FloodAcks(std::uint32_t id, int count);

  // Files stored by its sink, by name as offered.
  std::map<std::string, base::Bytes> Files() const;
  // Waits (on real time) until the named file is stored.
  std::optional<base::Bytes> WaitFile(const std::string& name,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> Removed() const;
  std::vector<bool> Priorities() const;
  std::vector<Progress> Reports() const;
  // Waits until a report satisfies `want`.
  bool WaitReport(const std::function<bool(const Progress&)>& want,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every whole message the other end sent on the current channel, in order.
  std::vector<proto::MessagePtr> Seen() const;
  // Waits until `want` holds for what was seen.
  bool WaitSeen(const std::function<bool(const std::vector<proto::MessagePtr>&)>& want,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The current link (nullptr before Serve).
  std::shared_ptr<Link> CurrentLink() const;
  void Stop();

  class Store;
  class Recorder;

 private:
  FakeSyncAgentOptions options_;
  std::shared_ptr<Store> store_;
  mutable std::mutex mu_;
  std::shared_ptr<Link> link_;             // guarded by mu_
  std::shared_ptr<transport::Peer> peer_;  // guarded by mu_
  std::shared_ptr<Recorder> seen_;         // guarded by mu_
  std::size_t answered_ = 0;               // guarded by mu_
};

}  // namespace quarn::quarnsync::testing
