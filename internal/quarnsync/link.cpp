/*
 * Runs both directions of file sync over one channel. The sending thread takes jobs from queue_,
 * hashes each file, offers it and streams it in chunks at the pace the acknowledgements allow. The
 * receiving thread reads every message, feeds the one incoming file to the sink, and passes
 * acknowledgements of our own files to the sender through acks_. Whichever thread ends first
 * cancels ctx_, which closes the channel and so brings down the other; a third thread joins both
 * and then marks the link done. high_ is shared by both directions, and err_ keeps the first error
 * that was not a mere result of stopping.
 */
#include "internal/quarnsync/link.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/proto/kinds.h"
#include "internal/quarnsync/pacer.h"

namespace quarn::quarnsync {

namespace {

// The record type of a message, for the error that names a stray one.
std::string syncTypeName(const proto::Message& m) {
  const proto::KindInfo* k = proto::KindOf(m.Type());
  return k != nullptr ? fmt::format("proto::{}", k->Name)
                      : fmt::format("proto message {}", m.Type());
}

// Whether the sync messages can carry the name at all; whether the other
// side accepts it (ValidSyncName) is for that side to answer.
bool nameTravels(std::string_view name) {
  return !name.empty() && name.size() <= proto::kMaxSyncName && base::text::ValidUTF8(name);
}

// The other end closing the channel, or our own close at the link's end.
bool endsQuietly(const base::Error& e) {
  return base::Is(e, base::ErrEOF) || base::Is(e, base::ErrClosed);
}

// The other side's counters are unsigned. A value above the signed maximum is held at it instead
// of turning negative, so 2^63 becomes 2^63 - 1 and later comparisons with sizes still hold.
std::int64_t saturated(std::uint64_t v) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// Ends only through its own cancel function. done_ needs this because ctx_ is cancelled while the
// threads may still be running.
std::pair<base::Context, base::CancelFunc> neverDone() {
  return base::WithCancel(base::Context::Background());
}

}  // namespace

// kStatusGoOn and kStatusStored have no case here and would read as a failure, so the text suits
// only a transfer that ended badly.
std::string StatusText(std::uint8_t status) {
  switch (status) {
    case kStatusDamaged:
      return "the file arrived damaged three times";
    case kStatusNotWritten:
      return "it could not be written there (disk full?)";
    case kStatusBadName:
      return "its name is not allowed";
    case kStatusTooLarge:
      return "larger than 2 GiB";
    case kStatusCancelled:
      return "cancelled";
    case kStatusTooMany:
      return fmt::format("more than {} files there", kMaxHeldFiles);
    default:
      return "it failed";
  }
}

// The one incoming transfer; the receiving task's alone.
struct Link::Receiving {
  // Current without Over means a transfer is in progress. In any other state chunks and cancels
  // are ignored; in this one a further offer ends the link.
  bool Current = false;  // an offer was taken
  std::uint32_t ID = 0;
  std::string Name;
  std::int64_t Size = 0;
  base::Sha256Sum Sum{};
  // Also the offset that the next chunk must carry.
  std::int64_t Written = 0;
  std::unique_ptr<quarnsync::Incoming> In;  // absent when refused
  // Set by end(). The record then stays until the next offer replaces it, so late messages for the
  // finished transfer can be recognised and dropped.
  bool Over = false;
  std::optional<base::SteadyTime> LastReport;
  base::WallTime Started{};
};

std::shared_ptr<Link> StartLink(const base::Context& ctx, LinkConfig config) {
  // The threads start only after construction is complete, because they use the members through
  // this.
  std::shared_ptr<Link> link(new Link(ctx, std::move(config)));
  link->start();
  return link;
}

// Each WithCancel pair has to be made once and split over two members, so the pairs are passed on
// to a second constructor as parameters.
Link::Link(const base::Context& ctx, LinkConfig config)
    : Link(std::move(config), base::WithCancel(ctx), neverDone()) {}

// clock_ and high_ are read from config_, not from the moved-from parameter, so config_ must be
// declared before them in the class.
Link::Link(LinkConfig config, std::pair<base::Context, base::CancelFunc> run,
           std::pair<base::Context, base::CancelFunc> done)
    : config_(std::move(config)),
      clock_(config_.Clock != nullptr ? *config_.Clock : base::RealClock()),
      ctx_(run.first),
      cancel_(run.second),
      high_(config_.High),
      done_(done.first),
      close_done_(done.second) {}

Link::~Link() {
  Stop();
  // done_ is closed from inside waiter_, which may still be leaving its function when Stop
  // returns. The join keeps the members in place until it is out.
  if (waiter_.joinable()) waiter_.join();
}

void Link::start() {
  if (!config_.Peer) {
    fail(base::Fail("sync link without a channel"));
    // No waiter_ is started on this path, so done_ is closed here; otherwise Stop would wait for
    // ever.
    close_done_();
    return;
  }
  std::shared_ptr<transport::Peer> peer = config_.Peer;
  // Closing the channel is what gets receive() out of its blocking Receive once ctx_ ends. The
  // callback holds its own reference to the peer and does not need the link.
  close_on_end_ = ctx_.OnDone([peer] { (void)peer->Close(); });
  receiver_ = std::jthread([this] { fail(receive()); });
  sender_ = std::jthread([this] { fail(send()); });
  waiter_ = std::jthread([this] {
    // Both loops end in fail(), which cancels ctx_, so the end of one leads to the end of the
    // other and both joins return. done_ is closed last: after that neither loop calls into the
    // config any more.
    receiver_.join();
    sender_.join();
    ctx_.Forget(close_on_end_);
    close_done_();
  });
}

std::optional<base::Error> Link::Err() const {
  std::lock_guard lock(err_mu_);
  return err_;
}

// Must not be called from a callback that runs on one of the link's threads, such as Progress or
// Remove. done_ closes only after those threads are joined, so the call would wait for itself.
void Link::Stop() {
  cancel_();
  done_.Wait();
}

base::Status Link::SetHigh(bool high) {
  high_.store(high);
  // The end with a Priority callback is the one that accepts SyncPriority messages, so it changes
  // only its own pace and announces nothing.
  if (config_.Priority || !config_.Peer) return base::Ok();
  proto::SyncPriority p;
  p.High = high;
  return config_.Peer->Send(p);
}

bool Link::Push(std::string name, bool remove, std::uint64_t distribution, OpenFunc open) {
  return queue_.Push(Job{.Name = std::move(name),
                         .Remove = remove,
                         .Distribution = distribution,
                         .Open = std::move(open)});
}

// Each loop hands its result here, and even a good one cancels the link. An error is kept only
// while ctx_ is still running and none is stored: after a protocol error in receive(), the
// sender's failure on the closed channel is a consequence and is not recorded.
void Link::fail(const base::Status& result) {
  if (!result && !endsQuietly(result.error())) {
    std::lock_guard lock(err_mu_);
    if (!ctx_.Done() && !err_) err_ = result.error();
  }
  cancel_();
}

base::Error Link::reason() const { return ctx_.Err().value_or(base::ErrCanceled); }

void Link::report(const quarnsync::Progress& p) const {
  if (config_.Progress) config_.Progress(p);
}

base::Status Link::sendFree() {
  // Without the callback nothing is sent. The other end, for its part, treats a SyncFree as an
  // error unless it has a Free callback.
  if (!config_.FreeBytes) return base::Ok();
  proto::SyncFree f;
  f.Bytes = config_.FreeBytes();
  return config_.Peer->Send(f);
}

// --- Sending -----------------------------------------------------------------

base::Status Link::send() {
  Pacer pacer;
  for (;;) {
    std::optional<Job> job = queue_.Pop(ctx_);
    // No job means the wait was ended, which is an ordinary stop and not a failure.
    if (!job) return base::Ok();
    if (!job->Remove) {
      // An error here means the channel or the link has ended. A file that cannot be read or is
      // refused is reported as progress, and the loop goes on with the next job.
      QUARN_RETURN_IF_ERROR(sendFile(*job, pacer));
      continue;
    }
    quarnsync::Progress p;
    p.Outgoing = true;
    p.Name = job->Name;
    // The other side does not acknowledge a removal, so its only report is already the final one.
    p.Final = true;
    // The agent ends the link on a removal whose name it would refuse, so
    // such a name (one it answered "not allowed" when offered) stays here.
    if (proto::ValidSyncName(job->Name)) {
      proto::SyncRemove r;
      r.Name = job->Name;
      QUARN_RETURN_IF_ERROR(config_.Peer->Send(r));
      p.Removed = true;
    } else {
      p.Err = proto::ErrInvalidSyncName;
    }
    report(p);
  }
}

base::Status Link::sendFile(const Job& job, Pacer& pacer) {
  quarnsync::Progress fin;
  fin.Outgoing = true;
  fin.Distribution = job.Distribution;
  fin.Name = job.Name;
  fin.Final = true;
  // Only a damaged arrival leads to another round, which calls Open again, hashes again and offers
  // under a new ID. Every other outcome leaves the loop.
  for (int offers = 1;; ++offers) {
    fin.Started = clock_.Wall();
    // Cleared for each round, or a retry that fails to open would still report the damaged status
    // and byte count of the round before.
    fin.Status = 0;
    fin.Bytes = 0;
    if (!nameTravels(job.Name)) {
      // A name the channel cannot carry fails this job, not the link.
      fin.Err = proto::ErrInvalidSyncName;
      break;
    }
    base::Result<OpenedFile> opened =
        job.Open ? job.Open() : base::Result<OpenedFile>(base::Fail("no file to send"));
    if (opened && !opened->File) opened = base::Fail("no file to send");
    if (!opened) {
      fin.Err = opened.error();
      break;
    }
    std::unique_ptr<SourceFile> file = std::move(opened->File);
    const std::int64_t size = opened->Size;
    fin.Size = size;
    if (size < 0 || size > kMaxFileSize) {
      file->Close();
      if (size < 0) {
        fin.Err = base::Error("invalid file size");
      } else {
        fin.Status = kStatusTooLarge;
      }
      break;
    }
    base::Result<base::Sha256Sum> sum = hash(*file, size);
    if (!sum) {
      file->Close();
      // hash() also fails when the link ends, and that must stop the sending loop. Any other
      // failure concerns this file alone and goes into its report.
      if (ctx_.Done()) return base::Fail(reason());
      fin.Err = sum.error();
      break;
    }
    // The ID 0 is never offered: when the counter wraps round to it, 1 is taken instead.
    if (++next_id_ == 0) next_id_ = 1;
    const std::uint32_t id = next_id_;
    proto::SyncOffer offer;
    offer.ID = id;
    offer.Size = static_cast<std::uint64_t>(size);
    offer.SHA256 = *sum;
    offer.Name = job.Name;
    if (base::Status sent = config_.Peer->Send(offer); !sent) {
      file->Close();
      return sent;
    }
    base::Result<Streamed> streamed = stream(job, id, size, *file, pacer, fin.Started);
    file->Close();
    if (!streamed) return base::Fail(streamed.error());
    fin.Status = streamed->Status;
    fin.Bytes = streamed->Written;
    // offers counts from 1, so with a limit of three the third damaged answer is final.
    if (fin.Status != kStatusDamaged || offers >= kMaxOffers) break;
  }
  report(fin);
  // A cancelled transfer is not followed by a free-space message; every other outcome, local
  // failures included, is.
  if (fin.Status == kStatusCancelled && !fin.Err) return base::Ok();
  return sendFree();
}

base::Result<base::Sha256Sum> Link::hash(SourceFile& file, std::int64_t size) {
  base::Sha256Hash h;
  std::vector<std::uint8_t> block(kHashBlock);
  std::int64_t total = 0;
  for (;;) {
    // Checked for each block, so stopping the link does not wait for a large file to be read to
    // its end.
    if (ctx_.Done()) return base::Fail(reason());
    base::Result<std::size_t> n = file.Read(block);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    const std::size_t got = std::min(*n, block.size());
    h.Update(base::ByteView(block).first(got));
    total += static_cast<std::int64_t>(got);
    // A file that grew is known to differ; reading on would change nothing.
    if (total > size) break;
  }
  // Shorter and longer files both fail, since the offered size and sum must describe the same
  // bytes. For a size of 10 and a file of 12, the loop stops at a total above 10 and the result is
  // ErrFileChanged.
  if (total != size) return base::Fail(ErrFileChanged);
  // stream() reads the same open file from its first byte.
  QUARN_RETURN_IF_ERROR(file.Rewind());
  return h.Sum();
}

base::Result<Link::Streamed> Link::stream(const Job& job, std::uint32_t id, std::int64_t size,
                                          SourceFile& file, Pacer& pacer, base::WallTime started) {
  pacer.StartFile();
  // One buffer for all chunks of the file: each chunk's view of it lives
  // only for its send.
  std::shared_ptr<std::uint8_t[]> buf = std::make_shared_for_overwrite<std::uint8_t[]>(kHighChunk);
  std::optional<base::SteadyTime> last_report;
  bool cancel = false;
  // An empty file skips this loop and goes straight to waiting for the final answer, which the
  // receiver gives as soon as it takes the offer.
  while (pacer.SentBytes() < size) {
    if (queue_.Waiting(job.Name)) {
      cancel = true;
      break;
    }
    // Read anew for each chunk, so a change of priority takes effect in the middle of a file.
    const std::size_t chunk = high_.load() ? kHighChunk : kLowChunk;
    QUARN_ASSIGN_OR_RETURN(std::optional<Streamed> ended, waitRoom(id, chunk, pacer));
    // The receiver has already given its final answer, so neither the rest of the file nor a
    // cancel is sent.
    if (ended) return *ended;
    // A newer version queued during the wait makes this chunk pointless.
    if (queue_.Waiting(job.Name)) {
      cancel = true;
      break;
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(chunk, size - pacer.SentBytes()));
    std::span<std::uint8_t> data(buf.get(), want);
    std::size_t got = 0;
    while (got < want) {
      base::Result<std::size_t> n = file.Read(data.subspan(got));
      if (!n || *n == 0) break;
      got += std::min(*n, want - got);
    }
    // The file gave fewer bytes than were hashed, so the offered sum can no longer be met and the
    // transfer is called off.
    if (got < want) {
      cancel = true;
      break;
    }
    proto::SyncChunk c;
    c.ID = id;
    c.Offset = static_cast<std::uint64_t>(pacer.SentBytes());
    c.Data = base::Blob::Adopt(buf, want);
    QUARN_RETURN_IF_ERROR(config_.Peer->Send(c));
    pacer.Sent(static_cast<std::int64_t>(want), clock_.Now());
    const base::SteadyTime now = clock_.Now();
    if (!last_report || now - *last_report >= kReportInterval) {
      last_report = now;
      quarnsync::Progress p;
      p.Outgoing = true;
      p.Distribution = job.Distribution;
      p.Name = job.Name;
      // Progress counts what the receiver has confirmed, not what was merely sent.
      p.Bytes = pacer.Acked();
      p.Size = size;
      p.Started = started;
      report(p);
    }
  }
  // A cancel still waits for the final answer below. If the receiver had already ended the
  // transfer, it ignores the cancel, and its earlier status is the one returned.
  if (cancel) {
    proto::SyncCancel c;
    c.ID = id;
    QUARN_RETURN_IF_ERROR(config_.Peer->Send(c));
  }
  for (;;) {
    QUARN_ASSIGN_OR_RETURN(std::optional<proto::SyncAck> ack, nextAck(std::nullopt));
    if (!ack || ack->ID != id) continue;
    if (ack->Status == kStatusGoOn) {
      pacer.Ack(saturated(ack->Written), clock_.Now());
      continue;
    }
    return Streamed{ack->Status, saturated(ack->Written)};
  }
}

base::Result<std::optional<Link::Streamed>> Link::waitRoom(std::uint32_t id, std::size_t chunk,
                                                           Pacer& pacer) {
  for (;;) {
    const bool high = high_.load();
    std::chrono::nanoseconds pause{0};
    if (!high && config_.Busy) {
      // Held between zero and one slice, so a long busy time is asked for again in steps and a
      // switch to high priority is noticed soon.
      pause = std::max(std::chrono::nanoseconds{0},
                       std::min<std::chrono::nanoseconds>(config_.Busy(), kBusySlice));
    }
    if (pause == std::chrono::nanoseconds{0}) {
      const std::int64_t limit = high ? kHighLimit : pacer.Window();
      const std::int64_t in_flight = pacer.InFlight();
      // With nothing in flight a chunk may go even if it exceeds the limit, or a window smaller
      // than one chunk would wait for ever. Otherwise it must fit: with a limit of 100 and chunks
      // of 40, 60 in flight lets one go and 61 does not.
      if (in_flight <= 0 || in_flight + static_cast<std::int64_t>(chunk) <= limit) {
        return std::nullopt;
      }
    }
    const std::chrono::nanoseconds wait = pause > std::chrono::nanoseconds{0} ? pause : kRoomWait;
    QUARN_ASSIGN_OR_RETURN(std::optional<proto::SyncAck> ack, nextAck(clock_.Now() + wait));
    if (!ack || ack->ID != id) continue;
    if (ack->Status != kStatusGoOn) return Streamed{ack->Status, pacer.Acked()};
    pacer.Ack(saturated(ack->Written), clock_.Now());
  }
}

base::Result<std::optional<proto::SyncAck>> Link::nextAck(std::optional<base::SteadyTime> until) {
  // An acknowledgement that has already arrived is delivered first, even when the link is ending.
  if (std::optional<proto::SyncAck> a = acks_.TryRecv()) return a;
  if (ctx_.Done()) return base::Fail(reason());
  if (!until) {
    base::Result<proto::SyncAck> a = acks_.Recv(ctx_);
    if (!a) return base::Fail(reason());
    return std::optional<proto::SyncAck>(std::move(*a));
  }
  // The wait runs on the link's clock, so a fake clock drives it in tests.
  auto wait = base::WithCancel(ctx_);
  base::CancelFunc wake = wait.second;
  base::Timer timer = clock_.At(*until, [wake] { wake(); });
  // A clock that moved past `until` before the timer was set would fire it
  // only at its next move.
  if (clock_.Now() >= *until) wake();
  base::Result<proto::SyncAck> a = acks_.Recv(wait.first);
  timer.Stop();
  if (a) return std::optional<proto::SyncAck>(std::move(*a));
  // The wait ends both with the link and with the timer, so ctx_ itself is asked which it was: the
  // link's end is an error, a timeout an empty result.
  if (ctx_.Done()) return base::Fail(reason());
  return std::nullopt;
}

// --- Receiving ---------------------------------------------------------------

base::Status Link::receive() {
  Receiving r;
  // The macros return from this lambda and not from receive(), so the clean-up after it runs
  // whichever way the loop ends.
  base::Status result = [&]() -> base::Status {
    QUARN_RETURN_IF_ERROR(sendFree());
    for (;;) {
      base::Result<proto::MessagePtr> m = config_.Peer->Receive();
      if (!m) return base::Fail(m.error());
      QUARN_RETURN_IF_ERROR(handle(**m, r));
    }
  }();
  // A file cut short by the link's end is dropped without a final answer.
  if (r.Current && !r.Over && r.In) r.In->Abort();
  return result;
}

base::Status Link::handle(const proto::Message& m, Receiving& r) {
  if (const auto* offer = proto::MessageAs<proto::SyncOffer>(&m)) return offered(*offer, r);
  if (const auto* c = proto::MessageAs<proto::SyncChunk>(&m)) return chunk(*c, r);
  if (const auto* ack = proto::MessageAs<proto::SyncAck>(&m)) {
    // The receiving thread must not block on the sender, so an acknowledgement that cannot be
    // queued at once ends the link.
    if (acks_.TrySend(*ack) != base::SendResult::kSent) {
      return base::Fail("too many sync acknowledgements");
    }
    return base::Ok();
  }
  if (const auto* c = proto::MessageAs<proto::SyncCancel>(&m)) {
    // A cancel can cross our final answer on the way; for a transfer that is already over it is
    // ignored.
    if (r.Current && !r.Over && c->ID == r.ID) return end(r, kStatusCancelled);
    return base::Ok();
  }
  if (const auto* p = proto::MessageAs<proto::SyncPriority>(&m)) {
    if (!config_.Priority) return base::Fail("unexpected sync priority");
    high_.store(p->High);
    config_.Priority(p->High);
    return base::Ok();
  }
  if (const auto* f = proto::MessageAs<proto::SyncFree>(&m)) {
    if (!config_.Free) return base::Fail("unexpected sync free space");
    config_.Free(f->Bytes);
    return base::Ok();
  }
  if (const auto* rm = proto::MessageAs<proto::SyncRemove>(&m)) {
    if (!config_.Remove || !proto::ValidSyncName(rm->Name)) {
      return base::Fail("unexpected sync removal");
    }
    config_.Remove(rm->Name);
    return base::Ok();
  }
  return base::Fail(fmt::format("unexpected message {} on the sync connection", syncTypeName(m)));
}

base::Status Link::offered(const proto::SyncOffer& offer, Receiving& r) {
  if (!config_.Sink) return base::Fail("unexpected sync offer");
  if (r.Current && !r.Over) return base::Fail("sync offer before the previous transfer ended");
  r = Receiving{};
  r.Current = true;
  r.ID = offer.ID;
  r.Name = offer.Name;
  // The clamped size serves the reports. The limit below is checked against the offered value
  // itself.
  r.Size = saturated(offer.Size);
  r.Sum = offer.SHA256;
  r.Started = clock_.Wall();
  // The name and size are checked before Begin, so the sink is not asked about an offer that fails
  // either.
  if (!proto::ValidSyncName(r.Name)) return end(r, kStatusBadName);
  if (offer.Size > static_cast<std::uint64_t>(kMaxFileSize)) return end(r, kStatusTooLarge);
  Sink::Answer answer = config_.Sink->Begin(r.Name, r.Size, r.Sum);
  r.In = std::move(answer.Incoming);
  if (answer.Status != kStatusGoOn || !r.In) {
    // The answer has to be a final status the message can carry. Going on without an Incoming, or
    // a status above the maximum, is sent as not written.
    const bool known = answer.Status != kStatusGoOn && answer.Status <= proto::SyncAck::kMaxStatus;
    return end(r, known ? answer.Status : kStatusNotWritten);
  }
  // No chunk follows an empty file, so it is verified and stored right here.
  if (r.Size == 0) return complete(r);
  return base::Ok();
}

base::Status Link::chunk(const proto::SyncChunk& c, Receiving& r) {
  // Chunks sent before our final answer reached the sender still arrive, and are dropped without
  // an error.
  if (!r.Current || r.Over || c.ID != r.ID) return base::Ok();
  const auto written = static_cast<std::uint64_t>(r.Written);
  // Written never exceeds Size, so the subtraction cannot wrap, while adding a received offset and
  // length might. With 60 of 100 bytes written, 40 more at offset 60 pass; 41 bytes, or an offset
  // of 50, end the link.
  if (c.Offset != written || c.Data.size() > static_cast<std::uint64_t>(r.Size) - written) {
    return base::Fail("sync chunk out of order");
  }
  base::Result<std::size_t> n = r.In->Write(c.Data);
  if (!n || *n != c.Data.size()) return end(r, kStatusNotWritten);
  r.Written += static_cast<std::int64_t>(c.Data.size());
  // The last chunk gets no go-on acknowledgement; the final status sent by end() answers it.
  if (r.Written == r.Size) return complete(r);
  const base::SteadyTime now = clock_.Now();
  proto::SyncAck ack;
  ack.ID = r.ID;
  ack.Written = static_cast<std::uint64_t>(r.Written);
  ack.Status = kStatusGoOn;
  QUARN_RETURN_IF_ERROR(config_.Peer->Send(ack));
  if (!r.LastReport || now - *r.LastReport >= kReportInterval) {
    r.LastReport = now;
    quarnsync::Progress p;
    p.Name = r.Name;
    p.Bytes = r.Written;
    p.Size = r.Size;
    p.Started = r.Started;
    report(p);
  }
  return base::Ok();
}

base::Status Link::complete(Receiving& r) {
  base::Result<bool> match = r.In->Verify(r.Sum);
  // A check that could not be made differs from one that failed: only the damaged status makes the
  // sender offer the file again.
  if (!match) return end(r, kStatusNotWritten);
  if (!*match) return end(r, kStatusDamaged);
  base::Result<std::string> stored = r.In->Commit();
  if (!stored) {
    return end(r, base::Is(stored.error(), ErrStopped) ? kStatusCancelled : kStatusNotWritten);
  }
  return end(r, kStatusStored, std::move(*stored));
}

base::Status Link::end(Receiving& r, std::uint8_t status, std::string stored) {
  // Keeps it to one final answer for each offer.
  if (r.Over) return base::Ok();
  if (status != kStatusStored && r.In) r.In->Abort();
  // The file is let go before the free space is measured at the end, so a discarded file is no
  // longer held by this transfer.
  r.In.reset();
  r.Over = true;
  quarnsync::Progress p;
  p.Name = r.Name;
  p.Bytes = r.Written;
  p.Size = r.Size;
  p.Final = true;
  p.Status = status;
  if (status == kStatusStored) p.Stored = std::move(stored);
  p.Started = r.Started;
  // Reported before the answer is sent, so the outcome is known here even if the channel fails.
  report(p);
  proto::SyncAck ack;
  ack.ID = r.ID;
  ack.Written = static_cast<std::uint64_t>(r.Written);
  ack.Status = status;
  QUARN_RETURN_IF_ERROR(config_.Peer->Send(ack));
  return sendFree();
}

}  // namespace quarn::quarnsync
