// Helpers of the records of the small fixed-size kinds, which write their
// payload into a caller's buffer (EncodePayloadTo) and make EncodePayload's
// bytes the same way.
#pragma once

#include <cstddef>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/proto/frame.h"
#include "internal/proto/wire.h"

namespace quarn::proto {

// The payload of a kind that writes itself with EncodePayloadTo, as bytes.
template <class T>
base::Result<base::Bytes> encodeVia(const T& m) {
  base::Bytes out(T::kSize);
  QUARN_ASSIGN_OR_RETURN(std::size_t n, m.EncodePayloadTo(out));
  out.resize(n);
  return out;
}

// The length of what w wrote, or ErrBufferTooSmall when it ran out of room.
inline base::Result<std::size_t> written(const SpanWriter& w) {
  if (!w.Ok()) return base::Fail(ErrBufferTooSmall);
  return w.Size();
}

}  // namespace quarn::proto
