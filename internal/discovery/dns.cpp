/*
 * Turns DNS messages from bytes into DnsMessage and back. ParseDnsMessage walks the datagram with
 * one position that the public methods of Parser take by reference and move on, so header,
 * questions and the three record sections have to be read in wire order. EncodeDnsMessage writes
 * the same order through Writer, whose output buffer and table of name suffixes grow together: an
 * offset in the table is an index into the buffer, which must therefore start at the message's
 * first byte. Both directions stop at the first failure and return the error without a partial
 * message.
 */
#include "internal/discovery/dns.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarn::discovery {

namespace {

// A chain of pointers longer than this is a loop: a name has at most 127
// labels, and a sender has no reason to point to a pointer at all.
constexpr int kMaxPointers = 128;

base::Error dnsError(std::string_view what) { return base::Error("dns: " + std::string(what)); }

// Needs the whole message and not just a section, because name pointers are offsets from the first
// byte of the header.
class Parser {
 public:
  explicit Parser(base::ByteView d) : d_(d) {}

  bool U16(std::size_t& pos, std::uint16_t& v) const {
    // The size is tested first because size() - 2 is unsigned and would wrap on a shorter message.
    // On failure pos and v stay as they were.
    if (d_.size() < 2 || pos > d_.size() - 2) return false;
    v = static_cast<std::uint16_t>((d_[pos] << 8) | d_[pos + 1]);
    pos += 2;
    return true;
  }

  bool U32(std::size_t& pos, std::uint32_t& v) const {
    std::uint16_t hi = 0;
    std::uint16_t lo = 0;
    // High half first. If just the second half is missing, pos has already moved by two, so a
    // caller has to give up on false.
    if (!U16(pos, hi) || !U16(pos, lo)) return false;
    v = (static_cast<std::uint32_t>(hi) << 16) | lo;
    return true;
  }

  // Reads the name at pos; pos moves past it in the stream (a pointer ends
  // the name's own bytes).
  base::Result<DnsName> Name(std::size_t& pos) const {
    DnsName name;
    // Two positions are kept: at follows pointers around the message, while after remembers where
    // the stream goes on. pos itself changes on success alone.
    std::size_t at = pos;
    std::size_t after = 0;
    bool jumped = false;
    int pointers = 0;
    // Starts at 1 for the final zero byte, so it counts the same as DnsName::WireLength.
    std::size_t wire = 1;
    for (;;) {
      if (at >= d_.size()) return base::Fail(dnsError("name runs past the message"));
      std::uint8_t len = d_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= d_.size()) return base::Fail(dnsError("name runs past the message"));
        // Just the first pointer sets after, since the stream resumes behind its two bytes. Later
        // pointers lie elsewhere in the message.
        if (!jumped) after = at + 2;
        jumped = true;
        // A pointer adds nothing to wire, so a pointer to itself would never reach the length
        // limit. This count ends such a loop at the 129th pointer.
        if (++pointers > kMaxPointers) return base::Fail(dnsError("name pointers loop"));
        // The low six bits and the next byte form a 14-bit offset: C0 0C gives 12, the first byte
        // after the header. An offset past the end is caught at the top of the loop.
        at = (static_cast<std::size_t>(len & 0x3F) << 8) | d_[at + 1];
        continue;
      }
      // The top bits are 01 or 10 here, so what remains below is a plain length of 0 to 63.
      if ((len & 0xC0) != 0) return base::Fail(dnsError("unknown label type"));
      if (len == 0) {
        if (!jumped) after = at + 1;
        break;
      }
      if (len > d_.size() - at - 1) return base::Fail(dnsError("name runs past the message"));
      // Counts the expanded name, labels reached through pointers included, so a few bytes of
      // pointers cannot unfold into a name beyond 255 bytes.
      wire += std::size_t{len} + 1;
      if (wire > kMaxNameWireLength) return base::Fail(dnsError("name too long"));
      name.Labels.emplace_back(reinterpret_cast<const char*>(d_.data() + at + 1), len);
      at += std::size_t{len} + 1;
    }
    pos = after;
    return name;
  }

  base::Result<DnsQuestion> Question(std::size_t& pos) const {
    DnsQuestion q;
    QUARN_ASSIGN_OR_RETURN(q.Name, Name(pos));
    if (!U16(pos, q.Type) || !U16(pos, q.Class)) return base::Fail(dnsError("question cut short"));
    return q;
  }

  base::Result<DnsRecord> Record(std::size_t& pos) const {
    DnsRecord r;
    QUARN_ASSIGN_OR_RETURN(r.Name, Name(pos));
    std::uint16_t length = 0;
    if (!U16(pos, r.Type) || !U16(pos, r.Class) || !U32(pos, r.TTL) || !U16(pos, length)) {
      return base::Fail(dnsError("record cut short"));
    }
    // The reads above succeeded, so pos is at most size() and the subtraction cannot wrap.
    if (length > d_.size() - pos) return base::Fail(dnsError("record body cut short"));
    std::size_t end = pos + length;
    QUARN_ASSIGN_OR_RETURN(r.Data, Body(r.Type, pos, end));
    // Body works on its own copy of the position, so the declared length alone decides where the
    // next record starts.
    pos = end;
    return r;
  }

 private:
  // Expects pos <= end, with end inside the message; Record checks both before the call.
  base::Result<RecordData> Body(std::uint16_t type, std::size_t pos, std::size_t end) const {
    // Name is bounded by the message and not by the record, so it may read past end. Comparing the
    // final position catches that as well as leftover bytes: with a length of 2, the name 01 'x'
    // 00 ends one byte too far.
    auto filled = [&](std::size_t at) -> base::Status {
      if (at != end) return base::Fail(dnsError("record body length does not match"));
      return base::Ok();
    };
    switch (type) {
      case kTypeA:
      case kTypeAAAA: {
        std::size_t want = type == kTypeA ? 4 : 16;
        if (end - pos != want) return base::Fail(dnsError("address of the wrong length"));
        if (type == kTypeA) {
          AData a;
          std::copy(d_.begin() + static_cast<std::ptrdiff_t>(pos),
                    d_.begin() + static_cast<std::ptrdiff_t>(end), a.Address.begin());
          return a;
        }
        AaaaData a;
        std::copy(d_.begin() + static_cast<std::ptrdiff_t>(pos),
                  d_.begin() + static_cast<std::ptrdiff_t>(end), a.Address.begin());
        return a;
      }
      case kTypePTR: {
        PtrData p;
        QUARN_ASSIGN_OR_RETURN(p.Target, Name(pos));
        QUARN_RETURN_IF_ERROR(filled(pos));
        return p;
      }
      case kTypeSRV: {
        SrvData s;
        if (end - pos < 6) return base::Fail(dnsError("service record cut short"));
        // The results can be ignored: the check above has made sure of these six bytes.
        U16(pos, s.Priority);
        U16(pos, s.Weight);
        U16(pos, s.Port);
        QUARN_ASSIGN_OR_RETURN(s.Target, Name(pos));
        QUARN_RETURN_IF_ERROR(filled(pos));
        return s;
      }
      case kTypeTXT: {
        TxtData t;
        // A body of length zero gives no strings, while a single zero byte gives one empty string.
        while (pos < end) {
          std::size_t len = d_[pos];
          // The length byte itself is at pos, so end - pos - 1 bytes are left for the text.
          if (len > end - pos - 1) return base::Fail(dnsError("text string cut short"));
          t.Strings.emplace_back(reinterpret_cast<const char*>(d_.data() + pos + 1), len);
          pos += len + 1;
        }
        return t;
      }
      default:
        // The bytes are copied unread, so a name pointer inside them is neither followed nor
        // checked.
        return RawData{base::Bytes(d_.begin() + static_cast<std::ptrdiff_t>(pos),
                                   d_.begin() + static_cast<std::ptrdiff_t>(end))};
    }
  }

  base::ByteView d_;
};

// Appends to one buffer. A method that fails may leave half an entry behind, so the output is of
// use only when every call succeeded.
class Writer {
 public:
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }

  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }

  base::Status Name(const DnsName& name) {
    // Labels are checked before anything is written. A length above 63 would set the top bits of
    // the length byte and read back as a pointer or an unknown label type.
    for (const auto& label : name.Labels) {
      if (label.empty()) return base::Fail(dnsError("empty label"));
      if (label.size() > kMaxLabelLength) return base::Fail(dnsError("label too long"));
    }
    if (name.WireLength() > kMaxNameWireLength) return base::Fail(dnsError("name too long"));
    for (std::size_t i = 0; i < name.Labels.size(); ++i) {
      // Tries the longest remaining suffix first. With "local." already at offset 20, "h.local."
      // is written as 01 'h' C0 14.
      std::string key = suffixKey(name, i);
      if (auto it = suffixes_.find(key); it != suffixes_.end()) {
        // A pointer ends the name, so no zero byte follows. Stored offsets are at most 0x3FFF and
        // leave the two top bits free for the mark.
        U16(static_cast<std::uint16_t>(0xC000 | it->second));
        return base::Ok();
      }
      // Only the first 16 KiB can be pointed to.
      if (out_.size() <= 0x3FFF) suffixes_.emplace(std::move(key), out_.size());
      const auto& label = name.Labels[i];
      out_.push_back(static_cast<std::uint8_t>(label.size()));
      out_.insert(out_.end(), label.begin(), label.end());
    }
    out_.push_back(0);
    return base::Ok();
  }

  base::Status Question(const DnsQuestion& q) {
    QUARN_RETURN_IF_ERROR(Name(q.Name));
    U16(q.Type);
    U16(q.Class);
    return base::Ok();
  }

  base::Status Record(const DnsRecord& r) {
    QUARN_RETURN_IF_ERROR(Name(r.Name));
    U16(r.Type);
    U16(r.Class);
    U32(r.TTL);
    // The body's length is known only after it is written, since compression may shorten its
    // names. Two zero bytes hold the place and are filled in below, high byte first.
    std::size_t length_at = out_.size();
    U16(0);
    std::size_t start = out_.size();
    QUARN_RETURN_IF_ERROR(Body(r));
    std::size_t length = out_.size() - start;
    if (length > std::numeric_limits<std::uint16_t>::max()) {
      return base::Fail(dnsError("record body too long"));
    }
    out_[length_at] = static_cast<std::uint8_t>(length >> 8);
    out_[length_at + 1] = static_cast<std::uint8_t>(length);
    return base::Ok();
  }

  base::Bytes Take() { return std::move(out_); }

 private:
  // Each label is preceded by its length, so one label "a.b" and the two labels "a" and "b" get
  // different keys; joined by dots they would share one. Bytes are compared as they are, so names
  // that differ in case share no pointer.
  static std::string suffixKey(const DnsName& name, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < name.Labels.size(); ++i) {
      key.push_back(static_cast<char>(name.Labels[i].size()));
      key += name.Labels[i];
    }
    return key;
  }

  base::Status Body(const DnsRecord& r) {
    auto wrong_type = [] { return base::Fail(dnsError("record body does not match its type")); };
    // Each typed body insists on its own record type, because a reader picks the body's layout by
    // the type alone. Raw bytes carry no layout to check and go out under any type.
    return std::visit(
        [&](const auto& body) -> base::Status {
          using T = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<T, RawData>) {
            out_.insert(out_.end(), body.Data.begin(), body.Data.end());
          } else if constexpr (std::is_same_v<T, PtrData>) {
            if (r.Type != kTypePTR) return wrong_type();
            return Name(body.Target);
          } else if constexpr (std::is_same_v<T, SrvData>) {
            if (r.Type != kTypeSRV) return wrong_type();
            U16(body.Priority);
            U16(body.Weight);
            U16(body.Port);
            return Name(body.Target);
          } else if constexpr (std::is_same_v<T, TxtData>) {
            if (r.Type != kTypeTXT) return wrong_type();
            for (const auto& s : body.Strings) {
              if (s.size() > 255) return base::Fail(dnsError("text string too long"));
              out_.push_back(static_cast<std::uint8_t>(s.size()));
              out_.insert(out_.end(), s.begin(), s.end());
            }
          } else if constexpr (std::is_same_v<T, AData>) {
            if (r.Type != kTypeA) return wrong_type();
            out_.insert(out_.end(), body.Address.begin(), body.Address.end());
          } else {
            if (r.Type != kTypeAAAA) return wrong_type();
            out_.insert(out_.end(), body.Address.begin(), body.Address.end());
          }
          return base::Ok();
        },
        r.Data);
  }

  base::Bytes out_;
  std::map<std::string, std::size_t> suffixes_;
};

}  // namespace

// Dots inside a label are not escaped, so the text of such a name does not lead back to the same
// labels: "a.b" then "local" reads back through FromText as three labels.
std::string DnsName::Text() const {
  if (Labels.empty()) return ".";
  std::string s;
  for (const auto& label : Labels) {
    s += label;
    s += '.';
  }
  return s;
}

std::size_t DnsName::WireLength() const {
  // One byte for the final zero, then a length byte with each label: "office.local." takes 1 + 7 +
  // 6 = 14.
  std::size_t n = 1;
  for (const auto& label : Labels) n += label.size() + 1;
  return n;
}

base::Result<DnsName> DnsName::FromText(std::string_view text) {
  DnsName name;
  if (text == "." || text.empty()) return name;
  // Removes one dot only. "a.." becomes "a.", whose last label is empty and is refused below.
  if (text.back() == '.') text.remove_suffix(1);
  while (true) {
    std::size_t dot = text.find('.');
    // Without a further dot, find gives npos and substr takes the rest as the last label.
    std::string_view label = text.substr(0, dot);
    if (label.empty()) return base::Fail(dnsError("empty label"));
    if (label.size() > kMaxLabelLength) return base::Fail(dnsError("label too long"));
    name.Labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (name.WireLength() > kMaxNameWireLength) return base::Fail(dnsError("name too long"));
  return name;
}

base::Result<DnsMessage> ParseDnsMessage(base::ByteView data) {
  Parser p(data);
  DnsMessage m;
  std::size_t pos = 0;
  std::uint16_t counts[4] = {};
  if (!p.U16(pos, m.ID) || !p.U16(pos, m.Flags)) return base::Fail(dnsError("header cut short"));
  // Fills the counts in header order: questions, answers, authorities, additionals.
  for (auto& c : counts) {
    if (!p.U16(pos, c)) return base::Fail(dnsError("header cut short"));
  }
  // A count is no promise: nothing is set aside for it, and one larger than the data ends in an
  // error when the next entry cannot be read.
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    QUARN_ASSIGN_OR_RETURN(auto q, p.Question(pos));
    m.Questions.push_back(std::move(q));
  }
  std::vector<DnsRecord>* sections[3] = {&m.Answers, &m.Authorities, &m.Additionals};
  for (int s = 0; s < 3; ++s) {
    // counts[0] belongs to the questions, hence the shift by one.
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      QUARN_ASSIGN_OR_RETURN(auto r, p.Record(pos));
      sections[s]->push_back(std::move(r));
    }
  }
  return m;
}

base::Result<base::Bytes> EncodeDnsMessage(const DnsMessage& m) {
  constexpr std::size_t kMaxCount = std::numeric_limits<std::uint16_t>::max();
  // Checked before the counts are narrowed to 16 bits; 65536 entries would otherwise be announced
  // as 0.
  if (m.Questions.size() > kMaxCount || m.Answers.size() > kMaxCount ||
      m.Authorities.size() > kMaxCount || m.Additionals.size() > kMaxCount) {
    return base::Fail(dnsError("too many entries in a section"));
  }
  Writer w;
  w.U16(m.ID);
  w.U16(m.Flags);
  w.U16(static_cast<std::uint16_t>(m.Questions.size()));
  w.U16(static_cast<std::uint16_t>(m.Answers.size()));
  w.U16(static_cast<std::uint16_t>(m.Authorities.size()));
  w.U16(static_cast<std::uint16_t>(m.Additionals.size()));
  for (const auto& q : m.Questions) QUARN_RETURN_IF_ERROR(w.Question(q));
  // The sections must follow the order of the counts above, as nothing on the wire marks where one
  // ends.
  for (const auto* section : {&m.Answers, &m.Authorities, &m.Additionals}) {
    for (const auto& r : *section) QUARN_RETURN_IF_ERROR(w.Record(r));
  }
  return w.Take();
}

}  // namespace quarn::discovery
