#include <algorithm>
#include <cstring>

#include "internal/presentation/sound_readers_internal.h"

namespace quarn::presentation {

namespace {

constexpr std::size_t kOggScanBuffer = 65536;
constexpr std::size_t kOggHeader = 27;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::int64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return static_cast<std::int64_t>(v);
}

struct OggPageHead {
  std::uint8_t Type = 0;
  std::int64_t Granule = 0;
  std::uint32_t Serial = 0;
  base::ByteView Segments;  // the segment table
  std::uint64_t Body = 0;   // bytes
  std::uint64_t Size() const { return kOggHeader + Segments.size() + Body; }
};

// The page header in `b` (27 bytes and the segment table, or fewer when
// they end early): none when it is no page, nullopt-with-short when cut.
enum class OggParse { kPage, kShort, kBad };
OggParse parseOggHead(base::ByteView b, OggPageHead& h) {
  if (b.size() < kOggHeader) return OggParse::kShort;
  if (std::memcmp(b.data(), "OggS", 4) != 0 || b[4] != 0) return OggParse::kBad;
  const std::size_t segments = b[26];
  if (b.size() < kOggHeader + segments) return OggParse::kShort;
  h.Type = b[5];
  h.Granule = le64(b.data() + 6);
  h.Serial = le32(b.data() + 14);
  h.Segments = b.subspan(kOggHeader, segments);
  h.Body = 0;
  for (std::uint8_t s : h.Segments) h.Body += s;
  return OggParse::kPage;
}

// Xiph lacing of one length: 255 per full 255 bytes, then the rest (0 for a
// multiple of 255).
void xiphLace(base::Bytes& out, std::size_t n) {
  for (; n >= 255; n -= 255) out.push_back(255);
  out.push_back(static_cast<std::uint8_t>(n));
}

// Segments into packets: a 255-byte segment goes on, a shorter one ends the
// packet. A packet that grows past the limit is dropped to its end.
class OggAssembler {
 public:
  template <class OnPacket>
  void Add(base::ByteView body, base::ByteView segments, OnPacket&& done) {
    std::size_t at = 0;
    for (std::uint8_t seg : segments) {
      const base::ByteView piece = body.subspan(at, seg);
      at += seg;
      if (!Drop) {
        if (Partial.size() + piece.size() > kMaxSoundPacket) {
          Partial.clear();
          Drop = true;
          Overflowed = true;
        } else {
          Partial.insert(Partial.end(), piece.begin(), piece.end());
        }
      }
      if (seg < 255) {
        if (!Drop && !Partial.empty()) done(std::move(Partial));
        Partial.clear();
        Drop = false;
      }
    }
  }
  base::Bytes Partial;
  bool Drop = false;
  bool Overflowed = false;
};

}  // namespace

base::Result<std::unique_ptr<OggReader>> openOgg(mkv::Source& src, std::uint64_t size) {
  std::unique_ptr<OggReader> r(new OggReader(src));
  r->size_ = size;
  ScanBuffer scan(src, 0, size, kOggScanBuffer);
  std::optional<std::uint32_t> serial;
  std::vector<base::Bytes> headers;
  OggAssembler assembler;
  std::size_t needed = 3;  // 2 once the stream is known to be Opus
  while (r->pages_.size() < kMaxSoundIndex) {
    QUARN_ASSIGN_OR_RETURN(base::ByteView look, scan.Peek(kOggHeader + 255));
    OggPageHead h;
    const OggParse parsed = parseOggHead(look, h);
    if (parsed == OggParse::kShort) break;
    if (parsed == OggParse::kBad) {
      if (r->pages_.empty()) return base::Fail(ErrChooseOgg);
      break;
    }
    if (h.Size() > scan.Left()) break;
    if (!serial && (h.Type & 0x02) != 0 && headers.empty() && assembler.Partial.empty()) {
      serial = h.Serial;
    }
    if (!serial || h.Serial != *serial) {
      scan.Skip(h.Size());
      continue;
    }
    if (headers.size() < needed) {
      // Header pages fit the buffer: at most 27 + 255 + 255 x 255 bytes.
      QUARN_ASSIGN_OR_RETURN(look, scan.Peek(static_cast<std::size_t>(h.Size())));
      if (look.size() < h.Size()) return base::Fail(ErrChooseOgg);
      parseOggHead(look, h);
      base::Status identified = base::Ok();
      assembler.Add(look.subspan(kOggHeader + h.Segments.size()), h.Segments, [&](base::Bytes p) {
        if (headers.size() >= needed) return;
        if (headers.empty()) {
          if (p.size() >= 30 && p[0] == 1 && std::memcmp(p.data() + 1, "vorbis", 6) == 0) {
            r->Info.Codec = "vorbis";
            r->Info.Channels = p[11];
            r->Info.Rate = le32(p.data() + 12);
          } else if (p.size() >= 19 && std::memcmp(p.data(), "OpusHead", 8) == 0) {
            r->Info.Codec = "opus";
            r->Info.Channels = p[9];
            r->Info.Rate = 48000;
            r->skip_ = std::uint64_t{p[10]} | std::uint64_t{p[11]} << 8;
            r->Info.Config = p;
            needed = 2;
          }
          if (r->Info.Codec.empty() || r->Info.Rate == 0 || r->Info.Channels == 0) {
            identified = base::Fail(ErrChooseOgg);
          }
        }
        headers.push_back(std::move(p));
      });
      QUARN_RETURN_IF_ERROR(identified);
      // A header packet beyond the limit makes the stream unusable.
      if (assembler.Overflowed) return base::Fail(ErrChooseOgg);
    } else {
      OggReader::Page page;
      page.Offset = scan.Pos();
      page.Granule = h.Granule;
      page.Continued = (h.Type & 0x01) != 0;
      page.Anchor = h.Granule != -1;
      if (page.Anchor) r->anchors_.push_back(r->pages_.size());
      r->pages_.push_back(page);
    }
    scan.Skip(h.Size());
  }
  if (r->Info.Codec.empty() || headers.size() < needed || r->anchors_.empty()) {
    return base::Fail(ErrChooseOgg);
  }
  r->serial_ = *serial;
  if (r->Info.Codec == "vorbis") {
    base::Bytes& c = r->Info.Config;
    c.push_back(2);
    xiphLace(c, headers[0].size());
    xiphLace(c, headers[1].size());
    for (const base::Bytes& p : headers) c.insert(c.end(), p.begin(), p.end());
  }
  // Times come from the pages that have a granule position; the others
  // start where the last such page ended.
  std::uint64_t end = 0;
  for (OggReader::Page& page : r->pages_) {
    page.Start = end;
    if (!page.Anchor) continue;
    std::uint64_t granule = page.Granule < 0 ? 0 : static_cast<std::uint64_t>(page.Granule);
    granule = granule > r->skip_ ? granule - r->skip_ : 0;
    // Never back in time: seeking searches the starts in order.
    end = std::max(end, scaleTime(granule, 1000000, r->Info.Rate));
  }
  r->Length = end;
  return r;
}

base::Status OggReader::readPage(const Page& page) {
  std::uint8_t head[kOggHeader + 255] = {};
  QUARN_ASSIGN_OR_RETURN(const std::size_t n, src_.ReadAt(head, page.Offset));
  OggPageHead h;
  // The page was whole at open; a file changed since reads as cut.
  if (parseOggHead(base::ByteView(head, n), h) != OggParse::kPage) {
    return base::Fail(base::ErrUnexpectedEOF);
  }
  base::Bytes body(static_cast<std::size_t>(h.Body));
  QUARN_RETURN_IF_ERROR(mkv::ReadFullAt(src_, body, page.Offset + kOggHeader + h.Segments.size()));
  OggAssembler assembler;
  assembler.Partial = std::move(partial_);
  assembler.Drop = drop_;
  if (!page.Continued) {
    assembler.Partial.clear();
    assembler.Drop = false;
  }
  assembler.Add(body, h.Segments, [&](base::Bytes p) {
    mkv::Packet packet;
    packet.AtMicros = packet.SendAtMicros = page.Start;
    packet.Keyframe = packet.Audio = true;
    packet.Data = std::move(p);
    packets_.push_back(std::move(packet));
  });
  partial_ = std::move(assembler.Partial);
  drop_ = assembler.Drop;
  return base::Ok();
}

base::Result<std::optional<mkv::Packet>> OggReader::Next() {
  while (packets_.empty()) {
    if (page_ >= pages_.size()) return std::nullopt;
    QUARN_RETURN_IF_ERROR(readPage(pages_[page_]));
    ++page_;
  }
  mkv::Packet p = std::move(packets_.front());
  packets_.pop_front();
  return p;
}

base::Result<std::uint64_t> OggReader::Seek(std::uint64_t position) {
  const auto after = std::upper_bound(
      anchors_.begin(), anchors_.end(), position,
      [this](std::uint64_t t, std::size_t page) { return t < pages_[page].Start; });
  const std::size_t anchor = after == anchors_.begin() ? anchors_.front() : *(after - 1);
  page_ = anchor;
  packets_.clear();
  partial_.clear();
  // The next packet to complete is the tail of one that began earlier.
  drop_ = true;
  return pages_[anchor].Start;
}

}  // namespace quarn::presentation
