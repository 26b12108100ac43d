// The broker's relay connections: one logged-in relay viewer per relay
// endpoint, shared by every command that needs that gateway and kept fresh
// in the background until its gateway is gone or the broker ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarn-remote-client-ai/profile.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/identity.h"
#include "internal/relay/viewer.h"

namespace quarn::remote_client_ai {

using ViewerPtr = std::shared_ptr<relay::Viewer>;

// Thread-safe. mu_ is held only to look up and change the map, never while
// logging in.
class RelayPool {
 public:
  // `clock` drives the viewers' heartbeats and certificate renewals; the
  // real clock when null.
  explicit RelayPool(const base::Context& parent, base::Clock* clock = nullptr);
  // Ends every connection and waits for their tasks.
  ~RelayPool();
  RelayPool(const RelayPool&) = delete;
  RelayPool& operator=(const RelayPool&) = delete;

  // The endpoint's connection for this relay string and account: the one
  // there when it has not ended, else a new login that replaces it. Every
  // waiter of one login gets its outcome; a waiter whose ctx ends stops
  // waiting and leaves the login running.
  base::Result<ViewerPtr> Viewer(const base::Context& ctx, const std::string& relay,
                                 const std::string& account, const std::string& label,
                                 relay::ViewerConfig config);
  // Ends the connections whose relay string and account no saved gateway
  // has.
  void Reconcile(const std::vector<Gateway>& saved);
  // Ends every connection; later requests fail with the pool's end.
  void Close();

  // Connections in the map, ended ones included.
  std::size_t Size();

 private:
  struct Connection;
  void run(std::shared_ptr<Connection> c, relay::ViewerConfig config);

  base::Clock* clock_;
  std::pair<base::Context, base::CancelFunc> life_;
  const base::Context& ctx_ = life_.first;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Connection>> by_address_;
  // One task per connection; finished ones are joined when the next starts.
  struct Task {
    std::shared_ptr<std::atomic<bool>> Finished;
    std::jthread Thread;
  };
  std::vector<Task> tasks_;
};

// A logged-in relay viewer for the gateway: the pool's when the profile has
// one, else a login of its own that the caller closes after use.
base::Result<ViewerPtr> OpenGateway(const base::Context& ctx, const Profile& p, const Gateway& g,
                                    const relay::Endpoint& endpoint,
                                    const relay::Identity& identity);

// Closes a viewer that OpenGateway gave, unless the pool owns it.
void ReleaseViewer(const Profile& p, const ViewerPtr& v);

// Releases a viewer (ReleaseViewer) when the scope ends.
struct ViewerRelease {
  const Profile& P;
  const ViewerPtr& V;
  ~ViewerRelease() { ReleaseViewer(P, V); }
};

}  // namespace quarn::remote_client_ai
