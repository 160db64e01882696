/*
 * Answers a download request from a ContentSource of known size. serveContent sets the validator
 * headers, then runs the precondition checks in order; each check returns a Cond, where kNone
 * means the header is absent or unusable and the next check decides. It then chooses a
 * Content-Type (the caller's, the extension's, or one sniffed through readHead) and turns Range,
 * filtered by checkIfRange and parseRange, into a single 206, a multipart 206, a 416 or a full
 * 200. Every body is read with readFull and written by sendRange through one buffer per call,
 * sized to the largest piece sent.
 */
#include "http/content.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>

#include "util/random.h"

namespace tarrow::http {

namespace {

using std::chrono::seconds;

// readHead and sniffContentType both cut at this length, so the bytes read for sniffing are the
// bytes examined.
constexpr size_t kSniffLen = 512;

bool isOWS(char c) { return c == ' ' || c == '\t'; }

// Strips only spaces and tabs, the optional white space of HTTP field values; CR and LF stay.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOWS(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits, saturating at the largest int64; nullopt when not all digits.
std::optional<int64_t> parseDigits(std::string_view s) {
  // An empty side is not a number, so a bare "-" range item makes parseRange ignore the whole
  // header.
  if (s.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // v*10+d fits exactly when v <= (kMax-d)/10; past that v sticks at kMax, so a 30-digit bound
    // becomes kMax, which parseRange treats as beyond any content size.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

// A zero time point is Validators' default and means "no modification time", which switches the
// date checks off.
bool isZeroTime(Time t) { return t.time_since_epoch().count() == 0; }

// Last-Modified and the conditional dates carry whole seconds.
bool sameSecond(Time a, Time b) { return std::chrono::floor<seconds>(a) == std::chrono::floor<seconds>(b); }
// Both sides are floored to whole seconds because a client date cannot carry a fraction: modtime
// 10:00:00.7 against a date of 10:00:00 counts as not after it.
bool sameOrBefore(Time modtime, Time date) {
  return std::chrono::floor<seconds>(modtime) <= std::chrono::floor<seconds>(date);
}

// The elements of a comma-separated list over every line of a header.
std::vector<std::string> listElements(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  // Lines of a repeated header are merged in order; empty elements from "a,,b" or a trailing comma
  // are dropped.
  for (const std::string& line : h.values(name)) {
    std::string_view rest = line;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view e = trimOWS(rest.substr(0, comma));
      if (!e.empty()) out.emplace_back(e);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Strong comparison: both tags strong and equal. Weak comparison ignores "W/".
bool strongMatch(std::string_view tag, const std::string& etag) { return !etag.empty() && tag == etag; }
// Only the client's tag loses its "W/"; the stored etag is strong, so W/"x" matches "x" here but
// never in strongMatch.
bool weakMatch(std::string_view tag, const std::string& etag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return !etag.empty() && tag == etag;
}

enum class Cond { kNone, kTrue, kFalse };

Cond checkIfMatch(const Request& r, const Validators& v) {
  // kNone only when the header is absent: a present If-Match with no usable element yields kFalse
  // (412), and If-Unmodified-Since is not consulted.
  if (!r.headers.has("If-Match")) return Cond::kNone;
  for (const auto& e : listElements(r.headers, "If-Match"))
    if (e == "*" || strongMatch(e, v.etag)) return Cond::kTrue;
  return Cond::kFalse;
}

// A date in the second of a weak modification time cannot say which version it saw:
// it is taken as older than the content.
bool unmodifiedSince(const Validators& v, Time date) {
  // Example: weak modtime 12:00:00.4 and client date 12:00:00 give false, so If-Unmodified-Since
  // fails with 412 and If-Modified-Since sends the content.
  if (v.weakDate && sameSecond(v.modtime, date)) return false;
  return sameOrBefore(v.modtime, date);
}

Cond checkIfUnmodifiedSince(const Request& r, const Validators& v) {
  std::string h = r.headers.get("If-Unmodified-Since");
  // Without a modification time, or with a date that does not parse, the header is ignored rather
  // than failed.
  if (h.empty() || isZeroTime(v.modtime)) return Cond::kNone;
  auto t = parseHTTPDate(trimOWS(h));
  if (!t) return Cond::kNone;
  return unmodifiedSince(v, *t) ? Cond::kTrue : Cond::kFalse;
}

// kFalse means the client's copy matches ("not modified").
Cond checkIfNoneMatch(const Request& r, const Validators& v) {
  if (!r.headers.has("If-None-Match")) return Cond::kNone;
  for (const auto& e : listElements(r.headers, "If-None-Match"))
    if (e == "*" || weakMatch(e, v.etag)) return Cond::kFalse;
  // A present header with no match yields kTrue, which also keeps serveContent from looking at
  // If-Modified-Since.
  return Cond::kTrue;
}

Cond checkIfModifiedSince(const Request& r, const Validators& v) {
  // For methods other than GET and HEAD this header is ignored.
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string h = r.headers.get("If-Modified-Since");
  if (h.empty() || isZeroTime(v.modtime)) return Cond::kNone;
  auto t = parseHTTPDate(trimOWS(h));
  if (!t) return Cond::kNone;
  return unmodifiedSince(v, *t) ? Cond::kFalse : Cond::kTrue;
}

// Whether the Range applies: kNone when there is no If-Range.
Cond checkIfRange(const Request& r, const Validators& v) {
  std::string raw = r.headers.get("If-Range");
  if (raw.empty()) return Cond::kNone;
  std::string_view h = trimOWS(raw);
  // An entity tag: only the current strong tag serves for a range.
  if (h.starts_with('"') || h.starts_with("W/")) return strongMatch(h, v.etag) ? Cond::kTrue : Cond::kFalse;
  // A date selects a range only as a strong validator; with no modtime or a weak date, If-Range is
  // false.
  if (isZeroTime(v.modtime) || v.weakDate) return Cond::kFalse;
  auto t = parseHTTPDate(h);
  if (!t) return Cond::kFalse;
  // The very same second is required, not an earlier date: an If-Range one second before
  // Last-Modified gets the whole content.
  return sameSecond(*t, v.modtime) ? Cond::kTrue : Cond::kFalse;
}

// ETag and Last-Modified, set before the preconditions ran, stay on the 304.
void writeNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  h.del("Content-Range");
  w.writeHeader(304);
}

// The caller's Content-Type is replaced and Content-Length removed because the body is this text,
// not the content.
void writeFailure(ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.header();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.del("Content-Length");
  h.del("Content-Encoding");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(text);
}

// Fills buf with n bytes at off; fails on a read error or content that ends early.
Error readFull(ContentSource& src, char* buf, size_t n, int64_t off) {
  // A 0 count before n bytes are in is an error, so content shorter than its stated size fails
  // instead of looping forever.
  while (n > 0) {
    auto got = src.readAt(buf, n, off);
    if (!got.ok()) return got.error();
    if (*got == 0) return Error::make("content ended before its stated size");
    buf += *got;
    n -= *got;
    off += static_cast<int64_t>(*got);
  }
  return {};
}

// Streams len bytes from off through buf. False when the client went away or a read
// failed; the caller then stops.
bool sendRange(ResponseWriter& w, ContentSource& src, char* buf, size_t bufSize, int64_t off,
               int64_t len) {
  while (len > 0) {
    // Each pass moves at most bufSize bytes, so memory stays at one buffer whatever len is.
    size_t take = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(bufSize)));
    // readFull returns an Error that tests true on failure and {} on success.
    if (readFull(src, buf, take, off)) return false;
    if (!w.write(buf, take)) return false;
    off += static_cast<int64_t>(take);
    len -= static_cast<int64_t>(take);
  }
  return true;
}

std::string randomBoundary() {
  // Falls back to std::random_device, one byte per call, only when randomHex fails.
  if (auto hex = randomHex(15); hex.ok()) return *hex;
  std::string raw(15, '\0');
  std::random_device rd;
  for (auto& b : raw) b = static_cast<char>(rd());
  return hexEncode(raw);
}

std::string contentRange(const ByteRange& br, int64_t size) {
  // The end is inclusive: {200, 800} of 1000 bytes gives "bytes 200-999/1000".
  return "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) +
         "/" + std::to_string(size);
}

// Up to kSniffLen bytes from the start of the content.
Result<std::string> readHead(ContentSource& src, int64_t size) {
  // Size 0 gives an empty head and readFull does nothing; sniffContentType then answers
  // text/plain.
  std::string head(static_cast<size_t>(std::min<int64_t>(size, kSniffLen)), '\0');
  if (Error e = readFull(src, head.data(), head.size(), 0)) return e;
  return head;
}

// substr clamps to the string's length, so a string shorter than p compares unequal instead of
// throwing.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool hasPrefixFold(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && equalFold(s.substr(0, p.size()), p);
}

}  // namespace

Result<size_t> FileSource::readAt(char* buf, size_t n, int64_t off) {
  for (;;) {
    // pread leaves the file offset alone, so concurrent calls on one descriptor do not disturb
    // each other.
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(off));
    if (got >= 0) return static_cast<size_t>(got);
    // An interrupted read is retried; any other errno becomes an error naming the source.
    if (errno == EINTR) continue;
    return osError("read", name_, errno);
  }
}

Result<size_t> MemorySource::readAt(char* buf, size_t n, int64_t off) {
  // Checked before the unsigned cast, which would turn a negative offset into a huge one.
  if (off < 0) return Error::make("read: negative offset");
  // At or past the end is the end of content (0), as ContentSource requires, not an error.
  if (static_cast<uint64_t>(off) >= data_.size()) return size_t{0};
  size_t take = std::min(n, data_.size() - static_cast<size_t>(off));
  std::memcpy(buf, data_.data() + off, take);
  return take;
}

std::string contentTypeByExtension(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {".wim", "application/octet-stream"},
      {".esd", "application/octet-stream"},
      {".swm", "application/octet-stream"},
      {".iso", "application/octet-stream"},
      {".msu", "application/octet-stream"},
      {".exe", "application/octet-stream"},
      {".msi", "application/octet-stream"},
      {".bin", "application/octet-stream"},
      {".cab", "application/vnd.ms-cab-compressed"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".7z", "application/x-7z-compressed"},
      {".json", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".log", "text/plain; charset=utf-8"},
      {".inf", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
  };
  // Only the last path component counts, so "dir.v2/README" has no extension and gives empty.
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // The last dot decides: "image.tar.gz" gives ".gz" and so application/gzip.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTable)
    if (equalFold(ext, e)) return std::string(type);
  return {};
}

std::string sniffContentType(std::string_view head) {
  head = head.substr(0, kSniffLen);

  // Byte-order marks.
  if (hasPrefix(head, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (hasPrefix(head, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (hasPrefix(head, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  // Markup, after leading white space.
  std::string_view text = head;
  // Leading white space is skipped for the markup tests only; binary signatures are matched on the
  // untrimmed head.
  while (!text.empty() && (text.front() == '\t' || text.front() == '\n' || text.front() == '\f' ||
                           text.front() == '\r' || text.front() == ' '))
    text.remove_prefix(1);
  static const std::string_view kHTMLTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kHTMLTags) {
    // A tag must be followed by a space or '>' inside head: "<BR>" matches, "<Bold" does not, and
    // a tag at the very end of head does not.
    if (hasPrefixFold(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  // Case-sensitive, with no check of the byte after it.
  if (hasPrefix(text, "<?xml")) return "text/xml; charset=utf-8";

  // Binary signatures.
  static const std::pair<std::string_view, std::string_view> kMagic[] = {
      {std::string_view("MSWIM\0\0\0", 8), "application/octet-stream"},
      {std::string_view("MSCF\0\0\0\0", 8), "application/vnd.ms-cab-compressed"},
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\0\0\1\0", 4), "image/x-icon"},
      {std::string_view("PK\3\4", 4), "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"Rar!\x1A\x07", "application/x-rar-compressed"},
      {std::string_view("\0asm", 4), "application/wasm"},
  };
  // Checked in table order, first match wins.
  for (const auto& [magic, type] : kMagic)
    if (hasPrefix(head, magic)) return std::string(type);
  // The length test makes sure all six bytes at offset 8 exist before comparing.
  if (head.size() >= 14 && hasPrefix(head, "RIFF") && head.substr(8, 6) == "WEBPVP")
    return "image/webp";

  // Text: no control bytes other than white space and ESC.
  for (unsigned char c : head) {
    // Tab, LF, FF, CR and ESC pass, as do bytes from 0x80 up; one other control byte makes the
    // whole head binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

RangeSet parseRange(std::string_view header, int64_t size) {
  RangeSet out;
  header = trimOWS(header);
  size_t eq = header.find('=');
  // No '=' or a unit other than "bytes" (any case) leaves the default kIgnore.
  if (eq == std::string_view::npos || !equalFold(header.substr(0, eq), "bytes")) return out;
  std::string_view rest = header.substr(eq + 1);
  bool any = false;         // at least one range in the list
  bool emptyMatch = false;  // a satisfiable suffix range on empty content
  std::vector<ByteRange> ranges;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = trimOWS(rest.substr(0, comma));
    if (!item.empty()) {
      size_t dash = item.find('-');
      // One malformed item voids the whole header (kIgnore), not just that item.
      if (dash == std::string_view::npos) return out;
      std::string_view first = trimOWS(item.substr(0, dash));
      std::string_view last = trimOWS(item.substr(dash + 1));
      if (first.empty()) {  // suffix: the last n bytes
        auto n = parseDigits(last);
        if (!n) return out;
        // "-0" asks for nothing: it counts toward any but adds no range, so "bytes=-0" alone is a
        // 416.
        if (*n > 0) {
          if (size == 0) emptyMatch = true;
          else {
            // A suffix longer than the content is clamped: "-5000" of 1000 bytes gives {0, 1000}.
            int64_t len = std::min(*n, size);
            ranges.push_back({size - len, len});
          }
        }
      } else {
        auto a = parseDigits(first);
        if (!a) return out;
        std::optional<int64_t> b;
        if (!last.empty()) {
          b = parseDigits(last);
          // A reversed pair like "5-3" voids the whole header.
          if (!b || *b < *a) return out;
        }
        // A start at or past the end adds no range; if no other item fits the set becomes
        // kUnsatisfiable.
        if (*a < size) {
          // An end past the content is clamped: "0-5000" of 1000 bytes gives {0, 1000}.
          int64_t end = b ? std::min(*b, size - 1) : size - 1;
          ranges.push_back({*a, end - *a + 1});
        }
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // "bytes=" or "bytes=," names no item and is ignored.
  if (!any) return out;
  if (!ranges.empty()) {
    out.kind = RangeSet::kSatisfiable;
    out.ranges = std::move(ranges);
  } else {
    // A positive suffix on empty content is ignored, so the client gets a 200 with no body instead
    // of a 416.
    out.kind = emptyMatch ? RangeSet::kIgnore : RangeSet::kUnsatisfiable;
  }
  return out;
}

void serveContent(ResponseWriter& w, const Request& r, const std::string& name, const Validators& v,
                  ContentSource& src, int64_t size) {
  Headers& h = w.header();
  // Rejected before any validator header is set.
  if (size < 0) {
    writeFailure(w, 500, "content of unknown size\n");
    return;
  }
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";

  // An epoch modtime leaves Last-Modified out.
  if (!isZeroTime(v.modtime)) h.set("Last-Modified", formatHTTPDate(v.modtime));
  if (!v.etag.empty()) h.set("ETag", v.etag);

  // Preconditions.
  Cond c = checkIfMatch(r, v);
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(r, v);
  if (c == Cond::kFalse) {
    w.writeHeader(412);
    return;
  }
  c = checkIfNoneMatch(r, v);
  if (c == Cond::kFalse) {
    if (getOrHead) writeNotModified(w);
    else w.writeHeader(412);
    return;
  }
  // If-Modified-Since counts only when If-None-Match is absent.
  if (c == Cond::kNone && checkIfModifiedSince(r, v) == Cond::kFalse) {
    writeNotModified(w);
    return;
  }

  // Content-Type: the caller's, the extension's, or sniffed.
  std::string ctype;
  // A Content-Type the caller set is kept and the content is not read for sniffing.
  if (h.has("Content-Type")) {
    ctype = h.get("Content-Type");
  } else {
    ctype = contentTypeByExtension(name);
    if (ctype.empty()) {
      auto head = readHead(src, size);
      if (!head.ok()) {
        writeFailure(w, 500, "cannot read content\n");
        return;
      }
      ctype = sniffContentType(*head);
    }
    h.set("Content-Type", ctype);
  }
  h.set("Accept-Ranges", "bytes");
  // Clears any Content-Range the caller left, so a 200 never carries one; the 206 and 416 paths
  // set their own.
  h.del("Content-Range");

  // Ranges.
  RangeSet rs;
  std::string rangeHeader = r.headers.get("Range");
  // When the header is missing, the method is not GET or HEAD, or If-Range fails, rs stays kIgnore
  // and the full content is sent.
  if (getOrHead && !rangeHeader.empty() && checkIfRange(r, v) != Cond::kFalse)
    rs = parseRange(rangeHeader, size);
  if (rs.kind == RangeSet::kUnsatisfiable) {
    h.set("Content-Range", "bytes */" + std::to_string(size));
    writeFailure(w, 416, "416 requested range not satisfiable\n");
    return;
  }
  if (rs.kind == RangeSet::kSatisfiable) {
    // Ranges that ask for more than the whole (overlaps, repeats) get the whole.
    int64_t total = 0;
    // Example for 1000 bytes: "500-,-600" gives {500,500} and {400,600}, total 1100; the list is
    // cleared and, with no ranges left, the full 200 path below runs.
    for (const auto& br : rs.ranges) {
      total += br.length;
      if (total > size) {
        rs.ranges.clear();
        break;
      }
    }
  }

  const bool sendBody = r.method != "HEAD";
  std::unique_ptr<char[]> buf;
  size_t bufSize = 0;
  // The buffer is sized to the largest piece sent, capped at kContentBufferSize: a 1 KiB range
  // allocates 1 KiB and size 0 allocates nothing. It is left uninitialised because readFull fills
  // it before any write.
  auto allocate = [&](int64_t largest) {
    bufSize = static_cast<size_t>(std::min<int64_t>(largest, kContentBufferSize));
    if (bufSize > 0) buf = std::make_unique_for_overwrite<char[]>(bufSize);
  };

  // One range gets a plain 206 with Content-Range and the caller's Content-Type.
  if (rs.ranges.size() == 1) {
    const ByteRange& br = rs.ranges.front();
    h.set("Content-Range", contentRange(br, size));
    h.set("Content-Length", std::to_string(br.length));
    w.writeHeader(206);
    if (!sendBody) return;
    allocate(br.length);
    sendRange(w, src, buf.get(), bufSize, br.start, br.length);
    return;
  }

  if (rs.ranges.size() > 1) {
    // The boundary is drawn once and reused for every part and for the closing line.
    std::string boundary = randomBoundary();
    auto partHeader = [&](size_t i) {
      // Parts after the first begin with CRLF, which ends the previous part's data.
      std::string s = i == 0 ? "--" : "\r\n--";
      s += boundary;
      s += "\r\nContent-Range: " + contentRange(rs.ranges[i], size);
      if (!ctype.empty()) s += "\r\nContent-Type: " + ctype;
      s += "\r\n\r\n";
      return s;
    };
    const std::string closing = "\r\n--" + boundary + "--\r\n";
    // Content-Length is computed exactly by building every part header here; they are built again
    // while sending, from the same boundary and ctype, so the bytes agree.
    int64_t length = static_cast<int64_t>(closing.size());
    int64_t largest = 0;
    for (size_t i = 0; i < rs.ranges.size(); ++i) {
      length += static_cast<int64_t>(partHeader(i).size()) + rs.ranges[i].length;
      largest = std::max(largest, rs.ranges[i].length);
    }
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.set("Content-Length", std::to_string(length));
    w.writeHeader(206);
    if (!sendBody) return;
    allocate(largest);
    for (size_t i = 0; i < rs.ranges.size(); ++i) {
      if (!w.write(partHeader(i))) return;
      if (!sendRange(w, src, buf.get(), bufSize, rs.ranges[i].start, rs.ranges[i].length)) return;
    }
    w.write(closing);
    return;
  }

  // No ranges, ignored ranges, or a cleared overlapping list all reach this full 200.
  h.set("Content-Length", std::to_string(size));
  w.writeHeader(200);
  if (!sendBody) return;
  allocate(size);
  sendRange(w, src, buf.get(), bufSize, 0, size);
}

void serveContent(ResponseWriter& w, const Request& r, const std::string& name, const Validators& v,
                  int fd, int64_t size) {
  // FileSource only reads through the descriptor; the caller keeps and closes it.
  FileSource src(fd, name);
  serveContent(w, r, name, v, src, size);
}

}  // namespace tarrow::http
