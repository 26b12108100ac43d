#include "internal/base/json.h"

#include <functional>
#include <map>
#include <vector>

#include "internal/base/text.h"

namespace quarn::base::json {

namespace {

// Nesting deeper than this is refused, so hostile input cannot exhaust the
// stack when the value is later walked or destroyed.
constexpr std::size_t kMaxDepth = 1000;

// Builds an ordered value in which a repeated key moves to its last place and
// takes its last value, so that readers see members in the order that makes
// the later duplicate win.
//
// An ordered object finds a key by walking its members, so inserting into it
// one key at a time costs quadratic time on a hostile object of many keys.
// Each open object therefore collects its members in a list with a sorted
// index beside it (a tree, not a hash: no key set can make it degrade), and
// becomes an ordered object once, when it closes.
class Builder {
 public:
  Value Root;
  bool Finished = false;  // the first top-level value is complete
  bool TooDeep = false;
  std::optional<std::string> Error;

  // NOLINTBEGIN(readability-identifier-naming): the names nlohmann's SAX parser calls.
  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t& v) { return put(Value(std::move(v))); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    Open& obj = stack_.back();
    auto [it, fresh] = obj.Index.try_emplace(k, obj.Members.size());
    if (!fresh) {
      obj.Members[it->second].Live = false;
      it->second = obj.Members.size();
    }
    obj.Members.push_back({std::move(k), Value(), true});
    return true;
  }
  // NOLINTEND(readability-identifier-naming)

  // NOLINTNEXTLINE(readability-identifier-naming): named by the SAX parser.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (Finished) {
      Error = "trailing";
      return false;
    }
    std::string what = ex.what();
    auto close = what.find("] ");
    Error = "json: " + (close == std::string::npos ? what : what.substr(close + 2));
    return false;
  }

 private:
  struct Member {
    std::string Key;
    Value Val;
    bool Live;
  };
  // A container being built. An object's members wait in Members until it
  // closes; an array is filled in place. A child is always the last member
  // or element of its parent while it is open, so no later insertion moves it.
  struct Open {
    Value* Target;
    std::vector<Member> Members;
    std::map<std::string, std::size_t, std::less<>> Index;
  };

  Value* place(Value v) {
    if (stack_.empty()) {
      Root = std::move(v);
      return &Root;
    }
    Open& parent = stack_.back();
    if (parent.Target->is_array()) {
      parent.Target->push_back(std::move(v));
      return &parent.Target->back();
    }
    // key() has appended the member this value belongs to.
    Value& slot = parent.Members.back().Val;
    slot = std::move(v);
    return &slot;
  }

  bool put(Value v) {
    place(std::move(v));
    if (stack_.empty()) Finished = true;
    return true;
  }

  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      TooDeep = true;
      return false;
    }
    stack_.push_back({place(std::move(v)), {}, {}});
    return true;
  }

  bool close() {
    Open& top = stack_.back();
    if (top.Target->is_object()) {
      // Appending to the ordered object's own list skips its per-key search:
      // the index above has already made the keys unique.
      auto& members =
          static_cast<Value::object_t::Container&>(top.Target->get_ref<Value::object_t&>());
      members.reserve(top.Index.size());
      for (Member& m : top.Members) {
        if (m.Live) members.emplace_back(std::move(m.Key), std::move(m.Val));
      }
    }
    stack_.pop_back();
    if (stack_.empty()) Finished = true;
    return true;
  }

  std::vector<Open> stack_;
};

std::string replaceAll(std::string s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at i, or -1.
int escapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Escapes of lone UTF-16 surrogates read as U+FFFD, as other JSON readers of
// the peers do; the parser below would refuse the whole text.
std::optional<std::string> replaceLoneSurrogates(std::string_view s) {
  if (s.find("\\u") == std::string_view::npos) return std::nullopt;
  std::string out;
  bool changed = false, in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      continue;
    }
    int unit = escapeAt(s, i);
    if (unit < 0) {  // another escape: copy it whole
      out.push_back(c);
      out.push_back(s[++i]);
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int low = escapeAt(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.append("\\ufffd");
      changed = true;
    } else {
      out.append(s.substr(i, 6));
    }
    i += 5;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

Result<Value> Parse(std::string_view input, bool refuse_trailing) {
  std::string replaced;
  if (!text::ValidUTF8(input)) {
    replaced = text::ReplaceInvalidUTF8(input);
    input = replaced;
  }
  if (auto fixed = replaceLoneSurrogates(input)) {
    replaced = std::move(*fixed);
    input = replaced;
  }
  // The parser takes a NUL byte for the end of the input, which would let
  // "{}\0junk" pass as one value. NUL is never valid JSON text, so a NUL
  // after a complete value is trailing data like any other byte.
  if (auto nul = input.find('\0'); refuse_trailing && nul != std::string_view::npos) {
    QUARN_RETURN_IF_ERROR(Parse(input.substr(0, nul), true));
    return Fail(ErrTrailingData);
  }
  Builder b;
  bool ok = false;
  try {
    ok = Value::sax_parse(input.begin(), input.end(), &b, nlohmann::detail::input_format_t::json,
                          refuse_trailing);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  if (b.TooDeep) return Fail("json: exceeded maximum nesting depth");
  if (b.Error) {
    if (*b.Error == "trailing") return Fail(ErrTrailingData);
    return Fail(*b.Error);
  }
  if (!ok || !b.Finished) return Fail("json: unexpected end of JSON input");
  return std::move(b.Root);
}

std::string Dump(const Value& v, int indent) {
  // Structural characters never include <, >, & or U+2028/9, so escaping them
  // over the whole output touches string contents only.
  return replaceAll(v.dump(indent, ' ', false, Value::error_handler_t::replace));
}

namespace detail {

std::string typeName(const Value& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

Error mismatch(const Value& v, std::string_view path, std::string_view want) {
  if (path.empty()) return Errorf("json: cannot read {} as {}", typeName(v), want);
  return Errorf("json: cannot read {} into field {}: want {}", typeName(v), path, want);
}

bool keyMatches(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return text::EqualFold(key, field);
  for (std::size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = field[i];
    if (a == b) continue;
    if ((a | 0x20) != (b | 0x20) || ((a | 0x20) < 'a' || (a | 0x20) > 'z')) {
      return text::EqualFold(key, field);
    }
  }
  return true;
}

Error unknownKey(std::string_view key, std::string_view path) {
  (void)path;
  return Errorf("json: unknown field \"{}\"", key);
}

}  // namespace detail

}  // namespace quarn::base::json
