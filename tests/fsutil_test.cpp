/*
 * Tests the file helpers against a real scratch directory: atomic writes that replace a file
 * through a sibling .tmp file and leave the exact requested mode, reads whose errors name the
 * operation and path, recursive directory creation, directory sync, and POSIX path joining and
 * cleaning. The FsTest fixture makes a fresh directory in SetUp and removes it in TearDown, so
 * each test starts empty, and its helpers resolve names inside that directory. Mode checks run
 * only where the platform reports modes, and the read-only test skips where modes are not
 * enforced.
 */
#include "util/fsutil.h"

#include <gtest/gtest.h>

#include "os/dir.h"
#include "os/fs.h"
#include "support/portable.h"

namespace tarrow {
namespace {

// A scratch directory, removed afterwards.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeScratchDir("fsutil_test_");
    ASSERT_NE(dir_, "");
  }
  void TearDown() override {
    // Write permission comes back first, since a test may leave the directory at 0555 and its
    // entries could then not be removed.
    os::setMode(dir_, 0755);
    Error e = os::removeAll(dir_);
    EXPECT_FALSE(e) << e.message();
  }

  std::string path(const std::string& name) const { return joinPath(dir_, name); }
  void put(const std::string& name, const std::string& data) {
    Error e = writeFileSynced(path(name), data, 0644);
    ASSERT_FALSE(e) << e.message();
  }
  std::string content(const std::string& name) {
    Result<std::string> r = readFile(path(name));
    EXPECT_TRUE(r.ok()) << r.error().message();
    // On failure the EXPECT records the error and an empty string comes back, so the caller's
    // comparison fails too.
    return r.ok() ? *r : "";
  }
  static os::Mode modeOf(const std::string& p) {
    Result<os::Info> i = os::stat(p);
    // Masking with 07777 drops the file-type bits; a failed stat gives 0, which none of the
    // expected modes match.
    return i.ok() ? i->mode & 07777 : 0;
  }
  bool exists(const std::string& name) const { return os::exists(path(name)); }

  std::string dir_;
};

TEST_F(FsTest, AtomicWriteContentAndMode) {
  std::string big(300 * 1024, 'z');
  {
    testing::ScopedUmask mask(027);  // the mode is exact, whatever the umask
    ASSERT_FALSE(writeFileAtomic(path("auth.json"), "{\"a\":1}", 0600));
    ASSERT_FALSE(writeFileAtomic(path("catalog.json"), big, 0644));
    ASSERT_FALSE(writeFileAtomic(path("empty.json"), "", 0644));
  }
  EXPECT_EQ(content("auth.json"), "{\"a\":1}");
  EXPECT_EQ(content("catalog.json"), big);
  EXPECT_EQ(content("empty.json"), "");
  if (testing::whyModesDoNotShow().empty()) {
    EXPECT_EQ(modeOf(path("auth.json")), 0600u);
    EXPECT_EQ(modeOf(path("catalog.json")), 0644u);
  }
  EXPECT_FALSE(exists("auth.json.tmp"));
  EXPECT_FALSE(exists("catalog.json.tmp"));
}

TEST_F(FsTest, AtomicWriteReplacesAndTakesNewMode) {
  put("config.json", "old and longer content");
  os::setMode(path("config.json"), 0644);
  // The stale temporary has a looser mode and the old target longer content: the result must be
  // exactly "new" at 0600, with neither the leftover's mode nor the old tail surviving.
  put("config.json.tmp", "left over from a crash");  // stale temporary file
  os::setMode(path("config.json.tmp"), 0666);
  ASSERT_FALSE(writeFileAtomic(path("config.json"), "new", 0600));
  EXPECT_EQ(content("config.json"), "new");
  if (testing::whyModesDoNotShow().empty()) EXPECT_EQ(modeOf(path("config.json")), 0600u);
  EXPECT_FALSE(exists("config.json.tmp"));
}

TEST_F(FsTest, AtomicWriteFailureKeepsOriginal) {
  // The target is a directory with an entry: the rename fails after the write.
  ASSERT_FALSE(os::makeDir(path("target")));
  put("target/keep", "kept");
  // The error names the target, the directory's entry is untouched, and the .tmp file written
  // before the failed rename is gone.
  Error e = writeFileAtomic(path("target"), "data", 0644);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find(path("target")), std::string::npos) << e.message();
  EXPECT_EQ(content("target/keep"), "kept");
  EXPECT_FALSE(exists("target.tmp"));

  // The directory does not exist.
  e = writeFileAtomic(path("missing/x.json"), "data", 0644);
  ASSERT_TRUE(e);
  // rfind at position 0 is a prefix check: the message must begin with the failed operation and
  // the temporary path, e.g. "open <dir>/missing/x.json.tmp: ".
  EXPECT_EQ(e.message().rfind("open " + path("missing/x.json.tmp") + ": ", 0), 0u)
      << e.message();
}

TEST_F(FsTest, AtomicWriteIntoReadOnlyDirectory) {
  if (std::string why = testing::whyModesDoNotBind(); !why.empty()) GTEST_SKIP() << why;
  put("catalog.json", "original");
  // The mode is put back straight after the call, before any ASSERT below could return early.
  os::setMode(dir_, 0555);
  Error e = writeFileAtomic(path("catalog.json"), "new", 0644);
  os::setMode(dir_, 0755);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("catalog.json.tmp"), std::string::npos) << e.message();
  EXPECT_EQ(content("catalog.json"), "original");
  EXPECT_FALSE(exists("catalog.json.tmp"));
}

TEST_F(FsTest, ReadFileErrors) {
  Result<std::string> missing = readFile(path("nope.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrNotExist));
  EXPECT_EQ(missing.error().message().rfind("open " + path("nope.json") + ": ", 0), 0u) << missing.error().message();
#ifndef _WIN32
  // Off Windows the suffix is the system's text for a missing file.
  EXPECT_EQ(missing.error().message(), "open " + path("nope.json") + ": No such file or directory");
#endif

  // Reading a directory fails too, but with an error other than ErrNotExist that still names the
  // path.
  Result<std::string> isDir = readFile(dir_);
  ASSERT_FALSE(isDir.ok());
  EXPECT_FALSE(isDir.error().is(ErrNotExist));
  EXPECT_NE(isDir.error().message().find(dir_), std::string::npos);
}

TEST_F(FsTest, MakeDirs) {
  {
    testing::ScopedUmask mask(022);
    // Doubled and trailing slashes are accepted; under umask 022 the directories come out 0755,
    // while an explicit 0700 is kept as given.
    ASSERT_FALSE(makeDirs(path("a/b//c/")));
    ASSERT_FALSE(makeDirs(path("a/b")));  // existing directories are fine
    ASSERT_FALSE(makeDirs(path("staging"), 0700));
  }
  Result<os::Info> made = os::stat(path("a/b/c"));
  EXPECT_TRUE(made.ok() && made->kind == os::Kind::Directory);
  if (testing::whyModesDoNotShow().empty()) {
    EXPECT_EQ(modeOf(path("a/b")), 0755u);
    EXPECT_EQ(modeOf(path("staging")), 0700u);
  }

  put("file", "x");
  Error e = makeDirs(path("file"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "mkdir " + path("file") + ": Not a directory");
  e = makeDirs(path("file/sub"));  // the error names the file in the way
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "mkdir " + path("file") + ": Not a directory");
  // An empty path returns an error.
  EXPECT_TRUE(makeDirs(""));
}

// The POSIX style on every build; os_path_test has the Windows one.
TEST(Paths, JoinAndClean) {
  constexpr os::PathStyle kPosix = os::PathStyle::Posix;
  struct Case {
    std::string a, b, want;
  };
  // Joining also cleans: repeated separators collapse, "." and ".." resolve ("store" + "../x"
  // gives "x"), ".." at the root stays at "/", and a leading ".." survives on a relative path.
  // Only two empty inputs give "", while cleanPath("") gives ".".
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
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.a, c.b, kPosix), c.want) << c.a << " + " << c.b;
  EXPECT_EQ(cleanPath("", kPosix), ".");
  EXPECT_EQ(cleanPath("../../a/./b/../c", kPosix), "../../a/c");
  EXPECT_EQ(cleanPath("/../a", kPosix), "/a");
}

TEST_F(FsTest, SyncDir) {
  EXPECT_FALSE(syncDir(dir_));
  Error e = syncDir(path("missing"));
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find(path("missing")), std::string::npos);
}

}  // namespace
}  // namespace tarrow
