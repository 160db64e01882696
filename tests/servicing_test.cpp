/*
 * Tests for servicing helpers. firstError picks the first line of a tool's output that reports an
 * error. extractPackages and extractPackagesWithin unpack the .msu and .cab entries of a zip built
 * by makeZip, flat into one folder. ExtractTest writes each zip to a scratch directory and lists
 * the target folder sorted, so tests compare both the returned names, in zip order, and what
 * actually landed on disk. Cases cover path escapes, non-zip input, the free-space and total-size
 * limits checked on declared sizes and on arriving bytes, duplicate names in any letter case, and
 * the package count limit.
 */
#include "server/servicing.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/server_process.h"
#include "support/zip_builder.h"

namespace tarrow::server {
namespace {

namespace fs = std::filesystem;
using testing::makeZip;
using testing::ZipEntry;

TEST(FirstErrorTest, FirstErrorLineElseTheRunError) {
  Error exit5 = Error::make("exit status 5");
  // A line counts when it holds "Error:" or "Error code" in exactly that letter case. It is
  // returned trimmed of spaces and the CR, and only the first such line counts. If no line
  // matches, the run error's message is returned.
  struct Case {
    std::string output, want;
  } cases[] = {
      {"Deployment Image Servicing\r\n[==== 10% ]\r\n  Error: 0x800f081e  \r\n\r\nError: later\r\n",
       "Error: 0x800f081e"},
      {"progress\nThe operation failed. Error code = 0x2\nError: second\n", "The operation failed. Error code = 0x2"},
      {"error: lower case\nERROR code 3\nno Error here\n", "exit status 5"},
      {"", "exit status 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstError(c.output, exit5), c.want) << c.output;
}

class ExtractTest : public ::testing::Test {
 protected:
  std::string zip(const std::vector<ZipEntry>& entries) {
    std::string path = dir_ / "packages.zip";
    std::ofstream(path, std::ios::binary) << makeZip(entries);
    return path;
  }
  std::string packages() const { return dir_ / "packages"; }
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(packages())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::ScratchDir dir_;
};

TEST_F(ExtractTest, PackagesOfAnyCaseFlattenedInZipOrder) {
  // Entries are kept by extension in any letter case and written under their base name only. So
  // "../../escape.Cab" and "/abs/root.msu" land inside the packages folder. Folder entries, other
  // extensions and a name that is just "cab" without a dot are skipped.
  auto names = extractPackages(zip({{"KB2.MSU", "two"},
                                    {"updates/", ""},
                                    {"updates/KB1.cab", "one"},
                                    {"readme.txt", "text"},
                                    {"../../escape.Cab", "up"},
                                    {"/abs/root.msu", "abs"},
                                    {"noext", "x"},
                                    {"cab", "x"}}),
                               packages());
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"KB2.MSU", "KB1.cab", "escape.Cab", "root.msu"}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"KB1.cab", "KB2.MSU", "escape.Cab", "root.msu"}));
  EXPECT_EQ(testing::readWholeFile(packages() + "/KB1.cab"), "one");
  EXPECT_EQ(testing::readWholeFile(packages() + "/escape.Cab"), "up");
  // Neither the climbing entry nor the absolute one reached outside the target folder.
  EXPECT_FALSE(fs::exists(dir_ / "../escape.Cab"));
  EXPECT_FALSE(fs::exists("/abs/root.msu"));

  // A zip without packages succeeds with an empty list.
  auto none = extractPackages(zip({{"readme.txt", "text"}}), dir_ / "other");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(ExtractTest, NotAZipIsAnError) {
  std::string path = dir_ / "packages.zip";
  std::ofstream(path) << "this is not a zip file at all, just text";
  auto r = extractPackages(path, packages());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Not a zip archive");
}

// An entry that would not fit in the free space fails the extraction whether its
// headers say so or only its data does, and leaves no file behind.
TEST_F(ExtractTest, EntriesLargerThanTheFreeSpaceFail) {
  // 4000 bytes cannot fit in 1000 free. The error below reports 995 free because KB1.cab's five
  // bytes ("small") are counted first.
  std::string big(4000, 'b');
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
  } cases[] = {
      {"declared", {{"KB1.cab", "small"}, {"KB2.cab", big}}},
      {"lying headers", {{"KB1.cab", "small"}, {"KB2.cab", big, 10}}},
  };
  for (const auto& c : cases) {
    fs::remove_all(packages());
    fs::create_directories(packages());
    auto r = extractPackagesWithin(zip(c.entries), packages(), 1000);
    ASSERT_FALSE(r.ok()) << c.what;
    // Declared sizes are checked before anything is unpacked; lying ones as the bytes come.
    std::vector<std::string> want;
    // With lying headers, KB2 declares 10 bytes, so it passes the up-front check and fails only
    // while its bytes are written. By then KB1.cab is already unpacked, and no part of KB2
    // remains.
    if (std::string(c.what) == "lying headers") want = {"KB1.cab"};
    EXPECT_EQ(listed(), want) << c.what << ": " << r.error().message();
  }
  auto r = extractPackagesWithin(zip(cases[0].entries), packages(), 1000);
  EXPECT_EQ(r.error().message(), "KB2.cab: 4000 bytes do not fit in the 995 bytes of free space");
}

// Whatever the free space, the packages of one zip unpack to at most the cap: checked
// on the sizes the zip's directory states, and on the bytes when the headers lie.
TEST_F(ExtractTest, UnpackedSizeIsCapped) {
  // Lowers the cap to 1000 bytes for this test. The Restore guard passes 0 back on every exit, a
  // failed assertion included.
  TEST_setMaxPackageBytes(1000);
  struct Restore {
    ~Restore() { TEST_setMaxPackageBytes(0); }
  } restore;
  // In "declared", KB1's 600 bytes leave 400 of the cap, too few for KB2's 600. The zip64 case
  // claims 1 << 40 bytes for a four-byte entry and is refused before anything is written. With
  // lying headers, KB2's declared 10 bytes pass, and its real 600 bytes fail as they arrive.
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string error;
    std::vector<std::string> left;
  } cases[] = {
      {"declared", {{"KB1.cab", std::string(600, 'a')}, {"KB2.cab", std::string(600, 'b')}},
       "KB2.cab: 600 bytes do not fit in the 400 bytes allowed for unpacked packages", {}},
      {"claiming a zip64 size", {{"KB1.cab", "tiny", int64_t{1} << 40}},
       "KB1.cab: 1099511627776 bytes do not fit in the 1000 bytes allowed for unpacked packages", {}},
      {"lying headers", {{"KB1.cab", std::string(600, 'a')}, {"KB2.cab", std::string(600, 'b'), 10}},
       "KB2.cab: the entry is larger than the 400 bytes left for unpacked packages", {"KB1.cab"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(packages());
    fs::create_directories(packages());
    // 1 << 30 bytes of free space keeps the cap the smaller bound.
    auto r = extractPackagesWithin(zip(c.entries), packages(), 1 << 30);
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    EXPECT_EQ(listed(), c.left) << c.what;
  }
  // The free space still counts where it is the smaller bound.
  auto r = extractPackagesWithin(zip(cases[0].entries), packages(), 700);
  // Here 700 bytes free is below the cap, so after KB1's 600 bytes only 100 remain.
  EXPECT_EQ(r.error().message(), "KB2.cab: 600 bytes do not fit in the 100 bytes of free space");
  fs::create_directories(dir_ / "fits");
  // An entry of exactly the cap's 1000 bytes fits, so the limit is inclusive.
  auto fits = extractPackagesWithin(zip({{"KB1.cab", std::string(1000, 'a')}}), dir_ / "fits", 1 << 30);
  EXPECT_TRUE(fits.ok()) << fits.error().message();
}

// Flattened into one folder, two packages of one name (in any letter case) would
// overwrite each other while the history listed both: the zip is refused before
// anything is unpacked. So is a zip of more than kMaxPackages packages.
TEST_F(ExtractTest, DuplicateNamesAndTooManyPackagesAreRefused) {
  // Duplicates are found on the base name, after folders separated by '/' or '\' are stripped,
  // with letter case ignored. The message names both entries as they appear in the zip, and
  // nothing is extracted.
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string error;
  } cases[] = {
      {"same name in two folders", {{"KB1.cab", "a"}, {"readme.txt", "x"}, {"sub/KB1.cab", "b"}},
       "duplicate package name in zip: KB1.cab and sub/KB1.cab"},
      {"letter case", {{"a/kb2.MSU", "a"}, {"b/KB2.msu", "b"}}, "duplicate package name in zip: a/kb2.MSU and b/KB2.msu"},
      {"backslash folders", {{"x\\KB3.cab", "a"}, {"KB3.cab", "b"}},
       "duplicate package name in zip: x\\KB3.cab and KB3.cab"},
  };
  for (const auto& c : cases) {
    fs::remove_all(packages());
    auto r = extractPackages(zip(c.entries), packages());
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    EXPECT_EQ(listed(), std::vector<std::string>{}) << c.what;
  }

  std::vector<ZipEntry> many;
  // kMaxPackages packages plus one non-package entry is still accepted, so only packages count
  // toward the limit. One more package makes the zip refused, and nothing is unpacked.
  for (size_t i = 0; i < kMaxPackages; ++i) many.push_back({"KB" + std::to_string(i) + ".cab", "x"});
  many.push_back({"notes.txt", "not a package"});
  auto most = extractPackages(zip(many), dir_ / "most");
  ASSERT_TRUE(most.ok()) << most.error().message();
  EXPECT_EQ(most->size(), kMaxPackages);
  many.push_back({"KB-one-more.msu", "x"});
  fs::remove_all(packages());
  auto r = extractPackages(zip(many), packages());
  EXPECT_EQ(r.error().message(), "more than 1000 packages in the zip");
  EXPECT_EQ(listed(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarrow::server
