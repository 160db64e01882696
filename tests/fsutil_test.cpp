#include "util/fsutil.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tarrow {
namespace {

// A scratch directory, removed afterwards.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fsutil_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const std::string& data) {
    std::ofstream(path(name), std::ios::binary) << data;
  }
  std::string content(const std::string& name) {
    Result<std::string> r = readFile(path(name));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : "";
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

  std::string dir_;
};

TEST_F(FsTest, AtomicWriteContentAndMode) {
  mode_t old = umask(027);  // the mode is exact, whatever the umask
  std::string big(300 * 1024, 'z');
  ASSERT_FALSE(writeFileAtomic(path("auth.json"), "{\"a\":1}", 0600));
  ASSERT_FALSE(writeFileAtomic(path("catalog.json"), big, 0644));
  ASSERT_FALSE(writeFileAtomic(path("empty.json"), "", 0644));
  umask(old);
  EXPECT_EQ(content("auth.json"), "{\"a\":1}");
  EXPECT_EQ(content("catalog.json"), big);
  EXPECT_EQ(content("empty.json"), "");
  EXPECT_EQ(modeOf(path("auth.json")), 0600u);
  EXPECT_EQ(modeOf(path("catalog.json")), 0644u);
  EXPECT_FALSE(exists("auth.json.tmp"));
  EXPECT_FALSE(exists("catalog.json.tmp"));
}

TEST_F(FsTest, AtomicWriteReplacesAndTakesNewMode) {
  put("config.json", "old and longer content");
  chmod(path("config.json").c_str(), 0644);
  put("config.json.tmp", "left over from a crash");  // stale temporary file
  chmod(path("config.json.tmp").c_str(), 0666);
  ASSERT_FALSE(writeFileAtomic(path("config.json"), "new", 0600));
  EXPECT_EQ(content("config.json"), "new");
  EXPECT_EQ(modeOf(path("config.json")), 0600u);
  EXPECT_FALSE(exists("config.json.tmp"));
}

TEST_F(FsTest, AtomicWriteFailureKeepsOriginal) {
  // The target is a directory with an entry: the rename fails after the write.
  std::filesystem::create_directory(path("target"));
  put("target/keep", "kept");
  Error e = writeFileAtomic(path("target"), "data", 0644);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find(path("target")), std::string::npos) << e.message();
  EXPECT_EQ(content("target/keep"), "kept");
  EXPECT_FALSE(exists("target.tmp"));

  // The directory does not exist.
  e = writeFileAtomic(path("missing/x.json"), "data", 0644);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("open " + path("missing/x.json.tmp") + ": ", 0), 0u)
      << e.message();
}

TEST_F(FsTest, AtomicWriteIntoReadOnlyDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  put("catalog.json", "original");
  chmod(dir_.c_str(), 0555);
  Error e = writeFileAtomic(path("catalog.json"), "new", 0644);
  chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("catalog.json.tmp"), std::string::npos) << e.message();
  EXPECT_EQ(content("catalog.json"), "original");
  EXPECT_FALSE(exists("catalog.json.tmp"));
}

TEST_F(FsTest, ReadFileErrors) {
  Result<std::string> missing = readFile(path("nope.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + path("nope.json") + ": No such file or directory");

  Result<std::string> isDir = readFile(dir_);
  ASSERT_FALSE(isDir.ok());
  EXPECT_FALSE(isDir.error().is(ErrNotExist));
  EXPECT_NE(isDir.error().message().find(dir_), std::string::npos);
}

TEST_F(FsTest, MakeDirs) {
  mode_t old = umask(022);
  ASSERT_FALSE(makeDirs(path("a/b//c/")));
  ASSERT_FALSE(makeDirs(path("a/b")));  // existing directories are fine
  ASSERT_FALSE(makeDirs(path("staging"), 0700));
  umask(old);
  EXPECT_TRUE(std::filesystem::is_directory(path("a/b/c")));
  EXPECT_EQ(modeOf(path("a/b")), 0755u);
  EXPECT_EQ(modeOf(path("staging")), 0700u);

  put("file", "x");
  Error e = makeDirs(path("file"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "mkdir " + path("file") + ": Not a directory");
  e = makeDirs(path("file/sub"));  // the error names the file in the way
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "mkdir " + path("file") + ": Not a directory");
  EXPECT_TRUE(makeDirs(""));
}

TEST(Paths, JoinAndClean) {
  struct Case {
    std::string a, b, want;
  };
  const Case cases[] = {
      {"data", "store", "data/store"},
      {"data/", "store", "data/store"},
      {"./data", "store/", "data/store"},
      {"/srv//images", "ab12.wim", "/srv/images/ab12.wim"},
      {"store", "../x", "x"},
      {"/", "..", "/"},
      {"..", "a", "../a"},
      {"a/..", "", "."},
      {"", "b", "b"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("../../a/./b/../c"), "../../a/c");
  EXPECT_EQ(cleanPath("/../a"), "/a");
}

TEST_F(FsTest, SyncDir) {
  EXPECT_FALSE(syncDir(dir_));
  Error e = syncDir(path("missing"));
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find(path("missing")), std::string::npos);
}

}  // namespace
}  // namespace tarrow
