/*
 * Pulls the version, type, creation time and issuer out of bytes that must hold a single OpenPGP
 * signature packet. readSignaturePacket decodes the old or new header format and insists that the
 * stated length matches the remaining bytes, then hands the body to readSignatureBody. Version 3
 * bodies have fixed fields; version 4 bodies carry two length-prefixed areas that readSubpackets
 * walks in turn, filling the same SignaturePacket. PacketReader does the sequential reading and
 * reports a shortage by returning false. The signature itself is not verified here.
 */
#include "internal/updater/signature_packet.h"

namespace quarn::updater::internal {

namespace {

constexpr int kSignatureTag = 2;
constexpr std::uint8_t kCreationTimeSubpacket = 2;
constexpr std::uint8_t kIssuerSubpacket = 16;
constexpr std::uint8_t kIssuerFingerprintSubpacket = 33;

// Bounds-checked big-endian reads over a span.
class PacketReader {
 public:
  explicit PacketReader(base::ByteView data) : data_(data) {}

  // Each read checks before it advances, so pos_ never passes the size and this subtraction cannot
  // wrap.
  std::size_t Left() const { return data_.size() - pos_; }
  bool Byte(std::uint8_t& out) {
    if (Left() < 1) return false;
    out = data_[pos_++];
    return true;
  }
  // Holds at most eight bytes without losing high bits. The bytes 01 02 give (1 << 8) | 2 = 258.
  bool Number(int bytes, std::uint64_t& out) {
    if (Left() < static_cast<std::size_t>(bytes)) return false;
    out = 0;
    for (int i = 0; i < bytes; ++i) out = (out << 8) | data_[pos_++];
    return true;
  }
  bool Take(std::size_t n, base::ByteView& out) {
    // Comparing n with what is left, instead of adding it to pos_, keeps a huge length from
    // overflowing the sum.
    if (Left() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  base::ByteView data_;
  std::size_t pos_ = 0;
};

base::Error malformedPacket(std::string_view why) {
  return base::Errorf("openpgp: invalid signature packet: {}", why);
}

// The subpackets of one area of a version 4 signature.
base::Status readSubpackets(base::ByteView area, bool hashed, SignaturePacket& sig,
                            std::optional<std::uint64_t>& from_fingerprint) {
  PacketReader r(area);
  while (r.Left() > 0) {
    std::uint8_t first = 0;
    std::uint64_t length = 0;
    r.Byte(first);
    if (first < 192) {
      length = first;
    } else if (first < 255) {
      std::uint8_t second = 0;
      if (!r.Byte(second)) return base::Fail(malformedPacket("subpacket length"));
      // Two-byte form: 192, 0 gives 192, and 254, 255 gives (62 << 8) + 255 + 192 = 16319. Unlike
      // in the packet header, 224 to 254 belong to this form too.
      length = ((static_cast<std::uint64_t>(first) - 192) << 8) + second + 192;
    } else if (!r.Number(4, length)) {
      return base::Fail(malformedPacket("subpacket length"));
    }
    base::ByteView body;
    // The length counts the type byte, so zero would leave no body[0] to read below.
    if (length == 0 || !r.Take(length, body))
      return base::Fail(malformedPacket("subpacket length"));
    // The top bit is the critical flag, not part of the type: 0x90 and 0x10 both mean type 16.
    std::uint8_t type = body[0] & 0x7F;
    base::ByteView content = body.subspan(1);
    PacketReader c(content);
    // Only the hashed area is covered by the signature, so a creation time in the unhashed area is
    // skipped. If it is repeated, the last one stands.
    if (type == kCreationTimeSubpacket && hashed) {
      std::uint64_t created = 0;
      if (content.size() != 4 || !c.Number(4, created)) {
        return base::Fail(malformedPacket("creation time"));
      }
      sig.Created = static_cast<std::int64_t>(created);
    } else if (type == kIssuerSubpacket) {
      std::uint64_t issuer = 0;
      if (content.size() != 8 || !c.Number(8, issuer)) return base::Fail(malformedPacket("issuer"));
      sig.Issuer = issuer;
    } else if (type == kIssuerFingerprintSubpacket && content.size() == 21 && content[0] == 4) {
      // A version 4 key ID is the fingerprint's last eight bytes.
      PacketReader tail(content.subspan(13));
      // The content is a version byte and 20 fingerprint bytes. Skipping 13 of the 21 leaves
      // exactly eight, so this read cannot fail.
      std::uint64_t issuer = 0;
      tail.Number(8, issuer);
      // Kept apart from sig.Issuer so that the order of the subpackets does not decide which one
      // wins.
      from_fingerprint = issuer;
    }
  }
  return base::Ok();
}

base::Result<SignaturePacket> readSignatureBody(base::ByteView body) {
  PacketReader r(body);
  SignaturePacket sig;
  std::uint8_t version = 0;
  if (!r.Byte(version)) return base::Fail(malformedPacket("empty"));
  sig.Version = version;
  if (version == 3) {
    std::uint8_t hashed_length = 0;
    std::uint64_t created = 0;
    std::uint64_t issuer = 0;
    std::uint64_t algorithms_and_left = 0;
    // The hashed part of version 3 is one type byte and four time bytes, hence the required 5. The
    // last four bytes, algorithms and hash prefix, only have to be present.
    if (!r.Byte(hashed_length) || hashed_length != 5 || !r.Byte(sig.Type) ||
        !r.Number(4, created) || !r.Number(8, issuer) || !r.Number(4, algorithms_and_left)) {
      return base::Fail(malformedPacket("version 3 fields"));
    }
    sig.Created = static_cast<std::int64_t>(created);
    sig.Issuer = issuer;
    return sig;
  }
  if (version != 4) return base::Fail(malformedPacket("unsupported version"));
  std::uint64_t algorithms = 0;
  std::uint64_t hashed_length = 0;
  base::ByteView hashed;
  // The order of the operands is the order of the fields, and Take relies on the length read just
  // before it.
  if (!r.Byte(sig.Type) || !r.Number(2, algorithms) || !r.Number(2, hashed_length) ||
      !r.Take(hashed_length, hashed)) {
    return base::Fail(malformedPacket("hashed subpackets"));
  }
  std::uint64_t unhashed_length = 0;
  base::ByteView unhashed;
  if (!r.Number(2, unhashed_length) || !r.Take(unhashed_length, unhashed)) {
    return base::Fail(malformedPacket("unhashed subpackets"));
  }
  std::uint64_t left16 = 0;
  if (!r.Number(2, left16)) return base::Fail(malformedPacket("hash prefix"));
  std::optional<std::uint64_t> from_fingerprint;
  // Four-byte times lie between 0 and 4294967295, so a negative value can only mean that no
  // creation time was found. A time of 0 still counts as present.
  sig.Created = -1;
  QUARN_RETURN_IF_ERROR(readSubpackets(hashed, true, sig, from_fingerprint));
  QUARN_RETURN_IF_ERROR(readSubpackets(unhashed, false, sig, from_fingerprint));
  if (sig.Created < 0) return base::Fail(malformedPacket("no creation time"));
  // An explicit issuer subpacket wins over the fingerprint, whichever area either came from.
  if (!sig.Issuer) sig.Issuer = from_fingerprint;
  return sig;
}

}  // namespace

base::Result<SignaturePacket> readSignaturePacket(base::ByteView data) {
  PacketReader r(data);
  std::uint8_t header = 0;
  if (!r.Byte(header) || (header & 0x80) == 0)
    return base::Fail(malformedPacket("no packet header"));
  int tag = 0;
  std::uint64_t length = 0;
  bool to_end = false;
  // Bit 6 marks the new format, with the tag in the low six bits: 0xC2 is tag 2.
  if (header & 0x40) {
    tag = header & 0x3F;
    std::uint8_t first = 0;
    if (!r.Byte(first)) return base::Fail(malformedPacket("length"));
    if (first < 192) {
      length = first;
    } else if (first < 224) {
      std::uint8_t second = 0;
      if (!r.Byte(second)) return base::Fail(malformedPacket("length"));
      length = ((static_cast<std::uint64_t>(first) - 192) << 8) + second + 192;
    } else if (first == 255) {
      if (!r.Number(4, length)) return base::Fail(malformedPacket("length"));
    } else {
      // First bytes 224 to 254 announce a body in chunks, which has no single length to compare
      // with the input.
      return base::Fail(malformedPacket("partial body length"));
    }
  } else {
    // Old format keeps the tag in bits 2 to 5 and the length type in the low two: 0x88 is tag 2
    // with a one-byte length.
    tag = (header >> 2) & 0x0F;
    switch (header & 3) {
      case 0:
      case 1:
      case 2:
        // Length types 0, 1 and 2 stand for 1, 2 and 4 length bytes.
        if (!r.Number(1 << (header & 3), length)) return base::Fail(malformedPacket("length"));
        break;
      default:
        // Length type 3 states no length: the body runs to the end of the input.
        to_end = true;
    }
  }
  if (tag != kSignatureTag) return base::Fail(malformedPacket("not a signature packet"));
  if (to_end) length = r.Left();
  if (length > r.Left()) return base::Fail(malformedPacket("truncated"));
  if (length < r.Left()) return base::Fail(malformedPacket("data after the packet"));
  base::ByteView body;
  // The two checks above leave length equal to Left(), so Take cannot fail.
  r.Take(length, body);
  return readSignatureBody(body);
}

}  // namespace quarn::updater::internal
