// The file chooser of the desktop portal over sdbus-c++, the one user of
// that library. Each choice drives its own connection's events on the
// caller's thread, so nothing of it outlives the call.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <deque>
#include <map>

#include "client/cmd/quarn-remote-client/media_picker.h"
#include "client/internal/i18n/i18n.h"

namespace quarn::remote_client {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// Only the portal may answer: the bus daemon delivers Responses from the
// owner of its name alone, and each one is checked against the unique name
// that answered OpenFile as well.
constexpr const char* kResponseRule =
    "type='signal',sender='org.freedesktop.portal.Desktop',"
    "interface='org.freedesktop.portal.Request',member='Response'";
constexpr std::size_t kSignalQueue = 8;

using DBusGlob = sdbus::Struct<std::uint32_t, std::string>;
using DBusFilter = sdbus::Struct<std::string, std::vector<DBusGlob>>;

base::Error portalUnavailable() {
  return base::Error(i18n::T("The desktop file picker is unavailable."));
}
base::Error portalClosed() { return base::Error(i18n::T("The desktop file picker closed.")); }

std::map<std::string, sdbus::Variant> portalOptions(const PortalRequest& r,
                                                    const std::string& token) {
  std::map<std::string, sdbus::Variant> options;
  options.emplace("handle_token", sdbus::Variant(token));
  if (r.Multiple) options.emplace("multiple", sdbus::Variant(true));
  if (r.Directory) options.emplace("directory", sdbus::Variant(true));
  if (!r.Filters.empty()) {
    std::vector<DBusFilter> filters;
    for (const PortalFilter& f : r.Filters) {
      std::vector<DBusGlob> globs;
      for (const PortalGlob& g : f.Patterns) globs.emplace_back(g.Kind, g.Glob);
      filters.emplace_back(f.Name, std::move(globs));
    }
    options.emplace("filters", sdbus::Variant(filters));
  }
  return options;
}

// The eventfd that wakes the wait when the caller's context ends.
class PortalWake {
 public:
  PortalWake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PortalWake() {
    if (fd_ >= 0) close(fd_);
  }
  PortalWake(const PortalWake&) = delete;
  PortalWake& operator=(const PortalWake&) = delete;
  int Fd() const { return fd_; }
  void Ring() const {
    const std::uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// A Response as it arrived, decoded at once: the library's messages cannot
// be kept.
struct PortalSignal {
  std::string Path;
  std::string Sender;
  std::optional<std::string> DecodeError;
  std::uint32_t Code = 0;
  std::vector<std::string> Uris;  // empty when missing or of another type
};

PortalSignal portalSignal(sdbus::Message& m) {
  PortalSignal s{m.getPath(), m.getSender(), std::nullopt, 0, {}};
  std::map<std::string, sdbus::Variant> results;
  try {
    m >> s.Code >> results;
  } catch (const sdbus::Error& e) {
    s.DecodeError = e.getMessage();
    return s;
  }
  if (auto it = results.find("uris");
      it != results.end() && it->second.containsValueOfType<std::vector<std::string>>()) {
    s.Uris = it->second.get<std::vector<std::string>>();
  }
  return s;
}

// The paths of our request's Response, or nothing and no error when the
// person cancelled.
base::Result<std::vector<std::string>> portalAnswer(const PortalSignal& s) {
  if (s.DecodeError) return base::Fail(*s.DecodeError);
  if (s.Code != 0) return std::vector<std::string>{};
  return LocalPaths(s.Uris);
}

base::Result<std::vector<std::string>> pickOnBus(const base::Context& ctx,
                                                 const std::string& address, bool folder,
                                                 bool songs) {
  std::unique_ptr<sdbus::IConnection> conn;
  try {
    conn = address.empty() ? sdbus::createSessionBusConnection()
                           : sdbus::createSessionBusConnectionWithAddress(address);
  } catch (const sdbus::Error&) {
    return base::Fail(portalUnavailable());
  }

  // The queue and the match rule stand before OpenFile is sent, so a
  // Response that beats the call's reply waits here.
  std::deque<PortalSignal> signals;
  sdbus::Slot match;
  try {
    match = conn->addMatch(kResponseRule, [&signals](sdbus::Message& m) {
      if (signals.size() < kSignalQueue) signals.push_back(portalSignal(m));
    });
  } catch (const sdbus::Error& e) {
    return base::Fail(e.getMessage());
  }

  auto token = PortalHandleToken();
  if (!token) return base::Fail(token.error());
  const PortalRequest request = PortalRequestFor(folder, songs);

  std::optional<std::string> handle;  // the request's object path, once OpenFile answered
  std::string portal;                 // the unique name that answered it
  bool call_failed = false;
  std::unique_ptr<sdbus::IProxy> proxy;
  sdbus::PendingAsyncCall pending;
  try {
    proxy = sdbus::createProxy(*conn, kPortalName, kPortalPath);
    auto call = proxy->createMethodCall("org.freedesktop.portal.FileChooser", "OpenFile");
    call << std::string() << request.Title << portalOptions(request, *token);
    pending = proxy->callMethod(call, [&](sdbus::MethodReply& reply, const sdbus::Error* err) {
      sdbus::ObjectPath path;
      if (err == nullptr) {
        try {
          reply >> path;
        } catch (const sdbus::Error&) {
          path = {};
        }
      }
      if (path.empty()) {
        call_failed = true;
        return;
      }
      handle = path;
      portal = reply.getSender();
    });
  } catch (const sdbus::Error&) {
    return base::Fail(portalUnavailable());
  }

  PortalWake wake;
  base::OnDoneGuard on_done(ctx, [&wake] { wake.Ring(); });
  for (;;) {
    try {
      while (conn->processPendingRequest()) {
      }
    } catch (const sdbus::Error&) {
      return base::Fail(handle ? portalClosed() : portalUnavailable());
    }
    if (call_failed) return base::Fail(portalUnavailable());
    if (handle) {
      while (!signals.empty()) {
        const PortalSignal m = std::move(signals.front());
        signals.pop_front();
        // Another application's dialogue, or someone else posing as the
        // portal: not ours.
        if (m.Path != *handle || m.Sender != portal) continue;
        return portalAnswer(m);
      }
    }
    if (ctx.Done()) {
      if (!handle) return base::Fail(portalUnavailable());
      // Told even though the caller gave up: the dialogue must not linger.
      try {
        auto req = sdbus::createProxy(*conn, kPortalName, *handle);
        auto close_call = req->createMethodCall(kRequestInterface, "Close");
        close_call.dontExpectReply();
        req->callMethod(close_call);
      } catch (const sdbus::Error&) {
      }
      return base::Fail(ctx.Err().value_or(base::Error("context canceled")));
    }
    sdbus::IConnection::PollData pd{};
    try {
      pd = conn->getEventLoopPollData();
    } catch (const sdbus::Error&) {
      return base::Fail(handle ? portalClosed() : portalUnavailable());
    }
    std::array<pollfd, 2> fds{pollfd{pd.fd, pd.events, 0}, pollfd{wake.Fd(), POLLIN, 0}};
    int timeout = -1;
    if (auto rel = pd.getRelativeTimeout()) {
      // Rounded up, so a due method-call time-out is processed, not spun on.
      timeout = static_cast<int>(std::min<std::int64_t>(rel->count() / 1000 + 1, 60'000));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      return base::Fail(handle ? portalClosed() : portalUnavailable());
    }
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
      return base::Fail(handle ? portalClosed() : portalUnavailable());
    }
  }
}

}  // namespace

PickFunc PortalPicker(std::string address) {
  return [address = std::move(address)](const base::Context& ctx, bool folder, bool songs) {
    return pickOnBus(ctx, address, folder, songs);
  };
}

}  // namespace quarn::remote_client
