#include "util/textcase.h"

#include <gtest/gtest.h>

namespace tarrow {
namespace {

TEST(TextCase, LowerUnicode) {
  EXPECT_EQ(lowerUnicode("Windows 11 PRO"), "windows 11 pro");
  EXPECT_EQ(lowerUnicode("ÄÖÜ ÉCOLE Σ"), "äöü école σ");
  EXPECT_EQ(lowerUnicode("ΑΒΓ"), "αβγ");
  EXPECT_EQ(lowerUnicode("bad\xff" "BYTE"), "bad\xff" "byte");
}

TEST(TextCase, EqualFold) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"Servers", "servers", true},
      {"ÉCOLE", "école", true},
      {"K", "\u212A", true},       // Kelvin sign folds with k
      {"s", "\u017F", true},       // long s folds with s
      {"Server", "Servers", false},
      {"", "", true},
      {"a", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFoldUnicode(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(TextCase, TrimSpace) {
  EXPECT_EQ(trimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(trimSpace("\u3000x\u00A0"), "x");
  EXPECT_EQ(trimSpace(" \t "), "");
  EXPECT_EQ(trimSpace("é"), "é");
}

}  // namespace
}  // namespace tarrow
