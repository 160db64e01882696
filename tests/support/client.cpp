/*
 * Runs one libcurl easy transfer per call. perform builds a handle from a Call and routes body
 * bytes and header lines through the callbacks into a Reply or the call's sink. It pulls upload
 * bytes from memory or from bodySource. Ctx ties the call, its reply and the upload offset to each
 * callback. get, request, callAs and abortingUpload only fill in a Call, while eventually,
 * fingerprintOf and freePort are standalone helpers.
 */
#include "support/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace tarrow::testing {

namespace {

// Shared by every callback of one transfer; sent is the offset into Call::body already handed to
// curl.
struct Ctx {
  const Call* call;
  Reply* reply;
  size_t sent = 0;
  bool aborted = false;
};

size_t onBody(char* p, size_t sz, size_t n, void* u) {
  auto* c = static_cast<Ctx*>(u);
  size_t len = sz * n;
  if (c->call->sink) {
    // Returning fewer bytes than curl gave stops the transfer with a write error, so a sink that
    // answers false aborts it.
    if (!c->call->sink(p, len)) return 0;
  } else {
    c->reply->body.append(p, len);
  }
  return len;
}

size_t onHeader(char* p, size_t sz, size_t n, void* u) {
  auto* c = static_cast<Ctx*>(u);
  std::string line(p, sz * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A status line starts each response, so only the last response's headers remain.
  if (line.rfind("HTTP/", 0) == 0) {
    c->reply->headers.clear();  // a new response (after 100 Continue or a redirect)
    return sz * n;
  }
  // Lines without a colon, such as the blank end-of-headers line, are dropped, and the value loses
  // its leading spaces: "Name:  v" gives ("Name", "v").
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string v = line.substr(colon + 1);
    size_t s = v.find_first_not_of(' ');
    c->reply->headers.emplace_back(line.substr(0, colon), s == std::string::npos ? "" : v.substr(s));
  }
  return sz * n;
}

size_t onRead(char* buf, size_t sz, size_t n, void* u) {
  auto* c = static_cast<Ctx*>(u);
  if (c->call->bodySource) {
    long got = c->call->bodySource(buf, sz * n);
    // CURL_READFUNC_ABORT ends the transfer with an error, which is how abortingUpload acts out a
    // client that leaves.
    if (got < 0) return CURL_READFUNC_ABORT;
    return static_cast<size_t>(got);
  }
  // From memory, this copies as much of the remaining body as fits; returning 0 once sent reaches
  // the size ends the upload.
  size_t left = c->call->body.size() - c->sent;
  size_t take = std::min(left, sz * n);
  std::memcpy(buf, c->call->body.data() + c->sent, take);
  c->sent += take;
  return take;
}

void globalInit() {
  static std::once_flag once;
  // curl_global_init must run once before any handle is made and is not thread-safe itself, so
  // call_once guards it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string pemToDER(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) return {};
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  std::string out(reinterpret_cast<char*>(der), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

}  // namespace

std::string Reply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

bool Reply::has(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

Reply perform(const Call& call) {
  globalInit();
  Reply reply;
  Ctx ctx{&call, &reply};
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  // Peer and host checks are off so tests can reach servers with self-signed certificates; the
  // certificate is examined through wantCert instead.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  // PATH_AS_IS sends dot segments such as /../ without normalising them, so paths reach the server
  // exactly as written.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // NOSIGNAL keeps curl from using signals for its timeouts, which matters when transfers run on
  // other threads, as HeldUpload's do.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, call.timeoutSeconds);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   call.proto == Proto::http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (call.proto == Proto::http2) curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
  if (call.wantCert) curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  curl_slist* hdrs = nullptr;
  for (const auto& s : call.headers) hdrs = curl_slist_append(hdrs, s.c_str());
  bool hasBody = call.sendBody || !call.body.empty() || call.bodySource;
  // A POST's body from memory is JSON unless the call says otherwise, as a real client
  // declares it (the server takes JSON routes' bodies only with that type).
  bool typed = std::any_of(call.headers.begin(), call.headers.end(),
                           [](const std::string& s) { return strncasecmp(s.c_str(), "Content-Type:", 13) == 0; });
  if (call.method == "POST" && !call.bodySource && !typed)
    hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
  // HEAD uses NOBODY so curl does not wait for a body. Any other method with a body is sent as an
  // upload, and CUSTOMREQUEST replaces the verb, because UPLOAD alone would send a PUT.
  if (call.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ctx);
    int64_t len = call.bodySource ? call.bodyLength : static_cast<int64_t>(call.body.size());
    // A negative length leaves the size unknown, and curl then sends the body chunked on HTTP/1.1.
    if (len >= 0) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(len));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else if (call.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  CURLcode rc = curl_easy_perform(h);
  // Status and version are still read after a failure; status stays 0 when no response arrived.
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  long ver = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &ver);
  reply.httpVersion = ver == CURL_HTTP_VERSION_2_0 ? 2 : ver == CURL_HTTP_VERSION_1_1 ? 11 : ver;
  if (call.wantCert) {
    curl_certinfo* ci = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &ci) == CURLE_OK && ci && ci->num_of_certs > 0) {
      // certinfo[0] is the leaf certificate, and its "Cert:" entry holds the PEM text.
      for (curl_slist* s = ci->certinfo[0]; s; s = s->next) {
        if (std::strncmp(s->data, "Cert:", 5) == 0) reply.certDER = pemToDER(s->data + 5);
      }
    }
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return reply;
}

Reply get(const std::string& url, Proto proto, std::vector<std::string> headers) {
  Call c;
  c.url = url;
  c.proto = proto;
  c.headers = std::move(headers);
  return perform(c);
}

Reply request(const std::string& method, const std::string& url, const std::string& body, Proto proto,
              std::vector<std::string> headers) {
  Call c;
  c.method = method;
  c.url = url;
  c.body = body;
  // GET, HEAD and DELETE carry a body only when it is non-empty; every other method sends even an
  // empty one.
  c.sendBody = method != "GET" && method != "HEAD" && method != "DELETE";
  c.proto = proto;
  c.headers = std::move(headers);
  return perform(c);
}

Reply callAs(const std::string& baseURL, Proto proto, const std::string& method, const std::string& path,
             const std::string& body, const std::string& who, std::vector<std::string> extra) {
  Call c;
  c.method = method;
  c.url = baseURL + path;
  c.proto = proto;
  c.body = body;
  c.sendBody = method == "POST";
  if (!who.empty()) extra.push_back(who);
  c.headers = std::move(extra);
  return perform(c);
}

Call abortingUpload(const std::string& url, Proto proto, std::vector<std::string> headers, int64_t announced,
                    size_t abortAfter, size_t* counter) {
  Call c;
  c.method = "POST";
  c.url = url;
  c.proto = proto;
  c.headers = std::move(headers);
  c.bodyLength = announced;
  // own keeps a counter alive inside the callback when the caller passes none; when the caller
  // passes a counter, own goes unused.
  auto own = std::make_shared<size_t>(0);
  size_t* sent = counter ? counter : own.get();
  *sent = 0;
  c.bodySource = [own, sent, abortAfter](char* buf, size_t n) -> long {
    // The check comes before writing, so the bytes handed over reach at least abortAfter, rounded
    // up by curl's buffer size, before the abort.
    if (*sent >= abortAfter) return -1;  // the client gives up
    std::memset(buf, 'u', n);
    *sent += n;
    return static_cast<long>(n);
  };
  return c;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (cond()) return true;
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string fingerprintOf(const std::string& der) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  std::string out;
  char buf[4];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    // Each byte becomes two upper-case hex digits, joined by colons: 32 bytes give 95 characters.
    std::snprintf(buf, sizeof buf, "%02X", md[i]);
    if (i) out += ':';
    out += buf;
  }
  return out;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace tarrow::testing
