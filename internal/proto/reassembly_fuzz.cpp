// Feeds the messages read from arbitrary bytes to the receivers' reassembly
// of video pieces and clipboard pieces.
#include <cstddef>
#include <cstdint>

#include "internal/base/error.h"
#include "internal/proto/clipboard.h"
#include "internal/proto/frame.h"
#include "internal/proto/video_control.h"
#include "internal/testkit/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::proto;
  namespace base = quarn::base;
  quarn::testkit::MemoryStream s(base::Bytes(data, data + size));
  VideoParts parts;
  ClipboardTransfer clipboard;
  for (int i = 0; i < 256; ++i) {
    auto m = ReadMsg(s);
    if (!m) {
      // A refused payload leaves the stream in step: the pieces after it
      // still reach the receivers, which must not be upset by the gap.
      if (base::Is(m.error(), base::ErrEOF) || base::Is(m.error(), base::ErrUnexpectedEOF)) break;
      continue;
    }
    if (const auto* p = MessageAs<VideoPart>(*m)) {
      auto f = parts.Add(*p);
      // A frame put together again is one its sender could have written.
      if (f && *f && !(*f)->EncodePayload()) __builtin_trap();
    } else if (const auto* c = MessageAs<ClipboardChunk>(*m)) {
      auto text = clipboard.Add(*c);
      if (text && *text && (!ValidateClipboardText(**text) || (*text)->size() != c->Total)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
