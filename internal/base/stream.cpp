/*
 * Provides byte streams over an in-memory pipe and over TCP, with helpers for full reads and
 * writes and for host:port text. Both kinds of stream retry in a loop: check for close, try to
 * move bytes, then wait for room, data, a deadline or a wake-up. The pipe waits on a condition
 * variable; TCP polls its socket together with an eventfd that Close writes to. DialTCP and
 * TcpListener::Accept use the same eventfd idea to notice a finished Context, and both hand a
 * connected descriptor to a TcpStream, which then owns it.
 */
#include "internal/base/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace quarn::base {

// An end of stream before the first byte stays ErrEOF, so a caller can tell a finished stream from
// a cut one: with a 4-byte buffer, an end after 3 bytes gives ErrUnexpectedEOF. An empty buffer
// succeeds without reading.
Status ReadFull(Stream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(ErrEOF) && got > 0) return Fail(ErrUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
  }
  return Ok();
}

// The fallback for streams without a gathering write: it joins the pieces so that they go out in
// one Write. Pieces of 4, 0 and 10 bytes become one buffer of 14.
Result<std::size_t> Stream::WriteV(std::span<const ByteView> pieces) {
  std::size_t total = 0;
  std::size_t filled = 0;
  ByteView only;
  for (const ByteView p : pieces) {
    total += p.size();
    if (!p.empty()) {
      only = p;
      ++filled;
    }
  }
  // With at most one filled piece there is nothing to join, so the copy is saved. If all are
  // empty, Write gets an empty view.
  if (filled <= 1) return Write(only);
  Bytes joined;
  joined.reserve(total);
  for (const ByteView p : pieces) joined.insert(joined.end(), p.begin(), p.end());
  return Write(joined);
}

Status WriteAll(Stream& s, ByteView data) {
  auto n = s.Write(data);
  if (!n) return Fail(n.error());
  // A Write that reports fewer bytes without an error is turned into one here, so success means
  // the whole of data was taken.
  if (*n < data.size()) return Fail(ErrShortWrite);
  return Ok();
}

// ---------------------------------------------------------------------------
// In-memory pipe.

namespace {

// One direction of a pipe. Each end reads from one of these and writes to the other, so a buffer
// is shared by the reader of one end and the writer of the opposite end.
struct PipeBuffer {
  std::mutex Mu;
  // Serves waiting readers, waiting writers and deadline changes alike, which is why the code
  // wakes with notify_all.
  std::condition_variable Cv;
  std::deque<std::uint8_t> Data;
  std::size_t Capacity;
  bool WriterClosed = false;  // reader sees EOF once drained
  bool ReaderClosed = false;  // writer fails
  explicit PipeBuffer(std::size_t cap) : Capacity(cap) {}
};

class PipeEnd : public Stream {
 public:
  PipeEnd(std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out, std::string local,
          std::string remote)
      : in_(std::move(in)),
        out_(std::move(out)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  ~PipeEnd() override { (void)Close(); }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(in_->Mu);
    for (;;) {
      // Checked before the queue, so an end that was closed returns ErrClosed even if unread bytes
      // remain.
      if (closed_) return Fail(ErrClosed);
      if (!in_->Data.empty()) break;
      if (buf.empty()) return 0;
      // Reached only when the queue is empty, so bytes written before the far end closed are still
      // delivered ahead of ErrEOF.
      if (in_->WriterClosed) return Fail(ErrEOF);
      // Read afresh on each round: SetReadDeadline wakes the waiter, which then waits by the new
      // deadline.
      auto dl = read_deadline_;
      if (dl && std::chrono::steady_clock::now() >= *dl) return Fail(ErrTimeout);
      if (dl) {
        in_->Cv.wait_until(lock, *dl);
      } else {
        in_->Cv.wait(lock);
      }
    }
    std::size_t n = std::min(buf.size(), in_->Data.size());
    std::copy_n(in_->Data.begin(), n, buf.begin());
    in_->Data.erase(in_->Data.begin(), in_->Data.begin() + static_cast<std::ptrdiff_t>(n));
    // Room has been made, which a writer blocked on a full buffer is waiting for.
    in_->Cv.notify_all();
    return n;
  }

  Result<std::size_t> Write(ByteView data) override { return WriteV(std::span(&data, 1)); }

  Result<std::size_t> WriteV(std::span<const ByteView> pieces) override {
    std::unique_lock lock(out_->Mu);
    std::size_t done = 0;
    for (const ByteView data : pieces) {
      // An error replaces the count, though earlier pieces may already be queued for the reader.
      QUARN_RETURN_IF_ERROR(writeLocked(lock, data));
      done += data.size();
    }
    return done;
  }

  Status Close() override {
    {
      std::lock_guard lock(in_->Mu);
      // The exchange lets one call do the work; repeated calls, including the one from the
      // destructor, return Ok at once.
      if (closed_.exchange(true)) return Ok();
      in_->ReaderClosed = true;
      in_->Cv.notify_all();
    }
    {
      // The two locks are taken one after the other and not together. The far end has the same
      // buffers the other way round, so holding both could deadlock when both ends close at once.
      std::lock_guard lock(out_->Mu);
      out_->WriterClosed = true;
      out_->Cv.notify_all();
    }
    return Ok();
  }

  void SetReadDeadline(std::optional<SteadyTime> deadline) override {
    std::lock_guard lock(in_->Mu);
    read_deadline_ = deadline;
    in_->Cv.notify_all();
  }

  void SetWriteDeadline(std::optional<SteadyTime> deadline) override {
    std::lock_guard lock(out_->Mu);
    write_deadline_ = deadline;
    out_->Cv.notify_all();
  }

  Addr LocalAddr() const override { return {"pipe", local_}; }
  Addr RemoteAddr() const override { return {"pipe", remote_}; }

 private:
  // Queues all of data, waiting for room as it goes. out_->Mu held by lock.
  Status writeLocked(std::unique_lock<std::mutex>& lock, ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
      if (closed_) return Fail(ErrClosed);
      // ReaderClosed is set by the far end. Bytes queued after that would have no reader, so the
      // write fails instead of waiting.
      if (out_->ReaderClosed || out_->WriterClosed) return Fail(ErrClosed);
      // The min keeps the unsigned subtraction from wrapping.
      std::size_t room = out_->Capacity - std::min(out_->Capacity, out_->Data.size());
      if (room == 0) {
        auto dl = write_deadline_;
        if (dl && std::chrono::steady_clock::now() >= *dl) return Fail(ErrTimeout);
        if (dl) {
          out_->Cv.wait_until(lock, *dl);
        } else {
          out_->Cv.wait(lock);
        }
        continue;
      }
      // Data larger than the room goes in parts. With a capacity of 4 and a reader that empties
      // the buffer each time, 10 bytes go as 4, 4 and 2.
      std::size_t n = std::min(room, data.size() - done);
      out_->Data.insert(out_->Data.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                        data.begin() + static_cast<std::ptrdiff_t>(done + n));
      done += n;
      out_->Cv.notify_all();
    }
    return Ok();
  }

  std::shared_ptr<PipeBuffer> in_, out_;
  std::string local_, remote_;
  // Atomic because Close sets it under the lock of in_, while a writer reads it under the lock of
  // out_.
  std::atomic<bool> closed_{false};
  std::optional<SteadyTime> read_deadline_;   // guarded by in_->mu
  std::optional<SteadyTime> write_deadline_;  // guarded by out_->mu
};

}  // namespace

// The buffers are passed crosswise, so what one end writes is what the other reads, and each end's
// local name is the other's remote name.
std::pair<StreamPtr, StreamPtr> Pipe(std::size_t capacity) {
  auto a = std::make_shared<PipeBuffer>(capacity);
  auto b = std::make_shared<PipeBuffer>(capacity);
  return {std::make_unique<PipeEnd>(a, b, "pipe-a", "pipe-b"),
          std::make_unique<PipeEnd>(b, a, "pipe-b", "pipe-a")};
}

// ---------------------------------------------------------------------------
// TCP.

namespace {

// A blocked call waits in poll for at most this long before it looks at its
// deadline again, so a deadline moved while blocked takes effect promptly.
constexpr int kPollSliceMs = 25;
// Pieces handed to one sendmsg call; the rest go in the next.
constexpr std::size_t kMaxPiecesPerSend = 64;

// Gives "" for families other than IPv4 and IPv6. The host buffer has the IPv6 length, which also
// holds any IPv4 text.
std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  } else {
    return "";
  }
  return JoinHostPort(host, port);
}

// Waits for `events` on fd, or for the wake descriptor. Returns 1 when ready,
// 0 when the deadline passed, -1 when woken for close.
int waitFd(int fd, short events, int wake_fd, const std::optional<SteadyTime>* deadline,
           std::mutex* deadline_mu) {
  for (;;) {
    int timeout = kPollSliceMs;
    if (deadline != nullptr) {
      std::optional<SteadyTime> dl;
      {
        // Copied under the lock because another thread may set the deadline while this one waits.
        std::lock_guard lock(*deadline_mu);
        dl = *deadline;
      }
      if (dl) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        *dl - std::chrono::steady_clock::now())
                        .count();
        // The cast drops fractions, so 0.4 ms left reads as 0. The clock is asked again, and a
        // deadline still ahead is rounded up to 1 ms rather than reported early.
        if (left <= 0) {
          if (*dl <= std::chrono::steady_clock::now()) return 0;
          left = 1;
        }
        timeout = static_cast<int>(std::min<long long>(left, kPollSliceMs));
      }
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int r = poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) return 1;  // let the caller see the error
    // Looked at before the socket, so a wake-up wins when both are ready.
    if (fds[1].revents != 0) return -1;
    // Error and hang-up flags count as ready too; the caller's next system call then reports what
    // happened.
    if (r > 0 && fds[0].revents != 0) return 1;
  }
}

class TcpStream : public Stream {
 public:
  // Takes ownership of fd. TCP_NODELAY sends small writes without waiting for earlier ones to be
  // acknowledged. The addresses are stored now, so they can still be told after the connection is
  // gone.
  explicit TcpStream(int fd) : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = sockaddrText(ss);
    len = sizeof ss;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = sockaddrText(ss);
  }
  ~TcpStream() override {
    (void)Close();
    ::close(fd_);
    ::close(wake_);
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (closed_) return Fail(ErrClosed);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        // The shutdown in our own Close also makes recv return 0, so closed_ is checked again to
        // tell ErrClosed from the peer's end of stream.
        if (closed_) return Fail(ErrClosed);
        // With an empty buffer a result of 0 says nothing about the peer, so it is not taken as
        // the end.
        return buf.empty() ? Result<std::size_t>(0) : Fail(ErrEOF);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_) return Fail(ErrClosed);
        return Fail(ErrnoError("read tcp", remote_, errno));
      }
      int w = waitFd(fd_, POLLIN, wake_, &read_deadline_, &mu_);
      if (w == 0) return Fail(ErrTimeout);
      if (w < 0) return Fail(ErrClosed);
    }
  }

  Result<std::size_t> Write(ByteView data) override { return WriteV(std::span(&data, 1)); }

  // One sendmsg call takes as many pieces as it can, so a frame's header and
  // payload leave in the same segments a joined buffer would.
  Result<std::size_t> WriteV(std::span<const ByteView> pieces) override {
    std::size_t total = 0;
    for (const ByteView p : pieces) total += p.size();
    std::size_t done = 0;
    std::size_t first = 0;   // the first piece not yet sent in full
    std::size_t offset = 0;  // bytes of it already sent
    while (done < total) {
      if (closed_) return Fail(ErrClosed);
      std::array<iovec, kMaxPiecesPerSend> iov;
      std::size_t count = 0;
      for (std::size_t i = first; i < pieces.size() && count < iov.size(); ++i) {
        // Only the first unsent piece can be partly sent; later ones start at their beginning.
        const std::size_t skip = i == first ? offset : 0;
        if (pieces[i].size() == skip) continue;
        iov[count++] = {const_cast<std::uint8_t*>(pieces[i].data()) + skip,
                        pieces[i].size() - skip};
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = count;
      // MSG_NOSIGNAL makes a broken connection return an error instead of raising SIGPIPE, which
      // by default ends the process.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        std::size_t left = static_cast<std::size_t>(n);
        // Steps over the pieces this send finished. With pieces of 4 and 10 bytes and 6 sent, the
        // first is passed, 2 are left over, and offset becomes 2 in the second. Empty pieces are
        // passed as well.
        while (first < pieces.size() && left >= pieces[first].size() - offset) {
          left -= pieces[first].size() - offset;
          ++first;
          offset = 0;
        }
        // Added rather than assigned, since several sends may end inside the same long piece.
        offset += left;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_) return Fail(ErrClosed);
        return Fail(ErrnoError("write tcp", remote_, errno));
      }
      int w = waitFd(fd_, POLLOUT, wake_, &write_deadline_, &mu_);
      if (w == 0) return Fail(ErrTimeout);
      if (w < 0) return Fail(ErrClosed);
    }
    return done;
  }

  // Wakes blocked calls but leaves both descriptors open until the destructor, so a call still
  // returning in another thread does not meet a reused descriptor number. The wake count is not
  // read back in this class, so a waiting reader and a waiting writer both see it.
  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    ::shutdown(fd_, SHUT_RDWR);
    return Ok();
  }

  // No wake-up is needed: waitFd reads the deadline again after each poll slice.
  void SetReadDeadline(std::optional<SteadyTime> deadline) override {
    std::lock_guard lock(mu_);
    read_deadline_ = deadline;
  }
  void SetWriteDeadline(std::optional<SteadyTime> deadline) override {
    std::lock_guard lock(mu_);
    write_deadline_ = deadline;
  }

  Addr LocalAddr() const override { return {"tcp", local_}; }
  Addr RemoteAddr() const override { return {"tcp", remote_}; }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<SteadyTime> read_deadline_;
  std::optional<SteadyTime> write_deadline_;
  std::string local_, remote_;
};

class TcpListener : public Listener {
 public:
  TcpListener(int fd, std::uint16_t port)
      : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), port_(port) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addr_ = sockaddrText(ss);
  }
  ~TcpListener() override {
    (void)Close();
    ::close(fd_);
    ::close(wake_);
  }

  Result<StreamPtr> Accept(const Context& ctx) override {
    // A finished context writes to wake_, which ends the poll below; the loop then returns the
    // context's error.
    OnDoneGuard wake(ctx, [this] { signal(); });
    for (;;) {
      if (closed_) return Fail(ErrClosed);
      if (ctx.Done()) return Fail(*ctx.Err());
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) return StreamPtr(std::make_unique<TcpStream>(c));
      // ECONNABORTED means that one client left before it was accepted, which is no reason to stop
      // listening.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return Fail(ErrnoError("accept tcp", addr_, errno));
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Can wait without a time limit because both Close and the context arrive through wake_.
      poll(fds, 2, -1);
      if (fds[1].revents != 0) {
        std::uint64_t v;
        // The count is drained so that a signal for one context does not keep waking later calls.
        // After Close it stays, so other waiting calls wake too.
        if (!closed_) (void)!::read(wake_, &v, sizeof v);
      }
    }
  }

  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    signal();
    ::shutdown(fd_, SHUT_RDWR);
    return Ok();
  }

  Addr Address() const override { return {"tcp", addr_}; }
  std::uint16_t Port() const override { return port_; }

 private:
  void signal() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  int fd_;
  int wake_;
  std::uint16_t port_;
  std::atomic<bool> closed_{false};
  std::string addr_;
};

}  // namespace

Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    // The size test comes before the index, so "[::1]" without a port is refused without reading
    // past the end.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return Fail(Errorf("address {}: missing port in address", address));
    }
    // For "[::1]:80" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail(Errorf("address {}: missing port in address", address));
    }
    host = address.substr(0, colon);
    // An IPv6 address must be in brackets: in "::1:80" the last colon could belong to either part.
    if (host.find(':') != std::string_view::npos) {
      return Fail(Errorf("address {}: too many colons in address", address));
    }
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be digits: "80x" stops early and "-1" does not parse as unsigned. 65535
  // passes and 65536 does not; port 0 and an empty host are accepted.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    return Fail(Errorf("address {}: invalid port", address));
  }
  return std::pair<std::string, std::uint16_t>(std::string(host),
                                               static_cast<std::uint16_t>(value));
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  // A colon in the host marks an IPv6 address, which gets the brackets SplitHostPort expects.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::unique_ptr<Listener>> ListenTCP(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // A null host together with AI_PASSIVE asks for the wildcard address, so an empty host listens
  // on every interface.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("listen tcp {}: {}", JoinHostPort(host, port), gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(ErrnoError("listen tcp", JoinHostPort(host, port), errno));
  int one = 1;
  // Allows binding again while connections of an earlier listener linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    // Saved first because close may change errno.
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("listen tcp", JoinHostPort(host, port), e));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // With port 0 the system picks the port, so the real one is asked for after bind.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::uint16_t bound = ss.ss_family == AF_INET6
                            ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(fd, bound));
}

Result<StreamPtr> DialTCP(const Context& ctx, const std::string& address) {
  QUARN_ASSIGN_OR_RETURN(auto hp, SplitHostPort(address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(hp.second);
  int rc = getaddrinfo(hp.first.c_str(), service.c_str(), &hints, &res);
  if (rc != 0)
    return Fail(Errorf("dial tcp {}: lookup {}: {}", address, hp.first, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  // Declared before on_done and so destroyed after it, which keeps the descriptor open for as long
  // as the guard exists.
  struct EventFd {
    int FD = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~EventFd() { ::close(FD); }
  } wake_fd;
  int wake = wake_fd.FD;
  OnDoneGuard on_done(ctx, [wake] {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  std::optional<Error> last;
  // Addresses are tried in the order given, and the first that connects wins. A failure is kept in
  // last and reported only if none does.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ctx.Done()) break;
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = ErrnoError("dial tcp", address, errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      auto dl = ctx.Deadline();
      // waitFd wants a lock for its deadline; this deadline is local, so nothing else takes it.
      std::mutex mu;
      int w = waitFd(fd, POLLOUT, wake, &dl, &mu);
      if (w <= 0) {
        ::close(fd);
        // A wait that ended by deadline or context ends the whole dial; the remaining addresses
        // are not tried.
        Error cause = w == 0 ? ErrDeadlineExceeded : ctx.Err().value_or(ErrCanceled);
        return Fail(WrapAs(fmt::format("dial tcp {}: {}", address, cause), cause));
      }
      int err = 0;
      socklen_t len = sizeof err;
      // Becoming writable only says that the attempt is over. SO_ERROR tells how, and putting it
      // in r and errno lets immediate and delayed results share the code below.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
      errno = err;
    }
    if (r == 0) {
      return StreamPtr(std::make_unique<TcpStream>(fd));
    }
    last = ErrnoError("dial tcp", address, errno);
    ::close(fd);
  }
  if (ctx.Done())
    return Fail(WrapAs(fmt::format("dial tcp {}: {}", address, *ctx.Err()), *ctx.Err()));
  if (last) return Fail(*last);
  return Fail(Errorf("dial tcp {}: no address", address));
}

}  // namespace quarn::base
