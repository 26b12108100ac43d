// Ops from a peer against a held store: cell sets in byte form, tiles with
// any run and any number of pixel bytes, and composing into a picture. Only
// errors may come back; memory stays in bounds.

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/exact/cell_set.h"
#include "internal/exact/held.h"

namespace {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool More() const { return pos_ < size_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  int Small() { return static_cast<std::int8_t>(Byte()); }
  std::span<const std::uint8_t> Take(std::size_t n) {
    n = n < size_ - pos_ ? n : size_ - pos_;
    auto s = std::span<const std::uint8_t>(data_ + pos_, n);
    pos_ += n;
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::exact;
  Reader in(data, size);
  Held held;
  held.Keep = (in.Byte() & 1) != 0;
  const Grid grid{in.Byte() * 3, in.Byte() * 2};
  held.Reset(grid, Point{in.Small(), in.Small()});
  while (in.More()) {
    switch (in.Byte() % 3) {
      case 0: {
        const std::int64_t cells = grid.Cells() + in.Small() % 3;
        auto set = SetFromBytes(in.Take(in.Byte() % 64), cells);
        if (set) {
          Op op;
          op.Clear = *set;
          (void)held.Apply(op);
        }
        break;
      }
      case 1: {
        const Run run{in.Small(), in.Small(), in.Small(), in.Small()};
        std::size_t bytes = 0;
        if (grid.Fits(run)) {
          const Rect r = grid.Pixels(run);
          bytes = static_cast<std::size_t>(r.Dx()) * r.Dy() * 4;
        }
        bytes += in.Byte() % 2;  // sometimes one byte too many
        quarn::base::Bytes pixels(bytes, in.Byte());
        (void)held.Tile(run, pixels);
        break;
      }
      case 2: {
        const Rect rect{in.Small(), in.Small(), in.Small() + 64, in.Small() + 64};
        const int stride = (rect.Dx() > 0 ? rect.Dx() : 0) * 4 + in.Byte() % 8;
        quarn::base::Bytes pix(static_cast<std::size_t>(in.Byte()) * 64);
        held.Compose(RGBAImage{pix, stride, rect});
        break;
      }
    }
  }
  return 0;
}
