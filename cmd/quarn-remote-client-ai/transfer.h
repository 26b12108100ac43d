// get and put: one file into the Quarn Sync folder of the person at a
// computer, or one file back from its outgoing folder, over the desktop
// session's sync channel. The link keeps every file the agent offers in a
// private staging folder from which get copies the one it names.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/sha256.h"
#include "internal/proto/sync.h"
#include "internal/transport/peer.h"

namespace quarn::remote_client_ai {

inline const base::Error ErrNoSyncAccess{"this AI account does not have Sync access"};
inline const base::Error ErrSyncFileName{"use a Quarn Sync file name without a directory"};
inline const base::Error ErrUploadFile{"use a regular file up to 2 GiB"};
inline const base::Error ErrFileChanged{"the local file changed during hashing"};
inline const base::Error ErrSyncDisconnected{"Sync disconnected"};
inline const base::Error ErrNotArrived{"the file did not arrive from Quarn Sync outgoing"};

// The setup of a link, and get's wait for the file.
inline constexpr std::chrono::seconds kSyncSetupWait{20};
inline constexpr std::chrono::seconds kGetWait{30};
// One file sent or kept, and all files kept by a link.
inline constexpr std::uint64_t kMaxSyncFile = 2147483648ULL;
inline constexpr std::uint64_t kMaxSyncTotal = 4294967296ULL;
inline constexpr std::size_t kMaxSyncFiles = 256;
inline constexpr std::size_t kSyncChunk = 16384;
inline constexpr std::size_t kSyncAcks = 4;

// Acknowledgement statuses of the sync protocol.
inline constexpr std::uint8_t kSyncGoOn = 0;
inline constexpr std::uint8_t kSyncStored = 1;
inline constexpr std::uint8_t kSyncDamaged = 2;
inline constexpr std::uint8_t kSyncNotWritten = 3;
inline constexpr std::uint8_t kSyncBadName = 4;
inline constexpr std::uint8_t kSyncTooLarge = 5;
inline constexpr std::uint8_t kSyncCancelled = 6;
inline constexpr std::uint8_t kSyncTooMany = 7;

// What a link keeps at most in all; tests lower it to reach it with small
// files.
struct SyncLinkLimits {
  std::uint64_t MaxTotal = kMaxSyncTotal;
};

// One open sync channel of a desktop with its staging folder. Put and Get
// run under the desktop's turn, one at a time; the reader runs beside them.
// mu_ guards files_, total_ and ready_; Get holds it while it copies.
class SyncLink {
 public:
  SyncLink(std::shared_ptr<transport::Peer> peer, std::filesystem::path dir,
           SyncLinkLimits limits = {});
  // Closes the channel and waits for the reader.
  ~SyncLink();
  SyncLink(const SyncLink&) = delete;
  SyncLink& operator=(const SyncLink&) = delete;

  // Starts the reader; the end of `session` closes the channel.
  void Start(const base::Context& session);
  // The reader has ended: the staging folder is gone.
  bool Stopped() const { return stop_.first.Done(); }
  const std::filesystem::path& Dir() const { return dir_; }

  base::Status Put(const base::Context& ctx, const std::string& remote, const std::string& local);
  // Waits up to `wait` on `clock` for the file to arrive.
  base::Status Get(const base::Context& ctx, const std::string& remote, const std::string& local,
                   std::chrono::nanoseconds wait, base::Clock& clock);

 private:
  struct CachedFile {
    std::filesystem::path Path;
    std::uint64_t Size = 0;
  };
  struct IncomingFile {
    proto::SyncOffer Offer;
    std::filesystem::path Path;
    base::files::Fd Temp;
    base::Sha256Hash Digest;
    std::uint64_t Written = 0;
  };

  void receive(const base::Context& session);
  // One message; false ends the reader.
  bool take(const proto::Message& m);
  base::Status accept(const proto::SyncOffer& offer);
  base::Status chunk(const proto::SyncChunk& c);
  base::Status finish(std::uint8_t status);
  base::Status ack(std::uint32_t id, std::uint64_t written, std::uint8_t status);
  void discard();

  const std::shared_ptr<transport::Peer> peer_;
  const std::filesystem::path dir_;
  const SyncLinkLimits limits_;
  const std::pair<base::Context, base::CancelFunc> stop_;
  base::Chan<proto::SyncAck> acks_{kSyncAcks};
  // Put's.
  std::uint32_t next_id_ = 0;
  // The reader's.
  std::unique_ptr<IncomingFile> incoming_;

  std::mutex mu_;
  std::map<std::string, CachedFile> files_;  // guarded by mu_
  std::uint64_t total_ = 0;                  // guarded by mu_
  // Ends and is replaced whenever a file is stored.
  std::pair<base::Context, base::CancelFunc> ready_;  // guarded by mu_

  std::jthread reader_;
};

// Copies `source` to a new file `destination` through a temporary file in
// its folder: the destination appears complete or not at all, and an
// existing one is never replaced.
base::Status CopyReturn(const base::Context& ctx, const std::filesystem::path& source,
                        const std::filesystem::path& destination);

}  // namespace quarn::remote_client_ai
