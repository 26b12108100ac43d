// Lossless tiles from a peer through the session's hand-off: each payload is
// decoded as an ExactTile, checked against the grid and the tile sequence,
// decoded into pixels and applied to a held store. Only errors may come
// back; memory stays in bounds.
//
// Input: grid width and height (2 bytes each, big-endian), then payloads,
// each with a 2-byte big-endian length. A tile's Seq field is replaced by
// the next expected one when the payload's first byte is odd, so that most
// tiles get past the sequence check.

#include <cstddef>
#include <cstdint>

#include "client/internal/viewer/refinement_internal.h"
#include "internal/exact/held.h"
#include "internal/proto/video_control.h"

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn;
  if (size < 4) return 0;
  const exact::Grid grid{be16(data) % 4097, be16(data + 2) % 4097};
  exact::Held held;
  held.Keep = true;
  exact::Op reset;
  reset.Reset = true;
  reset.Grid = grid;
  (void)held.Apply(reset);
  std::uint64_t last_seq = 0;
  std::size_t pos = 4;
  while (size - pos >= 2) {
    const std::size_t n = be16(data + pos);
    pos += 2;
    if (n > size - pos) break;
    base::Bytes payload(data + pos, data + pos + n);
    pos += n;
    const bool next_seq = n > 0 && (payload[0] & 1) != 0;
    auto tile = proto::ExactTile::Decode(base::Blob(std::move(payload)));
    if (!tile) continue;
    tile->Generation = 0;
    if (next_seq) tile->Seq = last_seq + 1;
    auto op = viewer::internal::exactTileOp(grid, last_seq, *tile);
    if (!op) continue;
    if (!viewer::internal::decodeExactTile(*op, *tile)) continue;
    const exact::Rect r = grid.Pixels(op->Run);
    if (op->Pixels.size() != static_cast<std::size_t>(r.Dx()) * r.Dy() * 4) __builtin_trap();
    if (!held.Apply(*op)) __builtin_trap();  // a checked, decoded tile always fits
  }
  return 0;
}
