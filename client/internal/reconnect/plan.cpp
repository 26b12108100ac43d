#include "client/internal/reconnect/plan.h"

#include <algorithm>
#include <chrono>

#include "internal/base/tls.h"
#include "internal/transport/agent_check.h"
#include "internal/transport/channel_dialer.h"
#include "internal/transport/dial.h"
#include "internal/transport/pins.h"

namespace quarn::reconnect {

namespace {

constexpr std::chrono::seconds kMaxDelay{5};

// Failures that retrying cannot mend: the agent's key changed, the
// certificate check refused it (its own errors never wrap a network error),
// the peer does not speak TLS, or it ended the handshake with an alert.
bool finalIdentityFailure(const base::Error& err) {
  return err.As<transport::IdentityChangedError>() != nullptr ||
         err.As<transport::KeyMismatchError>() != nullptr ||
         err.As<base::tls::TLSFailure>() != nullptr;
}

}  // namespace

bool Retryable(const std::optional<base::Error>& err) {
  if (!err) return false;
  if (base::Is(*err, base::ErrCanceled)) return false;
  if (finalIdentityFailure(*err)) return false;
  if (const auto* refusal = err->As<transport::RefusalError>()) {
    return refusal->Code == 1 || refusal->Code == 4;
  }
  return transport::IsNetworkError(*err) || err->As<Temporary>() != nullptr;
}

void Plan::Start() {
  active_ = true;
  failures_ = 0;
  next_ = {};
}

void Plan::Stop() { *this = Plan(); }

void Plan::Connected() {
  failures_ = 0;
  next_ = {};
}

void Plan::Attempting() { next_ = {}; }

bool Plan::Failed(const std::optional<base::Error>& err, base::SteadyTime now) {
  if (!active_ || !Retryable(err)) {
    Stop();
    return false;
  }
  ++failures_;
  // 1 s doubled per failure, capped before the shift can grow large.
  const int shift = std::min(failures_ - 1, 3);
  const auto delay = std::min<std::chrono::seconds>(std::chrono::seconds(1 << shift), kMaxDelay);
  next_ = now + delay;
  return true;
}

bool Plan::Waiting() const { return active_ && next_ != base::SteadyTime{}; }

base::SteadyTime Plan::Next() const { return Waiting() ? next_ : base::SteadyTime{}; }

bool Plan::Due(base::SteadyTime now) const { return Waiting() && now >= next_; }

}  // namespace quarn::reconnect
