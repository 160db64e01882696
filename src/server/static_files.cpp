#include "server/static_files.h"

#include "http/router.h"

namespace tarrow::server {

void handleStatic(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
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
