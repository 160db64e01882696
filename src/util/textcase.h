// Unicode-aware text helpers for the catalog filters and model matching: lower-casing
// (the Unicode lower-case mapping, rune by rune), case-insensitive equality (simple
// case folding) and trimming of Unicode white space. Invalid UTF-8 bytes stay as they
// are.
//
// Thread-safety: no shared state after the first call.
#pragma once

#include <string>
#include <string_view>

namespace tarrow {

std::string lowerUnicode(std::string_view s);
// True when a and b are equal under simple Unicode case folding.
bool equalFoldUnicode(std::string_view a, std::string_view b);
// Whether c is Unicode white space.
bool isSpaceRune(char32_t c);
// s without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

}  // namespace tarrow
