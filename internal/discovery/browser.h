// The LAN browser: listens for agents announced by multicast DNS service
// discovery under "_quarnremote._tcp.local." on every suitable interface,
// asks for them on a back-off schedule, and publishes the services found.
// It only asks and listens; it never answers or announces.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/discovery/network.h"
#include "internal/discovery/service.h"

namespace quarn::discovery {

inline const base::Error ErrBind{
    "could not bind mDNS UDP 5353; manual connections remain available"};

struct BrowseOptions {
  Network* Net = nullptr;        // SystemNetwork() when null
  base::Clock* Clock = nullptr;  // the real clock when null
};

// Threads: one reader per socket (at most two) and one run thread, all owned
// by the browser. The record cache, the joined interfaces and the query
// state belong to the run thread; mu_ guards only the published list.
// on_change runs on the run thread without mu_ held, so it may call
// Snapshot; it must not destroy the browser.
class Browser {
 public:
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  // Closes.
  ~Browser();

  // A copy of the last published list (sorted by name, then interface). The
  // error is always none. Safe from any thread.
  base::Result<std::vector<Service>> Snapshot();

  // Stops the threads and closes the sockets; returns once they are gone,
  // also to a caller that comes while another one is closing. Later calls
  // return at once. From on_change it only stops the threads, which end
  // when on_change returns. Always succeeds.
  base::Status Close();

 private:
  class PacketQueue;
  struct RunState;

  Browser(std::function<void()> on_change, Network& net, base::Clock& clock);

  std::vector<NetInterface> eligibleInterfaces();
  void reconcile();
  void read(MulticastSocket* socket);
  void run();
  void query();
  void publish(base::SteadyTime now);

  friend base::Result<std::unique_ptr<Browser>> Browse(std::function<void()> on_change,
                                                       BrowseOptions options);

  Network& net_;
  base::Clock& clock_;
  const std::function<void()> on_change_;
  const std::unique_ptr<PacketQueue> packets_;

  // The record cache, the joined interfaces and the sockets: the run
  // thread's alone (and Browse's before the threads start).
  const std::unique_ptr<RunState> state_;

  std::mutex mu_;
  std::vector<Service> services_;   // guarded by mu_
  std::optional<base::Error> err_;  // guarded by mu_; never set
  bool published_ = false;          // guarded by mu_

  // Set by the run thread itself, so that Close knows its own caller even
  // before Browse has stored run_.
  std::atomic<std::thread::id> run_id_{};
  std::once_flag close_once_;
  std::vector<std::jthread> readers_;
  std::jthread run_;
};

// Opens the sockets (IPv4 and IPv6 on port 5353), joins the groups and
// starts the threads. ErrBind when neither socket could be opened: manual
// connections still work then. on_change (may be empty) is called after the
// published list changed, and once shortly after start.
base::Result<std::unique_ptr<Browser>> Browse(std::function<void()> on_change,
                                              BrowseOptions options = {});

}  // namespace quarn::discovery
