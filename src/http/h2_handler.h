// The handler's side of an HTTP/2 stream (h2_handler.cpp): the body reader (H2Body)
// and the reply writer (H2Writer) cross to the frame loop through the stream's
// buffers.
//
// Thread-safety: runs on the thread of the stream's handler (the loop itself for a
// quick request); it talks to the loop only through the stream's lock and the
// session's notify().
#pragma once

#include <memory>

#include "http/conn.h"
#include "http/h2_stream.h"

namespace tarrow::http::h2 {

// Runs the connection's handler on the stream, then ends the stream's reply. False,
// with nothing sent, when a handler on the loop deferred itself (Request::onLoop).
bool serveStream(Conn& c, const std::shared_ptr<Stream>& st);

}  // namespace tarrow::http::h2
