// Datagrams as they arrive on port 5353: the message decoder and the record
// cache with its service list take any bytes without crashing, and whatever
// decodes encodes again to the same message.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/discovery/dns.h"
#include "internal/discovery/mdns_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace discovery = quarn::discovery;
  quarn::base::ByteView bytes(data, size);
  if (auto m = discovery::ParseDnsMessage(bytes)) {
    auto again = discovery::EncodeDnsMessage(*m);
    if (!again) __builtin_trap();
    auto back = discovery::ParseDnsMessage(*again);
    if (!back || !(*back == *m)) __builtin_trap();
  }

  // The same datagram on two interfaces, then a second look a little later.
  discovery::internal::RecordCache cache;
  auto now = quarn::base::SteadyTime(std::chrono::hours(1));
  cache.Accept(bytes, 1, now);
  cache.Accept(bytes, 2, now + std::chrono::seconds(2));
  if (cache.Size() > discovery::internal::kMaxRecords ||
      cache.RecordBytes() > discovery::internal::kMaxRecordBytes) {
    __builtin_trap();
  }
  auto prefixes = [](std::uint32_t) {
    return std::vector<discovery::Prefix>{*discovery::Prefix::Parse("192.168.1.0/24"),
                                          *discovery::Prefix::Parse("fe80::/64")};
  };
  for (const auto& s : cache.Services(now + std::chrono::seconds(3), prefixes)) {
    if (s.IPs.empty() || s.IPs.size() > discovery::internal::kMaxAddresses) __builtin_trap();
    (void)s.Endpoints();
    (void)s.Address();
    (void)s.ServiceIdentity();
    (void)s.ViewerOutdated("0.70.1");
  }
  (void)discovery::internal::queryMessages(cache.Questions());
  cache.DropExpired(now + std::chrono::hours(48));
  if (cache.Size() != 0 || cache.RecordBytes() != 0) __builtin_trap();
  return 0;
}
