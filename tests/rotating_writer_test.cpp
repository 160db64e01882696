#include "main/rotating_writer.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_process.h"

namespace tarrow::cli {
namespace {

using tarrow::testing::readWholeFile;
using tarrow::testing::ScratchDir;

constexpr int64_t kLimit = 0x500000;  // the service run's limit

class RotatingWriterTest : public ::testing::Test {
 protected:
  std::string live() const { return dir_ / "ostrevaine.log"; }
  std::string rotated(int i) const { return live() + "." + std::to_string(i); }
  static bool exists(const std::string& p) { return std::filesystem::exists(p); }
  static int64_t sizeOf(const std::string& p) { return static_cast<int64_t>(std::filesystem::file_size(p)); }

  static void writeOK(rotatingWriter& w, const std::string& data) {
    auto n = w.Write(data);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, data.size());
  }

  ScratchDir dir_;
};

// An existing file is appended to and counted from its size; a write that makes the
// file exactly the limit stays in it, the next one rotates first.
TEST_F(RotatingWriterTest, CountsFromTheExistingFileAndRotatesOnlyPastTheLimit) {
  const std::string earlier(1000, 'e');
  std::ofstream(live(), std::ios::binary) << earlier;
  rotatingWriter w(live(), kLimit, 3);
  w.open();

  writeOK(w, std::string(5242800 - 1000, 'a'));
  ASSERT_EQ(sizeOf(live()), 5242800);
  writeOK(w, std::string(80, 'b'));  // exactly the limit: no rotation
  EXPECT_EQ(sizeOf(live()), kLimit);
  EXPECT_FALSE(exists(rotated(1)));
  EXPECT_EQ(readWholeFile(live()).substr(0, 1000), earlier);

  writeOK(w, "next line\n");
  EXPECT_EQ(sizeOf(rotated(1)), kLimit);
  EXPECT_EQ(readWholeFile(live()), "next line\n");
}

// Four rotations keep the live file and three numbered ones, newest first; the first
// generation is gone.
TEST_F(RotatingWriterTest, KeepsThreeRotatedFilesNewestFirst) {
  rotatingWriter w(live(), 100, 3);
  w.open();
  for (int gen = 0; gen <= 4; ++gen) writeOK(w, "generation " + std::to_string(gen) + std::string(80, '.'));

  EXPECT_EQ(readWholeFile(live()).substr(0, 12), "generation 4");
  EXPECT_EQ(readWholeFile(rotated(1)).substr(0, 12), "generation 3");
  EXPECT_EQ(readWholeFile(rotated(2)).substr(0, 12), "generation 2");
  EXPECT_EQ(readWholeFile(rotated(3)).substr(0, 12), "generation 1");
  EXPECT_FALSE(exists(rotated(4)));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names.size(), 4u);
}

// A single write longer than the limit rotates even an empty live file and lands alone
// in the new one.
TEST_F(RotatingWriterTest, AnOversizeWriteLandsAloneInANewFile) {
  rotatingWriter w(live(), 100, 3);
  w.open();
  const std::string big(250, 'x');
  writeOK(w, big);
  EXPECT_EQ(sizeOf(rotated(1)), 0);
  EXPECT_EQ(readWholeFile(live()), big);
  writeOK(w, "small\n");  // the live file is already over the limit: rotate again
  EXPECT_EQ(readWholeFile(rotated(1)), big);
  EXPECT_EQ(readWholeFile(live()), "small\n");
}

TEST_F(RotatingWriterTest, NewFileIsCreatedWithMode0644) {
  mode_t old = ::umask(0);
  rotatingWriter w(live(), kLimit, 3);
  w.open();
  ::umask(old);
  writeOK(w, "line\n");
  struct stat st{};
  ASSERT_EQ(::stat(live().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Without a file that could be opened, lines are discarded and reported written.
TEST_F(RotatingWriterTest, DiscardsWhenTheFileCannotBeOpened) {
  rotatingWriter w(dir_ / "missing/ostrevaine.log", kLimit, 3);
  w.open();
  writeOK(w, "lost line\n");
  EXPECT_FALSE(exists(dir_ / "missing"));
}

// Concurrent writers never interleave within a line, across rotations too.
TEST_F(RotatingWriterTest, ConcurrentLinesStayWhole) {
  rotatingWriter w(live(), 4096, 3);
  w.open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::string line = "thread " + std::to_string(t) + " " + std::string(50 + t * 7, char('a' + t)) + "\n";
      for (int i = 0; i < 200; ++i) (void)w.Write(line);
    });
  for (auto& th : threads) th.join();
  for (const std::string& p : {live(), rotated(1), rotated(2), rotated(3)}) {
    std::istringstream in(readWholeFile(p));
    std::string l;
    while (std::getline(in, l)) {
      ASSERT_GE(l.size(), 9u) << p;
      int t = l[7] - '0';
      EXPECT_EQ(l, "thread " + std::to_string(t) + " " + std::string(50 + t * 7, char('a' + t))) << p;
    }
  }
}

}  // namespace
}  // namespace tarrow::cli
