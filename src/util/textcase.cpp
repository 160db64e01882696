/*
 * Each function walks its input rune by rune with json::decodeRune, which yields a validity flag,
 * a code point and a byte length. Valid runes go through the os case tables and, when output is
 * built, back through appendUTF8. Invalid sequences are copied or compared as raw bytes, and the
 * input length always advances by the decoded length.
 */
#include "util/textcase.h"

#include "os/casemap.h"
#include "util/json.h"

namespace tarrow {

namespace {

using os::lowerRune;
using os::upperRune;

// One representative of a rune's simple case-folding orbit.
char32_t foldRune(char32_t c) { return lowerRune(upperRune(lowerRune(c))); }

// Picks one to four bytes by the size of c. For example, U+00E9 is below 0x800, so it becomes
// 0xC0|3 = 0xC3 followed by 0x80|0x29 = 0xA9.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}


}  // namespace

bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    json::Rune r = json::decodeRune(s);
    // An invalid sequence is copied unchanged, for the r.len bytes decodeRune consumed.
    if (r.valid) appendUTF8(out, lowerRune(r.cp));
    else out.append(s.substr(0, r.len));
    s.remove_prefix(r.len);
  }
  return out;
}

bool equalFoldUnicode(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    json::Rune ra = json::decodeRune(a), rb = json::decodeRune(b);
    // A valid rune never equals an invalid one. Two invalid sequences compare by their first byte
    // only, and each side then skips its own decoded length.
    if (ra.valid != rb.valid) return false;
    if (ra.valid ? foldRune(ra.cp) != foldRune(rb.cp) : a[0] != b[0]) return false;
    a.remove_prefix(ra.len);
    b.remove_prefix(rb.len);
  }
  // Equal only when both run out together, so a string is not equal to a proper prefix of itself.
  return a.empty() && b.empty();
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    json::Rune r = json::decodeRune(s);
    if (!r.valid || !isSpaceRune(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 sequence.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    // The tail after stepping back over at most three continuation bytes must decode as one valid
    // rune ending exactly at the end of s. A stray continuation byte or invalid text stops the
    // trimming.
    json::Rune r = json::decodeRune(s.substr(start));
    if (!r.valid || r.len != s.size() - start || !isSpaceRune(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

}  // namespace tarrow
