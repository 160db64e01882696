// The JSON replies every handler uses: Content-Type "application/json", the status,
// compact JSON and one newline; an error reply is {"error": message}.
#pragma once

#include <string>

#include "http/http.h"
#include "util/json.h"

namespace tarrow::server {

void writeJSON(http::ResponseWriter& w, int status, const json::Value& v);

template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& record) {
  writeJSON(w, status, json::toValue(record));
}

void writeErr(http::ResponseWriter& w, int status, const std::string& message);

}  // namespace tarrow::server
