// Request-target parsing shared by both protocol sessions.
#pragma once

#include <string>
#include <string_view>

namespace tarrow::http {

// Splits a request target into its decoded path and raw query. Accepts origin form
// ("/a%20b?x=1"), absolute form ("https://host/a?x") and "*". Returns false for a
// target that is none of these or whose path has a broken %-escape.
bool parseTarget(std::string_view target, std::string& path, std::string& rawQuery);

// The current time as an HTTP date, refreshed at most once a second.
std::string httpDateNow();

}  // namespace tarrow::http
