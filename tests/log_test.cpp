/*
 * Checks what the logger hands to its sink and what quote produces. The LogTest fixture installs a
 * sink that collects each line, and messages() checks every collected line for a leading
 * "YYYY/MM/DD hh:mm:ss " stamp and a single final newline, then returns the text between them.
 * Both concurrency tests install their own sink or capture standard error, start several threads
 * that call logf, and then match each line against a regex to show that no two lines were
 * interleaved. The Quote test is a table mapping raw strings to their quoted, escaped form.
 */
#include "util/log.h"

#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/dir.h"
#include "support/portable.h"
#include "util/fsutil.h"

namespace tarrow {
namespace {

// The stamp is exactly 20 characters: 10 for the date, a space, 8 for the time and a space.
// messages() relies on this width when it cuts the message out.
const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Collects the lines handed to the sink; restores the default sink at the end.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda appends to lines_ without a lock, because the only fixture test logs from a
    // single thread.
    setLogSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink is reset even when an assertion has failed, so later tests never write into the
  // vector of a fixture that has been destroyed.
  void TearDown() override { setLogSink(nullptr); }

  // The message part of every line, after checking the stamp and the one newline.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      std::smatch m;
      // match_continuous anchors the stamp at the start of the line without requiring the rest of
      // the line to match.
      EXPECT_TRUE(std::regex_search(l, m, kStamp, std::regex_constants::match_continuous)) << l;
      EXPECT_TRUE(l.ends_with("\n")) << l;
      // The first newline has to be the last character. A message that already ends in "\n" must
      // therefore not come out with a second one.
      EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
      // Drops the 20-character stamp and the newline. A 21-character line yields "", which is how
      // the empty logLine comes back as an empty message.
      out.push_back(l.substr(20, l.size() - 21));
    }
    return out;
  }

  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineForm) {
  logLine("configured image store \"x\"");
  // Its own trailing newline is absorbed, so the message reads back without it.
  logLine("already ends in a newline\n");
  logLine("");
  // Each {} is replaced in order, and quote's escaped output goes in verbatim.
  logf("image {} stored as {} ({} bytes)", quote("a\"b"), "0a1b2c", 42);
  EXPECT_EQ(messages(), (std::vector<std::string>{"configured image store \"x\"",
                                                  "already ends in a newline", "",
                                                  R"(image "a\"b" stored as 0a1b2c (42 bytes))"}));
}

// A sink that hands a line over one byte at a time: lines would mix if two threads
// were ever inside it together.
TEST(LogConcurrency, SinkSeesWholeLines) {
  std::string out;
  // out is written with no synchronisation, so any two threads inside the sink at the same time
  // would mix their bytes.
  setLogSink([&out](std::string_view line) {
    for (char c : line) {
      out += c;
      // Yielding after each byte gives other threads the widest chance to cut into a half-written
      // line.
      std::this_thread::yield();
    }
  });
  // 8 threads times 200 lines, so 1600 lines are expected.
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // A tail of t*10 'x' characters gives each thread its own line length. The thread number
      // stays a single digit, which is what the (\d) in the regex expects.
      for (int i = 0; i < kLines; ++i) logf("thread {} line {} {}", t, i, std::string(t * 10, 'x'));
    });
  for (auto& th : threads) th.join();
  setLogSink(nullptr);

  std::istringstream in(out);
  std::string line;
  // next[t] holds the line number expected next from thread t.
  std::vector<int> next(kThreads, 0);
  const std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d) line (\d+) (x*))");
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    // getline has removed the newline, so regex_match must cover the whole remaining line.
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << line;  // each thread's lines in order
    EXPECT_EQ(m[3].length(), t * 10) << line;
    ++count;
  }
  // A line that was lost or merged with another would change this total of 1600.
  EXPECT_EQ(count, kThreads * kLines);
}

// The default sink is standard error; several threads write through it at once.
TEST(LogConcurrency, DefaultSinkIsStandardError) {
  const std::string dir = testing::makeScratchDir("log_test_");
  ASSERT_NE(dir, "");
  const std::string path = os::joinPath(dir, "stderr");
  // Standard error goes to the file at path until stop() is called, and that file is then read
  // back.
  testing::StderrCapture capture(path);
  ASSERT_TRUE(capture.ok());

  constexpr int kThreads = 4, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Every line carries 500 copies of one letter, 'a' to 'd' by thread. If another thread's
      // letter appeared inside that run, the \2{499} back-reference would fail.
      for (int i = 0; i < kLines; ++i) logf("t{} {}", t, std::string(500, 'a' + t));
    });
  for (auto& th : threads) th.join();

  // Capture stops before the file is read, so everything written is in the file.
  capture.stop();
  Result<std::string> read = readFile(path);
  // The directory is removed before the assertion below, so it is cleaned up even when reading
  // failed.
  os::removeAll(dir);
  ASSERT_TRUE(read.ok()) << read.error().message();
  const std::string& data = *read;

  std::istringstream in(data);
  std::string line;
  const std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t(\d) ([a-d])\2{499})");
  int count = 0;
  while (std::getline(in, line)) {
    // Only the first 80 characters are printed, so a failure does not dump a 500-byte line.
    ASSERT_TRUE(std::regex_match(line, form)) << line.substr(0, 80);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Quote, Escapes) {
  struct Case {
    std::string in, want;
  };
  // Backslashes and quotes are escaped, and named control characters take their C escapes. Other
  // control bytes, DEL and bytes that are not valid UTF-8 become \xNN, while valid multibyte UTF-8
  // passes through. The NUL case passes length 12 so the string keeps the embedded NUL and
  // everything after it. Its literal is split after \x1b so that "de" are not read as further hex
  // digits.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(C:\Images\win11)", R"("C:\\Images\\win11")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"a\nb\rc\td\ae\bf\fg\vh", R"("a\nb\rc\td\ae\bf\fg\vh")"},
      {std::string("nul\0esc\x1b" "del\x7f", 12), R"("nul\x00esc\x1bdel\x7f")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xc2\x85|\xe2\x80\xa8|\xe2\x80\xae|\xef\xbb\xbf", R"("\u0085|\u2028|\u202e|\ufeff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarrow
