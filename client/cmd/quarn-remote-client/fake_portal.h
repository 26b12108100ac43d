// A private D-Bus daemon for tests, and a fake desktop portal on it that
// answers FileChooser.OpenFile as the real one does: it returns a request
// handle under the caller's name and sends its Response on that path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "client/cmd/quarn-remote-client/media_picker.h"
#include "internal/base/error.h"
#include "internal/testkit/temp_dir.h"

namespace sdbus {
class IConnection;
class IObject;
class MethodCall;
}  // namespace sdbus

namespace quarn::remote_client::testing {

// dbus-daemon on a socket in a temporary directory, with no services to
// start; killed by its process ID when destroyed or by Kill.
class PrivateBus {
 public:
  static base::Result<std::unique_ptr<PrivateBus>> Start();
  ~PrivateBus();
  const std::string& Address() const { return address_; }
  void Kill();

 private:
  PrivateBus() = default;
  testkit::TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// What the fake does with the next OpenFile.
struct PortalScript {
  std::vector<std::string> Uris;
  bool NoUris = false;         // a Response without "uris"
  std::uint32_t Code = 0;      // 0 chosen, 1 cancelled
  bool Silent = false;         // no Response at all: the dialogue stays open
  bool ForeignFirst = false;   // first a Response on another request's path
  bool ImpostorFirst = false;  // first a Response on our path from another client
  bool BadBody = false;        // a Response whose body is one string
  bool UrisAsText = false;     // "uris" as one string, not a list
};

// One OpenFile as the fake received it.
struct PortalCall {
  std::string Parent;
  std::string Title;
  std::vector<std::string> Keys;  // the options' names, sorted
  std::string Token;
  std::optional<bool> Multiple;
  std::optional<bool> Directory;
  std::vector<PortalFilter> Filters;
  std::string Handle;
};

class FakePortal {
 public:
  static base::Result<std::unique_ptr<FakePortal>> Start(const std::string& address,
                                                         PortalScript script);
  ~FakePortal();

  // What the next OpenFile calls get from now on.
  void SetScript(PortalScript script);
  std::vector<PortalCall> Calls();
  // Waits (at most `limit`) until `n` OpenFile calls were answered, or `n`
  // Close calls arrived.
  bool WaitCalls(std::size_t n, std::chrono::milliseconds limit);
  bool WaitCloses(int n, std::chrono::milliseconds limit);
  // Unique names now on the bus (to see that nothing of a choice stays).
  std::vector<std::string> Names();

 private:
  FakePortal() = default;
  void openFile(sdbus::MethodCall& call);
  void serve();

  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IConnection> impostor_;
  std::unique_ptr<sdbus::IObject> object_;
  std::mutex mu_;
  PortalScript script_;  // guarded by mu_
  std::condition_variable changed_;
  std::vector<PortalCall> calls_;  // guarded by mu_
  std::size_t replies_ = 0;        // guarded by mu_
  int closes_ = 0;                 // guarded by mu_
  std::unique_ptr<void, std::function<void(void*)>> close_match_;
  int stop_fd_ = -1;
  std::jthread loop_;  // last: joined first
};

}  // namespace quarn::remote_client::testing
