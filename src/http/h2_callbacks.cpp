// The nghttp2 callbacks: thin trampolines that cast user_data and call the session,
// registered in one place.
#include <nghttp2/nghttp2.h>

#include "http/h2_session.h"

namespace tarrow::http::h2 {

namespace {

// Every callback gets the H2Session as user_data, because newServerSession passes it to nghttp2,
// so this cast recovers it.
H2Session* S(void* p) { return static_cast<H2Session*>(p); }

int cbBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) { return S(u)->onBeginHeaders(f); }
int cbHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
             size_t vl, uint8_t, void* u) {
  // The name and value are wrapped as string views over nghttp2's bytes, without copying.
  return S(u)->onHeader(f, {reinterpret_cast<const char*>(n), nl}, {reinterpret_cast<const char*>(v), vl});
}
int cbFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) { return S(u)->onFrameRecv(f); }
int cbDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
  return S(u)->onDataChunk(id, d, len);
}
int cbStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* u) { return S(u)->onStreamClose(id, code); }
int cbFrameSend(nghttp2_session*, const nghttp2_frame* f, void* u) { return S(u)->onFrameSend(f); }
// The byte count accepted, or NGHTTP2_ERR_WOULDBLOCK once the write batch is full, goes straight
// back to nghttp2.
ssize_t cbSend(nghttp2_session*, const uint8_t* d, size_t len, int, void* u) { return S(u)->send(d, len); }
int cbSendData(nghttp2_session*, nghttp2_frame* f, const uint8_t* hd, size_t len, nghttp2_data_source* src,
               void* u) {
  // src->ptr is the Stream that replySource stored.
  return S(u)->sendData(f, hd, len, static_cast<Stream*>(src->ptr));
}
ssize_t cbRead(nghttp2_session*, int32_t id, uint8_t*, size_t len, uint32_t* flags, nghttp2_data_source* src,
               void* u) {
  return S(u)->readData(id, len, flags, static_cast<Stream*>(src->ptr));
}

}  // namespace

nghttp2_session* newServerSession(H2Session* s) {
  nghttp2_session_callbacks* cbs;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, cbBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, cbHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, cbFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, cbDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, cbStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, cbFrameSend);
  nghttp2_session_callbacks_set_send_callback(cbs, cbSend);
  // Because a send_data callback is set, DATA payloads that readData flags NO_COPY are written out
  // by sendData instead of being copied through a read buffer.
  nghttp2_session_callbacks_set_send_data_callback(cbs, cbSendData);
  nghttp2_option* opt;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return nullptr;
  }
  nghttp2_option_set_no_auto_window_update(opt, 1);  // windows go back as handlers read
  nghttp2_session* ng = nullptr;
  int rc = nghttp2_session_server_new2(&ng, cbs, s, opt);
  // The option and callback objects are deleted whether or not the session was created; on failure
  // nullptr is returned.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  return rc == 0 ? ng : nullptr;
}

// Returns a provider whose read callback is cbRead with the stream as source, so nghttp2 pulls
// this reply's body through readData; the Stream must outlive the session's use of it.
nghttp2_data_provider replySource(Stream& st) {
  nghttp2_data_provider prd;
  prd.source.ptr = &st;
  prd.read_callback = cbRead;
  return prd;
}

}  // namespace tarrow::http::h2
