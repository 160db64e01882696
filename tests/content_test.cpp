// Content serving: ranges, conditionals, types and streaming against in-memory content
// and real files, and a large download resumed from the middle over real HTTPS.
#include "http/content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "http/server.h"
#include "support/client.h"
#include "support/recorder.h"
#include "tlsutil/tlsutil.h"

namespace tarrow::http {
namespace {

using tarrow::testing::Proto;
using tarrow::testing::Recorder;
using namespace std::chrono_literals;

// Each byte depends on its offset modulo 256 through i * 7 and on its 4 KiB block through i /
// 4096. For example, i = 1 gives 7, and i = 4096 gives (28672 + 1) & 0xff = 1. A range served from
// the wrong 4 KiB block therefore differs from the expected bytes even where i * 7 alone would
// repeat.
char patternByte(uint64_t i) { return static_cast<char>((i * 7 + i / 4096) & 0xff); }

// Builds the first n bytes of the pattern, so any substr of it equals the bytes a correct range
// reply carries.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = patternByte(i);
  return s;
}

// The modification time has a fraction: headers carry whole seconds.
const Time kMod = *parseRFC3339("2026-03-04T05:06:07.5Z");
// The value is kMod cut to whole seconds, the form Last-Modified takes. Because the fraction is
// dropped, an If-Modified-Since equal to this value counts as not modified.
const std::string kLM = "Wed, 04 Mar 2026 05:06:07 GMT";
// One second before kLM, used to stand for a client holding an older copy.
const std::string kBefore = "Wed, 04 Mar 2026 05:06:06 GMT";
// One second after kLM, used where the client's date is newer than the content.
const std::string kAfter = "Wed, 04 Mar 2026 05:06:08 GMT";

// Ten thousand bytes span three 4 KiB blocks, so ranges such as 4096-4096 cross a block boundary
// of the pattern.
const std::string kContent = pattern(10000);

// Every request goes to the same path. Headers are added in the given order, so a case can carry
// several conditional headers at once.
Request makeRequest(const std::string& method, const std::vector<std::pair<std::string, std::string>>& hs) {
  Request r;
  r.method = method;
  r.path = "/file";
  for (const auto& [k, v] : hs) r.headers.add(k, v);
  return r;
}

// Each call gets a fresh Recorder and MemorySource and passes the content's own length as the
// size. The defaults give a .wim name and the fractional modification time.
Recorder serve(const std::string& method, const std::vector<std::pair<std::string, std::string>>& hs,
               const std::string& content = kContent, const std::string& name = "disk.wim",
               Time modtime = kMod) {
  Recorder w;
  MemorySource src(content);
  serveContent(w, makeRequest(method, hs), name, modtime, src, static_cast<int64_t>(content.size()));
  return w;
}

// "bytes a-b/size" -> {a, b - a + 1}.
ByteRange parseContentRange(const std::string& cr) {
  unsigned long long a = 0, b = 0, n = 0;
  EXPECT_EQ(std::sscanf(cr.c_str(), "bytes %llu-%llu/%llu", &a, &b, &n), 3) << cr;
  return {static_cast<int64_t>(a), static_cast<int64_t>(b - a + 1)};
}

// Each row of the parameter tables has a name that becomes the test name, plus the request and the
// expected status and Content-Range.
struct Case {
  std::string what;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string contentRange;  // expected Content-Range, empty for none
};
// gtest prints a parameter through this hook, so a failure names the case rather than dumping its
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// The table checks status, Content-Range, Content-Length and the exact bytes.
class ContentCases : public ::testing::TestWithParam<Case> {};

// Last-Modified is expected on every status, including 304, 412 and 416.
TEST_P(ContentCases, Serve) {
  const Case& c = GetParam();
  Recorder w = serve(c.method, c.headers);
  EXPECT_EQ(w.code, c.status);
  EXPECT_EQ(w.headers.get("Content-Range"), c.contentRange);
  EXPECT_EQ(w.headers.get("Last-Modified"), kLM);
  // For HEAD, the headers match those of GET but the body must be empty.
  const bool head = c.method == "HEAD";
  switch (c.status) {
    case 200:
      EXPECT_EQ(w.headers.get("Content-Length"), "10000");
      EXPECT_EQ(w.headers.get("Content-Type"), "application/octet-stream");
      EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes");
      EXPECT_TRUE(w.body == (head ? "" : kContent)) << "body of " << w.body.size() << " bytes";
      break;
    case 206: {
      // The expected length comes from the case's own Content-Range. For "bytes 9990-9999/10000",
      // that gives Content-Length 10 and kContent.substr(9990, 10).
      ByteRange br = parseContentRange(c.contentRange);
      EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(br.length));
      EXPECT_EQ(w.headers.get("Content-Type"), "application/octet-stream");
      EXPECT_TRUE(w.body == (head ? "" : kContent.substr(br.start, br.length)));
      break;
    }
    // A 304 carries neither Content-Type nor Content-Length, only the validators.
    case 304:
      EXPECT_FALSE(w.headers.has("Content-Type"));
      EXPECT_FALSE(w.headers.has("Content-Length"));
      EXPECT_EQ(w.body, "");
      break;
    case 412:
      EXPECT_EQ(w.body, "");
      break;
    // A 416 body may hold an error text but never the content; the first 16 bytes are used as a
    // probe.
    case 416:
      EXPECT_TRUE(w.body.find(kContent.substr(0, 16)) == std::string::npos);
      break;
  }
}

using H = std::vector<std::pair<std::string, std::string>>;

INSTANTIATE_TEST_SUITE_P(
    Ranges, ContentCases,
    ::testing::Values(
        Case{"Plain", "GET", {}, 200, ""},
        Case{"Head", "HEAD", {}, 200, ""},
        Case{"Single", "GET", H{{"Range", "bytes=0-99"}}, 206, "bytes 0-99/10000"},
        Case{"SingleByte", "GET", H{{"Range", "bytes=4096-4096"}}, 206, "bytes 4096-4096/10000"},
        Case{"Open", "GET", H{{"Range", "bytes=9990-"}}, 206, "bytes 9990-9999/10000"},
        Case{"Suffix", "GET", H{{"Range", "bytes=-500"}}, 206, "bytes 9500-9999/10000"},
        Case{"SuffixLongerThanContent", "GET", H{{"Range", "bytes=-20000"}}, 206, "bytes 0-9999/10000"},
        Case{"EndClamped", "GET", H{{"Range", "bytes=9000-20000"}}, 206, "bytes 9000-9999/10000"},
        Case{"HugeEnd", "GET", H{{"Range", "bytes=5-99999999999999999999999"}}, 206, "bytes 5-9999/10000"},
        Case{"UnitCaseAndSpaces", "GET", H{{"Range", "Bytes= 10 - 19 "}}, 206, "bytes 10-19/10000"},
        Case{"OnlyOneSatisfiable", "GET", H{{"Range", "bytes=10000-,0-9,,"}}, 206, "bytes 0-9/10000"},
        Case{"HeadRange", "HEAD", H{{"Range", "bytes=100-199"}}, 206, "bytes 100-199/10000"},
        Case{"StartAtEnd", "GET", H{{"Range", "bytes=10000-"}}, 416, "bytes */10000"},
        Case{"StartBeyondEnd", "GET", H{{"Range", "bytes=20000-30000"}}, 416, "bytes */10000"},
        Case{"HugeStart", "GET", H{{"Range", "bytes=99999999999999999999999-"}}, 416, "bytes */10000"},
        Case{"ZeroSuffix", "GET", H{{"Range", "bytes=-0"}}, 416, "bytes */10000"},
        Case{"NoneSatisfiable", "GET", H{{"Range", "bytes=10000-10005,-0"}}, 416, "bytes */10000"},
        Case{"Reversed", "GET", H{{"Range", "bytes=5-1"}}, 200, ""},
        Case{"NotNumbers", "GET", H{{"Range", "bytes=a-b"}}, 200, ""},
        Case{"Hex", "GET", H{{"Range", "bytes=0x10-20"}}, 200, ""},
        Case{"Signed", "GET", H{{"Range", "bytes=+1-20"}}, 200, ""},
        Case{"TwoDashes", "GET", H{{"Range", "bytes=1-2-3"}}, 200, ""},
        Case{"NoDash", "GET", H{{"Range", "bytes=100"}}, 200, ""},
        Case{"BareDash", "GET", H{{"Range", "bytes=-"}}, 200, ""},
        Case{"EmptySet", "GET", H{{"Range", "bytes=,"}}, 200, ""},
        Case{"OtherUnit", "GET", H{{"Range", "items=0-5"}}, 200, ""},
        Case{"NoEquals", "GET", H{{"Range", "bytes 0-5"}}, 200, ""},
        Case{"OneBadAmongGood", "GET", H{{"Range", "bytes=0-5,x"}}, 200, ""},
        Case{"OverlapsBeyondSize", "GET", H{{"Range", "bytes=0-6000,4000-9999"}}, 200, ""},
        Case{"RepeatedWhole", "GET", H{{"Range", "bytes=0-,0-"}}, 200, ""},
        Case{"NotForPost", "POST", H{{"Range", "bytes=0-99"}}, 200, ""}),
    [](const auto& info) { return info.param.what; });

// The table fixes precedence. If-Match is checked before If-Unmodified-Since, and If-None-Match
// before If-Modified-Since. A failing If-Match or If-Unmodified-Since gives 412 before any 304
// test. A 304 wins over Range. If-None-Match "*" gives 304 for GET and HEAD but 412 for POST.
// Without an entity tag, If-Match and If-Range tags never match. Only an If-Range date equal to
// Last-Modified keeps the Range, while a stale date or any tag sends the whole content.
INSTANTIATE_TEST_SUITE_P(
    Conditionals, ContentCases,
    ::testing::Values(
        Case{"ModifiedSinceEqual", "GET", H{{"If-Modified-Since", kLM}}, 304, ""},
        Case{"ModifiedSinceLater", "GET", H{{"If-Modified-Since", kAfter}}, 304, ""},
        Case{"ModifiedSinceLaterHead", "HEAD", H{{"If-Modified-Since", kAfter}}, 304, ""},
        Case{"ModifiedSinceEarlier", "GET", H{{"If-Modified-Since", kBefore}}, 200, ""},
        Case{"ModifiedSinceOtherForm", "GET", H{{"If-Modified-Since", "Wednesday, 04-Mar-26 05:06:07 GMT"}}, 304, ""},
        Case{"ModifiedSinceGarbage", "GET", H{{"If-Modified-Since", "yesterday"}}, 200, ""},
        Case{"ModifiedSinceNotForPost", "POST", H{{"If-Modified-Since", kAfter}}, 200, ""},
        Case{"UnmodifiedSinceEqual", "GET", H{{"If-Unmodified-Since", kLM}}, 200, ""},
        Case{"UnmodifiedSinceEarlier", "GET", H{{"If-Unmodified-Since", kBefore}}, 412, ""},
        Case{"UnmodifiedSinceEarlierHead", "HEAD", H{{"If-Unmodified-Since", kBefore}}, 412, ""},
        Case{"UnmodifiedSinceGarbage", "GET", H{{"If-Unmodified-Since", "soon"}}, 200, ""},
        Case{"MatchStar", "GET", H{{"If-Match", "*"}}, 200, ""},
        Case{"MatchTag", "GET", H{{"If-Match", "\"abc\""}}, 412, ""},
        Case{"MatchTagsAndStar", "GET", H{{"If-Match", "\"abc\", *"}}, 200, ""},
        Case{"MatchBeatsUnmodifiedSince", "GET", H{{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}}, 200, ""},
        Case{"MatchFailsBeforeNoneMatch", "GET", H{{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, 412, ""},
        Case{"UnmodifiedFailsBeforeModified", "GET",
             H{{"If-Unmodified-Since", kBefore}, {"If-Modified-Since", kAfter}}, 412, ""},
        Case{"NoneMatchStar", "GET", H{{"If-None-Match", "*"}}, 304, ""},
        Case{"NoneMatchStarHead", "HEAD", H{{"If-None-Match", "*"}}, 304, ""},
        Case{"NoneMatchStarPost", "POST", H{{"If-None-Match", "*"}}, 412, ""},
        Case{"NoneMatchTag", "GET", H{{"If-None-Match", "\"abc\""}}, 200, ""},
        Case{"NoneMatchTagOverridesModifiedSince", "GET",
             H{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kAfter}}, 200, ""},
        Case{"NotModifiedBeatsRange", "GET", H{{"If-Modified-Since", kLM}, {"Range", "bytes=0-9"}}, 304, ""},
        Case{"IfRangeDateEqual", "GET", H{{"If-Range", kLM}, {"Range", "bytes=100-199"}}, 206, "bytes 100-199/10000"},
        Case{"IfRangeDateEqualHead", "HEAD", H{{"If-Range", kLM}, {"Range", "bytes=100-199"}}, 206, "bytes 100-199/10000"},
        Case{"IfRangeDateEarlier", "GET", H{{"If-Range", kBefore}, {"Range", "bytes=100-199"}}, 200, ""},
        Case{"IfRangeDateLater", "GET", H{{"If-Range", kAfter}, {"Range", "bytes=100-199"}}, 200, ""},
        Case{"IfRangeTag", "GET", H{{"If-Range", "\"abc\""}, {"Range", "bytes=100-199"}}, 200, ""},
        Case{"IfRangeWeakTag", "GET", H{{"If-Range", "W/\"abc\""}, {"Range", "bytes=100-199"}}, 200, ""},
        Case{"IfRangeGarbage", "GET", H{{"If-Range", "whenever"}, {"Range", "bytes=100-199"}}, 200, ""},
        Case{"IfRangeEqualUnsatisfiable", "GET", H{{"If-Range", kLM}, {"Range", "bytes=10000-"}}, 416, "bytes */10000"},
        Case{"IfRangeStaleUnsatisfiable", "GET", H{{"If-Range", kBefore}, {"Range", "bytes=10000-"}}, 200, ""},
        Case{"IfRangeWithoutRange", "GET", H{{"If-Range", kBefore}}, 200, ""}),
    [](const auto& info) { return info.param.what; });

// One multipart part, holding the two headers the parser accepts and the raw bytes it carries.
struct Part {
  std::string contentRange, contentType, data;
};

// Splits a multipart/byteranges body; each part's length comes from its Content-Range,
// so boundary-like bytes inside the data do not confuse it.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
  // The expected layout is "--boundary", then for each part CRLF, header lines, an empty line, the
  // data, and CRLF plus the delimiter again. The body ends with "--" and CRLF.
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  size_t pos = 0;
  // Consumes s at pos or records a failure. Callers stop at the first failure so later checks do
  // not cascade.
  auto expect = [&](const std::string& s) {
    if (body.compare(pos, s.size(), s) != 0) {
      ADD_FAILURE() << "expected \"" << s << "\" at " << pos;
      return false;
    }
    pos += s.size();
    return true;
  };
  if (!expect(delim)) return parts;
  for (;;) {
    // Right after a delimiter, "--\r\n" closes the body, and nothing may follow it.
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size()) << "bytes after the closing delimiter";
      return parts;
    }
    if (!expect("\r\n")) return parts;
    Part p;
    for (;;) {
      size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) {
        ADD_FAILURE() << "unterminated part header";
        return parts;
      }
      std::string line = body.substr(pos, eol - pos);
      pos = eol + 2;
      // An empty line ends the part's headers; its data starts at pos.
      if (line.empty()) break;
      size_t colon = line.find(": ");
      // A line without ": " keeps its whole text as the key and so lands in the unexpected-header
      // failure.
      std::string k = line.substr(0, colon), v = line.substr(colon + 2);
      if (k == "Content-Range") p.contentRange = v;
      else if (k == "Content-Type") p.contentType = v;
      else ADD_FAILURE() << "unexpected part header " << line;
    }
    // The data length comes from the part's Content-Range, not from searching for the delimiter,
    // so boundary-like bytes in the data are taken as data.
    ByteRange br = parseContentRange(p.contentRange);
    p.data = body.substr(pos, static_cast<size_t>(br.length));
    pos += static_cast<size_t>(br.length);
    parts.push_back(std::move(p));
    // Each part's data must be followed by CRLF and the delimiter. The loop then checks for the
    // closing "--".
    if (!expect("\r\n" + delim)) return parts;
  }
}

// rfind(prefix, 0) == 0 checks that the Content-Type starts with the prefix. The rest is taken as
// the boundary.
std::string boundaryOf(const std::string& contentType) {
  const std::string prefix = "multipart/byteranges; boundary=";
  EXPECT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
  return contentType.substr(prefix.size());
}

// Parts must keep request order, not sorted order, and overlaps within the size are kept as given.
// An unsatisfiable member such as 20000- is dropped while the others are served. The top-level
// reply has no Content-Range, and its Content-Length must equal the exact multipart body size.
TEST(MultipleRanges, PartsInRequestOrderWithExactLength) {
  struct {
    std::string range;
    std::vector<std::string> parts;  // expected Content-Range of each
  } cases[] = {
      {"bytes=0-99,200-299,-50", {"bytes 0-99/10000", "bytes 200-299/10000", "bytes 9950-9999/10000"}},
      {"bytes=500-509,0-9", {"bytes 500-509/10000", "bytes 0-9/10000"}},
      {"bytes=0-9,5-14", {"bytes 0-9/10000", "bytes 5-14/10000"}},  // overlap within size
      {"bytes=0-9,20000-,50-", {"bytes 0-9/10000", "bytes 50-9999/10000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Recorder w = serve("GET", {{"Range", c.range}});
    ASSERT_EQ(w.code, 206);
    EXPECT_FALSE(w.headers.has("Content-Range"));
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(w.body.size()));
    std::string boundary = boundaryOf(w.headers.get("Content-Type"));
    auto parts = parseMultipart(w.body, boundary);
    ASSERT_EQ(parts.size(), c.parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].contentRange, c.parts[i]);
      EXPECT_EQ(parts[i].contentType, "application/octet-stream");
      ByteRange br = parseContentRange(c.parts[i]);
      EXPECT_TRUE(parts[i].data == kContent.substr(br.start, br.length)) << "part " << i;
    }

    // HEAD announces the same length, without a body.
    Recorder h = serve("HEAD", {{"Range", c.range}});
    // HEAD must compute the same multipart length without producing the body, so boundary and part
    // headers must have the same length on both calls.
    EXPECT_EQ(h.code, 206);
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(h.headers.get("Content-Length"), w.headers.get("Content-Length"));
  }
}

// Two identical requests must get different boundaries, so the boundary is chosen per reply and
// not fixed.
TEST(MultipleRanges, BoundaryIsFreshAndPartsKeepTheCallersType) {
  Recorder a = serve("GET", {{"Range", "bytes=0-0,2-2"}});
  Recorder b = serve("GET", {{"Range", "bytes=0-0,2-2"}});
  EXPECT_NE(a.headers.get("Content-Type"), b.headers.get("Content-Type"));

  Recorder w;
  // A Content-Type set before the call is not replaced by the multipart type at the top level; it
  // appears in each part instead.
  w.headers.set("Content-Type", "application/x-custom");
  MemorySource src(kContent);
  serveContent(w, makeRequest("GET", {{"Range", "bytes=0-0,2-2"}}), "disk.wim", kMod, src, 10000);
  auto parts = parseMultipart(w.body, boundaryOf(w.headers.get("Content-Type")));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].contentType, "application/x-custom");
}

// An extension is matched case-insensitively and wins over the content, so notes.txt with binary
// bytes is text. An unknown or missing extension leads to sniffing. Only the first 512 bytes are
// sniffed: a NUL at index 511 makes the content binary, while one at index 512 is not seen. Empty
// content sniffs as UTF-8 text.
TEST(ContentType, ByExtensionThenSniffedThenCallers) {
  const std::string wimHead = std::string("MSWIM\0\0\0\xd0\0\0\0", 12) + std::string(600, '\x01');
  const std::string text = "hello, world\r\n\ttabs and lines\n";
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  struct {
    std::string name, content, type;
  } cases[] = {
      {"8f2c.wim", text, "application/octet-stream"},
      {"UPPER.WIM", text, "application/octet-stream"},
      {"drivers.zip", text, "application/zip"},
      {"catalog.json", text, "application/json"},
      {"index.html", text, "text/html; charset=utf-8"},
      {"notes.txt", wimHead, "text/plain; charset=utf-8"},
      {"list.csv", text, "text/csv; charset=utf-8"},
      {"driver.cab", text, "application/vnd.ms-cab-compressed"},
      {"kb5001.msu", text, "application/octet-stream"},
      {"dir.d/noext", text, "text/plain; charset=utf-8"},
      {"blob", wimHead, "application/octet-stream"},
      {"blob.unknownext", text, "text/plain; charset=utf-8"},
      {"blob", "  <!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"blob", png, "image/png"},
      {"blob", std::string("PK\3\4rest", 8), "application/zip"},
      {"blob", std::string("\xff\xfeh\0i\0", 6), "text/plain; charset=utf-16le"},
      {"blob", std::string(511, 'a') + '\0', "application/octet-stream"},
      {"blob", std::string(512, 'a') + '\0', "text/plain; charset=utf-8"},  // only 512 bytes looked at
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = serve("GET", {}, c.content, c.name);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.headers.get("Content-Type"), c.type);
    EXPECT_TRUE(w.body == c.content);
  }

  // A Content-Type the caller set first wins over the .txt extension. It must stay a single header
  // value, not gain a second one.
  Recorder w;
  w.headers.set("Content-Type", "application/x-custom");
  MemorySource src(text);
  serveContent(w, makeRequest("GET", {}), "x.txt", kMod, src, static_cast<int64_t>(text.size()));
  EXPECT_EQ(w.headers.get("Content-Type"), "application/x-custom");
  EXPECT_EQ(w.headers.values("Content-Type").size(), 1u);
}

// A zero modification time is taken as unknown. No Last-Modified is sent, and If-Modified-Since
// and If-Unmodified-Since are ignored, giving 200 even though each would otherwise decide the
// status.
TEST(Validators, ZeroModtimeSendsNoDateAndIgnoresDateConditions) {
  const Time zero{};
  Recorder w = serve("GET", {{"If-Modified-Since", kAfter}, {"If-Unmodified-Since", kBefore}}, kContent,
                     "disk.wim", zero);
  EXPECT_EQ(w.code, 200);
  EXPECT_FALSE(w.headers.has("Last-Modified"));
  EXPECT_TRUE(w.body == kContent);

  // An If-Range date cannot match a missing Last-Modified: the whole content.
  Recorder r = serve("GET", {{"If-Range", formatHTTPDate(zero)}, {"Range", "bytes=0-9"}}, kContent,
                     "disk.wim", zero);
  // Even an If-Range formatted from the same zero time is refused, so a Range without a usable
  // validator gets the whole content.
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(r.body == kContent);
}

// With an entity tag, and with a date that cannot tell versions of the same second
// apart (content replaced within that second).
TEST(Validators, EntityTagAndWeakDate) {
  // The entity tag is given with its quotes, and the ETag header is expected to carry it exactly.
  const std::string tag = "\"abc-2\"";
  struct VCase {
    const char* what;
    H headers;
    bool weakDate;
    int status;
  } cases[] = {
      {"If-Match tag", {{"If-Match", "\"x\", " + tag}}, false, 200},
      {"If-Match other", {{"If-Match", "\"abc-1\""}}, false, 412},
      {"If-Match weak form", {{"If-Match", "W/" + tag}}, false, 412},
      {"If-None-Match tag", {{"If-None-Match", tag}}, false, 304},
      {"If-None-Match weak form", {{"If-None-Match", "W/" + tag}}, false, 304},
      {"If-None-Match other", {{"If-None-Match", "\"abc-1\""}}, false, 200},
      {"If-Range tag", {{"If-Range", tag}, {"Range", "bytes=0-9"}}, false, 206},
      {"If-Range weak tag", {{"If-Range", "W/" + tag}, {"Range", "bytes=0-9"}}, false, 200},
      {"If-Range old tag", {{"If-Range", "\"abc-1\""}, {"Range", "bytes=0-9"}}, false, 200},
      {"If-Range date", {{"If-Range", kLM}, {"Range", "bytes=0-9"}}, false, 206},
      {"If-Range weak date", {{"If-Range", kLM}, {"Range", "bytes=0-9"}}, true, 200},
      {"If-Modified-Since date", {{"If-Modified-Since", kLM}}, false, 304},
      {"If-Modified-Since weak date", {{"If-Modified-Since", kLM}}, true, 200},
      {"If-Modified-Since later, weak", {{"If-Modified-Since", kAfter}}, true, 304},
      {"If-Unmodified-Since weak date", {{"If-Unmodified-Since", kLM}}, true, 412},
      {"If-Unmodified-Since later, weak", {{"If-Unmodified-Since", kAfter}}, true, 200},
  };
  // The cases expect strong comparison for If-Match and If-Range, so a W/ form fails there.
  // If-None-Match takes the weak form as matching. With weakDate set, a date equal to
  // Last-Modified no longer proves the same version. If-Range then serves the whole content,
  // If-Modified-Since gives 200, and If-Unmodified-Since gives 412. A strictly later date still
  // counts.
  for (const auto& c : cases) {
    Validators v(kMod);
    v.etag = tag;
    v.weakDate = c.weakDate;
    Recorder w;
    MemorySource src(kContent);
    serveContent(w, makeRequest("GET", c.headers), "disk.wim", v, src, static_cast<int64_t>(kContent.size()));
    EXPECT_EQ(w.code, c.status) << c.what;
    EXPECT_EQ(w.headers.get("ETag"), tag) << c.what;
    EXPECT_EQ(w.headers.get("Last-Modified"), kLM) << c.what;
  }
  EXPECT_FALSE(serve("GET", {}).headers.has("ETag")) << "no tag unless the caller gives one";
}

TEST(EmptyContent, RangesAreUnsatisfiableExceptSuffixes) {
  Recorder a = serve("GET", {{"Range", "bytes=0-"}}, "");
  EXPECT_EQ(a.code, 416);
  EXPECT_EQ(a.headers.get("Content-Range"), "bytes */0");
  Recorder b = serve("GET", {{"Range", "bytes=-10"}}, "");
  EXPECT_EQ(b.code, 200);
  EXPECT_EQ(b.headers.get("Content-Length"), "0");
  EXPECT_EQ(b.body, "");
}

// A source that counts what is asked of it and can fail from an offset on.
class ProbeSource : public ContentSource {
 public:
  // A negative failFrom never fails. Otherwise, reads that reach failFrom are cut short at it, and
  // reads starting at or past it fail.
  ProbeSource(std::string_view data, int64_t failFrom = -1) : mem_(data), failFrom_(failFrom) {}
  // For example, with failFrom at 3 MiB, a read of n bytes at 3 MiB - 100 returns only 100 bytes,
  // and the next read at 3 MiB returns the error. largestRead records each requested size, and
  // bytesRead counts only bytes actually returned.
  Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
    largestRead = std::max(largestRead, n);
    if (failFrom_ >= 0 && off + static_cast<int64_t>(n) > failFrom_) {
      if (off >= failFrom_) return Error::make("read: input/output error");
      n = static_cast<size_t>(failFrom_ - off);
    }
    auto got = mem_.readAt(buf, n, off);
    if (got.ok()) bytesRead += *got;
    return got;
  }
  size_t largestRead = 0;
  size_t bytesRead = 0;

 private:
  MemorySource mem_;
  int64_t failFrom_;
};

// A client that goes away after taking `limit` bytes.
class LeavingClient : public Recorder {
 public:
  // Bytes up to limit are kept. The first write that would pass it fails instead of being cut.
  explicit LeavingClient(size_t limit) : limit_(limit) {}
  // writesAfterGone is raised only for writes after the first refused one, because gone is still
  // false when that first refusal adds it. A server that stops at the first false return leaves it
  // at zero.
  bool write(const char* data, size_t n) override {
    if (gone || body.size() + n > limit_) {
      writesAfterGone += gone;
      gone = true;
      return false;
    }
    return Recorder::write(data, n);
  }
  bool gone = false;
  int writesAfterGone = 0;

 private:
  size_t limit_;
};

// The 8 MiB body is far larger than one buffer, so each test checks that reads never exceed
// kContentBufferSize and that reading stops once the client is gone.
TEST(Streaming, BoundedBufferAndStopsWhenTheClientLeaves) {
  const std::string big = pattern(8 << 20);
  {
    ProbeSource src(big);
    Recorder w;
    serveContent(w, makeRequest("GET", {}), "disk.wim", kMod, src, static_cast<int64_t>(big.size()));
    EXPECT_TRUE(w.body == big);
    EXPECT_LE(src.largestRead, kContentBufferSize);
  }
  {
    ProbeSource src(big);
    LeavingClient w(1 << 20);
    serveContent(w, makeRequest("GET", {}), "disk.wim", kMod, src, static_cast<int64_t>(big.size()));
    EXPECT_LE(w.body.size(), size_t{1} << 20);
    // After the client leaves at 1 MiB, at most one more buffer may have been read ahead.
    EXPECT_LE(src.bytesRead, (size_t{1} << 20) + kContentBufferSize) << "kept reading for a gone client";
    EXPECT_EQ(w.writesAfterGone, 0);
  }
  {  // the same across multipart parts
    ProbeSource src(big);
    // With a 1000-byte limit, the client leaves during the first part. The three 1 MB parts must
    // then cost no more than one buffer read in total.
    LeavingClient w(1000);
    serveContent(w, makeRequest("GET", {{"Range", "bytes=0-999999,2000000-2999999,4000000-4999999"}}),
                 "disk.wim", kMod, src, static_cast<int64_t>(big.size()));
    EXPECT_LE(src.bytesRead, kContentBufferSize);
    EXPECT_EQ(w.writesAfterGone, 0);
  }
}

// Once headers are out, the status and the full Content-Length cannot change, so an error can only
// shorten the body. The bytes sent before it must still be a correct prefix.
TEST(Streaming, ReadErrorsEndTheBodyShort) {
  const std::string data = pattern(4 << 20);
  {  // mid-stream: what was read is sent, then nothing more
    ProbeSource src(data, 3 << 20);
    Recorder w;
    serveContent(w, makeRequest("GET", {}), "disk.wim", kMod, src, static_cast<int64_t>(data.size()));
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(data.size()));
    EXPECT_LT(w.body.size(), data.size());
    EXPECT_TRUE(w.body == data.substr(0, w.body.size()));
  }
  {  // before anything is sent (sniffing): an error reply, not a success
    // With failFrom 0 and an extensionless name, the first read happens while sniffing, before any
    // header is sent, so a 500 can still replace the success.
    ProbeSource src(data, 0);
    Recorder w;
    serveContent(w, makeRequest("GET", {}), "blob", kMod, src, static_cast<int64_t>(data.size()));
    EXPECT_EQ(w.code, 500);
    EXPECT_TRUE(w.body.find(data.substr(0, 8)) == std::string::npos);
  }
}

// Holds a file created by mkstemp. The destructor closes the descriptor and unlinks the path, so
// the file is gone when the object is.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/content_test_XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    append(content);
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // write may accept fewer bytes than asked, so the loop continues from where it stopped.
  // ASSERT_GT only leaves this void function, so callers keep going after a failure.
  void append(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The range 1000000-2500000 is inclusive, hence 1500001 bytes. 3 << 20 is 3145728, the total shown
// after the slash.
TEST(FileContent, RangesFromARealFileAndAFileThatShrank) {
  const std::string data = pattern(3 << 20);
  TempFile f(data);
  Recorder w;
  serveContent(w, makeRequest("GET", {{"Range", "bytes=1000000-2500000"}}), "disk.wim", kMod, f.fd(),
               static_cast<int64_t>(data.size()));
  EXPECT_EQ(w.code, 206);
  EXPECT_EQ(w.headers.get("Content-Range"), "bytes 1000000-2500000/3145728");
  EXPECT_TRUE(w.body == data.substr(1000000, 1500001));

  // The caller's size says more than the file now holds: the body ends at the file's end.
  Recorder s;
  // The caller claims 5000 bytes more than the file holds. The announced Content-Length follows
  // the claim, while the body stops at the end of the file.
  serveContent(s, makeRequest("GET", {}), "disk.wim", kMod, f.fd(), static_cast<int64_t>(data.size()) + 5000);
  EXPECT_EQ(s.headers.get("Content-Length"), std::to_string(data.size() + 5000));
  EXPECT_LE(s.body.size(), data.size());
  EXPECT_TRUE(s.body == data.substr(0, s.body.size()));
}

// A large file served over the real transport; a download resumed from the middle.
class ContentOverHttps : public ::testing::TestWithParam<Proto> {
 protected:
  // 64 MiB, large enough that the resumed half crosses many buffers and transport frames.
  static constexpr int64_t kSize = int64_t{64} << 20;

  // The file is built once for the whole suite and shared by both protocol instances. Each 1 MiB
  // chunk is filled with patternByte of its absolute offset, so any byte a client receives can be
  // checked by position alone.
  static void SetUpTestSuite() {
    file_ = new TempFile("");
    std::string chunk(1 << 20, '\0');
    for (int64_t off = 0; off < kSize; off += static_cast<int64_t>(chunk.size())) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternByte(static_cast<uint64_t>(off) + i);
      file_->append(chunk);
    }
  }
  static void TearDownTestSuite() {
    delete file_;
    file_ = nullptr;
  }

  void SetUp() override {
    // Each test gets a new TLS identity and a new server. The server listens on port 0, so the
    // system picks a free port, which is read back for base_.
    auto id = tlsutil::generate({});
    ASSERT_TRUE(id.ok()) << id.error().message();
    auto ctx = makeServerContext(id->cert.chain, id->cert.key.get());
    ASSERT_TRUE(ctx.ok()) << ctx.error().message();
    server_ = std::make_unique<HttpsServer>(
        [](ResponseWriter& w, Request& r) {
          w.header().set("Content-Disposition", "attachment; filename=\"disk.wim\"");
          // /broken announces the full 64 MiB but has only 8 MiB of data and fails at that offset.
          // This makes the transfer break after headers have been sent.
          if (r.path == "/broken") {  // the disk fails 8 MiB in
            // Built once on first use and reused by later requests.
            static const std::string head = pattern(8 << 20);
            ProbeSource src(head, 8 << 20);
            serveContent(w, r, "disk.wim", kMod, src, kSize);
          } else {
            serveContent(w, r, "disk.wim", kMod, file_->fd(), kSize);
          }
        },
        *ctx);
    // listen returns an error value that is falsy on success. serve runs on its own thread until
    // shutdown in TearDown.
    ASSERT_FALSE(server_->listen("127.0.0.1:0"));
    serving_ = std::thread([this] { server_->serve(); });
    base_ = "https://127.0.0.1:" + std::to_string(server_->port());
  }

  void TearDown() override {
    // Shutdown waits up to five seconds for open requests before the serving thread is joined.
    // Skipping the join would leave a running thread on a destroyed server.
    if (server_) server_->shutdown(5s);
    if (serving_.joinable()) serving_.join();
  }

  static TempFile* file_;
  std::unique_ptr<HttpsServer> server_;
  std::thread serving_;
  std::string base_;
};

TempFile* ContentOverHttps::file_ = nullptr;

// The start is 32 MiB + 12345 = 33566777, not aligned to any buffer or block size, so misaligned
// reads show up in the byte check.
TEST_P(ContentOverHttps, ResumesFromTheMiddle) {
  const int64_t from = kSize / 2 + 12345;

  tarrow::testing::Call head;
  head.method = "HEAD";
  head.url = base_ + "/file";
  head.proto = GetParam();
  auto h = perform(head);
  ASSERT_EQ(h.error, "");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(h.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(h.header("Last-Modified"), kLM);

  tarrow::testing::Call get;
  get.url = base_ + "/file";
  get.proto = GetParam();
  // The If-Range equals Last-Modified, so the Range must be honoured with 206 rather than the
  // whole file.
  get.headers = {"Range: bytes=" + std::to_string(from) + "-", "If-Range: " + kLM};
  int64_t got = 0, bad = 0;
  // The expected byte is patternByte at from + got + i, the absolute file offset. A wrong start or
  // a skipped chunk therefore counts as bad.
  get.sink = [&](const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] != patternByte(static_cast<uint64_t>(from + got) + i)) ++bad;
    got += static_cast<int64_t>(n);
    return true;
  };
  auto r = perform(get);
  ASSERT_EQ(r.error, "");
  // The curl-style version code is 11 for HTTP/1.1 and 2 for HTTP/2.
  EXPECT_EQ(r.httpVersion, GetParam() == Proto::http2 ? 2 : 11);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range"),
            "bytes " + std::to_string(from) + "-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(kSize - from));
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"disk.wim\"");
  EXPECT_EQ(got, kSize - from);
  EXPECT_EQ(bad, 0);
}

// A read failure mid-download must reach the client as a broken transfer, never as a
// complete one.
TEST_P(ContentOverHttps, ReadFailureBreaksTheTransfer) {
  // The client must notice the shortfall itself: a short HTTP/1.1 body against its Content-Length,
  // or a reset HTTP/2 stream.
  tarrow::testing::Call get;
  get.url = base_ + "/broken";
  get.proto = GetParam();
  int64_t got = 0;
  get.sink = [&](const char*, size_t n) {
    got += static_cast<int64_t>(n);
    return true;
  };
  auto r = perform(get);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.error, "") << "a short body was reported as a complete download";
  EXPECT_LT(got, kSize);
}

// Every test in the suite runs once over HTTP/1.1 and once over HTTP/2, named by protoName.
INSTANTIATE_TEST_SUITE_P(Protocols, ContentOverHttps, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return tarrow::testing::protoName(info.param); });

}  // namespace
}  // namespace tarrow::http
