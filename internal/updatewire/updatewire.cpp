/*
 * Moves frames over a byte stream, each a five-byte header followed by its payload. Both
 * directions check the length before handling the payload, the writer against kMaxPayload and the
 * reader against the caller's limit.
 */
#include "internal/updatewire/updatewire.h"

namespace quarn::updatewire {

base::Status WriteFrame(base::Stream& w, std::uint8_t kind, base::ByteView payload) {
  // Also guarantees that the size fits the 32-bit cast below.
  if (payload.size() > kMaxPayload) return base::Fail(ErrInvalidFrame);
  base::Bytes frame;
  frame.reserve(5 + payload.size());
  frame.push_back(kind);
  auto n = static_cast<std::uint32_t>(payload.size());
  // High byte first: 258 becomes 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8)
    frame.push_back(static_cast<std::uint8_t>(n >> shift));
  frame.insert(frame.end(), payload.begin(), payload.end());
  auto written = w.Write(frame);
  if (!written) return base::Fail(written.error());
  if (*written < frame.size()) return base::Fail(base::ErrShortWrite);
  return base::Ok();
}

base::Result<Frame> ReadFrame(base::Stream& r, std::uint32_t max) {
  std::uint8_t head[5];
  // An end before the first byte stays ErrEOF, which lets callers tell a finished stream from a
  // cut frame.
  QUARN_RETURN_IF_ERROR(base::ReadFull(r, head));
  std::uint32_t n = (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
                    (std::uint32_t{head[3]} << 8) | std::uint32_t{head[4]};
  // Must precede the resize, or the header alone could demand up to 4 GiB.
  if (n > max) {
    return base::Fail(
        base::WrapAs(fmt::format("{}: {} bytes", ErrInvalidFrame, n), ErrInvalidFrame));
  }
  Frame f;
  f.Kind = head[0];
  f.Payload.resize(n);
  if (n > 0) {
    auto st = base::ReadFull(r, f.Payload);
    if (!st) {
      // The header promised a payload: an end here is inside the frame.
      if (base::Is(st.error(), base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
      return base::Fail(st.error());
    }
  }
  return f;
}

}  // namespace quarn::updatewire
