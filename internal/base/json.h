// JSON as the wire and the files use it: members in declared order, compact
// output, <, >, &, U+2028 and U+2029 escaped, invalid UTF-8 written as U+FFFD;
// keys matched without regard to case on reading, the later duplicate wins,
// null leaves a field unchanged, numbers that do not fit are errors.
//
// A record declares its members once:
//
//   struct Telemetry {
//     std::uint32_t FPS = 0;
//     std::string Codec;
//     static constexpr auto kJsonFields = std::make_tuple(
//         json::Field("FPS", &Telemetry::FPS),
//         json::Field("codec", &Telemetry::Codec, json::kOmitEmpty));
//   };
//
// and then json::Encode / json::Decode read and write it.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::base::json {

using Value = nlohmann::ordered_json;

// Field flags.
inline constexpr unsigned kOmitEmpty = 1;   // left out when false, 0, "", empty or absent
inline constexpr unsigned kEmptyArray = 2;  // an empty list is written as [] instead of null

template <class R, class M>
struct FieldDef {
  const char* Key;
  M R::*Member;
  unsigned Flags;
};

template <class R, class M>
constexpr FieldDef<R, M> Field(const char* key, M R::*member, unsigned flags = 0) {
  return {key, member, flags};
}

template <class T>
concept Record = requires {
  T::kJsonFields;
};

// A type with a JSON form of its own (for example a key that holds either an
// object or a string):
//   static Value ToJSON(const T&);
//   static Status FromJSON(const Value&, T&);   // called for non-null values
//   bool JSONEmpty() const;                     // optional, for kOmitEmpty
template <class T>
concept Custom = requires(const T& t, T& m, const nlohmann::ordered_json& j) {
  { T::ToJSON(t) } -> std::convertible_to<nlohmann::ordered_json>;
  { T::FromJSON(j, m) } -> std::same_as<Status>;
};

// What to do with keys that match no field.
enum class Unknown { kIgnore, kRefuse };

struct ReadOptions {
  json::Unknown Unknown = json::Unknown::kIgnore;
  // Data after the first value (other than white space) is refused with
  // ErrTrailingData; when false it is ignored.
  bool RefuseTrailing = true;
};

// Data after the first JSON value. Callers turn it into their own text.
inline const Error ErrTrailingData{"json: invalid data after top-level value"};

// Parses one JSON value. Invalid UTF-8 is read as U+FFFD.
Result<Value> Parse(std::string_view text, bool refuse_trailing = true);

// Writes a value by the rules above; indent < 0 is compact, otherwise that
// many spaces per level with ": " between key and value.
std::string Dump(const Value& v, int indent = -1);

// ---------------------------------------------------------------------------
// Conversion of members.

namespace detail {

std::string typeName(const Value& v);
Error mismatch(const Value& v, std::string_view path, std::string_view want);
bool keyMatches(std::string_view key, std::string_view field);
Error unknownKey(std::string_view key, std::string_view path);

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class U>
struct IsStringMap<std::map<std::string, U>> : std::true_type {};

template <class T>
Value toValue(const T& v, unsigned flags = 0);
template <class T>
Status fromValue(const Value& j, T& out, std::string_view path, Unknown unknown);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (requires { v.JSONEmpty(); }) {
    return v.JSONEmpty();
  } else {
    return false;  // records are never empty
  }
}

template <class T>
Value toValue(const T& v, unsigned flags) {
  if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Value(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    // Whole numbers are written without a fraction, as "3" and not "3.0".
    double d = static_cast<double>(v);
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
      return Value(static_cast<std::int64_t>(d));
    }
    return Value(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return Value(nullptr);
    return toValue(*v, flags);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // Byte strings travel as padded standard base64, an empty one as null.
    if (v.empty()) return Value(nullptr);
    return Value(Base64Encode(v));
  } else if constexpr (Custom<T>) {
    return T::ToJSON(v);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && !(flags & kEmptyArray)) return Value(nullptr);
    Value a = Value::array();
    for (const auto& e : v) a.push_back(toValue(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    Value o = Value::object();
    for (const auto& [k, e] : v) o[k] = toValue(e);
    return o;
  } else if constexpr (Record<T>) {
    Value o = Value::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.Member);
                if ((f.Flags & kOmitEmpty) && isEmpty(m)) return;
                o[f.Key] = toValue(m, f.Flags);
              }(),
              ...);
        },
        T::kJsonFields);
    return o;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class T>
Status intFrom(const Value& j, T& out, std::string_view path) {
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return Fail(mismatch(j, path, "a smaller number"));
    }
    out = static_cast<T>(u);
    return Ok();
  }
  if (j.is_number_integer()) {
    auto s = j.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0) return Fail(mismatch(j, path, "an unsigned number"));
      if (static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max()) {
        return Fail(mismatch(j, path, "a smaller number"));
      }
    } else {
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return Fail(mismatch(j, path, "a smaller number"));
      }
    }
    out = static_cast<T>(s);
    return Ok();
  }
  return Fail(mismatch(j, path, "an integer"));
}

template <class T>
Status fromValue(const Value& j, T& out, std::string_view path, Unknown unknown) {
  if (j.is_null()) return Ok();  // null leaves the field as it is
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Fail(mismatch(j, path, "bool"));
    out = j.get<bool>();
    return Ok();
  } else if constexpr (std::is_integral_v<T>) {
    return intFrom(j, out, path);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return Fail(mismatch(j, path, "number"));
    double d = j.get<double>();
    if constexpr (std::is_same_v<T, float>) {
      if (std::fabs(d) > std::numeric_limits<float>::max()) {
        return Fail(mismatch(j, path, "a smaller number"));
      }
    }
    out = static_cast<T>(d);
    return Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Fail(mismatch(j, path, "string"));
    out = j.get<std::string>();
    return Ok();
  } else if constexpr (std::is_same_v<T, Value>) {
    out = j;
    return Ok();
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    if (out) v = *out;
    QUARN_RETURN_IF_ERROR(fromValue(j, v, path, unknown));
    out = std::move(v);
    return Ok();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!j.is_string()) return Fail(mismatch(j, path, "base64 string"));
    auto b = Base64Decode(j.get_ref<const std::string&>());
    if (!b) return Fail(mismatch(j, path, "base64 string"));
    out = std::move(*b);
    return Ok();
  } else if constexpr (Custom<T>) {
    return T::FromJSON(j, out);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return Fail(mismatch(j, path, "array"));
    T result;
    result.reserve(j.size());
    for (const auto& e : j) {
      typename T::value_type v{};
      QUARN_RETURN_IF_ERROR(fromValue(e, v, path, unknown));
      result.push_back(std::move(v));
    }
    out = std::move(result);
    return Ok();
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return Fail(mismatch(j, path, "object"));
    T result;
    for (const auto& [k, e] : j.items()) {
      typename T::mapped_type v{};
      QUARN_RETURN_IF_ERROR(fromValue(e, v, path, unknown));
      result[k] = std::move(v);
    }
    out = std::move(result);
    return Ok();
  } else if constexpr (Record<T>) {
    if (!j.is_object()) return Fail(mismatch(j, path, "object"));
    for (const auto& [key, e] : j.items()) {
      bool matched = false;
      Status st = Ok();
      // An exact match wins over one that differs in letter case.
      std::apply(
          [&](const auto&... f) {
            ((!matched && key == f.Key
                  ? (matched = true, st = fromValue(e, out.*(f.Member), f.Key, unknown), 0)
                  : 0),
             ...);
            ((!matched && keyMatches(key, f.Key)
                  ? (matched = true, st = fromValue(e, out.*(f.Member), f.Key, unknown), 0)
                  : 0),
             ...);
          },
          T::kJsonFields);
      if (!st) return st;
      if (!matched && unknown == Unknown::kRefuse) return Fail(unknownKey(key, path));
    }
    return Ok();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

}  // namespace detail

template <class T>
Value ToValue(const T& v) {
  return detail::toValue(v);
}

// Reads into `out`, keeping the values of members the JSON leaves out.
template <class T>
Status FromValue(const Value& j, T& out, Unknown unknown = Unknown::kIgnore) {
  return detail::fromValue(j, out, "", unknown);
}

template <class T>
std::string Encode(const T& v, int indent = -1) {
  return Dump(ToValue(v), indent);
}

// Parses `text` into a default-made T.
template <class T>
Result<T> Decode(std::string_view text, ReadOptions opts = {}) {
  QUARN_ASSIGN_OR_RETURN(Value j, Parse(text, opts.RefuseTrailing));
  T out{};
  QUARN_RETURN_IF_ERROR(FromValue(j, out, opts.Unknown));
  return out;
}

}  // namespace quarn::base::json
