// Unicode case mapping of single code points, as the text helpers (util/textcase.h)
// need it: the simple lower- and upper-case mappings of the Unicode tables, the same on
// every platform (here the C.UTF-8 locale's tables; on Windows the system's linguistic
// casing of the invariant locale). A code point whose mapping is not one code point,
// or that the system cannot map, is given back unchanged; ASCII never asks the system.
//
// Thread-safety: safe from any thread; nothing shared changes after the first call.
#pragma once

namespace tarrow::os {

char32_t lowerRune(char32_t c);
char32_t upperRune(char32_t c);

}  // namespace tarrow::os
