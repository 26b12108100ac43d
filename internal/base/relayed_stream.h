// What a stream relayed through a relay server tells about itself, beside
// being a Stream: the far end the relay connected it to.
#pragma once

#include <string>

namespace quarn::base {

class RelayedStream {
 public:
  virtual ~RelayedStream() = default;
  // The key fingerprint of the far end.
  virtual const std::string& RelayPeer() const = 0;
};

}  // namespace quarn::base
