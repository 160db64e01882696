#include "os/casemap.h"

#include "os/windows_internal.h"

namespace tarrow::os {

namespace {

// The code point as UTF-16 (one unit, or a surrogate pair); 0 units for what is no
// scalar value.
int toUtf16(char32_t c, wchar_t out[2]) {
  if (c >= 0xD800 && c <= 0xDFFF) return 0;
  if (c < 0x10000) {
    out[0] = static_cast<wchar_t>(c);
    return 1;
  }
  if (c > 0x10FFFF) return 0;
  c -= 0x10000;
  out[0] = static_cast<wchar_t>(0xD800 + (c >> 10));
  out[1] = static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
  return 2;
}

// The one code point of a UTF-16 text of one or two units, or `fallback` when it is
// not exactly one.
char32_t fromUtf16(const wchar_t* s, int n, char32_t fallback) {
  if (n == 1 && (s[0] < 0xD800 || s[0] > 0xDFFF)) return s[0];
  if (n == 2 && s[0] >= 0xD800 && s[0] <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(s[0]) - 0xD800) << 10) + (s[1] - 0xDC00);
  return fallback;
}

// Linguistic casing applies the Unicode tables; the default (file-system) casing of
// the invariant locale leaves out some mappings.
char32_t mapRune(char32_t c, DWORD how) {
  wchar_t in[2], out[4];
  int n = toUtf16(c, in);
  if (n == 0) return c;
  int m = LCMapStringEx(LOCALE_NAME_INVARIANT, how | LCMAP_LINGUISTIC_CASING, in, n, out, 4, nullptr,
                        nullptr, 0);
  return m > 0 ? fromUtf16(out, m, c) : c;
}

}  // namespace

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return mapRune(c, LCMAP_LOWERCASE);
}

char32_t upperRune(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  return mapRune(c, LCMAP_UPPERCASE);
}

}  // namespace tarrow::os
