// Content serving for downloads: one representation of known size, read at random
// offsets, answered with the semantics of RFC 9110 — validators and conditional
// requests against a modification time, single and multiple byte ranges, HEAD.
//
// What serveContent does, in order:
//   1. Content-Type: a value the caller set is kept; otherwise it comes from the name's
//      extension, and failing that from the first 512 bytes of the content.
//   2. Last-Modified from the modification time (left out when it is the epoch), ETag
//      when the caller gives a strong entity tag, and Accept-Ranges: bytes.
//   3. Preconditions in the standard order: If-Match ("*", or the entity tag by strong
//      comparison), else If-Unmodified-Since -> 412; If-None-Match ("*", or the entity
//      tag by weak comparison: 304 for GET/HEAD, 412 otherwise), else
//      If-Modified-Since for GET/HEAD -> 304. Dates compare at one-second resolution; a
//      date the caller marks weak never validates a request dated in that very second.
//      A 304 carries no Content-Type or Content-Length.
//   4. Range (GET and HEAD only), applied when If-Range is absent, names the entity tag
//      exactly (strong comparison) or names exactly the Last-Modified date (unless that
//      date is weak): one range -> 206 with Content-Range; several -> 206
//      multipart/byteranges with an exact Content-Length; none satisfiable -> 416 with
//      "Content-Range: bytes */size". A Range that does not parse, names another unit,
//      or asks for more bytes in total than the content has is ignored (full 200).
//   5. The body is streamed through one fixed buffer, so memory does not grow with the
//      content; HEAD gets the headers only. When the client goes away or a read fails,
//      streaming stops: the reply then falls short of its Content-Length, which the
//      transport ends as a broken reply rather than a complete one.
//
// Content-Disposition and other caller headers are the caller's to set.
//
// Thread-safety: serveContent works on its arguments only; a source is used by one
// call at a time unless its readAt is safe to share (FileSource is: pread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"
#include "util/error.h"
#include "util/timefmt.h"

namespace tarrow::http {

// Bytes readable at any offset.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  // Reads up to n bytes at offset off into buf. Returns the count read, 0 only at the
  // end of the content, or an error.
  virtual Result<size_t> readAt(char* buf, size_t n, int64_t off) = 0;
};

// An open file read with pread; the descriptor stays the caller's.
class FileSource : public ContentSource {
 public:
  explicit FileSource(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> readAt(char* buf, size_t n, int64_t off) override;

 private:
  int fd_;
  std::string name_;  // for error messages
};

// Bytes in memory, not copied: the caller keeps them alive.
class MemorySource : public ContentSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Result<size_t> readAt(char* buf, size_t n, int64_t off) override;

 private:
  std::string_view data_;
};

// What identifies the version of the content a client holds. A bare time converts to
// it, for content without an entity tag.
struct Validators {
  Validators(Time t = {}) : modtime(t) {}  // NOLINT: implicit by design

  Time modtime;      // Last-Modified; the epoch for none
  std::string etag;  // a strong entity tag with its quotes ("\"abc\""), or empty for none
  // The content may have changed more than once within the second of modtime, so that
  // date cannot tell those versions apart: a client date in that second then counts as
  // "modified" and never selects a range.
  bool weakDate = false;
};

// Size of the buffer the body is streamed through.
inline constexpr size_t kContentBufferSize = 256 * 1024;

// Answers r with size bytes of src (see above). name only chooses the Content-Type.
void serveContent(ResponseWriter& w, const Request& r, const std::string& name, const Validators& v,
                  ContentSource& src, int64_t size);

// The same for an open file descriptor (read with pread, never closed here).
void serveContent(ResponseWriter& w, const Request& r, const std::string& name, const Validators& v,
                  int fd, int64_t size);

// The Content-Type for a file name's extension (case-insensitive), or empty.
std::string contentTypeByExtension(std::string_view name);

// The Content-Type sniffed from the first bytes of content (up to 512 are looked at):
// a few binary signatures, HTML, XML, text by byte-order mark or absence of control
// bytes ("text/plain; charset=utf-8"), else "application/octet-stream".
std::string sniffContentType(std::string_view head);

// One byte range: first byte and length.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// The outcome of reading a Range header against a content size.
struct RangeSet {
  enum Kind {
    kIgnore,         // not parsable, another unit, or nothing to cut: serve everything
    kSatisfiable,    // ranges holds at least one non-empty range
    kUnsatisfiable,  // well formed, but no range overlaps the content: 416
  } kind = kIgnore;
  std::vector<ByteRange> ranges;  // in request order, clamped to the content
};

// Reads a Range header value ("bytes=0-99,200-,-50") against size. Numbers of any
// length are accepted; those beyond 64 bits count as "beyond the end".
RangeSet parseRange(std::string_view header, int64_t size);

}  // namespace tarrow::http
