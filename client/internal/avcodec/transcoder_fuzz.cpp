// Arbitrary bytes as a sound track for the transcoder: a kind byte, a
// configuration behind a 16-bit length, then packets behind 16-bit lengths.
// Every frame that comes out must be one ADTS frame of its own length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "client/internal/avcodec/transcoder.h"

namespace {

const char* const kCodecs[] = {"vorbis", "opus", "ac3", "eac3", "dts", "flac"};

void check(const std::vector<quarn::presentation::TimedFrame>& frames) {
  for (const auto& f : frames) {
    if (f.Data.size() < 7 || f.Data[0] != 0xFF || (f.Data[1] & 0xF0) != 0xF0) std::abort();
    const std::size_t length =
        ((f.Data[3] & 3U) << 11) | (std::size_t{f.Data[4]} << 3) | (f.Data[5] >> 5);
    if (length != f.Data.size()) std::abort();
  }
}

// The next piece behind a 16-bit length, cut to what is left.
std::span<const std::uint8_t> piece(std::span<const std::uint8_t>& in) {
  if (in.size() < 2) {
    in = {};
    return {};
  }
  std::size_t n = (std::size_t{in[0]} << 8) | in[1];
  in = in.subspan(2);
  if (n > in.size()) n = in.size();
  auto out = in.first(n);
  in = in.subspan(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  const char* codec = kCodecs[data[0] % 6];
  const auto config = piece(in);
  auto tc = quarn::avcodec::OpenTranscoder(codec, config, 48000, 2);
  if (!tc) return 0;
  const auto format = (*tc)->Format();
  if (format.Channels < 1 || format.Channels > 2 || format.Rate < 8000 || format.Rate > 48000) {
    std::abort();
  }
  std::vector<quarn::presentation::TimedFrame> frames;
  std::uint64_t at = 0;
  int count = 0;
  while (!in.empty() && count++ < 64) {
    (void)(*tc)->Encode(piece(in), at, frames);
    at += 20000;
    if (count == 3) (*tc)->Reset();
  }
  (void)(*tc)->Finish(frames);
  check(frames);
  (*tc)->Close();
  return 0;
}
