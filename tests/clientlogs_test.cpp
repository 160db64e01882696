#include "server/clientlogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "util/log.h"

namespace tarrow::server {
namespace {

using tarrow::testing::readWholeFile;
using tarrow::testing::ScratchDir;

TEST(SanitizeToken, KeepsOnlyLettersDigitsDashAndUnderscore) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"run-7f3a", "run-7f3a"},
      {"5CG1234XYZ", "5CG1234XYZ"},
      {"../../x", "x"},
      {"..\\..\\x", "x"},
      {"./././", ""},
      {"", ""},
      {"C:\\Windows\\system32", "CWindowssystem32"},
      {"a b.c/d:e_f", "abcde_f"},
      {"Gr\xC3\xBC\xC3\x9F-\xE6\x97\xA5", "Gr-"},  // non-ASCII letters go too
      {"a\xFF\xC3z", "az"},                        // invalid bytes are characters of their own
      {std::string(100, 'a'), std::string(64, 'a')},
      {std::string(200, '.') + "abc", "abc"},      // dropped characters do not count towards 64
      {std::string(63, 'a') + "/.bc", std::string(63, 'a') + "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeToken(c.in), c.want) << c.in;
  EXPECT_EQ(sanitizeToken(std::string("nul\0byte", 8)), "nulbyte");
}

TEST(ClientLogFile, NamedAfterSerialAndSessionAndReplacedWhole) {
  EXPECT_EQ(clientLogBaseName("5CG1234XYZ", "run-7f3a"), "5CG1234XYZ-run-7f3a");
  EXPECT_EQ(clientLogBaseName("", "run-7f3a"), "run-7f3a");
  EXPECT_EQ(clientLogDir("/srv/data"), "/srv/data/clientlogs");

  ScratchDir dir;
  ASSERT_FALSE(writeClientLog(dir.path(), "S-r", "first upload, the longer one"));
  ASSERT_FALSE(writeClientLog(dir.path(), "S-r", "second"));
  EXPECT_EQ(readWholeFile(dir / "S-r.log"), "second");
  struct stat st;
  ASSERT_EQ(::stat((dir / "S-r.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_FALSE(writeClientLog(dir.path(), "empty", ""));
  EXPECT_TRUE(std::filesystem::exists(dir / "empty.log"));
  EXPECT_EQ(std::filesystem::file_size(dir / "empty.log"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "S-r.log.tmp"));

  // A failed write keeps the earlier content.
  std::filesystem::create_directory(dir / "S-r.log.tmp");
  EXPECT_TRUE(writeClientLog(dir.path(), "S-r", "third"));
  EXPECT_EQ(readWholeFile(dir / "S-r.log"), "second");
}

// Each writer keeps its own log of a serial and session: the first under the plain
// name, every other writer under a numbered one; only the writer replaces its log.
TEST(StoreClientLog, EachWriterKeepsItsOwnLog) {
  ScratchDir dir;
  auto store = [&](const std::string& base, const std::string& writer, const std::string& content) {
    Result<std::string> r = storeClientLog(dir.path(), base, writer, content);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : "";
  };
  const std::string ana = "technician Ana Lima", bo = "technician Bo";
  EXPECT_EQ(clientLogWriter(nullptr), "administrator");
  const std::string name = "Ana Lima", empty;
  EXPECT_EQ(clientLogWriter(&name), ana);
  EXPECT_EQ(clientLogWriter(&empty), "administrator");

  EXPECT_EQ(store("S-r", ana, "ana 1"), "S-r");
  EXPECT_EQ(store("S-r", bo, "bo 1"), "S-r.2");
  EXPECT_EQ(store("S-r", "administrator", "admin 1"), "S-r.3");
  EXPECT_EQ(store("S-r", ana, "ana 2"), "S-r");
  EXPECT_EQ(store("S-r", bo, "bo 2"), "S-r.2");
  EXPECT_EQ(readWholeFile(dir / "S-r.log"), "ana 2");
  EXPECT_EQ(readWholeFile(dir / "S-r.2.log"), "bo 2");
  EXPECT_EQ(readWholeFile(dir / "S-r.3.log"), "admin 1");
  EXPECT_EQ(readWholeFile(dir / "writers.json"), "{\n"
                                                 "  \"S-r.2.log\": \"technician Bo\",\n"
                                                 "  \"S-r.3.log\": \"administrator\",\n"
                                                 "  \"S-r.log\": \"technician Ana Lima\"\n"
                                                 "}\n");

  // A log nobody is recorded for (written before writers were recorded) is nobody's.
  ASSERT_FALSE(writeClientLog(dir.path(), "old", "from before"));
  EXPECT_EQ(store("old", ana, "new"), "old.2");
  EXPECT_EQ(readWholeFile(dir / "old.log"), "from before");
  // Nor is any log once writers.json cannot be read: its records are forgotten, the
  // logs kept.
  std::ofstream(dir / "writers.json", std::ios::trunc) << "not json";
  EXPECT_EQ(store("S-r", ana, "ana 3"), "S-r.4");
  EXPECT_EQ(readWholeFile(dir / "S-r.log"), "ana 2");
}

class ClientLogBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_setClientLogBounds(100, 3);
    setLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    setLogSink(nullptr);
    TEST_setClientLogBounds(0, 0);
  }
  // Stores a log of `size` bytes written `age` seconds ago.
  Result<std::string> put(const std::string& base, size_t size, int age = 0) {
    Result<std::string> r = storeClientLog(dir_.path(), base, "technician T", std::string(size, 'x'));
    if (r.ok())
      std::filesystem::last_write_time(dir_ / (*r + ".log"),
                                       std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age));
    return r;
  }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      if (e.path().extension() == ".log") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string logText() {
    std::lock_guard lk(mu_);
    return log_;
  }

  ScratchDir dir_;
  std::mutex mu_;
  std::string log_;
};

// Past either bound the oldest logs go first, each logged, until the new one fits; the
// log being replaced does not count against itself.
TEST_F(ClientLogBoundsTest, OldestLogsMakeRoom) {
  ASSERT_TRUE(put("b", 30, 20).ok());
  ASSERT_TRUE(put("a", 30, 30).ok());
  ASSERT_TRUE(put("c", 30, 10).ok());
  ASSERT_TRUE(put("d", 30).ok());  // a fourth file: the oldest goes
  EXPECT_EQ(logs(), (std::vector<std::string>{"b.log", "c.log", "d.log"}));
  EXPECT_NE(logText().find("client log cleanup: removed a.log (30 bytes), the oldest, to keep the client logs "
                           "within 100 bytes and 3 files"),
            std::string::npos)
      << logText();
  EXPECT_EQ(readWholeFile(dir_ / "writers.json").find("a.log"), std::string::npos);

  ASSERT_TRUE(put("d", 40).ok());  // 30 + 30 + 40: replacing d needs no room
  EXPECT_EQ(logs(), (std::vector<std::string>{"b.log", "c.log", "d.log"}));
  ASSERT_TRUE(put("e", 60).ok());  // 160 bytes: b, then c
  EXPECT_EQ(logs(), (std::vector<std::string>{"d.log", "e.log"}));
  EXPECT_LT(logText().find("removed b.log"), logText().find("removed c.log"));

  Result<std::string> huge = put("f", 101);
  EXPECT_EQ(huge.error().message(), "the log is larger than the 100 bytes all client logs may take");
  EXPECT_EQ(logs(), (std::vector<std::string>{"d.log", "e.log"})) << "nothing was removed for it";
}

// A log is written only while its volume keeps the reserve free.
TEST_F(ClientLogBoundsTest, AVolumeWithoutTheReserveRefusesLogs) {
  testing::SmallTmpfs vol(1 << 20);
  if (!vol.mounted()) GTEST_SKIP() << "needs a small tmpfs, and " << vol.why();
  Result<std::string> r = storeClientLog(vol.path(), "S-r", "technician T", "log");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("not enough free space for the log: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(vol.path()));
}

}  // namespace
}  // namespace tarrow::server
