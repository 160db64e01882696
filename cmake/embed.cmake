# Turns one file into a C++ source holding its bytes: -DIN=<file> -DOUT=<cpp>.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT} "// Generated from web/index.html at build time.\n#include <cstddef>\n#include <string_view>\nnamespace tarrow::web {\nstatic const char kIndexHtml[] = {${bytes} 0};\nstd::string_view indexHtml() { return std::string_view(kIndexHtml, ${size}); }\n}  // namespace tarrow::web\n")
