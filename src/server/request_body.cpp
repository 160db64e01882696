#include "server/request_body.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <sstream>

#include "store/ingest.h"
#include "util/fsutil.h"

namespace tarrow::server {

std::optional<std::string> readBody(http::Request& r, size_t limit) {
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto n = r.body().read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) return body;
    if (body.size() + *n > limit) return std::nullopt;
    body.append(buf, *n);
  }
}

namespace {

Error copyBodyTo(http::BodyReader& body, const std::function<Error(std::string_view)>& write) {
  // The buffer comes from the budget every upload shares, and grows while the body
  // keeps it full. Holding none between buffers, this copy always gets one.
  store::IngestPool::Share share(store::IngestPool::shared());
  const store::IngestLimits& limits = share.pool().limits();
  for (size_t want = limits.smallest;;) {  // whole buffers: one write per buffer, not one per network read
    store::IngestPool::Buffer buf = share.take(want);
    if (!buf) return Error::make("no memory for an upload buffer");
    Result<size_t> n = body.fill(buf.data(), buf.size());
    if (!n) return n.error();
    if (Error e = write(std::string_view(buf.data(), *n))) return e;
    if (*n < buf.size()) return {};
    want = std::min(limits.largest, 2 * buf.size());
  }
}

}  // namespace

Error copyBody(http::BodyReader& body, int fd, const std::string& path) {
  return copyBodyTo(body, [&](std::string_view data) { return writeAll(fd, data, path); });
}

Error copyBody(http::BodyReader& body, os::File& out) {
  return copyBodyTo(body, [&](std::string_view data) { return out.write(data); });
}

std::optional<std::string> readBodyPrefix(http::Request& r, size_t limit) {
  std::string body;
  char buf[16 * 1024];
  while (body.size() < limit) {
    Result<size_t> n = r.body().read(buf, std::min(sizeof buf, limit - body.size()));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

std::optional<json::Value> decodeFirstValue(std::string text) {
  if (!json::validUTF8(text)) text = json::toValidUTF8(text);
  std::istringstream in(std::move(text));
  json::Value v;
  try {
    in >> v;  // stops after one value
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return v;
}

}  // namespace tarrow::server
