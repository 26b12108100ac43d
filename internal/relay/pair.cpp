/*
 * Dials the relay's data sockets and hands out the resulting channels. Each dial opens a socket
 * with a hello, checks the reply, waits for "ready" and wraps the socket as a connection. Video
 * and control are dialled in parallel and succeed or fail together; sync channels are dialled
 * later, on demand, in the same session. A Channel call has to connect before Sync can work,
 * because that connect supplies the sync route.
 */
#include "internal/relay/pair.h"

#include <array>
#include <thread>
#include <utility>
#include <vector>

#include "internal/relay/conn_internal.h"
#include "internal/relay/handshake_internal.h"
#include "internal/relay/viewer_internal.h"

namespace quarn::relay {

namespace {

using std::chrono::steady_clock;

struct Addrs {
  Addr Local;
  Addr Remote;
};

Addrs addrsOf(const DataRoute& route) {
  return {{route.Endpoint.Address(), route.Endpoint.Host, route.Identity.Fingerprint()},
          {route.Endpoint.Address(), route.Endpoint.Host, route.Agent}};
}

Hello dataHello(const DataRoute& route, std::string channel) {
  Hello h;
  h.Role = "viewer_data";
  h.Session = route.Session;
  h.Channel = std::move(channel);
  return h;
}

// Reads the relay's "ready" within the route's limit; ctx ending closes the
// socket. `unexpected` names any other message. Once ready, the limit is
// lifted: the channel's reads are bounded by its idle limit alone.
base::Status awaitReady(const base::Context& ctx, WebSocket& ws, const DataRoute& route,
                        const char* unexpected) {
  WebSocket* raw = &ws;
  base::OnDoneGuard close_on_cancel(ctx, [raw] { raw->Close(); });
  ws.SetReadDeadline(steady_clock::now() + route.Ready);
  ControlFrame f = readControl(ws);
  // Checked before the read's own error: a cancelled wait closes the socket, and the caller should
  // see the cancellation, not the failed read.
  if (auto e = ctx.Err()) return base::Fail(*e);
  if (f.Err) return base::Fail(*f.Err);
  if (f.Msg.Type != "ready") return base::Fail(unexpected);
  ws.SetReadDeadline(std::nullopt);
  return base::Ok();
}

}  // namespace

base::Result<DataPair> dataPair(const base::Context& ctx, const DataRoute& route) {
  // A derived context lets one failing channel stop the other's wait without cancelling the
  // caller's context.
  auto [dctx, cancel] = base::WithCancel(ctx);
  // Each thread writes only its own index, and the slots are read after both threads have joined,
  // so no lock is needed.
  std::array<WebSocketPtr, 2> sockets;
  std::array<std::optional<base::Error>, 2> errors;
  auto channel = [&, dctx = dctx, cancel = cancel](std::size_t i, const char* name) {
    auto opened =
        open(dctx, route.Endpoint, route.Identity, dataHello(route, name), {.Clock = route.Clock});
    if (!opened) {
      errors[i] = opened.error();
      cancel();
      return;
    }
    base::Status st =
        opened->Reply.Type == "ok"
            ? awaitReady(dctx, *opened->WS, route, "relay sent an unexpected message before ready")
            : base::Fail("relay sent an unexpected data reply");
    if (!st) {
      opened->WS->Close();
      errors[i] = st.error();
      cancel();
      return;
    }
    sockets[i] = std::move(opened->WS);
  };
  {
    std::jthread video([&] { channel(0, "video"); });
    std::jthread control([&] { channel(1, "control"); });
  }
  cancel();
  // One failure discards both channels. The failed one has closed any socket it opened, so only a
  // finished partner is left to close below.
  if (errors[0] || errors[1]) {
    std::vector<base::Error> joined;
    for (auto& e : errors) {
      if (e) joined.push_back(*e);
    }
    for (auto& ws : sockets) {
      if (ws) ws->Close();
    }
    return base::Fail(base::Join(std::move(joined)));
  }
  Addrs addrs = addrsOf(route);
  ConnOptions options{.SyncDial = syncRoute(route), .Session = route.Session};
  DataPair pair;
  pair.Video = newConn(std::move(sockets[0]), addrs.Local, addrs.Remote, options);
  pair.Control = newConn(std::move(sockets[1]), addrs.Local, addrs.Remote, options);
  pair.Sync = options.SyncDial;
  return pair;
}

// Takes the route by value and moves it into the dialer, which can then outlive the caller's copy.
SyncDialer syncRoute(DataRoute route) {
  return [route = std::move(route)](const base::Context& ctx,
                                    std::uint64_t attempt) -> base::Result<base::StreamPtr> {
    if (attempt == 0) return base::Fail("invalid sync attempt");
    Hello h = dataHello(route, "sync");
    h.Attempt = std::to_string(attempt);
    QUARN_ASSIGN_OR_RETURN(Opened opened,
                           open(ctx, route.Endpoint, route.Identity, h, {.Clock = route.Clock}));
    if (opened.Reply.Type != "ok" || opened.Reply.Fingerprint != route.Identity.Fingerprint()) {
      opened.WS->Close();
      return base::Fail("relay sent an unexpected sync reply");
    }
    if (auto st = awaitReady(ctx, *opened.WS, route, "relay sent no sync ready"); !st) {
      opened.WS->Close();
      return base::Fail(st.error());
    }
    Addrs addrs = addrsOf(route);
    // No SyncDial is passed on, unlike for the video and control channels.
    return newConn(std::move(opened.WS), addrs.Local, addrs.Remote,
                   {.Attempt = attempt, .Session = route.Session});
  };
}

base::Result<base::StreamPtr> Pair::Channel(const base::Context& ctx, bool video) {
  std::lock_guard lock(mu_);
  if (!opened_) {
    // Set before connecting, so a failed connect is not tried again.
    opened_ = true;
    auto pair = viewer_->Connect(ctx, agent_);
    if (pair) {
      video_ = std::move(pair->Video);
      other_ = std::move(pair->Control);
      route_ = std::move(pair->Sync);
    } else {
      err_ = pair.error();
    }
  }
  if (err_) return base::Fail(*err_);
  // Moving the channel out empties its slot, so asking again gives ErrChannelTaken; so does asking
  // after Close has emptied both.
  std::unique_ptr<Conn>& slot = video ? video_ : other_;
  if (!slot) return base::Fail(ErrChannelTaken);
  return base::StreamPtr(std::move(slot));
}

void Pair::Close() {
  std::unique_ptr<Conn> video;
  std::unique_ptr<Conn> other;
  {
    std::lock_guard lock(mu_);
    video = std::move(video_);
    other = std::move(other_);
  }
  // Destroying a channel waits for its polite close: outside the lock.
}

base::Result<base::StreamPtr> Pair::Sync(const base::Context& ctx, std::uint64_t attempt) {
  SyncDialer route;
  {
    std::lock_guard lock(mu_);
    // Copied so that the dial below runs without the lock and a slow one doesn't hold up Channel
    // or Close.
    route = route_;
  }
  // Still empty after a failed connect too, so the caller gets this error and not the one kept in
  // err_.
  if (!route) return base::Fail(ErrRouteNotReady);
  // As a data channel's DialSync does: attempt 0 has no route.
  if (attempt == 0) return base::Fail(ErrNoSyncRoute);
  return route(ctx, attempt);
}

}  // namespace quarn::relay
