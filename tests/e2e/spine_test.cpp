// The running program end to end: the ping reply and the TLS identity behind it, clean
// path redirects, the static page and 404s, the process log (banner and one line per
// request), and start-up failures. The read-only tests share one server; tests that
// restart or break a server start their own.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/server_process.h"

namespace tarrow::testing {

// Names the protocol in test output.
void PrintTo(Proto p, std::ostream* os) { *os << protoName(p); }

namespace {

constexpr char kVersion[] = "1.0.0-rc2";
// A server name with characters that JSON replies must escape, and one they must not.
constexpr char kName[] = "Bench <7> & S\xC5\x93ur";
constexpr char kNameJSON[] = "Bench \\u003c7\\u003e \\u0026 S\xC5\x93ur";

// The message of a process log line "YYYY/MM/DD HH:MM:SS message"; nullopt when the
// line does not carry that stamp.
std::optional<std::string> messageOf(const std::string& line) {
  static const char kShape[] = "dddd/dd/dd dd:dd:dd ";
  constexpr size_t n = sizeof kShape - 1;
  if (line.size() < n) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    bool ok = kShape[i] == 'd' ? std::isdigit(c) != 0 : c == kShape[i];
    if (!ok) return std::nullopt;
  }
  return line.substr(n);
}

// The messages of the log, in order; a line without the stamp is kept whole, marked.
std::vector<std::string> messages(const ServerProcess& s) {
  std::vector<std::string> out;
  for (const auto& line : s.logLines()) out.push_back(messageOf(line).value_or("<unstamped> " + line));
  return out;
}

// Whether the message is an access line "127.0.0.1:<port> <method> <path> <status>
// <bytes>"; `tail`, when given, must equal "<status> <bytes>".
bool isRequestLine(const std::string& msg, const std::string& method, const std::string& path,
                   const std::string& tail = "") {
  const std::string ip = "127.0.0.1:";
  if (msg.rfind(ip, 0) != 0) return false;
  size_t i = ip.size(), digits = i;
  while (i < msg.size() && std::isdigit(static_cast<unsigned char>(msg[i]))) ++i;
  const std::string head = " " + method + " " + path + " ";
  if (i == digits || msg.compare(i, head.size(), head) != 0) return false;
  std::string rest = msg.substr(i + head.size());
  if (!tail.empty()) return rest == tail;
  size_t sp = rest.find(' ');
  auto allDigits = [](const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return sp != std::string::npos && allDigits(rest.substr(0, sp)) && allDigits(rest.substr(sp + 1));
}

int countRequestLines(const ServerProcess& s, const std::string& method, const std::string& path,
                      const std::string& tail = "") {
  auto msgs = messages(s);
  return static_cast<int>(std::count_if(msgs.begin(), msgs.end(), [&](const std::string& m) {
    return isRequestLine(m, method, path, tail);
  }));
}

std::string pingBody(const std::string& fingerprint) {
  return std::string(R"({"product":"ostrevaine","name":")") + kNameJSON + R"(","version":")" + kVersion +
         R"(","secured":false,"fingerprint":")" + fingerprint + "\"}\n";
}

// The "fingerprint" member of a ping reply; empty when absent.
std::string fingerprintMember(const std::string& body) {
  const std::string key = "\"fingerprint\":\"";
  size_t i = body.find(key);
  if (i == std::string::npos) return {};
  i += key.size();
  return body.substr(i, body.find('"', i) - i);
}

int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

Reply pingWithCert(const std::string& base, Proto proto = Proto::http1) {
  Call c;
  c.url = base + "/api/v1/ping";
  c.proto = proto;
  c.wantCert = true;
  return perform(c);
}

// Sends `bytes` as they are over one HTTP/1.1 TLS connection and returns everything the
// server writes back until it closes the connection (or `seconds` pass). This shows
// what a client library would hide: the exact framing of the replies.
std::string rawExchange(int port, const std::string& bytes, int seconds = 5) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);  // ALPN: http/1.1 only
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  std::string got;
  if (curl_easy_perform(h) != CURLE_OK) {
    curl_easy_cleanup(h);
    return got;
  }
  curl_socket_t sock = CURL_SOCKET_BAD;
  curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock);
  auto waitFor = [&](short events) {
    pollfd p{sock, events, 0};
    return ::poll(&p, 1, seconds * 1000) > 0;
  };
  for (size_t sent = 0; sent < bytes.size();) {
    size_t n = 0;
    CURLcode rc = curl_easy_send(h, bytes.data() + sent, bytes.size() - sent, &n);
    if (rc == CURLE_AGAIN && waitFor(POLLOUT)) continue;
    if (rc != CURLE_OK) break;
    sent += n;
  }
  for (;;) {
    char buf[4096];
    size_t n = 0;
    CURLcode rc = curl_easy_recv(h, buf, sizeof buf, &n);
    if (rc == CURLE_AGAIN && waitFor(POLLIN)) continue;
    if (rc != CURLE_OK || n == 0) break;
    got.append(buf, n);
  }
  curl_easy_cleanup(h);
  return got;
}

// One server for every test that only reads, started with a name that needs escaping.
class SharedServer : public ::testing::Environment {
 public:
  static ServerProcess* server;
  static std::string startError;  // empty when it is up

  void SetUp() override {
    server = new ServerProcess;
    auto r = server->start({"-name", kName});
    startError = r ? "" : r.message();
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};
ServerProcess* SharedServer::server = nullptr;
std::string SharedServer::startError = "not started";
[[maybe_unused]] auto* const kSharedServer = ::testing::AddGlobalTestEnvironment(new SharedServer);

class SpineTest : public ::testing::TestWithParam<Proto> {
 protected:
  void SetUp() override { ASSERT_EQ(SharedServer::startError, "") << "the shared server did not start"; }

  static ServerProcess& server() { return *SharedServer::server; }
  Proto proto() const { return GetParam(); }

  Reply send(const std::string& method, const std::string& target, const std::string& body = {}) {
    Call c;
    c.method = method;
    c.url = server().baseURL() + target;
    c.proto = proto();
    c.body = body;
    c.sendBody = method == "POST" || method == "PUT";
    return perform(c);
  }
};

INSTANTIATE_TEST_SUITE_P(Protocols, SpineTest, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return std::string(protoName(info.param)); });

TEST_P(SpineTest, PingIsTheServerIdentity) {
  Reply r = pingWithCert(server().baseURL(), proto());
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.httpVersion, proto() == Proto::http1 ? 11 : 2);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  ASSERT_FALSE(r.certDER.empty()) << "no certificate seen in the handshake";
  // The whole body: member order, compact form, escaping, one trailing newline, and the
  // fingerprint of the very certificate this connection was handed.
  EXPECT_EQ(r.body, pingBody(fingerprintOf(r.certDER)));
}

TEST_P(SpineTest, HeadPingHasHeadersButNoBody) {
  Reply r = send("HEAD", "/api/v1/ping");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "");
}

// On HTTP/1.1 a body after a HEAD reply would be read as the start of the next reply:
// two requests on one connection show that the second reply follows the first headers
// directly.
TEST(SpineHttp1Test, HeadReplyCarriesNoBodyOnAKeptConnection) {
  ASSERT_EQ(SharedServer::startError, "") << "the shared server did not start";
  std::string got = rawExchange(SharedServer::server->port(),
                                "HEAD /api/v1/ping HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                "GET /api/v1/nope HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  EXPECT_EQ(got.substr(end + 4, 13), "HTTP/1.1 404 ") << got;
}

TEST_P(SpineTest, UncleanPathsRedirectToTheirCleanForm) {
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"//api/v1/ping", "/api/v1/ping"},
      {"/api/v1/./ping", "/api/v1/ping"},
      {"/api/v1/x/../ping?a=1", "/api/v1/ping?a=1"},
      {"/api/v1/ping/..//ping?q=a%20b&z", "/api/v1/ping?q=a%20b&z"},
      {"/api/v1/./ping/", "/api/v1/ping/"},  // the trailing slash stays
      {"/api/../..", "/"},
      {"/index.html", "/"},
      {"/x/..//caf%C3%A9%20y", "/caf%C3%A9%20y"},  // the clean path is escaped again
      {"/x/..//a%0D%0AX-Injected:%201", "/a%0D%0AX-Injected:%201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = send("GET", c.target);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
    EXPECT_FALSE(r.has("X-Injected"));
  }
}

TEST_P(SpineTest, UnroutedRequestsGetPlainText404) {
  const struct {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"POST", "/api/v1/ping", ""},  // a known path with another method
      {"PUT", "/api/v1/ping", "{\"a\":1}"},
      {"GET", "/api/v1/ping/", ""},  // trailing slash
      {"GET", "/api/v1/nope", ""},   // no route names it
      {"GET", "/index.htm", ""},     // no such embedded file
  };
  for (const auto& [method, target, body] : cases) {
    // An unread request body on HTTP/2 gets the complete reply and then RST_STREAM
    // (NO_ERROR), which libcurl 7.88 at times reports as a stream error and drops.
    if (*body && proto() == Proto::http2) continue;
    SCOPED_TRACE(std::string(method) + " " + target);
    Reply r = send(method, target, body);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Content-Type").rfind("text/plain", 0), 0u) << r.header("Content-Type");
    EXPECT_FALSE(r.body.empty());
    EXPECT_LT(r.body.size(), 200u);
  }
}

TEST_P(SpineTest, RootServesTheConsolePage) {
  Reply r = send("GET", "/");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("Ostrevaine \xE2\x80\x94 The Tarrow"), std::string::npos);
}

TEST_P(SpineTest, EveryRequestIsLoggedOnceWithItsDecodedPathStatusAndBytes) {
  const struct {
    const char* method;
    const char* target;
    const char* logged;
  } cases[] = {
      {"GET", "/api/v1/ping?a=b", "/api/v1/ping"},       // served; no query
      {"HEAD", "/api/v1/ping", "/api/v1/ping"},
      {"POST", "/api/v1/ping", "/api/v1/ping"},          // unmatched
      {"GET", "//api/v1/./ping?x", "//api/v1/./ping"},   // redirected: logged as asked
      {"DELETE", "/caf%C3%A9%20x/y?q=%20", "/caf\xC3\xA9 x/y"},  // decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    int before = countRequestLines(server(), c.method, c.logged);
    Reply r = send(c.method, c.target);
    ASSERT_EQ(r.error, "");
    // The line is written once the handler has returned, before a small reply is sent,
    // so it is there by now.
    const std::string tail =
        std::to_string(r.status) + " " + std::to_string(std::string(c.method) == "HEAD" ? 0 : r.body.size());
    EXPECT_EQ(countRequestLines(server(), c.method, c.logged, tail), before + 1) << tail << "\n" << server().log();
  }
}

// A path is decoded before it is logged, so a client can put line breaks into it; the
// request must still make exactly one log line, or clients could forge log lines.
TEST_P(SpineTest, ControlCharactersInAPathCannotForgeLogLines) {
  const char* targets[] = {"/x%0A2026/01/01%2000:00:00%20forged", "/y%0D%0Aforged%00z"};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    size_t before = server().logLines().size();
    Reply r = send("GET", target);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 404);
    auto lines = server().logLines();
    std::string added;
    for (size_t i = before; i < lines.size(); ++i) added += lines[i] + "\n";
    ASSERT_EQ(lines.size(), before + 1) << "lines written for the request:\n" << added;
    auto msg = messageOf(lines.back());
    ASSERT_TRUE(msg.has_value()) << added;
    EXPECT_EQ(msg->rfind("127.0.0.1:", 0), 0u) << added;
    EXPECT_NE(msg->find(" GET /"), std::string::npos) << added;
    EXPECT_EQ(msg->find('\r'), std::string::npos);
    EXPECT_EQ(msg->find('\0'), std::string::npos);
  }
}

TEST(SpineLogTest, BannerNamesPortStoreAndFingerprint) {
  ASSERT_EQ(SharedServer::startError, "") << "the shared server did not start";
  ServerProcess& s = *SharedServer::server;
  Reply r = pingWithCert(s.baseURL());
  ASSERT_FALSE(r.certDER.empty()) << r.error;

  auto msgs = messages(s);
  ASSERT_GE(msgs.size(), 3u) << s.log();
  EXPECT_EQ(msgs[0], std::string("\xE2\x9A\x92 Ostrevaine Tarrow ") + kVersion +
                         " \xE2\x80\x94 web console: https://127.0.0.1:" + std::to_string(s.port()));
  EXPECT_EQ(msgs[1], "image store: " + s.dataDir() + "/store");
  EXPECT_EQ(msgs[2], "TLS fingerprint: " + fingerprintOf(r.certDER));
}

// The identity lives in the data directory: made once, kept across restarts, made
// anew only when cert.pem is gone, and a missing key is an error, not a new identity.
TEST(TlsIdentityTest, KeptAcrossRestartsAndNeverRebuiltOverAMissingKey) {
  ServerProcess s;
  const std::string certPath = s.dataDir() + "/cert.pem", keyPath = s.dataDir() + "/key.pem";

  ASSERT_TRUE(s.start());
  Reply first = pingWithCert(s.baseURL());
  ASSERT_FALSE(first.certDER.empty()) << first.error;
  EXPECT_EQ(modeOf(s.dataDir()), 0755);
  EXPECT_EQ(modeOf(certPath), 0644);
  EXPECT_EQ(modeOf(keyPath), 0600);
  const std::string certPEM = readWholeFile(certPath), keyPEM = readWholeFile(keyPath);
  EXPECT_NE(certPEM.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_NE(keyPEM.find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  s.stop();

  // Second start on the same data: the same certificate and fingerprint.
  ASSERT_TRUE(s.start());
  Reply second = pingWithCert(s.baseURL());
  EXPECT_EQ(second.certDER, first.certDER);
  EXPECT_EQ(fingerprintMember(second.body), fingerprintOf(first.certDER));
  EXPECT_EQ(readWholeFile(certPath), certPEM);
  EXPECT_EQ(readWholeFile(keyPath), keyPEM);
  s.stop();

  // cert.pem gone: a new pair with a new fingerprint.
  ASSERT_TRUE(std::filesystem::remove(certPath));
  ASSERT_TRUE(s.start());
  Reply third = pingWithCert(s.baseURL());
  ASSERT_FALSE(third.certDER.empty()) << third.error;
  EXPECT_NE(fingerprintOf(third.certDER), fingerprintOf(first.certDER));
  EXPECT_EQ(fingerprintMember(third.body), fingerprintOf(third.certDER));
  EXPECT_NE(readWholeFile(keyPath), keyPEM);
  EXPECT_EQ(modeOf(certPath), 0644);
  EXPECT_EQ(modeOf(keyPath), 0600);
  const std::string certPEM3 = readWholeFile(certPath);
  s.stop();

  // key.pem gone: start-up fails with the load error and leaves the files alone.
  ASSERT_TRUE(std::filesystem::remove(keyPath));
  ASSERT_TRUE(s.launch({"-data", s.dataDir(), "-addr", "127.0.0.1:" + std::to_string(freePort()),
                        "-no-discovery"}));
  EXPECT_EQ(s.waitExit(), std::optional<int>(1)) << s.log();
  auto msgs = messages(s);
  ASSERT_EQ(msgs.size(), 1u) << s.log();
  EXPECT_EQ(msgs[0].rfind("ostrevaine-server: tlsutil: loading cert: ", 0), 0u) << msgs[0];
  EXPECT_GT(msgs[0].size(), std::string("ostrevaine-server: tlsutil: loading cert: ").size());
  EXPECT_FALSE(std::filesystem::exists(keyPath));
  EXPECT_EQ(readWholeFile(certPath), certPEM3);
}

TEST(StartupTest, ListenAddressInUseEndsWithTheErrorAlone) {
  HeldTcpPort taken;
  ASSERT_NE(taken.port(), 0);
  const std::string addr = taken.addr();

  ServerProcess s;
  ASSERT_TRUE(s.launch({"-data", s.dataDir(), "-addr", addr, "-no-discovery"}));
  auto status = s.waitExit();
  EXPECT_EQ(status, std::optional<int>(1)) << s.log();

  auto msgs = messages(s);
  ASSERT_EQ(msgs.size(), 4u) << s.log();  // the banner, then the error
  EXPECT_EQ(msgs[2].rfind("TLS fingerprint: ", 0), 0u);
  std::string err = msgs[3];
  EXPECT_EQ(err.rfind("ostrevaine-server", 0), std::string::npos) << err;
  std::transform(err.begin(), err.end(), err.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(err.find(addr), std::string::npos) << msgs[3];
  EXPECT_NE(err.find("in use"), std::string::npos) << msgs[3];
}

}  // namespace
}  // namespace tarrow::testing
