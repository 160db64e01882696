#include "server/clientlogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/server_process.h"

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

}  // namespace
}  // namespace tarrow::server
