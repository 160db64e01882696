/*
 * JSON text in and out, and record reading. Output is nlohmann's dump with invalid UTF-8 replaced,
 * passed through escapeForHTML. decode repairs invalid UTF-8 before parsing and turns parser
 * exceptions into errors. decodeRune is the one UTF-8 decoder behind validUTF8 and toValidUTF8.
 * Reader keeps the first error and hands each present member to detail::readInto or to a caller's
 * function; nestError renames nested errors so they name the full member path.
 */
#include "util/json.h"

#include <exception>

#include "util/log.h"

namespace tarrow::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// nlohmann writes strings with control characters escaped and invalid UTF-8
// replaced; this adds the escapes that keep the text safe inside HTML and
// JavaScript. <, >, & and the bytes of U+2028/U+2029 can only occur inside strings
// of that output, so a plain pass over it is enough.
std::string escapeForHTML(const std::string& raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Any other sequence starting with E2
      // is copied byte by byte.
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string dump(const Value& v, int indent) {
  // An indent of -1 gives compact output. ensure_ascii false keeps non-ASCII raw, and the replace
  // handler writes invalid UTF-8 as U+FFFD instead of throwing.
  return escapeForHTML(v.dump(indent, ' ', false, Value::error_handler_t::replace));
}

const char* kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "list";
    case Value::value_t::string: return "text";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "value";
  }
}

std::string memberText(const std::string& path) {
  return path.empty() ? "json: value" : "json: member \"" + path + "\"";
}

}  // namespace

std::string encode(const Value& v) { return dump(v, -1); }

std::string encodeIndent(const Value& v) { return dump(v, 2); }

Result<Value> decode(std::string_view text) {
  std::string fixed;
  // Repairing first makes the parser read bad bytes as U+FFFD. `fixed` owns the repaired text and
  // must outlive the parse, since `text` then views it.
  if (!validUTF8(text)) {
    fixed = toValidUTF8(text);
    text = fixed;
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 3: ..."
    std::string_view what = e.what();
    if (size_t p = what.find("] "); what.starts_with("[json.exception.") && p != what.npos)
      what.remove_prefix(p + 2);
    return Error::make("json: " + std::string(what));
  }
}

Rune decodeRune(std::string_view s) {
  const Rune bad{0xFFFD, 1, false};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  size_t len;
  char32_t cp, min;
  // Lead bytes C2–DF, E0–EF and F0–F4 start 2-, 3- and 4-byte forms; C0, C1 and F5–FF start none.
  // Example: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (s.size() < len) return bad;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Overlong forms fall below `min` and are rejected: E0 80 80 decodes to 0, which is under 0x800.
  // Surrogates and values past U+10FFFF are rejected too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, len, true};
}

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    Rune r = decodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.valid)
      out.append(s.data(), r.len);
    else
      out += kReplacement;
    // An invalid rune has length 1, so only its first byte is replaced and decoding resumes at the
    // next byte: C3 41 gives U+FFFD then A.
    s.remove_prefix(r.len);
  }
  return out;
}

// ---- Reading ---------------------------------------------------------------------------

namespace detail {

Error typeError(const std::string& path, const char* want) {
  return Error::make(memberText(path) + " must be " + want);
}

Error rangeError(const std::string& path) {
  return Error::make(memberText(path) + " is out of range");
}

Error nestError(const std::string& path, const Error& inner) {
  if (!inner || path.empty()) return inner;
  const std::string& msg = inner.message();
  constexpr std::string_view kMember = "json: member \"";
  constexpr std::string_view kValue = "json: value";
  if (msg.starts_with(kMember)) {
    std::string rest = msg.substr(kMember.size());
    // A list index joins without a dot: "[0]" under "tags" gives "tags[0]", while "name" under
    // "services[2]" gives "services[2].name".
    std::string sep = rest.starts_with("[") ? "" : ".";
    return Error::wrapped(std::string(kMember) + path + sep + rest, inner);
  }
  if (msg.starts_with(kValue))
    return Error::wrapped(memberText(path) + msg.substr(kValue.size()), inner);
  return Error::wrapped(memberText(path) + ": " + msg, inner);
}

Error readString(const Value& v, std::string& out, const std::string& path) {
  if (!v.is_string()) return typeError(path, "text");
  out = v.get_ref<const std::string&>();
  return {};
}

Error readBool(const Value& v, bool& out, const std::string& path) {
  if (!v.is_boolean()) return typeError(path, "true or false");
  out = v.get<bool>();
  return {};
}

Error readInt(const Value& v, int64_t& out, const std::string& path) {
  // is_number_integer also holds for unsigned values, so the unsigned case is tested first. A
  // parsed non-negative integer is stored unsigned, so 2^63 reaches the range check here.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (!std::in_range<int64_t>(u)) return rangeError(path);
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return typeError(path, "an integer");
}

Error readUint(const Value& v, uint64_t& out, const std::string& path) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  if (v.is_number_integer()) return rangeError(path);  // negative
  return typeError(path, "an integer");
}

Error readDouble(const Value& v, double& out, const std::string& path) {
  if (!v.is_number()) return typeError(path, "a number");
  out = v.get<double>();
  return {};
}

Error readTime(const Value& v, ZonedTime& out, const std::string& path) {
  if (!v.is_string()) return typeError(path, "an RFC 3339 time");
  Result<ZonedTime> t = parseRFC3339Zoned(v.get_ref<const std::string&>());
  if (!t) return Error::make(memberText(path) + " must be an RFC 3339 time, not " +
                             quote(v.get_ref<const std::string&>()));
  out = *t;
  return {};
}

Error readTime(const Value& v, Time& out, const std::string& path) {
  ZonedTime t;
  if (Error e = readTime(v, t, path)) return e;
  out = t.at;
  return {};
}

}  // namespace detail

Reader::Reader(const Value& v) {
  // A null value leaves obj_ null, so every later read finds nothing and reports no error. Any
  // other non-object sets the error at once, for example "json: value must be an object, not
  // list".
  if (v.is_object())
    obj_ = &v;
  else if (!v.is_null())
    err_ = Error::make(std::string("json: value must be an object, not ") + kindName(v));
}

const Value* Reader::member(std::string_view key) const {
  // Returning nullptr once an error is set is what makes the first error stick: get and with then
  // skip their reads.
  if (err_ || !obj_) return nullptr;
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

Reader& Reader::with(std::string_view key, const std::function<Error(const Value&)>& fn) {
  // A null member is skipped like an absent one, so fn never sees null. A successful fn leaves
  // err_ empty, since nestError returns an empty error unchanged.
  if (const Value* m = member(key); m && !m->is_null())
    err_ = detail::nestError(std::string(key), fn(*m));
  return *this;
}

}  // namespace tarrow::json
