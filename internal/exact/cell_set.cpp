/*
 * Stores cell i as bit i % 64 of word i / 64 and converts the set to and from bytes. The bits of
 * the last word past cells_ stay zero after each operation, because Any, Count and the comparison
 * look at whole words. A set of no cells has no words.
 */
#include "internal/exact/cell_set.h"

#include <algorithm>
#include <bit>

namespace quarn::exact {

namespace {

std::int64_t wordsFor(std::int64_t cells) { return cells / 64 + (cells % 64 != 0); }

}  // namespace

Set::Set(std::int64_t cells) : cells_(std::max<std::int64_t>(cells, 0)) {
  words_.assign(static_cast<std::size_t>(wordsFor(cells_)), 0);
}

bool Set::Any() const {
  return std::any_of(words_.begin(), words_.end(), [](std::uint64_t w) { return w != 0; });
}

void Set::Clear() { std::fill(words_.begin(), words_.end(), 0); }

std::int64_t Set::Count() const {
  std::int64_t n = 0;
  for (std::uint64_t w : words_) n += std::popcount(w);
  return n;
}

bool Set::Has(std::int64_t i) const {
  if (i < 0 || i >= cells_) return false;
  return (words_[static_cast<std::size_t>(i / 64)] >> (i % 64)) & 1;
}

void Set::Add(std::int64_t i) {
  if (i < 0 || i >= cells_) return;
  words_[static_cast<std::size_t>(i / 64)] |= std::uint64_t{1} << (i % 64);
}

void Set::Remove(std::int64_t i) {
  if (i < 0 || i >= cells_) return;
  words_[static_cast<std::size_t>(i / 64)] &= ~(std::uint64_t{1} << (i % 64));
}

void Set::Fill() {
  std::fill(words_.begin(), words_.end(), ~std::uint64_t{0});
  // With 70 cells the last word keeps 6 bits, so it becomes 63. For a multiple of 64 all bits are
  // in use, and an empty words_ is not touched.
  if (cells_ % 64 != 0) words_.back() = (std::uint64_t{1} << (cells_ % 64)) - 1;
}

Set& Set::operator|=(const Set& o) {
  std::size_t n = std::min(words_.size(), o.words_.size());
  for (std::size_t i = 0; i < n; ++i) words_[i] |= o.words_[i];
  // A longer operand may carry bits beyond this set's size.
  if (n == words_.size() && cells_ % 64 != 0 && n > 0) {
    words_.back() &= (std::uint64_t{1} << (cells_ % 64)) - 1;
  }
  return *this;
}

Set& Set::operator&=(const Set& o) {
  for (std::size_t i = 0; i < words_.size(); ++i) {
    // Words that o lacks count as empty, so cells beyond its reach are dropped.
    words_[i] &= i < o.words_.size() ? o.words_[i] : 0;
  }
  return *this;
}

Set& Set::Subtract(const Set& o) {
  std::size_t n = std::min(words_.size(), o.words_.size());
  for (std::size_t i = 0; i < n; ++i) words_[i] &= ~o.words_[i];
  return *this;
}

base::Bytes Set::ToBytes() const {
  base::Bytes out(static_cast<std::size_t>(cells_ / 8 + (cells_ % 8 != 0)));
  for (std::size_t j = 0; j < out.size(); ++j) {
    // The cast keeps the low 8 bits: byte 9 is word 1 shifted by 8, cells 72 to 79.
    out[j] = static_cast<std::uint8_t>(words_[j / 8] >> (8 * (j % 8)));
  }
  return out;
}

base::Result<Set> SetFromBytes(base::ByteView bytes, std::int64_t cells) {
  if (cells < 0) return base::Fail(ErrSetSize);
  if (static_cast<std::uint64_t>(cells / 8 + (cells % 8 != 0)) != bytes.size()) {
    return base::Fail(ErrSetSize);
  }
  Set set(cells);
  for (std::size_t j = 0; j < bytes.size(); ++j) {
    set.words_[j / 8] |= std::uint64_t{bytes[j]} << (8 * (j % 8));
  }
  // 70 cells take 9 bytes, whose top two bits belong to no cell and must be zero.
  if (cells % 64 != 0 && set.words_.back() >> (cells % 64) != 0) return base::Fail(ErrSetBeyond);
  return set;
}

}  // namespace quarn::exact
