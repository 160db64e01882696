#include <gtest/gtest.h>

#include <filesystem>

#include "server/server.h"
#include "support/recorder.h"
#include "support/server_process.h"

namespace tarrow::server {
namespace {

namespace fs = std::filesystem;
using namespace tarrow::testing;

// A store change while a direct capture is open would pull the store from under the
// capture's staging folder: refused, and nothing is made or saved.
TEST(StorageChange, RefusedWhileACaptureIsOpen) {
  ScratchDir dir;
  auto srv = Server::New(dir / "data", "", "test", "1.0");
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  (*srv)->TEST_addCapture("0123456789ab");

  for (bool migrate : {true, false}) {
    Recorder w;
    StringBody body(std::string(R"({"path":")") + (dir / "moved") + "\",\"migrate\":" + (migrate ? "true" : "false") + "}");
    http::Request r;
    r.method = "POST";
    r.setBody(&body);
    (*srv)->handleStorageChange(w, r);
    EXPECT_EQ(w.code, 409);
    EXPECT_EQ(w.body, "{\"error\":\"cannot move the image store while direct captures are active\"}\n");
  }
  EXPECT_FALSE(fs::exists(dir / "moved"));
  EXPECT_FALSE(fs::exists(dir / "data/config.json"));
  EXPECT_EQ((*srv)->storageStatus().Path, dir / "data/store");
}

}  // namespace
}  // namespace tarrow::server
