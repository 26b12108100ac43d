/*
 * Keeps at most one relay login per endpoint address and shares its viewer among callers that name
 * the same relay and account. A request finds or adds a connection under the lock, then waits
 * outside it while a thread of the pool logs in and publishes the result. That thread stays with
 * the viewer and closes it in the end. Dropping a connection from the map only cancels it; closing
 * the pool also joins the threads. Gateways are opened through the pool when the profile has one,
 * and directly otherwise.
 */
#include "cmd/quarn-remote-client-ai/relay_pool.h"

#include "cmd/quarn-remote-client-ai/gateway.h"

namespace quarn::remote_client_ai {

// Shared by the map, its thread and any waiting callers, so erasing it from the map frees nothing
// that is still in use.
struct RelayPool::Connection {
  Connection(Gateway g, const base::Context& pool)
      : Saved(std::move(g)), Life(base::WithCancel(pool)) {}

  Gateway Saved;
  // This connection's own context, under the pool's.
  std::pair<base::Context, base::CancelFunc> Life;
  void Cancel() { Life.second(); }
  // Done once the login has finished; Viewer and Err are written before.
  std::pair<base::Context, base::CancelFunc> Ready = base::WithCancel(base::Context::Background());
  ViewerPtr Viewer;
  std::optional<base::Error> Err;

  // A login still in progress is not ended, so a second request joins it. A failed one is, as
  // Ready is done without a viewer. Ready is tested first because Viewer may be read only after
  // that.
  bool Ended() const { return Ready.first.Done() && (!Viewer || Viewer->Done().Done()); }
};

namespace {

// Blocks until any of the contexts is done.
void waitFirstOfPool(std::initializer_list<const base::Context*> contexts) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<base::Context::CallbackId> ids;
  for (const base::Context* c : contexts) {
    ids.push_back(c->OnDone([&] {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }));
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  // The callbacks refer to this function's locals, so they are forgotten before it returns, in the
  // order they were added.
  auto id = ids.begin();
  for (const base::Context* c : contexts) c->Forget(*id++);
}

}  // namespace

RelayPool::RelayPool(const base::Context& parent, base::Clock* clock)
    : clock_(clock), life_(base::WithCancel(parent)) {}

RelayPool::~RelayPool() { Close(); }

void RelayPool::Close() {
  life_.second();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, c] : by_address_) c->Cancel();
    by_address_.clear();
    tasks = std::move(tasks_);
  }
  // Joined outside the lock, so mu_ is not held while threads wind down.
  tasks.clear();  // joins
}

std::size_t RelayPool::Size() {
  std::lock_guard lock(mu_);
  return by_address_.size();
}

base::Result<ViewerPtr> RelayPool::Viewer(const base::Context& ctx, const std::string& relay,
                                          const std::string& account, const std::string& label,
                                          relay::ViewerConfig config) {
  // The address alone is the key, so another relay or account at the same address replaces the
  // connection there and cancels it for its current users.
  const std::string key = config.Endpoint.Address();
  if (config.Clock == nullptr) config.Clock = clock_;
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu_);
    if (ctx_.Done()) return base::Fail(*ctx_.Err());
    auto it = by_address_.find(key);
    if (it != by_address_.end()) {
      const auto& there = it->second;
      if (there->Saved.Relay == relay && there->Saved.Account == account && !there->Ended()) {
        c = there;
      } else {
        there->Cancel();
        by_address_.erase(it);
      }
    }
    if (!c) {
      c = std::make_shared<Connection>(Gateway{.Relay = relay, .Account = account, .Label = label},
                                       ctx_);
      by_address_[key] = c;
      // Dropping a finished task joins its thread; the flag is the thread's last step, so this
      // hardly waits.
      std::erase_if(tasks_, [](const Task& t) { return t.Finished->load(); });
      auto finished = std::make_shared<std::atomic<bool>>(false);
      tasks_.push_back(Task{finished, std::jthread([this, c, finished, config = std::move(config)] {
                              run(c, config);
                              finished->store(true);
                            })});
    }
  }
  // A caller whose own context ends stops waiting, but the login goes on for others.
  waitFirstOfPool({&c->Ready.first, &ctx, &ctx_});
  // Checked first, so a finished login wins over a context that ended meanwhile.
  if (c->Ready.first.Done()) {
    if (c->Viewer) return c->Viewer;
    return base::Fail(*c->Err);
  }
  if (ctx.Done()) return base::Fail(*ctx.Err());
  return base::Fail(*ctx_.Err());
}

void RelayPool::run(std::shared_ptr<Connection> c, relay::ViewerConfig config) {
  auto v = relay::Login(c->Life.first, std::move(config));
  if (v) {
    c->Viewer = *v;
  } else {
    c->Err = v.error();
  }
  c->Ready.second();
  // A failed login stays in the map until the next request replaces it.
  if (!v) return;
  (void)(*v)->KeepCertificate(c->Life.first);
  (*v)->Close();
}

// Relay and account decide a match; a changed label does not. An empty list drops every
// connection.
void RelayPool::Reconcile(const std::vector<Gateway>& saved) {
  std::lock_guard lock(mu_);
  for (auto it = by_address_.begin(); it != by_address_.end();) {
    const Gateway& g = it->second->Saved;
    bool kept = std::ranges::any_of(
        saved, [&](const Gateway& s) { return s.Relay == g.Relay && s.Account == g.Account; });
    if (kept) {
      ++it;
      continue;
    }
    it->second->Cancel();
    it = by_address_.erase(it);
  }
}

base::Result<ViewerPtr> OpenGateway(const base::Context& ctx, const Profile& p, const Gateway& g,
                                    const relay::Endpoint& endpoint,
                                    const relay::Identity& identity) {
  if (g.Account.empty()) return base::Fail(ErrNeedsLogin);
  relay::ViewerConfig config;
  config.AIAccount = g.Account;
  config.Endpoint = endpoint;
  config.Identity = identity;
  if (p.Relays) return p.Relays->Viewer(ctx, g.Relay, g.Account, g.Label, std::move(config));
  return relay::Login(ctx, std::move(config));
}

// A pooled viewer may have other users, so only a directly opened one is closed here.
void ReleaseViewer(const Profile& p, const ViewerPtr& v) {
  if (v && !p.Relays) v->Close();
}

}  // namespace quarn::remote_client_ai
