#include "server/reply.h"

#include "protocol/records.h"

namespace tarrow::server {

void writeJSON(http::ResponseWriter& w, int status, const json::Value& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  std::string body = json::encode(v);
  body += '\n';
  w.write(body);  // a write error is ignored: the status has been sent
}

void writeErr(http::ResponseWriter& w, int status, const std::string& message) {
  writeJSON(w, status, protocol::ErrorReply{message});
}

}  // namespace tarrow::server
