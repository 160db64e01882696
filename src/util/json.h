// The JSON conventions shared by every record the server writes or reads: catalogs,
// auth.json, events and replies.
//
// Output: `encode` (compact: replies, events) and `encodeIndent` (two-space
// indentation: files). Inside strings <, > and & are written as \u003c \u003e \u0026,
// U+2028 and U+2029 as \u2028 \u2029, and invalid UTF-8 as U+FFFD; other non-ASCII
// text stays raw UTF-8. Encoding never throws.
//
// Input: `decode` reads exactly one value. Records are read with a `Reader`: unknown
// members are ignored, an absent member leaves its field as it is, `null` leaves a
// field as it is (and empties a list or an optional), and a member of the wrong type
// is an error that names it: json: member "size_bytes" must be an integer.
//
// A record maps itself in two functions found by argument-dependent lookup:
//
//   json::Value toJSON(const ImageInfo& x) {
//     json::Object o;
//     o.put("id", x.ID).put("name", x.Name).putOmitEmpty("category", x.Category);
//     o.put("size_bytes", x.SizeBytes).putTime("created_at", x.CreatedAt);
//     o.putOptTime("finished_at", x.FinishedAt).putOmitEmpty("services", x.Services);
//     return o.take();
//   }
//   Error fromJSON(const json::Value& v, ImageInfo& x) {
//     return json::Reader(v).get("id", x.ID).get("name", x.Name)
//         .get("category", x.Category).get("size_bytes", x.SizeBytes)
//         .get("created_at", x.CreatedAt).get("finished_at", x.FinishedAt)
//         .get("services", x.Services).error();
//   }
//
// Fields may be text, bool, any integer type, double, Time, std::optional of these,
// std::vector of anything mappable, json::Value, or a record with toJSON/fromJSON.
//
// Thread-safety: no shared state; values are not synchronised.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/timefmt.h"

namespace tarrow::json {

using Value = nlohmann::ordered_json;

// Compact, no trailing newline.
std::string encode(const Value& v);
// Two-space indentation, no trailing newline; empty lists and objects as [] and {}.
std::string encodeIndent(const Value& v);

// Exactly one value; white space around it is fine, anything else after it is an
// error. Invalid UTF-8 inside strings is read as U+FFFD.
Result<Value> decode(std::string_view text);

// ---- UTF-8 -------------------------------------------------------------------------

// The first character of non-empty `s`: its code point and length in bytes. An
// invalid or truncated sequence, an overlong form or a surrogate is one invalid byte:
// {U+FFFD, 1, false}.
struct Rune {
  char32_t cp;
  size_t len;
  bool valid;
};
Rune decodeRune(std::string_view s);

bool validUTF8(std::string_view s);
// `s` with each invalid byte replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

// ---- Writing records -----------------------------------------------------------------

template <class T>
concept HasToJSON = requires(const T& x) {
  { toJSON(x) } -> std::convertible_to<Value>;
};
template <class T>
concept HasFromJSON = requires(const Value& v, T& x) {
  { fromJSON(v, x) } -> std::same_as<Error>;
};

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// The JSON value of a field: text, bool, number, Time (RFC 3339 text), optional
// (null when absent), vector (a list), Value, or a record through its toJSON.
template <class T>
Value toValue(const T& x) {
  if constexpr (std::is_same_v<T, Value>) {
    return x;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value(std::string(std::string_view(x)));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(x);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      return Value(static_cast<int64_t>(x));
    else
      return Value(static_cast<uint64_t>(x));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(x));
  } else if constexpr (std::is_same_v<T, Time> || std::is_same_v<T, ZonedTime>) {
    return Value(formatRFC3339(x));
  } else if constexpr (detail::IsOptional<T>::value) {
    return x ? toValue(*x) : Value();
  } else if constexpr (detail::IsVector<T>::value) {
    Value list = Value::array();
    for (const auto& e : x) list.push_back(toValue(e));
    return list;
  } else {
    static_assert(HasToJSON<T>, "no JSON form for this type: give it a toJSON");
    return toJSON(x);
  }
}

// Whether a "left out when empty" member is left out: empty text or list, zero,
// false, an absent optional, a null Value.
template <class T>
bool isEmpty(const T& x) {
  if constexpr (std::is_same_v<T, Value>) {
    return x.is_null() || ((x.is_array() || x.is_object() || x.is_string()) && x.empty());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(x).empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !x;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return x == 0;
  } else if constexpr (detail::IsOptional<T>::value) {
    return !x.has_value();
  } else {
    static_assert(detail::IsVector<T>::value, "this type has no empty form");
    return x.empty();
  }
}

// Builds one object, members in call order. A key put twice keeps its first place
// and takes the later value.
class Object {
 public:
  Object() : v_(Value::object()) {}

  template <class T>
  Object& put(std::string_view key, const T& value) {
    v_[std::string(key)] = toValue(value);
    return *this;
  }
  template <class T>
  Object& putOmitEmpty(std::string_view key, const T& value) {
    if (!isEmpty(value)) put(key, value);
    return *this;
  }
  Object& putTime(std::string_view key, Time t) { return put(key, t); }
  Object& putTime(std::string_view key, ZonedTime t) { return put(key, t); }
  // Left out when absent.
  Object& putOptTime(std::string_view key, const std::optional<Time>& t) {
    return putOmitEmpty(key, t);
  }
  // Always a list: [] when empty.
  template <class T>
  Object& putList(std::string_view key, const std::vector<T>& list) {
    return put(key, list);
  }
  // null when empty, for records whose empty list is written as null.
  template <class T>
  Object& putListOrNull(std::string_view key, const std::vector<T>& list) {
    return list.empty() ? put(key, Value()) : put(key, list);
  }

  Value take() { return std::move(v_); }

 private:
  Value v_;
};

// ---- Reading records -----------------------------------------------------------------

namespace detail {
Error typeError(const std::string& path, const char* want);
Error rangeError(const std::string& path);
// An error from a nested record, renamed to sit under `path`.
Error nestError(const std::string& path, const Error& inner);
Error readString(const Value& v, std::string& out, const std::string& path);
Error readBool(const Value& v, bool& out, const std::string& path);
Error readInt(const Value& v, int64_t& out, const std::string& path);
Error readUint(const Value& v, uint64_t& out, const std::string& path);
Error readDouble(const Value& v, double& out, const std::string& path);
Error readTime(const Value& v, Time& out, const std::string& path);
Error readTime(const Value& v, ZonedTime& out, const std::string& path);

// Reads `v` into `out`; `path` names the member in errors ("services[2].name").
template <class T>
Error readInto(const Value& v, T& out, const std::string& path) {
  if (v.is_null()) {
    if constexpr (IsOptional<T>::value) out.reset();
    if constexpr (IsVector<T>::value) out.clear();
    return {};
  }
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return readString(v, out, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    return readBool(v, out, path);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      int64_t n = 0;
      if (Error e = readInt(v, n, path)) return e;
      if (!std::in_range<T>(n)) return rangeError(path);
      out = static_cast<T>(n);
    } else {
      uint64_t n = 0;
      if (Error e = readUint(v, n, path)) return e;
      if (!std::in_range<T>(n)) return rangeError(path);
      out = static_cast<T>(n);
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (Error e = readDouble(v, d, path)) return e;
    out = static_cast<T>(d);
    return {};
  } else if constexpr (std::is_same_v<T, Time> || std::is_same_v<T, ZonedTime>) {
    return readTime(v, out, path);
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type x{};
    if (Error e = readInto(v, x, path)) return e;
    out = std::move(x);
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return typeError(path, "a list");
    T list;
    list.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      list.emplace_back();
      if (Error e = readInto(v[i], list.back(), path + "[" + std::to_string(i) + "]"))
        return e;
    }
    out = std::move(list);
    return {};
  } else {
    static_assert(HasFromJSON<T>, "no JSON reading for this type: give it a fromJSON");
    if (!v.is_object()) return typeError(path, "an object");
    return nestError(path, fromJSON(v, out));
  }
}
}  // namespace detail

// Reads the members of one object into fields. The first error sticks and later
// reads do nothing; `error()` returns it. A null value reads nothing; any other
// non-object is an error.
class Reader {
 public:
  explicit Reader(const Value& v);

  template <class T>
  Reader& get(std::string_view key, T& out) {
    if (const Value* m = member(key)) err_ = detail::readInto(*m, out, std::string(key));
    return *this;
  }
  // For a member with a form of its own: `fn` receives the value (never null); its
  // error is renamed to sit under the member.
  Reader& with(std::string_view key, const std::function<Error(const Value&)>& fn);

  const Error& error() const { return err_; }

 private:
  // The member's value, or nullptr when it is absent or an error is already set.
  const Value* member(std::string_view key) const;

  const Value* obj_ = nullptr;
  Error err_;
};

// Reads a record from a value: fromJSON for records, readInto for anything else.
template <class T>
Error read(const Value& v, T& out) {
  if constexpr (HasFromJSON<T>)
    return fromJSON(v, out);
  else
    return detail::readInto(v, out, "");
}

// A list of records; null reads as an empty list.
template <class T>
Error readList(const Value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  return detail::readInto(v, out, "");
}

// Decodes text and reads it into `out`: decodeInto(body, req) in a handler.
template <class T>
Error decodeInto(std::string_view text, T& out) {
  Result<Value> v = decode(text);
  if (!v) return v.error();
  return read(*v, out);
}

// Decodes a list of records; null reads as an empty list.
template <class T>
Result<std::vector<T>> decodeList(std::string_view text) {
  Result<Value> v = decode(text);
  if (!v) return v.error();
  std::vector<T> out;
  if (Error e = readList(*v, out)) return e;
  return out;
}

}  // namespace tarrow::json
