// One sync channel of a session, as both of its ends run it: this end offers
// queued files and streams them in paced chunks while it receives, on the
// same channel and independently, the files that the other end offers.
// Files reach the link only through each job's Open and the Sink and
// Incoming interfaces: the link never touches the file system itself.
//
// Threads: three tasks per link (receiving, sending, and a waiter that ends
// the link once both are done). Progress, Free, Remove, Priority, Busy, the
// sink and the incoming files are called from the link's tasks, so the
// owner's callbacks take their own locks; none of them may call Stop.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sha256.h"
#include "internal/proto/sync.h"
#include "internal/quarnsync/queue.h"
#include "internal/transport/peer.h"

namespace quarn::quarnsync {

class Pacer;

// Statuses of a SyncAck.
inline constexpr std::uint8_t kStatusGoOn = 0;        // chunk acknowledged
inline constexpr std::uint8_t kStatusStored = 1;      // file stored; Written equals the size
inline constexpr std::uint8_t kStatusDamaged = 2;     // content did not match the SHA-256
inline constexpr std::uint8_t kStatusNotWritten = 3;  // writing, checking or storing failed
inline constexpr std::uint8_t kStatusBadName = 4;     // the name fails ValidSyncName
inline constexpr std::uint8_t kStatusTooLarge = 5;    // offered size above kMaxFileSize
inline constexpr std::uint8_t kStatusCancelled = 6;   // cancelled, or the receiver stopped
inline constexpr std::uint8_t kStatusTooMany = 7;     // the receiver holds too many files

// The largest file that travels: exactly 2 GiB is allowed.
inline constexpr std::int64_t kMaxFileSize = 2147483648;
// Files a receiving side holds at most (the text of status 7).
inline constexpr int kMaxHeldFiles = 256;
// Unread acknowledgements a link keeps before it gives up on the other end.
inline constexpr std::size_t kMaxUnreadAcks = 1024;
// Offers of one file, the first included, while it arrives damaged.
inline constexpr int kMaxOffers = 3;
inline constexpr std::size_t kHashBlock = 262144;
inline constexpr std::size_t kHighChunk = 65536;
inline constexpr std::size_t kLowChunk = 16384;
// Bytes in flight at high priority, whatever the pacer's window.
inline constexpr std::int64_t kHighLimit = 4194304;
inline constexpr std::chrono::milliseconds kReportInterval{250};
// Longest slice of a pause for the user's input, and the wait for room when
// there is no pause.
inline constexpr std::chrono::milliseconds kBusySlice{20};
inline constexpr std::chrono::milliseconds kRoomWait{50};

// The error an Incoming's Commit returns when its side no longer takes files
// (its session or folder went away); the link answers it with status 6.
inline const base::Error ErrStopped{"sync stopped"};
// A file whose size differed between Open and the end of its reading.
inline const base::Error ErrFileChanged{"file changed while it was read"};

// The failure text of a final status, for the owner's "failed" events.
std::string StatusText(std::uint8_t status);

// One report to the link's owner.
struct Progress {
  bool Outgoing = false;           // a file this end sends
  std::uint64_t Distribution = 0;  // from the job; 0 for incoming files and removals
  std::string Name;                // as offered or queued
  std::int64_t Bytes = 0;          // acknowledged (sending) or written (receiving)
  std::int64_t Size = 0;
  bool Final = false;              // the transfer has ended
  std::uint8_t Status = 0;         // the final status; 0 when none was received
  std::string Stored;              // the name an incoming file was stored under (status 1)
  std::optional<base::Error> Err;  // ended an outgoing job before or outside the protocol
  bool Removed = false;            // a removal was sent
  base::WallTime Started{};        // when the job or the incoming offer began
};

// One file the other end offered and this end accepted. Called by the
// link's receiving task only.
class Incoming {
 public:
  virtual ~Incoming() = default;
  // Discards the file.
  virtual void Abort() = 0;
  // Stores the file; returns the name it was stored under. ErrStopped when
  // this side no longer takes files.
  virtual base::Result<std::string> Commit() = 0;
  // Whether the whole content matches the SHA-256.
  virtual base::Result<bool> Verify(const base::Sha256Sum& sum) = 0;
  // Appends bytes; returns the count written.
  virtual base::Result<std::size_t> Write(base::ByteView data) = 0;
};

// Where offered files go. Begin with status 0 accepts and comes with an
// Incoming; any other status (1 to 7) refuses and goes back as the final one.
class Sink {
 public:
  struct Answer {
    std::unique_ptr<quarnsync::Incoming> Incoming;
    std::uint8_t Status = 0;
  };
  virtual ~Sink() = default;
  virtual Answer Begin(const std::string& name, std::int64_t size, const base::Sha256Sum& sum) = 0;
};

struct LinkConfig {
  // The sync channel; the link owns it from now on and closes it at its end.
  std::shared_ptr<transport::Peer> Peer;
  // Receives offered files; absent: this end accepts no files.
  std::shared_ptr<quarnsync::Sink> Sink;
  // Called for each SyncRemove; absent: removals are refused.
  std::function<void(const std::string& name)> Remove;
  // Called for each SyncFree; absent: free-space reports are refused.
  std::function<void(std::uint64_t bytes)> Free;
  // This end's free space; absent: this end never sends SyncFree.
  std::function<std::uint64_t()> FreeBytes;
  // Called for each SyncPriority; absent: this end decides the priority,
  // refuses SyncPriority and sends one on every SetHigh.
  std::function<void(bool high)> Priority;
  // The initial priority.
  bool High = false;
  // How much longer outgoing data should pause for the user's work (0 or
  // less: no pause); absent: never pause.
  std::function<std::chrono::nanoseconds()> Busy;
  std::function<void(const quarnsync::Progress&)> Progress;
  // Times the pacer, the reports and the waits; the real clock when null.
  base::Clock* Clock = nullptr;
};

class Link {
 public:
  ~Link();  // stops the link
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The error that ended the link; nullopt when it ended normally (the
  // other end closed the channel, or Stop). Meaningful once Done.
  std::optional<base::Error> Err() const;
  // Ends when both tasks have ended and the channel is closed.
  base::Context Done() const { return done_; }
  // Ends the link and waits for its end. Never from the link's callbacks.
  void Stop();
  // Sets the priority; an end that decides it also tells the other end.
  base::Status SetHigh(bool high);

  // Queues a job (replacing a waiting one of the same name in any letter
  // case, which keeps its place, and cancelling the running transfer of that
  // name). False when kMaxQueued other names wait.
  bool Push(std::string name, bool remove, std::uint64_t distribution, OpenFunc open);

 private:
  friend std::shared_ptr<Link> StartLink(const base::Context& ctx, LinkConfig config);
  struct Receiving;
  struct Streamed {
    std::uint8_t Status = 0;
    std::int64_t Written = 0;
  };
  Link(const base::Context& ctx, LinkConfig config);
  Link(LinkConfig config, std::pair<base::Context, base::CancelFunc> run,
       std::pair<base::Context, base::CancelFunc> done);
  void start();

  void fail(const base::Status& result);
  base::Error reason() const;
  void report(const quarnsync::Progress& p) const;
  base::Status sendFree();

  // Sending side.
  base::Status send();
  base::Status sendFile(const Job& job, Pacer& pacer);
  base::Result<base::Sha256Sum> hash(SourceFile& file, std::int64_t size);
  base::Result<Streamed> stream(const Job& job, std::uint32_t id, std::int64_t size,
                                SourceFile& file, Pacer& pacer, base::WallTime started);
  base::Result<std::optional<Streamed>> waitRoom(std::uint32_t id, std::size_t chunk, Pacer& pacer);
  base::Result<std::optional<proto::SyncAck>> nextAck(std::optional<base::SteadyTime> until);

  // Receiving side.
  base::Status receive();
  base::Status handle(const proto::Message& m, Receiving& r);
  base::Status offered(const proto::SyncOffer& offer, Receiving& r);
  base::Status chunk(const proto::SyncChunk& c, Receiving& r);
  base::Status complete(Receiving& r);
  base::Status end(Receiving& r, std::uint8_t status, std::string stored = {});

  LinkConfig config_;
  base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  Queue queue_;
  base::Chan<proto::SyncAck> acks_{kMaxUnreadAcks};
  std::atomic<bool> high_;
  base::Context done_;
  base::CancelFunc close_done_;
  base::Context::CallbackId close_on_end_ = 0;
  mutable std::mutex err_mu_;
  std::optional<base::Error> err_;  // guarded by err_mu_
  std::uint32_t next_id_ = 0;       // the sending task's
  std::jthread receiver_;
  std::jthread sender_;
  std::jthread waiter_;
};

// Starts a link on the config's channel; it never fails. The link ends with
// its channel, with Stop, or when ctx ends.
std::shared_ptr<Link> StartLink(const base::Context& ctx, LinkConfig config);

}  // namespace quarn::quarnsync
