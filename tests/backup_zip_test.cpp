#include "server/backup_zip.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "support/client.h"
#include "support/server_process.h"

namespace tarrow::server {
namespace {

using namespace tarrow::testing;

// What Python's zipfile reads back: "name method size sha256" per entry, then the
// result of its CRC check.
std::string readBack(const ScratchDir& dir, const std::string& zip) {
  std::ofstream(dir / "t.zip", std::ios::binary) << zip;
  std::ofstream(dir / "r.py") << R"(
import hashlib, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
  print(i.filename, i.compress_type, i.file_size, hashlib.sha256(z.read(i)).hexdigest()[:16], i.date_time)
print("bad:", z.testzip())
)";
  std::string out;
  if (FILE* p = ::popen(("python3 " + dir / "r.py " + dir / "t.zip 2>&1").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The same entries, in the plain form and with every size in zip64 fields; both read
// back whole. The file entry is cut at the size given, however long the file is.
TEST(ZipStreamWriter, PlainAndZip64ReadBackWhole) {
  ScratchDir dir;
  std::string big = pseudoRandomBytes(300000, 5) + std::string(200000, 'a');
  std::ofstream(dir / "f", std::ios::binary) << big << "appended later";
  for (uint64_t zip64From : {uint64_t(0xF0000000), uint64_t(0)}) {
    std::string zip;
    size_t pieces = 0;
    zipStreamWriter w([&](const char* p, size_t n) {
      zip.append(p, n);
      ++pieces;
      return true;
    });
    w.TEST_zip64From = zip64From;
    Result<os::File> f = os::openRead(dir / "f");
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_FALSE(w.addFile("data/events.ndjson", *f, big.size()));
    ASSERT_FALSE(w.addBytes("empty", ""));
    ASSERT_FALSE(w.addBytes("MANIFEST.txt", "hello\n"));
    ASSERT_FALSE(w.finish());
    EXPECT_GT(pieces, 3u) << "written as it is made";
    EXPECT_EQ(readBack(dir, zip), "data/events.ndjson 8 500000 " + sha256Hex(big).substr(0, 16) +
                                      " (1980, 0, 0, 0, 0, 0)\nempty 8 0 e3b0c44298fc1c14 (1980, 0, 0, 0, 0, 0)\n"
                                      "MANIFEST.txt 8 6 " + sha256Hex("hello\n").substr(0, 16) +
                                      " (1980, 0, 0, 0, 0, 0)\nbad: None\n")
        << "zip64 from " << zip64From;
  }
}

TEST(ZipStreamWriter, ClientGoneStopsTheWriter) {
  zipStreamWriter w([](const char*, size_t) { return false; });
  EXPECT_EQ(w.addBytes("x", "y").message(), "backup: the client went away");
}

}  // namespace
}  // namespace tarrow::server
