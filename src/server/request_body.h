// Reading request bodies: small ones (JSON of a few KiB) into memory with a bound, so
// that no client can make a handler hold more than the bound; large ones streamed to a
// file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "http/http.h"
#include "os/file.h"
#include "util/json.h"

namespace tarrow::server {

// The whole body, or nothing when it cannot be read or is longer than `limit`.
std::optional<std::string> readBody(http::Request& r, size_t limit);

// Copies the rest of a body, however large, to `fd` through one buffer of the uploads'
// shared ingest pool. `path` names the file in a write error.
Error copyBody(http::BodyReader& body, int fd, const std::string& path);
// The same into an open file.
Error copyBody(http::BodyReader& body, os::File& out);

// Up to `limit` bytes of the body (what lies beyond is not read); nothing when it
// cannot be read.
std::optional<std::string> readBodyPrefix(http::Request& r, size_t limit);

// The first JSON value of `text`; whatever follows it is not looked at. Invalid UTF-8
// in strings reads as U+FFFD. Nothing when no complete value is there.
std::optional<json::Value> decodeFirstValue(std::string text);

}  // namespace tarrow::server
