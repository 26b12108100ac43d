/*
 * Moves files between this computer and a remote desktop over a sync channel opened beside the
 * desktop session. Transfer checks the request and gets a link from syncLink, which reuses a
 * running one or sets up a new one, then runs Get or Put on it. A link's reader thread stores
 * files the agent offers in the link's cache directory and passes acknowledgements to Put through
 * acks_. mu_ guards files_, total_ and ready_, which the reader shares with Get; incoming_ is
 * touched by the reader thread without a lock.
 */
#include "cmd/quarn-remote-client-ai/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>
#include <vector>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/desktop.h"
#include "internal/base/text.h"
#include "internal/base/wait.h"
#include "internal/relay/ai.h"
#include "internal/relay/viewer.h"

namespace quarn::remote_client_ai {

namespace {

namespace stdfs = std::filesystem;

// One generator per thread, so no lock is needed. A repeated number does no harm: both users
// create their file or directory exclusively and draw again when the name exists.
std::uint64_t transferRandom() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

// Creates a new file "<prefix><random>" in `dir` with mode 0600.
base::Result<std::pair<base::files::Fd, stdfs::path>> createTransferFile(const stdfs::path& dir,
                                                                         std::string_view prefix,
                                                                         int flags) {
  for (int tries = 0;; ++tries) {
    stdfs::path path = dir / (std::string(prefix) + std::to_string(transferRandom()));
    // O_EXCL makes an existing name fail with EEXIST instead of being opened, so the caller owns
    // the file it gets. Only that error leads to another name; others are returned at once.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{base::files::Fd(fd), std::move(path)};
    if (errno != EEXIST || tries == 100) {
      return base::Fail(base::ErrnoError("open", path.string(), errno));
    }
  }
}

// Reads through a context: once it has ended, reads fail with its error.
base::Result<std::size_t> contextReader(const base::Context& ctx, int fd,
                                        std::span<std::uint8_t> buf) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  // A signal restarts the read without looking at the context again. A result of 0 means the end
  // of the file.
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read", "", errno));
  }
}

base::Status writeAll(int fd, base::ByteView data, const stdfs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", path.string(), errno));
    }
    // write may take less than it was given: of 100 bytes it may accept 60, and the next round
    // then offers the remaining 40.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

// Up to buf.size() bytes, fewer only at the end of the file.
base::Result<std::size_t> readFull(const base::Context& ctx, int fd, std::span<std::uint8_t> buf) {
  std::size_t have = 0;
  while (have < buf.size()) {
    QUARN_ASSIGN_OR_RETURN(std::size_t n, contextReader(ctx, fd, buf.subspan(have)));
    if (n == 0) break;
    have += n;
  }
  return have;
}

}  // namespace

// The link takes over `dir`: receive deletes the whole directory when it ends, so it must hold
// nothing but this link's files.
SyncLink::SyncLink(std::shared_ptr<transport::Peer> peer, stdfs::path dir, SyncLinkLimits limits)
    : peer_(std::move(peer)),
      dir_(std::move(dir)),
      limits_(limits),
      stop_(base::WithCancel(base::Context::Background())),
      ready_(base::WithCancel(base::Context::Background())) {}

SyncLink::~SyncLink() {
  (void)peer_->Close();
  // Assigning an empty jthread joins the old one. The peer is closed first so that a reader
  // blocked in Receive comes back; joining here also means the thread is gone before the members
  // it uses are destroyed.
  reader_ = {};
}

void SyncLink::Start(const base::Context& session) {
  reader_ = std::jthread([this, session] { receive(session); });
}

// Runs until the peer fails, the session ends or take returns false. The half-received file and
// the cache are removed before stop_ is cancelled, so whoever wakes on stop_ finds the cleanup
// done.
void SyncLink::receive(const base::Context& session) {
  {
    base::OnDoneGuard closer(session, [peer = peer_] { (void)peer->Close(); });
    for (;;) {
      auto m = peer_->Receive();
      if (!m || !take(**m)) break;
    }
  }
  discard();
  {
    std::lock_guard lock(mu_);
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
    files_.clear();
    total_ = 0;
  }
  (void)peer_->Close();
  stop_.second();
}

// False ends the whole link: for an acknowledgement that acks_ cannot accept, an offer while
// another file is still coming in, a failed send or a message of an unexpected type. A cancel for
// an ID that is not being received is ignored, since that file may already be finished.
bool SyncLink::take(const proto::Message& m) {
  if (const auto* a = proto::MessageAs<proto::SyncAck>(&m)) {
    return acks_.TrySend(*a) == base::SendResult::kSent;
  }
  if (const auto* offer = proto::MessageAs<proto::SyncOffer>(&m)) {
    return !incoming_ && accept(*offer);
  }
  if (proto::MessageAs<proto::SyncFree>(&m) != nullptr) return true;
  if (const auto* c = proto::MessageAs<proto::SyncChunk>(&m)) return chunk(*c).has_value();
  if (const auto* cancel = proto::MessageAs<proto::SyncCancel>(&m)) {
    if (!incoming_ || incoming_->Offer.ID != cancel->ID) return true;
    return finish(kSyncCancelled).has_value();
  }
  return false;
}

// A refusal is an acknowledgement with an error status, so the link lives on as long as that can
// be sent. incoming_ stays empty then, and chunk skips data that still arrives for the refused ID.
base::Status SyncLink::accept(const proto::SyncOffer& offer) {
  if (offer.ID == 0 || !proto::ValidSyncName(offer.Name)) return ack(offer.ID, 0, kSyncBadName);
  if (offer.Size > kMaxSyncFile) return ack(offer.ID, 0, kSyncTooLarge);
  {
    std::lock_guard lock(mu_);
    // Names are compared in lower case, so "A.txt" replaces "a.txt" and needs no new slot when the
    // cache is full. Its size must still fit beside the old copy, which stays until the new one is
    // complete: with a limit of 100 and 60 in use, an offer of 50 is refused even if it replaces
    // 50.
    const bool known = files_.contains(base::text::ToLower(offer.Name));
    if ((files_.size() >= kMaxSyncFiles && !known) || offer.Size > limits_.MaxTotal - total_) {
      return ack(offer.ID, 0, kSyncTooMany);
    }
  }
  auto temp = createTransferFile(dir_, "return-", O_WRONLY);
  if (!temp) return ack(offer.ID, 0, kSyncNotWritten);
  incoming_ = std::make_unique<IncomingFile>();
  incoming_->Offer = offer;
  incoming_->Temp = std::move(temp->first);
  incoming_->Path = std::move(temp->second);
  // An empty file gets no chunk that could complete it, so it is finished here.
  if (offer.Size == 0) return finish(kSyncStored);
  return base::Ok();
}

base::Status SyncLink::chunk(const proto::SyncChunk& c) {
  if (!incoming_ || c.ID != incoming_->Offer.ID) return base::Ok();
  IncomingFile& in = *incoming_;
  // Written never exceeds the offered size, so the subtraction cannot wrap. With 60 of 100 bytes
  // written, only a chunk at offset 60 with at most 40 bytes passes; anything else ends the link.
  if (c.Offset != in.Written || c.Data.size() > in.Offer.Size - in.Written) {
    return base::Fail("sync chunk out of order");
  }
  if (!writeAll(in.Temp.get(), c.Data.View(), in.Path)) return finish(kSyncNotWritten);
  in.Digest.Update(c.Data.View());
  in.Written += c.Data.size();
  if (in.Written == in.Offer.Size) return finish(kSyncStored);
  return ack(in.Offer.ID, in.Written, kSyncGoOn);
}

// Ends the current file with the given status and frees incoming_ for the next offer. kSyncStored
// is only a wish: a wrong digest or a failed close turns it into an error, and the file is then
// deleted like a cancelled one.
base::Status SyncLink::finish(std::uint8_t status) {
  std::unique_ptr<IncomingFile> in = std::move(incoming_);
  if (status == kSyncStored && in->Digest.Sum() != in->Offer.SHA256) status = kSyncDamaged;
  if (status == kSyncStored && in->Temp.Close() != 0) status = kSyncNotWritten;
  if (status == kSyncStored) {
    std::lock_guard lock(mu_);
    CachedFile& slot = files_[base::text::ToLower(in->Offer.Name)];
    if (!slot.Path.empty()) {
      std::error_code ec;
      stdfs::remove(slot.Path, ec);
      total_ -= slot.Size;
    }
    slot = CachedFile{.Path = in->Path, .Size = in->Offer.Size};
    total_ += in->Offer.Size;
    // Wakes each Get waiting on the old context, whatever name it wants, and sets up a new one for
    // later waits. Both happen under mu_, together with the change to files_.
    ready_.second();
    ready_ = base::WithCancel(base::Context::Background());
  } else {
    in->Temp = {};
    std::error_code ec;
    stdfs::remove(in->Path, ec);
  }
  return ack(in->Offer.ID, in->Written, status);
}

void SyncLink::discard() {
  if (!incoming_) return;
  incoming_->Temp = {};
  std::error_code ec;
  stdfs::remove(incoming_->Path, ec);
  incoming_.reset();
}

base::Status SyncLink::ack(std::uint32_t id, std::uint64_t written, std::uint8_t status) {
  proto::SyncAck a;
  a.ID = id;
  a.Written = written;
  a.Status = status;
  return peer_->Send(a);
}

// Uploads `local` under the name `remote`. Uploads on one link must not overlap: each takes from
// acks_ and drops acknowledgements with another ID, so two at once would lose each other's.
base::Status SyncLink::Put(const base::Context& ctx, const std::string& remote,
                           const std::string& local) {
  // 1.
  QUARN_ASSIGN_OR_RETURN(base::files::Fd file, OpenUpload(local));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxSyncFile) {
    return base::Fail(ErrUploadFile);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // 2. Read to one byte past the size: a file that grew is caught too.
  base::Sha256Hash hash;
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t hashed = 0;
  while (hashed <= size) {
    // For a file of 100 bytes this asks for up to 101. A file that grew gives 101 and one that
    // shrank fewer than 100; both differ from the size and are refused before anything is offered.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size + 1 - hashed));
    QUARN_ASSIGN_OR_RETURN(std::size_t n,
                           contextReader(ctx, file.get(), std::span(buf).first(want)));
    if (n == 0) break;
    hash.Update(base::ByteView(buf.data(), n));
    hashed += n;
  }
  if (hashed != size) return base::Fail(ErrFileChanged);
  if (::lseek(file.get(), 0, SEEK_SET) != 0) {
    return base::Fail(base::ErrnoError("seek", local, errno));
  }
  // 3.
  const std::uint32_t id = ++next_id_;
  proto::SyncOffer offer;
  offer.ID = id;
  offer.Size = size;
  offer.SHA256 = hash.Sum();
  offer.Name = remote;
  QUARN_RETURN_IF_ERROR(peer_->Send(offer));
  // 4. Unless a final acknowledgement decided, the agent is told to drop it.
  bool decided = false;
  // Holds a reference to `decided`, so it sees the value at the moment Put returns. It is set up
  // after the offer went out; a failed offer sends no cancel.
  struct CancelOnExit {
    SyncLink& Link;
    std::uint32_t ID;
    bool& Decided;
    ~CancelOnExit() {
      if (Decided) return;
      proto::SyncCancel cancel;
      cancel.ID = ID;
      (void)Link.peer_->Send(cancel);
    }
  } cancel_on_exit{*this, id, decided};
  // 5. One chunk in flight.
  std::uint64_t sent = 0;
  std::vector<std::uint8_t> chunk_buf(kSyncChunk);
  for (;;) {
    // For a size of two and a half chunks, n is a full chunk twice and then half a chunk. An empty
    // file sends none and goes straight to waiting for the final acknowledgement.
    if (sent < size) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kSyncChunk, size - sent));
      QUARN_ASSIGN_OR_RETURN(std::size_t got,
                             readFull(ctx, file.get(), std::span(chunk_buf).first(n)));
      // The file became shorter after it was hashed.
      if (got != n) return base::Fail(ErrFileChanged);
      proto::SyncChunk c;
      c.ID = id;
      c.Offset = sent;
      c.Data = base::Blob::Copy(base::ByteView(chunk_buf.data(), n));
      QUARN_RETURN_IF_ERROR(peer_->Send(c));
      sent += n;
    }
    for (;;) {
      base::DoneOf request(ctx), stopped(stop_.first);
      base::RecvOf acked(acks_);
      switch (base::WaitAny({&request, &stopped, &acked})) {
        case 0:
          return base::Fail(*ctx.Err());
        case 1:
          return base::Fail(ErrSyncDisconnected);
        default:
          break;
      }
      if (!acked.Value) return base::Fail(ErrSyncDisconnected);
      const proto::SyncAck& a = *acked.Value;
      // May belong to an earlier upload that was given up before its answer came.
      if (a.ID != id) continue;
      if (a.Status == kSyncStored && a.Written == size && sent == size) {
        decided = true;
        return base::Ok();
      }
      if (a.Status == kSyncGoOn && a.Written == sent && sent < size) break;
      // Any status but kSyncGoOn is the agent's final word, and no cancel follows. A kSyncGoOn
      // with the wrong count leaves the upload open on the other side, so the cancel is sent.
      decided = a.Status != kSyncGoOn;
      return base::Fail(base::Error("the agent refused the upload (Sync status " +
                                    std::to_string(a.Status) + ")"));
    }
  }
}

base::Status SyncLink::Get(const base::Context& ctx, const std::string& remote,
                           const std::string& local, std::chrono::nanoseconds wait,
                           base::Clock& clock) {
  auto [limit, cancel] = base::WithCancel(ctx);
  // The time limit covers the copy as well as the wait, because CopyReturn reads through the same
  // context.
  base::Timer deadline = clock.After(wait, [cancel] { cancel.Cancel(ErrNotArrived); });
  const std::string key = base::text::ToLower(remote);
  for (;;) {
    base::Context ready = base::Context::Background();
    {
      // Held through the copy: the reader neither replaces nor removes the
      // file meanwhile.
      std::lock_guard lock(mu_);
      if (auto it = files_.find(key); it != files_.end()) {
        base::Status copied = CopyReturn(limit, it->second.Path, local);
        deadline.Stop();
        return copied;
      }
      // Taken under the same lock as the lookup: a file stored right after the unlock cancels this
      // very context, so its arrival is not missed.
      ready = ready_.first;
    }
    base::DoneOf ended(limit), stopped(stop_.first), arrived(ready);
    switch (base::WaitAny({&ended, &stopped, &arrived})) {
      case 0:
        return base::Fail(ErrNotArrived);
      case 1:
        return base::Fail(ErrSyncDisconnected);
      default:
        break;
    }
  }
}

Response DesktopSession::Transfer(const base::Context& ctx, const Request& req) {
  const Response disconnected{.Status = "disconnected", .Code = kExitDisconnected};
  // 1.
  auto [transfer, cancel] = base::WithCancel(ctx);
  // Cancels the transfer when the session ends, which wakes the waits in Get, Put and syncLink.
  base::OnDoneGuard session_end(session_->Context, cancel);
  // 2.
  if (session_->Context.Done()) return disconnected;
  // 3.
  if (!proto::ValidSyncName(req.Zirare)) return ErrorResult(ErrSyncFileName.Message());
  // 4.
  auto link = syncLink(transfer);
  // A setup that closed the desktop itself says why.
  const bool closed_by_setup = !link && (base::Is(link.error(), base::ErrDeadlineExceeded) ||
                                         base::Is(link.error(), relay::ErrGrantChanged));
  if (session_->Context.Done() && !closed_by_setup) return disconnected;
  if (!link) return ErrorResult(link.error().Message());
  // 5.
  base::Status done = req.Operation == "get"
                          ? (*link)->Get(transfer, req.Zirare, req.Local, get_wait_, clock_)
                          : (*link)->Put(transfer, req.Zirare, req.Local);
  if (!done) {
    // The session's end cut the transfer short: its waits ended with it.
    if (session_->Context.Done()) return disconnected;
    return ErrorResult(done.error().Message());
  }
  return Response{.Status = "ok"};
}

base::Result<std::shared_ptr<SyncLink>> DesktopSession::syncLink(const base::Context& ctx) {
  // 1.
  const relay::Credentials current = route_->Viewer()->Current();
  // Checked on each call, before a running link is reused, so a right that was withdrawn also
  // stops transfers over an open link.
  if (!current.AI || (current.AI->Rights & relay::kAIRightSync) == 0) {
    return base::Fail(ErrNoSyncAccess);
  }
  // 2. A stopped link goes once its reader has ended.
  std::shared_ptr<SyncLink> stopped;
  {
    std::lock_guard lock(link_mu_);
    if (link_ && !link_->Stopped()) return link_;
    // Moved out under the lock but released after it: dropping the last reference joins the reader
    // thread, and link_mu_ should not be held for that.
    stopped = std::move(link_);
  }
  stopped.reset();
  // 3.
  auto [setup, cancel] = base::WithCancel(ctx);
  base::Timer deadline =
      clock_.After(sync_setup_wait_, [cancel] { cancel.Cancel(base::ErrDeadlineExceeded); });
  struct StopDeadline {
    base::Timer& T;
    ~StopDeadline() { T.Stop(); }
  } stop_deadline{deadline};
  // A setup that passes its deadline takes the desktop with it.
  auto failed = [this, setup = setup](const base::Error& err) {
    // A passed deadline outranks the error handed in, which may be just its consequence. Other
    // errors leave the desktop open.
    if (auto over = setup.Err(); over && base::Is(*over, base::ErrDeadlineExceeded)) {
      Close();
      return base::Fail(*over);
    }
    return base::Fail(err);
  };
  // 4. The sync channel presents a fresh certificate.
  auto renewed = route_->Viewer()->Renew(setup);
  if (!renewed) {
    // The relay found the grant changed as it renewed: the desktop ends
    // here, as when the route refuses the renewed certificate.
    if (base::Is(renewed.error(), relay::ErrGrantChanged)) {
      Close();
      return base::Fail(renewed.error());
    }
    return failed(renewed.error());
  }
  if (auto st = route_->SetCertificate(*renewed); !st) {
    Close();
    return base::Fail(st.error());
  }
  // 5.
  while (SyncStates.TryRecv()) {
  }
  // Answers left from earlier requests were drained just above, so the wait below does not take an
  // old one for the reply to this request.
  auto dial = session_->RequestSync();
  if (!dial) return failed(dial.error());
  // 6.
  {
    base::DoneOf session_end(session_->Context), ended(setup);
    base::RecvOf<base::Chan<proto::SyncState>> answered(SyncStates);
    switch (base::WaitAny({&session_end, &ended, &answered})) {
      case 0:
        return base::Fail(ErrNoSession);
      case 1:
        return failed(*setup.Err());
      default:
        break;
    }
    if (!answered.Value) return base::Fail(ErrNoSession);
    // A refusal by the other side fails this transfer only; the desktop stays open.
    if (answered.Value->Reason != 0) return base::Fail(base::Error(answered.Value->Text));
  }
  // 7.
  auto dialed = (*dial)(setup);
  if (!dialed) return failed(dialed.error());
  std::shared_ptr<transport::Peer> peer = std::move(*dialed);
  // 8.
  const std::filesystem::path cache = profile_.Dir / "sync-cache";
  base::Status made = PrivateDir(cache);
  std::filesystem::path dir;
  // Only a name that already exists is tried again, up to 100 names in all. `made` carries the
  // failure out of the loop and also skips it when the cache directory could not be prepared.
  for (int tries = 0; made && tries < 100; ++tries) {
    dir = cache / ("session-" + std::to_string(transferRandom()));
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    if (errno != EEXIST || tries == 99)
      made = base::Fail(base::ErrnoError("mkdir", dir.string(), errno));
  }
  if (!made) {
    (void)peer->Close();
    return base::Fail(made.error());
  }
  // 9.
  auto link = std::make_shared<SyncLink>(std::move(peer), dir);
  link->Start(session_->Context);
  std::lock_guard lock(link_mu_);
  link_ = link;
  return link;
}

// Copies into a temporary file beside the destination and gives it the final name only when
// complete, so a failed or cancelled copy leaves nothing under that name.
base::Status CopyReturn(const base::Context& ctx, const stdfs::path& source,
                        const stdfs::path& destination) {
  // 1.
  int in_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in_fd < 0) return base::Fail(base::ErrnoError("open", source.string(), errno));
  base::files::Fd in(in_fd);
  stdfs::path folder = destination.parent_path();
  // A bare name such as "a.txt" has no parent path and means the current directory.
  if (folder.empty()) folder = ".";
  QUARN_ASSIGN_OR_RETURN(auto temp, createTransferFile(folder, ".quarn-sync-", O_WRONLY));
  struct RemoveTemp {
    stdfs::path Path;
    ~RemoveTemp() { (void)::unlink(Path.c_str()); }
  } remove_temp{temp.second};
  // 2.
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = contextReader(ctx, in.get(), buf);
    if (!n) {
      (void)temp.first.Close();
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    if (auto st = writeAll(temp.first.get(), base::ByteView(buf.data(), *n), temp.second); !st) {
      (void)temp.first.Close();
      return st;
    }
  }
  // Some write errors show up only at close, so this must succeed before the file gets its final
  // name.
  if (temp.first.Close() != 0) {
    return base::Fail(base::ErrnoError("close", temp.second.string(), errno));
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  // 3. A link never replaces what is there.
  int code = 0;
  do {
    // A hard link needs both names on one file system, which is why the temporary file sits in the
    // destination's folder. If the destination exists, this fails with EEXIST. After success
    // RemoveTemp drops the temporary name and the content stays under the final one.
    if (::link(temp.second.c_str(), destination.c_str()) == 0) return base::Ok();
    code = errno;
  } while (code == EINTR);
  return base::Fail(
      base::ErrnoError("link", temp.second.string() + " " + destination.string(), code));
}

}  // namespace quarn::remote_client_ai
