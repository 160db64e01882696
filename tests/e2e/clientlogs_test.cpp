// Client session logs end to end: logs of the same machine and session uploaded by
// different technicians are all kept, each writer replacing only its own; failures
// name no server path.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/client.h"
#include "support/server_process.h"
#include "support/session.h"

namespace tarrow::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parameterized over the protocol, so each test runs once over HTTP/1.1 and once over HTTP/2, each
// time against a fresh server started in SetUp.
class ClientLogsE2E : public ::testing::TestWithParam<Proto> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    creds_ = signIn(server_.baseURL());
  }
  // Posts the body as `who`, which is a whole credential header line, over the test's protocol;
  // the query carries the serial and session.
  Reply upload(const std::string& query, const std::string& body, const std::string& who) {
    return callAs(server_.baseURL(), GetParam(), "POST", "/api/v1/logs?" + query, body, who);
  }
  // Where the server keeps uploaded client logs, under its data directory.
  std::string dir() const { return server_.dataDir() + "/clientlogs"; }

  ServerProcess server_;
  Credentials creds_;
};

TEST_P(ClientLogsE2E, EveryWriterOfASessionKeepsItsOwnLog) {
  // A second technician is made through the administrator over HTTP/1.1; the code in the reply
  // becomes that technician's Bearer header.
  Reply made = callAs(server_.baseURL(), Proto::http1, "POST", "/api/v1/techs", R"({"name":"Bo Rahn"})", creds_.admin);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string bo = "Authorization: Bearer " + json::parse(made.body)["code"].get<std::string>();

  // The first writer of serial 5CG1, session run-1 gets the bare name; each further distinct
  // writer gets .2, .3 in the order it first wrote; a repeat upload by the same writer lands in
  // its own earlier file.
  const struct {
    std::string who, body, file;
  } uploads[] = {
      {creds_.tech, "ana's log", "5CG1-run-1.log"},
      {bo, "bo's log", "5CG1-run-1.2.log"},
      {creds_.admin, "the administrator's log", "5CG1-run-1.3.log"},
      {creds_.tech, "ana's second upload", "5CG1-run-1.log"},
      {bo, "bo's second upload", "5CG1-run-1.2.log"},
  };
  for (const auto& u : uploads) {
    Reply r = upload("serial=5CG1&session=run-1", u.body, u.who);
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(readWholeFile(dir() + "/" + u.file), u.body) << u.file;
  }
  // Written once, before the second-round uploads: those uploads must not have touched it.
  EXPECT_EQ(readWholeFile(dir() + "/5CG1-run-1.3.log"), "the administrator's log");
  EXPECT_EQ(json::parse(readWholeFile(dir() + "/writers.json")),
            json({{"5CG1-run-1.2.log", "technician Bo Rahn"},
                  {"5CG1-run-1.3.log", "administrator"},
                  {"5CG1-run-1.log", "technician " + creds_.techName}}));
  // 18 bytes is the length of "bo's second upload", the last body written to that file.
  EXPECT_NE(server_.log().find(" client session log 5CG1-run-1.2 (18 bytes)\n"), std::string::npos) << server_.log();
}

TEST_P(ClientLogsE2E, FailuresNameNoServerPath) {
  // A regular file where the log folder belongs makes the server's write fail.
  std::ofstream(dir()) << "a file where the folder belongs";
  Reply r = upload("session=run-1", "log", creds_.tech);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("the client log folder"), std::string::npos) << r.body;
  // The reply names the folder only in words; the server's directory must not appear in it, though
  // the server's own log keeps the full path.
  EXPECT_EQ(r.body.find(server_.dir()), std::string::npos) << r.body;
  EXPECT_NE(server_.log().find(dir()), std::string::npos) << "the administrator's log keeps the path";
}

INSTANTIATE_TEST_SUITE_P(Protocols, ClientLogsE2E, ::testing::Values(Proto::http1, Proto::http2),
                         [](const auto& info) { return std::string(protoName(info.param)); });

}  // namespace
}  // namespace tarrow::testing
