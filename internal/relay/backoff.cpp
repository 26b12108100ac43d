/*
 * Spaces out reconnection attempts with a doubling, randomised wait and stops after ten failures
 * in a row.
 */
#include "internal/relay/backoff.h"

#include <algorithm>
#include <random>

namespace quarn::relay {

namespace {

constexpr int kMaxFailures = 10;
constexpr auto kResetAfter = std::chrono::seconds(60);
constexpr auto kMaxBase = std::chrono::seconds(30);

double uniform() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

}  // namespace

std::optional<std::chrono::nanoseconds> Backoff::Failure(std::chrono::nanoseconds up) {
  if (up >= kResetAfter) count_ = 0;
  int n = count_;
  // Held at ten, so further short-lived connections keep returning nullopt until a long one resets
  // the count.
  count_ = std::min(count_ + 1, kMaxFailures);
  if (count_ >= kMaxFailures) return std::nullopt;
  auto base = std::min<std::chrono::nanoseconds>(std::chrono::seconds(1) * (1LL << n), kMaxBase);
  double u = Random ? Random() : uniform();
  // The factor runs from 0.5 up to 1.5, so a 1 s base gives 500 to 1500 ms.
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(base.count()) * (0.5 + u)));
}

}  // namespace quarn::relay
