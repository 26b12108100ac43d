// A set of cells of one grid: one bit a cell in 64-bit words, and its byte
// form on the wire.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::exact {

inline const base::Error ErrSetSize{"exact: cell set of another size"};
inline const base::Error ErrSetBeyond{"exact: cells beyond the picture"};

class Set {
 public:
  Set() = default;
  // An empty set of `cells` cells (none when negative).
  explicit Set(std::int64_t cells);

  std::int64_t Size() const { return cells_; }
  std::span<const std::uint64_t> Words() const { return words_; }

  bool Any() const;
  void Clear();
  std::int64_t Count() const;
  bool Has(std::int64_t i) const;
  // Indexes outside the set's size are ignored, so no bit beyond it is set.
  void Add(std::int64_t i);
  void Remove(std::int64_t i);
  void Fill();

  // Set operations with a set of the same size; a set of another size is
  // taken word by word as far as both reach.
  Set& operator|=(const Set& o);
  Set& operator&=(const Set& o);
  // Removes the cells of o.
  Set& Subtract(const Set& o);
  friend Set operator&(Set a, const Set& b) { return a &= b; }

  // ceil(Size / 8) bytes, cell 8j + b in bit b of byte j.
  base::Bytes ToBytes() const;

  friend bool operator==(const Set&, const Set&) = default;

 private:
  friend base::Result<Set> SetFromBytes(base::ByteView bytes, std::int64_t cells);

  std::int64_t cells_ = 0;
  std::vector<std::uint64_t> words_;
};

// Reads the byte form of a set of `cells` cells, as a peer sent it.
base::Result<Set> SetFromBytes(base::ByteView bytes, std::int64_t cells);

}  // namespace quarn::exact
