// What a request from a browser must show before it may change anything. The session
// cookie is sent by the browser to every page of the same site, including another
// service on another port of this host, so a cookie alone does not prove that the
// administrator's own console made the request: a state-changing request with the
// cookie must also come from the server's own origin. Bearer codes are never attached
// by a browser on its own and are not subject to this.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "http/http.h"

namespace tarrow::server {

// Whether the request's method changes state (anything but GET, HEAD and OPTIONS).
bool changesState(std::string_view method);

// Whether the request may be from another site's page: an Origin other than the
// server's own ("https://" and the Host the request reached the server by), or, with
// no Origin, a Sec-Fetch-Site other than "same-origin" and "none". A request with
// neither header is not from a browser (curl, the boot-USB client) and passes.
bool crossSite(const http::Request& r);

// A state-changing request that may be from another site's page is answered 403:
// true when it was (the handler must not run).
bool refuseCrossSite(http::ResponseWriter& w, const http::Request& r);

// Whether the body is declared as JSON: Content-Type application/json, parameters
// allowed, names compared without regard to case.
bool jsonContentType(const http::Request& r);

}  // namespace tarrow::server
