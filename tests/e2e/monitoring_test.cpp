// Running the server as a service, end to end: the health endpoint for anonymous and
// authenticated callers and what turns it degraded or failing, /metrics behind the
// monitoring token (read by the real Prometheus text parser), what the token does not
// open, the transfers and jobs in progress, the refusal of a relative store path and
// the client logs for the administrator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "support/client.h"
#include "support/fake_tools.h"
#include "support/held_upload.h"
#include "support/server_process.h"
#include "support/session.h"

namespace tarrow::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The exposition as Debian's python3-prometheus-client text parser reads it: one JSON line
// per sample, [name, labels, value]. A parse error ends the script with an error.
constexpr char kParser[] = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
for fam in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in fam.samples:
        print(json.dumps([s.name, s.labels, s.value]))
)";

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Parses with the real parser; fails the test when it does not take the text.
std::vector<Sample> parseExposition(const std::string& text) {
  std::string in = fs::temp_directory_path() / ("metrics-" + std::to_string(::getpid()) + ".txt");
  std::string script = in + ".py";
  std::ofstream(in) << text;
  std::ofstream(script) << kParser;
  std::vector<Sample> out;
  FILE* p = ::popen(("/usr/bin/python3 " + script + " " + in + " 2>&1").c_str(), "r");
  std::string all;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  int rc = ::pclose(p);
  fs::remove(in);
  fs::remove(script);
  EXPECT_EQ(rc, 0) << all;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_array()) continue;
    out.push_back({j[0], j[1].get<std::map<std::string, std::string>>(), j[2].get<double>()});
  }
  return out;
}

// The value of the sample with this name and (at least) these labels; -1 when absent.
double valueOf(const std::vector<Sample>& samples, const std::string& name,
               const std::map<std::string, std::string>& labels = {}) {
  for (const auto& s : samples) {
    if (s.name != name) continue;
    bool all = true;
    for (const auto& [k, v] : labels) all = all && s.labels.count(k) && s.labels.at(k) == v;
    if (all) return s.value;
  }
  return -1;
}

class MonitoringE2E : public ::testing::TestWithParam<Proto> {
 protected:
  void start(std::vector<std::string> extra = {}) {
    ASSERT_TRUE(server_.start(extra));
    creds_ = signIn(server_.baseURL());
  }
  Reply call(const std::string& method, const std::string& path, const std::string& who,
             const std::string& body = "") {
    return callAs(server_.baseURL(), GetParam(), method, path, body, who);
  }
  // A monitoring token issued in the console's way: its id and its Bearer header.
  std::pair<std::string, std::string> issueToken() {
    Reply r = call("POST", "/api/v1/monitoring/tokens", creds_.admin, R"({"name":"prometheus"})");
    EXPECT_EQ(r.status, 201) << r.body;
    json j = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(std::regex_match(j.value("code", ""), std::regex("VSM(-[A-HJ-KM-NP-Z2-9]{5}){4}"))) << r.body;
    return {j.value("id", ""), "Authorization: Bearer " + j.value("code", "")};
  }
  json health(const std::string& who, long* status = nullptr) {
    Reply r = call("GET", "/api/v1/health", who);
    if (status) *status = r.status;
    return json::parse(r.body, nullptr, false);
  }
  // Waits for the health status (observations are reused for a moment).
  bool healthBecomes(const std::string& want) {
    return eventually([&] { return health("").value("status", "") == want; }, std::chrono::seconds(6));
  }

  ServerProcess server_;
  Credentials creds_;
};

TEST_P(MonitoringE2E, HealthAnonymousGetsTheStatusOnlyAndCredentialsGetTheChecks) {
  start();
  long status = 0;
  json anon = health("", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(anon, json({{"status", "ok"}}));
  // A technician's code is no monitoring credential.
  EXPECT_EQ(health(creds_.tech), json({{"status", "ok"}}));

  auto [id, token] = issueToken();
  // A technician's client asking often is not taken for someone guessing tokens.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(health(creds_.tech), json({{"status", "ok"}}));
  EXPECT_EQ(call("GET", "/api/v1/whoami", creds_.tech).status, 200);
  for (const std::string& who : {creds_.admin, token}) {
    json full = health(who, &status);
    EXPECT_EQ(status, 200);
    ASSERT_TRUE(full["checks"].is_array()) << full;
    std::set<std::string> names;
    for (const auto& c : full["checks"]) {
      names.insert(c["name"]);
      EXPECT_EQ(c["status"], "ok") << c;
      EXPECT_TRUE(c.contains("value") && c.contains("message")) << c;
    }
    EXPECT_EQ(names, (std::set<std::string>{"store_writable", "free_space", "certificate", "handler_slots",
                                            "connections", "corrupt_files", "backup"}));
  }
  // A backup downloaded whole shows in its check.
  ASSERT_EQ(call("GET", "/api/v1/backup", creds_.admin).status, 200);
  EXPECT_TRUE(eventually(
      [&] {
        json full = health(creds_.admin);
        for (const auto& c : full["checks"])
          if (c["name"] == "backup") return c["value"].is_number();
        return false;
      },
      std::chrono::seconds(6)));
}

TEST_P(MonitoringE2E, ReadOnlyStoreIsFailing) {
  start();
  std::string store = server_.dataDir() + "/store";
  // Root writes through permissions: an immutable directory refuses even root.
  if (std::system(("chattr +i " + store + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "chattr +i not permitted";
  struct Undo {
    std::string dir;
    ~Undo() { (void)std::system(("chattr -i " + dir).c_str()); }
  } undo{store};
  ASSERT_TRUE(healthBecomes("failing"));
  long status = 0;
  json full = health(creds_.admin, &status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(full["checks"][0]["name"], "store_writable");
  EXPECT_EQ(full["checks"][0]["status"], "failing");
  EXPECT_NE(full["checks"][0]["message"].get<std::string>().find("cannot be written"), std::string::npos);
}

TEST_P(MonitoringE2E, FreeSpaceBelowTheThresholdIsDegraded) {
  SmallTmpfs vol(32 << 20);
  if (!vol.mounted()) GTEST_SKIP() << vol.why();
  start({"-store", vol.path()});
  ASSERT_TRUE(healthBecomes("ok"));
  // Leave about 2 % free: writes still work, the space check is degraded.
  uint64_t keep = vol.freeBytes() / 50;
  {
    std::ofstream f(vol.path() + "/filler", std::ios::binary);
    std::string block(1 << 20, 'f');
    for (uint64_t left = vol.freeBytes() - keep; left > 0;) {
      size_t n = size_t(std::min<uint64_t>(left, block.size()));
      f.write(block.data(), std::streamsize(n));
      left -= n;
    }
  }
  ASSERT_TRUE(healthBecomes("degraded"));
  long status = 0;
  json full = health(creds_.admin, &status);
  EXPECT_EQ(status, 503);
  for (const auto& c : full["checks"]) {
    if (c["name"] == "free_space") EXPECT_EQ(c["status"], "degraded") << c;
    if (c["name"] == "store_writable") EXPECT_EQ(c["status"], "ok") << c;
  }
}

TEST_P(MonitoringE2E, MetricsNeedTheTokenAndCountByRoutePattern) {
  start();
  EXPECT_EQ(call("GET", "/metrics", "").status, 401);
  EXPECT_EQ(call("GET", "/metrics", creds_.tech).status, 401);
  EXPECT_EQ(call("GET", "/metrics", "Authorization: Bearer VSM-AAAAA-AAAAA-AAAAA-AAAAA").status, 401);
  auto [id, token] = issueToken();

  // Known requests: three misses on one pattern with different ids, a client-chosen
  // path and method.
  for (const char* img : {"aaaaaaaaaaaa", "bbbbbbbbbbbb", "<script>x"})
    EXPECT_EQ(call("GET", std::string("/api/v1/images/") + img + "/file", creds_.tech).status, 404);
  EXPECT_EQ(call("GET", "/no/such/page-12345", "").status, 404);
  EXPECT_EQ(call("BREW", "/api/v1/ping", "").status, 404);

  Reply r = call("GET", "/metrics", token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u) << r.header("Content-Type");
  EXPECT_EQ(call("GET", "/metrics", creds_.admin).status, 200);
  std::vector<Sample> m = parseExposition(r.body);
  ASSERT_FALSE(m.empty());

  EXPECT_EQ(valueOf(m, "tarrow_http_requests_total",
                    {{"route", "/api/v1/images/{id}/file"}, {"method", "GET"}, {"status", "404"}}),
            3);
  EXPECT_EQ(valueOf(m, "tarrow_http_requests_total", {{"route", "/"}, {"method", "other"}, {"status", "404"}}), 1);
  EXPECT_GE(valueOf(m, "tarrow_http_request_duration_seconds_count", {{"route", "/api/v1/images/{id}/file"}}), 3);
  EXPECT_EQ(valueOf(m, "tarrow_build_info", {{"version", "1.0.0-rc2"}}), 1);
  for (const char* name : {"tarrow_http_request_body_bytes_total", "tarrow_http_response_body_bytes_total",
                           "tarrow_http_handler_slots_in_use", "tarrow_store_free_bytes", "tarrow_images",
                           "tarrow_driver_packs", "tarrow_auth_failed_logins_total", "process_resident_memory_bytes",
                           "process_cpu_seconds_total", "process_threads", "process_open_fds"})
    EXPECT_GE(valueOf(m, name), 0) << name;
  EXPECT_GT(valueOf(m, "process_resident_memory_bytes"), 0);
  EXPECT_GE(valueOf(m, "tarrow_http_connections", {{"protocol", GetParam() == Proto::http2 ? "h2" : "http/1.1"}}), 1);
  EXPECT_EQ(valueOf(m, "tarrow_http_refusals_total", {{"kind", "per_address"}}), 0);

  // No label carries a raw path or a client's method: only patterns and fixed words.
  std::set<std::string> routes;
  for (const auto& s : m) {
    if (s.labels.count("route")) routes.insert(s.labels.at("route"));
    if (s.labels.count("method")) EXPECT_NE(s.labels.at("method"), "BREW");
  }
  for (const auto& route : routes) {
    EXPECT_EQ(route.find("aaaa"), std::string::npos) << route;
    EXPECT_EQ(route.find("no/such"), std::string::npos) << route;
  }

  // A failed login counts.
  request("POST", server_.baseURL() + "/api/v1/auth/login", R"({"password":"wrong one"})");
  m = parseExposition(call("GET", "/metrics", token).body);
  EXPECT_EQ(valueOf(m, "tarrow_auth_failed_logins_total"), 1);
}

TEST_P(MonitoringE2E, TheTokenGrantsNothingElseAndARevokedOneIsRefused) {
  start();
  auto [id, token] = issueToken();
  Reply list = call("GET", "/api/v1/monitoring/tokens", creds_.admin);
  EXPECT_NE(list.body.find("\"prefix\":\"VSM-"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find(token.substr(token.size() - 20)), std::string::npos) << "the token is shown once only";

  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/whoami"},       {"GET", "/api/v1/images"},  {"GET", "/api/v1/transfers"},
           {"GET", "/api/v1/jobs"},         {"GET", "/api/v1/storage"}, {"GET", "/api/v1/monitoring/tokens"},
           {"GET", "/api/v1/events"},       {"POST", "/api/v1/events"}, {"DELETE", "/api/v1/monitoring/tokens/" + id},
           {"GET", "/api/v1/profiles"},     {"GET", "/api/v1/backup"}})
    EXPECT_EQ(call(method, path, token, method == "POST" ? R"({"type":"deploy"})" : "").status, 401)
        << method << " " << path;
  EXPECT_EQ(call("GET", "/metrics", token).status, 200);

  EXPECT_EQ(call("DELETE", "/api/v1/monitoring/tokens/" + id, creds_.admin).status, 204);
  EXPECT_EQ(call("GET", "/metrics", token).status, 401);
  EXPECT_FALSE(health(token).contains("checks"));
  EXPECT_EQ(call("DELETE", "/api/v1/monitoring/tokens/" + id, creds_.admin).status, 404);
}

TEST_P(MonitoringE2E, TransfersListAnUploadAndADownloadInFlight) {
  start();
  const std::string content = pseudoRandomBytes(64 << 20, 7);
  Reply up = callAs(server_.baseURL(), GetParam(), "POST", "/api/v1/images?name=Base", content, creds_.tech);
  ASSERT_EQ(up.status, 201) << up.body;
  std::string imageID = json::parse(up.body)["id"];

  // A download whose client stops reading after its first bytes.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<size_t> got{0};
  Call dl;
  dl.url = server_.baseURL() + "/api/v1/images/" + imageID + "/file";
  dl.proto = GetParam();
  dl.headers = {creds_.tech};
  dl.sink = [&](const char*, size_t n) {
    if ((got += n) > (1 << 20)) released.wait();
    return true;
  };
  auto download = std::async(std::launch::async, [dl] { return perform(dl); });
  // An upload that holds after 3 MiB.
  Call ul;
  ul.method = "POST";
  ul.url = server_.baseURL() + "/api/v1/images?name=Second";
  ul.proto = GetParam();
  ul.headers = {creds_.tech};
  HeldUpload upload(ul, pseudoRandomBytes(16 << 20, 9), 3 << 20);

  json list;
  ASSERT_TRUE(eventually(
      [&] {
        list = json::parse(call("GET", "/api/v1/transfers", creds_.admin).body, nullptr, false);
        return list.is_array() && list.size() == 2 && list[0]["bytes_done"] > 0 && list[1]["bytes_done"] >= (3 << 20);
      },
      std::chrono::seconds(10)))
      << list;
  const json* d = list[0]["direction"] == "download" ? &list[0] : &list[1];
  const json* u = d == &list[0] ? &list[1] : &list[0];
  EXPECT_EQ((*d)["direction"], "download");
  EXPECT_EQ((*d)["what"], "image");
  EXPECT_EQ((*d)["item_id"], imageID);
  EXPECT_EQ((*d)["item_name"], "Base");
  EXPECT_EQ((*d)["total_bytes"], 64 << 20);
  EXPECT_LT((*d)["bytes_done"], 64 << 20);
  EXPECT_EQ((*d)["technician"], creds_.techName);
  EXPECT_EQ((*d)["client"], "127.0.0.1");
  EXPECT_EQ((*u)["direction"], "upload");
  EXPECT_EQ((*u)["item_name"], "Second");
  EXPECT_EQ((*u)["total_bytes"], 16 << 20);
  EXPECT_LE((*u)["bytes_done"], 16 << 20);
  EXPECT_TRUE((*u)["started_at"].is_string());

  // The jobs list shows them too; and the metrics count them.
  json jobs = json::parse(call("GET", "/api/v1/jobs", creds_.admin).body, nullptr, false);
  EXPECT_EQ(jobs["transfers"].size(), 2u) << jobs;
  EXPECT_EQ(call("GET", "/api/v1/transfers", creds_.tech).status, 401);

  go.set_value();
  EXPECT_EQ(upload.finish().status, 201);
  EXPECT_EQ(download.get().status, 200);
  EXPECT_TRUE(eventually([&] { return call("GET", "/api/v1/transfers", creds_.admin).body == "[]\n"; }));
}

TEST_P(MonitoringE2E, JobsListOpenCapturesAndARelativeStorePathIsRefused) {
  FakeTools tools;  // the capture drop's net.exe and icacls.exe
  server_.addEnv(tools.pathEnv());
  server_.addEnv("TEST_CAPTURE_DROP_TOOLS=net.exe");  // drops made as on Windows, by the fakes
  start();
  Reply st = call("POST", "/api/v1/storage", creds_.admin, R"({"path":"relative/dir","migrate":true})");
  EXPECT_EQ(st.status, 400) << st.body;
  EXPECT_NE(st.body.find("must be absolute"), std::string::npos) << st.body;
  EXPECT_FALSE(fs::exists(server_.dir() + "/relative"));
  json status = json::parse(call("GET", "/api/v1/storage", creds_.admin).body);
  EXPECT_EQ(status["path"], server_.dataDir() + "/store");

  json jobs = json::parse(call("GET", "/api/v1/jobs", creds_.admin).body, nullptr, false);
  EXPECT_EQ(jobs, json::parse(R"({"captures":[],"transfers":[],"servicing":[],"store_moves":[]})")) << jobs;

  Reply begun = call("POST", "/api/v1/captures", creds_.tech, R"({"name":"Lab PC"})");
  ASSERT_EQ(begun.status, 201) << begun.body;
  json capture = json::parse(begun.body);
  jobs = json::parse(call("GET", "/api/v1/jobs", creds_.admin).body, nullptr, false);
  ASSERT_EQ(jobs["captures"].size(), 1u) << jobs;
  EXPECT_EQ(jobs["captures"][0]["id"], capture["id"]);
  EXPECT_EQ(jobs["captures"][0]["name"], "Lab PC");
  EXPECT_EQ(jobs["captures"][0]["created_by"], creds_.techName);
  EXPECT_EQ(jobs["captures"][0]["expires_at"], capture["expires_at"]);
  EXPECT_FALSE(jobs["captures"][0].contains("password")) << "the list gives no credential away";
  EXPECT_EQ(call("DELETE", "/api/v1/captures/" + capture["id"].get<std::string>(), creds_.admin).status, 204);
  EXPECT_EQ(json::parse(call("GET", "/api/v1/jobs", creds_.admin).body)["captures"].size(), 0u);
}

TEST_P(MonitoringE2E, ClientLogsAreListedAndHandedOutToTheAdministratorOnly) {
  start();
  ASSERT_EQ(call("POST", "/api/v1/logs?serial=SN1&session=run-7", creds_.tech, "step 1\n").status, 204);
  json list = json::parse(call("GET", "/api/v1/clientlogs", creds_.admin).body, nullptr, false);
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["name"], "SN1-run-7.log");
  EXPECT_EQ(list[0]["size_bytes"], 7);
  Reply one = call("GET", "/api/v1/clientlogs/SN1-run-7.log", creds_.admin);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, "step 1\n");
  EXPECT_EQ(one.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(one.header("Content-Disposition").rfind("attachment", 0), 0u);
  EXPECT_EQ(call("GET", "/api/v1/clientlogs/SN1-run-7.log", creds_.tech).status, 401);
  EXPECT_EQ(call("GET", "/api/v1/clientlogs", creds_.tech).status, 401);
  for (const char* bad : {"writers.json", ".log", "a..log", "SN1-run-8.log"})
    EXPECT_EQ(call("GET", std::string("/api/v1/clientlogs/") + bad, creds_.admin).status, 404) << bad;
  // A way out of the folder is cleaned away before routing.
  EXPECT_EQ(call("GET", "/api/v1/clientlogs/..%2Fauth.json", creds_.admin).status, 301);
}

INSTANTIATE_TEST_SUITE_P(Protocols, MonitoringE2E, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return protoName(info.param); });

}  // namespace
}  // namespace tarrow::testing
