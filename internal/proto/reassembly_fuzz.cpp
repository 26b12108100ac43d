// Feeds the messages read from arbitrary bytes to the receivers' reassembly
// of video pieces and clipboard pieces.
#include <cstddef>
#include <cstdint>

#include "internal/proto/clipboard.h"
#include "internal/proto/frame.h"
#include "internal/proto/video_control.h"
#include "internal/testkit/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::proto;
  quarn::testkit::MemoryStream s(quarn::base::Bytes(data, data + size));
  VideoParts parts;
  ClipboardTransfer clipboard;
  for (int i = 0; i < 256; ++i) {
    auto m = ReadMsg(s);
    if (!m) break;
    if (const auto* p = MessageAs<VideoPart>(*m)) {
      auto f = parts.Add(*p);
      // A frame put together again must encode again.
      if (f && *f) (void)(*f)->encodePayload();
    } else if (const auto* c = MessageAs<ClipboardChunk>(*m)) {
      (void)clipboard.Add(*c);
    }
  }
  return 0;
}
