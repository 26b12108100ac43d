// AI grants in DER with chosen fields, for tests that need AI certificates
// with particular rights, names or targets.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/stream.h"

namespace quarn::relay::testing {

namespace grant_der {
// Bodies under 128 bytes get a single length byte, longer ones 0x82 and two bytes, high byte
// first. 33 targets of 47 encoded bytes make 1551, written as 82 06 0f. Bodies must stay below
// 65536 bytes.
inline base::Bytes tlv(std::uint8_t tag, const base::Bytes& body) {
  base::Bytes out{tag};
  if (body.size() < 128) {
    out.push_back(static_cast<std::uint8_t>(body.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// Takes -128 to 255. The top bit of the first byte is the sign, so 128 needs a leading zero, 02 02
// 00 80, while -1 is 02 01 ff.
inline base::Bytes integer(int v) {
  if (v >= 0 && v < 128) return tlv(0x02, {static_cast<std::uint8_t>(v)});
  if (v >= 128 && v < 256) return tlv(0x02, {0, static_cast<std::uint8_t>(v)});
  return tlv(0x02, {static_cast<std::uint8_t>(v)});  // small negatives
}
inline base::Bytes utf8(std::string_view s) { return tlv(0x0c, base::Bytes(s.begin(), s.end())); }
inline base::Bytes printable(std::string_view s) {
  return tlv(0x13, base::Bytes(s.begin(), s.end()));
}
inline base::Bytes cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
}  // namespace grant_der

inline const std::string kAccount(43, 'A');
// The final 'E' has the value 4, which keeps the two spare bits of a 43-character identifier at
// zero.
inline const std::string kRevision = std::string(42, 'b') + "E";

struct GrantSpec {
  int Version = 1;
  int Rights = 32;
  std::vector<std::string> Targets = {"g:" + kAccount, "m:" + std::string(64, 'a')};
  std::string Name = "Helper";
  // Appended after the outer sequence, outside its length.
  base::Bytes Trailer;
  std::string Account = kAccount;
};

inline base::Bytes grantDER(const GrantSpec& g) {
  using namespace grant_der;
  base::Bytes targets;
  for (const auto& t : g.Targets) targets = cat({targets, utf8(t)});
  return cat({tlv(0x30, cat({integer(g.Version), printable(g.Account), utf8(kRevision),
                             utf8(g.Name), utf8("Pat"), integer(g.Rights), tlv(0x30, targets)})),
              g.Trailer});
}

}  // namespace quarn::relay::testing
