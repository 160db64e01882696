#include "server/static_files.h"

#include <openssl/evp.h>

#include "http/router.h"

namespace tarrow::server {

namespace {

// "'sha256-<base64>'" of one inline block, the form a Content-Security-Policy names it by.
std::string cspHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

// The hashes of every <tag>...</tag> block of the page, separated by blanks.
std::string blockHashes(std::string_view page, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  std::string out;
  for (size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
    size_t begin = at + open.size(), end = page.find(close, begin);
    if (end == std::string_view::npos) break;
    if (!out.empty()) out += ' ';
    out += cspHash(page.substr(begin, end - begin));
    at = end + close.size();
  }
  return out.empty() ? "'none'" : out;
}

// The policy for the page: its own inline script and style by hash, the API of its own
// origin, nothing from anywhere else, no framing.
std::string consolePolicy(std::string_view page) {
  return "default-src 'none'; script-src " + blockHashes(page, "script") + "; style-src " +
         blockHashes(page, "style") +
         "; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace

void handleStatic(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/") {
    static const std::string policy = consolePolicy(web::indexHtml());
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Content-Security-Policy", policy);
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("Referrer-Policy", "no-referrer");
    w.writeHeader(200);
    w.write(web::indexHtml());
    return;
  }
  if (r.path == "/index.html") {
    std::string loc = "/";
    if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
    http::redirect(w, r, loc, 301);
    return;
  }
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

}  // namespace tarrow::server
