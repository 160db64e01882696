/*
 * Reads the descriptive metadata of a WIM file without unpacking it. ReadWimInfo checks the fixed
 * header's magic and size, names the compression from the header flags, then locates the
 * uncompressed XML resource the header points to. That resource is converted from UTF-16LE to
 * UTF-8 and handed to parseWimXML, which bounds its nesting before Boost's property-tree parser
 * sees it and turns each IMAGE element into an image record sorted by index. Every failure after
 * the magic matches is reported through damaged(), which names the file's path.
 */
#include "store/wim.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <sstream>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "os/file.h"

namespace tarrow::store {

namespace {

namespace pt = boost::property_tree;

// The fixed header at the start of every WIM file.
constexpr size_t kHeaderSize = 208;
constexpr char kMagic[8] = {'M', 'S', 'W', 'I', 'M', 0, 0, 0};
// Offsets inside the header.
constexpr size_t kOffHeaderSize = 8, kOffFlags = 16, kOffImageCount = 44, kOffXML = 72, kOffBootIndex = 120;
// Header flags.
constexpr uint32_t kFlagCompression = 0x00000002;
constexpr uint32_t kFlagXpress = 0x00020000, kFlagLZX = 0x00040000, kFlagLZMS = 0x00080000,
                   kFlagXpressHuffman = 0x00200000;
// A resource whose bytes are compressed.
constexpr uint8_t kResourceCompressed = 0x04;
// Deeper XML than this is not a WIM's: the parser recurses per level.
constexpr int kMaxXMLDepth = 32;

// The last byte is widened to uint32_t before its shift by 24, so a byte of 0x80 or more cannot
// overflow the promoted int; the bytes 01 02 03 04 give 0x04030201.
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
// The low word comes from p and the high word from p + 4.
uint64_t le64(const unsigned char* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

Error damaged(const std::string& path, const std::string& what) {
  return Error::make("store: " + path + " is a damaged WIM file: " + what);
}

// Reads exactly `n` bytes at `off`; fewer (the file ends) is an error.
Error readAt(const os::File& f, char* buf, size_t n, int64_t off) {
  // readAt may return fewer bytes than asked, so the loop advances the buffer and offset; a
  // zero-byte read means the file ended before n bytes.
  while (n > 0) {
    Result<size_t> r = f.readAt(buf, n, off);
    if (!r) return r.error();
    if (*r == 0) return damaged(f.path(), "the file ends early");
    buf += *r, n -= *r, off += static_cast<int64_t>(*r);
  }
  return {};
}

// Picks one to four bytes by the code point's range; U+00E9 gives 0xC0|0xE9>>6 = 0xC3, then
// 0x80|(0xE9&0x3F) = 0xA9.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16LE (with or without its byte-order mark) as UTF-8. Nothing when the bytes are
// not UTF-16 text that opens an XML document: an odd length, a lone surrogate, a NUL,
// or a first character other than "<".
std::optional<std::string> utf16ToUTF8(std::string_view in) {
  if (in.size() % 2 != 0) return std::nullopt;
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(in[i]) | static_cast<unsigned char>(in[i + 1]) << 8);
  };
  size_t i = 0;
  // A leading mark is skipped; input that is empty or only a mark fails the next check, since i
  // reaches the end.
  if (in.size() >= 2 && unit(0) == 0xFEFF) i = 2;
  if (i >= in.size() || unit(i) != u'<') return std::nullopt;
  std::string out;
  out.reserve(in.size() / 2);
  for (; i < in.size(); i += 2) {
    char32_t c = unit(i);
    if (c == 0) return std::nullopt;
    // A high surrogate needs a whole low one after it; D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= in.size()) return std::nullopt;
      char32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    appendUTF8(out, c);
  }
  return out;
}

// The deepest element nesting of an XML text, counted without parsing it; an
// unterminated construct counts as too deep. Comments, CDATA, declarations and
// processing instructions are skipped, quoted attribute values are not looked into.
int nestingDepth(std::string_view x) {
  int depth = 0, deepest = 0;
  auto skipPast = [&](size_t from, std::string_view end) {
    size_t at = x.find(end, from);
    return at == std::string_view::npos ? at : at + end.size();
  };
  // When a terminator is missing, skipPast sets i to npos, which ends the text as too deep below
  // rather than looping.
  for (size_t i = x.find('<'); i != std::string_view::npos; i = x.find('<', i)) {
    std::string_view rest = x.substr(i);
    if (rest.starts_with("<!--")) i = skipPast(i + 4, "-->");
    else if (rest.starts_with("<![CDATA[")) i = skipPast(i + 9, "]]>");
    else if (rest.starts_with("<!") || rest.starts_with("<?")) i = skipPast(i + 2, ">");
    else if (rest.starts_with("</")) --depth, i = skipPast(i + 2, ">");
    else {
      // A start tag: up to its '>' outside quotes; "/>" closes it at once.
      char quote = 0;
      size_t j = i + 1;
      for (; j < x.size(); ++j) {
        if (quote) {
          if (x[j] == quote) quote = 0;
        } else if (x[j] == '"' || x[j] == '\'') {
          quote = x[j];
        } else if (x[j] == '>') {
          break;
        }
      }
      // A start tag with no closing '>' before the end of the text counts as too deep.
      if (j >= x.size()) return kMaxXMLDepth + 1;
      // A self-closing tag adds no depth; "<WIM><IMAGE/></WIM>" yields 1.
      if (x[j - 1] != '/') deepest = std::max(deepest, ++depth);
      i = j + 1;
    }
    if (i == std::string_view::npos) return kMaxXMLDepth + 1;
  }
  return deepest;
}

// A missing path yields an empty string; spaces, tabs, CR and LF are trimmed at both ends, so an
// all-blank text is empty too.
std::string textOf(const pt::ptree& t, const char* path) {
  std::string s = t.get<std::string>(path, "");
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A decimal number; nothing when the text is not one.
std::optional<int64_t> numberOf(const pt::ptree& t, const char* path) {
  std::string s = textOf(t, path);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Rejects empty text, trailing characters, negative values and values too large for int64_t;
  // "12a" and "-3" give nothing.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

// Unknown or missing architecture codes give an empty name.
std::string archName(std::optional<int64_t> arch) {
  if (!arch) return "";
  switch (*arch) {
    case 0: return "x86";
    case 5: return "arm";
    case 9: return "x64";
    case 12: return "arm64";
    default: return "";
  }
}

protocol::WimImage imageOf(const pt::ptree& im, int64_t position) {
  protocol::WimImage out;
  // Without an INDEX attribute, the image's 1-based position among IMAGE elements stands in.
  out.Index = numberOf(im, "<xmlattr>.INDEX").value_or(position);
  out.Name = textOf(im, "NAME");
  out.Description = textOf(im, "DESCRIPTION");
  out.TotalBytes = numberOf(im, "TOTALBYTES").value_or(0);
  out.FileCount = numberOf(im, "FILECOUNT").value_or(0);
  if (auto win = im.get_child_optional("WINDOWS")) {
    out.Edition = textOf(*win, "EDITIONID");
    out.Product = textOf(*win, "PRODUCTNAME");
    out.Arch = archName(numberOf(*win, "ARCH"));
    auto major = numberOf(*win, "VERSION.MAJOR"), minor = numberOf(*win, "VERSION.MINOR"),
         build = numberOf(*win, "VERSION.BUILD");
    // A version is written only when major, minor and build are all numbers; a missing SPBUILD
    // counts as 0, so 10, 0, 19041 gives "10.0.19041.0".
    if (major && minor && build)
      out.Version = std::to_string(*major) + "." + std::to_string(*minor) + "." + std::to_string(*build) + "." +
                    std::to_string(numberOf(*win, "VERSION.SPBUILD").value_or(0));
    if (auto langs = win->get_child_optional("LANGUAGES")) {
      for (const auto& [key, node] : *langs)
        if (key == "LANGUAGE")
          if (std::string l = textOf(node, ""); !l.empty()) out.Languages.push_back(l);
      out.DefaultLanguage = textOf(*langs, "DEFAULT");
    }
  }
  return out;
}

}  // namespace

Result<protocol::WimInfo> parseWimXML(std::string_view utf8) {
  // Checked before parsing because the parser recurses once per nesting level.
  if (nestingDepth(utf8) > kMaxXMLDepth) return Error::make("the XML data is nested too deeply or unterminated");
  pt::ptree doc;
  try {
    std::istringstream in{std::string(utf8)};
    pt::read_xml(in, doc, pt::xml_parser::no_comments);
  } catch (const std::exception& e) {
    return Error::make(std::string("the XML data does not parse: ") + e.what());
  }
  auto root = doc.get_child_optional("WIM");
  if (!root) return Error::make("the XML data has no WIM element");
  protocol::WimInfo info;
  int64_t position = 0;
  // Only direct children of WIM named IMAGE are taken, counted in document order for the fallback
  // index.
  for (const auto& [key, node] : *root)
    if (key == "IMAGE") info.Images.push_back(imageOf(node, ++position));
  // A stable sort keeps document order among images with equal indexes.
  std::stable_sort(info.Images.begin(), info.Images.end(),
                   [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return info;
}

Result<protocol::WimInfo> ReadWimInfo(const os::File& f) {
  const std::string& path = f.path();
  Result<int64_t> length = f.size();
  if (!length) return length.error();
  const int64_t fileSize = *length;
  unsigned char h[kHeaderSize];
  // A file shorter than the magic is reported as not a WIM; reading at most fileSize bytes lets a
  // short file with the magic be reported as damaged instead.
  if (fileSize < static_cast<int64_t>(sizeof kMagic)) return ErrNotWim;
  if (Error e = readAt(f, reinterpret_cast<char*>(h), std::min<int64_t>(fileSize, kHeaderSize), 0)) return e;
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0) return ErrNotWim;
  if (fileSize < static_cast<int64_t>(kHeaderSize)) return damaged(path, "the header is cut short");
  // The stored header size may be larger than the fixed header, but never smaller.
  if (le32(h + kOffHeaderSize) < kHeaderSize) return damaged(path, "the header size is wrong");

  protocol::WimInfo info;
  const uint32_t flags = le32(h + kOffFlags);
  // Without the compression flag the file is "none"; otherwise the first codec flag found, checked
  // in this order, names it, and a compressed file naming no known codec is damaged.
  if (!(flags & kFlagCompression)) info.Compression = "none";
  else if (flags & (kFlagXpress | kFlagXpressHuffman)) info.Compression = "XPRESS";
  else if (flags & kFlagLZX) info.Compression = "LZX";
  else if (flags & kFlagLZMS) info.Compression = "LZMS";
  else return damaged(path, "the compression is unknown");

  // The XML data's resource: 7 bytes of stored size, a flag byte, the offset, the
  // original size.
  const unsigned char* res = h + kOffXML;
  // The size takes only the low 7 bytes, since byte 7 holds the resource flags.
  const uint64_t size = le64(res) & 0x00FFFFFFFFFFFFFFull;
  const uint8_t resFlags = res[7];
  const uint64_t offset = le64(res + 8);
  if (resFlags & kResourceCompressed) return damaged(path, "the XML data is compressed");
  if (size == 0) return damaged(path, "there is no XML data");
  if (size > static_cast<uint64_t>(kMaxWimXML))
    return damaged(path, "the XML data is larger than " + std::to_string(kMaxWimXML >> 10) + " KiB");
  // Comparing size with fileSize minus offset, after checking offset against fileSize, keeps the
  // bounds test free of overflow.
  if (offset > static_cast<uint64_t>(fileSize) || size > static_cast<uint64_t>(fileSize) - offset)
    return damaged(path, "the XML data lies beyond the end of the file");

  std::string raw(size, '\0');
  if (Error e = readAt(f, raw.data(), raw.size(), static_cast<int64_t>(offset))) return e;
  std::optional<std::string> xml = utf16ToUTF8(raw);
  // The raw bytes are dropped before parsing, so they are not held alongside the converted text
  // and the tree.
  raw = std::string();
  if (!xml) return damaged(path, "the XML data is not UTF-16 text");
  Result<protocol::WimInfo> parsed = parseWimXML(*xml);
  // Parser errors are rewrapped so the message names the damaged file.
  if (!parsed) return damaged(path, parsed.error().message());
  info.Images = std::move(parsed->Images);

  const uint32_t boot = le32(h + kOffBootIndex);
  // The boot index may be 0 or any value up to the header's image count; with 3 images, 4 is
  // rejected.
  if (boot > le32(h + kOffImageCount)) return damaged(path, "the boot index names no image");
  info.BootIndex = boot;
  return info;
}

// Opens the file for reading and delegates to the File overload.
Result<protocol::WimInfo> ReadWimInfo(const std::string& path) {
  Result<os::File> f = os::openRead(path, true);
  if (!f) return f.error();
  return ReadWimInfo(*f);
}

}  // namespace tarrow::store
