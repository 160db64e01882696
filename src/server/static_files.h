// The web console built into the program: "/" answers index.html, "/index.html"
// redirects to "/", every other path is 404. Every method is served alike. The page is
// sent with a Content-Security-Policy that admits only its own inline script and style.
#pragma once

#include <string_view>

#include "http/http.h"

namespace tarrow::web {
std::string_view indexHtml();  // generated from web/index.html at build time
}

namespace tarrow::server {

void handleStatic(http::ResponseWriter& w, http::Request& r);

}  // namespace tarrow::server
