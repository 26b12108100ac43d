/*
 * Runs a dbus-daemon of its own as a child process and plays the desktop's file chooser on it.
 * PrivateBus::Start yields the address that FakePortal::Start connects to, so the bus comes first.
 * A loop thread then takes each OpenFile, records it, sends the scripted Response, replies and
 * counts the reply. The test's thread swaps the script, reads the records and waits on changed_;
 * mu_ guards the script, the records and the counters. The destructor stops the loop before it
 * lets go of the D-Bus objects the loop uses.
 */
#include "client/cmd/quarn-remote-client/fake_portal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <array>
#include <fstream>

extern char** environ;

namespace quarn::remote_client::testing {

namespace {

using FakeGlob = sdbus::Struct<std::uint32_t, std::string>;
using FakeFilter = sdbus::Struct<std::string, std::vector<FakeGlob>>;

constexpr const char* kFakeBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// A missing list leaves the "uris" key out; an empty list still sends the key. The object lives
// just long enough to emit from path.
void fakeResponse(sdbus::IConnection& conn, const std::string& path, std::uint32_t code,
                  const std::optional<std::vector<std::string>>& uris) {
  auto object = sdbus::createObject(conn, path);
  auto signal = object->createSignal("org.freedesktop.portal.Request", "Response");
  std::map<std::string, sdbus::Variant> results;
  if (uris) results.emplace("uris", sdbus::Variant(*uris));
  signal << code << results;
  object->emitSignal(signal);
}

}  // namespace

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start() {
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  const std::string socket = (bus->dir_.Path() / "bus").string();
  std::string config = kFakeBusConfig;
  // 8 is the length of the placeholder @SOCKET@.
  config.replace(config.find("@SOCKET@"), 8, socket);
  const std::string config_path = (bus->dir_.Path() / "bus.conf").string();
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the daemon reads the file.
  std::ofstream(config_path) << config;

  int out[2];
  if (pipe(out) != 0) return base::Fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string config_arg = "--config-file=" + config_path;
  std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>(config_arg.c_str()),
                          const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"),
                          nullptr};
  const int rc = posix_spawnp(&bus->pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a daemon that exits without a word ends the read loop
  // below instead of leaving it blocked.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    // pid_ has no defined value after a failed spawn, and Kill in the destructor must not act on
    // it.
    bus->pid_ = -1;
    return base::Fail("dbus-daemon cannot start");
  }
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.empty()) return base::Fail("dbus-daemon printed no address");
  bus->address_ = line;
  return bus;
}

PrivateBus::~PrivateBus() { Kill(); }

void PrivateBus::Kill() {
  // kill with 0 or -1 would hit the process group or every process the user may signal, so this
  // check must stay. It also makes a second Kill, such as the destructor's, do nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Reaps the child so that no zombie remains.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

base::Result<std::unique_ptr<FakePortal>> FakePortal::Start(const std::string& address,
                                                            PortalScript script) {
  std::unique_ptr<FakePortal> p(new FakePortal());
  p->script_ = std::move(script);
  try {
    p->conn_ = sdbus::createSessionBusConnectionWithAddress(address);
    // A second connection has its own unique name, so a Response sent through it comes from a
    // sender other than the portal.
    p->impostor_ = sdbus::createSessionBusConnectionWithAddress(address);
    p->conn_->requestName("org.freedesktop.portal.Desktop");
    p->object_ = sdbus::createObject(*p->conn_, "/org/freedesktop/portal/desktop");
    FakePortal* self = p.get();
    p->object_->registerMethod("org.freedesktop.portal.FileChooser", "OpenFile", "ssa{sv}", "o",
                               [self](sdbus::MethodCall call) { self->openFile(call); });
    p->object_->finishRegistration();
    p->close_match_ = p->conn_->addMatch(
        "type='method_call',interface='org.freedesktop.portal.Request',member='Close'",
        [self](sdbus::Message&) {
          std::lock_guard lock(self->mu_);
          ++self->closes_;
          self->changed_.notify_all();
        });
    // Made before the thread starts, as serve polls it. If an earlier step throws, it is still -1
    // and the destructor skips the join.
    p->stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    p->loop_ = std::jthread([self] { self->serve(); });
  } catch (const sdbus::Error& e) {
    return base::Fail(e.getMessage());
  }
  return p;
}

// The portal's own event loop: unlike the library's, it ends quietly when
// the bus goes away.
void FakePortal::serve() {
  for (;;) {
    try {
      while (conn_->processPendingRequest()) {
      }
      const auto pd = conn_->getEventLoopPollData();
      std::array<pollfd, 2> fds{pollfd{pd.fd, pd.events, 0}, pollfd{stop_fd_, POLLIN, 0}};
      int timeout = -1;
      // Microseconds become milliseconds plus one, so that poll does not wake just before the
      // deadline and spin: 2500 gives 3.
      if (auto rel = pd.getRelativeTimeout()) timeout = static_cast<int>(rel->count() / 1000 + 1);
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    } catch (const sdbus::Error&) {
      return;
    }
  }
}

FakePortal::~FakePortal() {
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    // The write above wakes poll; the descriptor may be closed only after the join, since serve
    // polls it until then.
    if (loop_.joinable()) loop_.join();
    close(stop_fd_);
  }
  close_match_.reset();
  object_.reset();
}

void FakePortal::openFile(sdbus::MethodCall& call) {
  PortalCall seen;
  std::map<std::string, sdbus::Variant> options;
  call >> seen.Parent >> seen.Title >> options;
  for (auto& [key, value] : options) {
    seen.Keys.push_back(key);
    // A value of the wrong type is listed in Keys but leaves its field as it was, since get would
    // throw.
    if (key == "handle_token" && value.containsValueOfType<std::string>()) {
      seen.Token = value.get<std::string>();
    } else if (key == "multiple" && value.containsValueOfType<bool>()) {
      seen.Multiple = value.get<bool>();
    } else if (key == "directory" && value.containsValueOfType<bool>()) {
      seen.Directory = value.get<bool>();
    } else if (key == "filters" && value.containsValueOfType<std::vector<FakeFilter>>()) {
      for (const FakeFilter& f : value.get<std::vector<FakeFilter>>()) {
        PortalFilter filter{f.get<0>(), {}};
        for (const FakeGlob& g : f.get<1>()) filter.Patterns.push_back({g.get<0>(), g.get<1>()});
        seen.Filters.push_back(std::move(filter));
      }
    }
  }
  // A caller named :1.42 with token t gets the handle
  // /org/freedesktop/portal/desktop/request/1_42/t.
  std::string sender = call.getSender().substr(1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  seen.Handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + seen.Token;

  PortalScript script;
  {
    // The copy keeps one script for the whole call even if SetScript runs meanwhile, and lets the
    // sending below go on without mu_.
    std::lock_guard lock(mu_);
    calls_.push_back(seen);
    script = script_;
  }

  // The answers come before the reply to OpenFile: the caller must already
  // be listening.
  if (script.ForeignFirst) {
    fakeResponse(*conn_, "/org/freedesktop/portal/desktop/request/1_999/other", 0,
                 std::vector<std::string>{"file:///foreign"});
  }
  if (script.ImpostorFirst) {
    fakeResponse(*impostor_, seen.Handle, 0, std::vector<std::string>{"file:///impostor"});
  }
  // These two replace the normal Response, Silent or not; BadBody wins if both are set.
  if (script.BadBody || script.UrisAsText) {
    auto object = sdbus::createObject(*conn_, seen.Handle);
    auto signal = object->createSignal("org.freedesktop.portal.Request", "Response");
    if (script.BadBody) {
      signal << std::string("not a response");
    } else {
      std::map<std::string, sdbus::Variant> results;
      results.emplace("uris", sdbus::Variant(std::string("file:///a")));
      signal << std::uint32_t{0} << results;
    }
    object->emitSignal(signal);
  } else if (!script.Silent) {
    fakeResponse(*conn_, seen.Handle, script.Code,
                 script.NoUris ? std::nullopt : std::optional(script.Uris));
  }
  auto reply = call.createReply();
  reply << sdbus::ObjectPath(seen.Handle);
  reply.send();
  // A round trip through the daemon behind the reply: once it is back, the
  // reply waits at the caller's end of the bus.
  std::string id;
  auto daemon = sdbus::createProxy(*conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  daemon->callMethod("GetId").onInterface("org.freedesktop.DBus").storeResultsTo(id);

  // Counted last, so a call can already be in Calls() while WaitCalls still waits for its reply.
  std::lock_guard lock(mu_);
  ++replies_;
  changed_.notify_all();
}

void FakePortal::SetScript(PortalScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<PortalCall> FakePortal::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakePortal::WaitCalls(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The count runs from the start of the portal: after one answered call, n = 2 waits for one
  // more.
  return changed_.wait_for(lock, limit, [&] { return replies_ >= n; });
}

bool FakePortal::WaitCloses(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return closes_ >= n; });
}

std::vector<std::string> FakePortal::Names() {
  // Asks through impostor_, as the loop thread is using conn_. The result includes the fake's own
  // two connections; well-known names, which lack the leading colon, are dropped.
  auto proxy = sdbus::createProxy(*impostor_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::vector<std::string> names;
  proxy->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
  std::erase_if(names, [](const std::string& n) { return !n.starts_with(':'); });
  return names;
}

}  // namespace quarn::remote_client::testing
