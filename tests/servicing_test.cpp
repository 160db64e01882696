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
  EXPECT_FALSE(fs::exists(dir_ / "../escape.Cab"));
  EXPECT_FALSE(fs::exists("/abs/root.msu"));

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
    EXPECT_EQ(listed(), std::vector<std::string>{"KB1.cab"}) << c.what << ": " << r.error().message();
  }
  auto r = extractPackagesWithin(zip(cases[0].entries), packages(), 1000);
  EXPECT_EQ(r.error().message(), "KB2.cab: 4000 bytes do not fit in the 995 bytes of free space");
}

}  // namespace
}  // namespace tarrow::server
