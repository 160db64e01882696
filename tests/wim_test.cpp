/*
 * Tests ReadWimInfo and parseWimXML, the reading of a WIM file's header and its XML metadata. WIM
 * files are built with makeWim and read back to check the compression name, the boot index and
 * each image's Windows properties, and json::toValue is checked to leave empty fields and a zero
 * boot index out. Copies of a good file are then damaged one way each and must be refused, either
 * with ErrNotWim or with a message naming the fault. A last test gives parseWimXML raw strings to
 * check nesting limits, unterminated tags, the root element, comments, CDATA and image order.
 */
#include "store/wim.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/server_process.h"
#include "support/wim_fixtures.h"

namespace tarrow::store {
namespace {

namespace fs = std::filesystem;
using namespace tarrow::testing;
using protocol::WimImage;
using protocol::WimInfo;

class WimTest : public ::testing::Test {
 protected:
  // Maps a file name to a path in the test's own scratch folder.
  std::string wim(const std::string& name) const { return scratch_ / name; }
  ScratchDir scratch_;
};

TEST_F(WimTest, ReadsTheWindowsPropertiesOfEachImage) {
  auto props = win11ProProperties();
  // A second language entry, expected after en-US in Languages.
  props.emplace_back("WINDOWS/LANGUAGES/LANGUAGE[2]", "de-DE");
  const std::string path = wim("multi.wim");
  // Three images: full properties with a description holding '&', WinPE with only a numeric ARCH,
  // and a bare one; LZX with boot index 2.
  makeWim(path,
          {{"Windows 11 Pro", "sysprepped & ready", props},
           {"WinPE", "", {{"WINDOWS/ARCH", "12"}}},
           {"Bare", ""}},
          "LZX", /*bootIndex=*/2);

  Result<WimInfo> info = ReadWimInfo(path);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Compression, "LZX");
  EXPECT_EQ(info->BootIndex, 2);
  ASSERT_EQ(info->Images.size(), 3u);

  const WimImage& pro = info->Images[0];
  EXPECT_EQ(pro.Index, 1);
  EXPECT_EQ(pro.Name, "Windows 11 Pro");
  EXPECT_EQ(pro.Description, "sysprepped & ready");
  EXPECT_EQ(pro.Edition, "Professional");
  EXPECT_EQ(pro.Product, "Microsoft Windows Operating System");
  EXPECT_EQ(pro.Arch, "x64");
  EXPECT_EQ(pro.Version, "10.0.22631.2861");
  EXPECT_EQ(pro.Languages, (std::vector<std::string>{"en-US", "de-DE"}));
  EXPECT_EQ(pro.DefaultLanguage, "en-US");
  EXPECT_EQ(pro.FileCount, 2);
  EXPECT_GT(pro.TotalBytes, 0);

  EXPECT_EQ(info->Images[1].Index, 2);
  // The numeric ARCH 12 comes back as the name "arm64".
  EXPECT_EQ(info->Images[1].Arch, "arm64");
  EXPECT_EQ(info->Images[1].Edition, "") << "what the XML does not carry stays empty";
  EXPECT_EQ(info->Images[1].Version, "");

  // Left out of the record when empty.
  json::Value bare = json::toValue(info->Images[2]);
  // Summing the counts checks in one line that none of the optional keys is written for the bare
  // image; boot_index is written because it is nonzero.
  EXPECT_EQ(bare.count("edition") + bare.count("arch") + bare.count("version") + bare.count("languages") +
                bare.count("description"),
            0u)
      << bare.dump();
  EXPECT_EQ(json::toValue(*info).count("boot_index"), 1u);
}

TEST_F(WimTest, NamesEachCompression) {
  // Each compression name must come back as given; with no boot index passed it is 0 and left out
  // of the JSON.
  for (const char* c : {"none", "XPRESS", "LZX", "LZMS"}) {
    const std::string path = wim(std::string(c) + ".wim");
    makeWim(path, {{"one", ""}}, c);
    Result<WimInfo> info = ReadWimInfo(path);
    ASSERT_TRUE(info.ok()) << c << ": " << info.error().message();
    EXPECT_EQ(info->Compression, c);
    EXPECT_EQ(info->BootIndex, 0);
    EXPECT_EQ(json::toValue(*info).count("boot_index"), 0u) << "left out when 0";
  }
}

// Each way a file can fail to be a readable WIM, made from a good one.
TEST_F(WimTest, RefusesDamagedFiles) {
  const std::string good = wim("good.wim");
  makeWim(good, {{"one", "", win11ProProperties()}});
  // The XML offset (8 bytes) and size (7 bytes) are read from the good file's header to aim the
  // damage; a size over 100 keeps the halved size and offset + 4 inside the XML.
  const int64_t xmlOffset = static_cast<int64_t>(readLE(good, kWimXMLOffset, 8));
  const int64_t xmlSize = static_cast<int64_t>(readLE(good, kWimXMLSize, 7));
  const int64_t fileSize = static_cast<int64_t>(fs::file_size(good));
  ASSERT_GT(xmlSize, 100);

  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    // An empty says means the error must be ErrNotWim; otherwise it must not be ErrNotWim and its
    // message must contain says.
    const char* says;  // a part of the error, or "" for ErrNotWim
  };
  // Most cases overwrite one header field or truncate the file, so that each failure path of the
  // reader is reached on its own.
  const std::vector<Case> cases = {
      {"bad magic", [](const std::string& p) { writeBytes(p, 0, "XSWIM"); }, ""},
      {"not a WIM at all", [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "PK\x03\x04 a zip"; }, ""},
      {"header cut short", [](const std::string& p) { fs::resize_file(p, 100); }, "header is cut short"},
      {"XML offset past the end",
       [&](const std::string& p) { writeLE(p, kWimXMLOffset, static_cast<uint64_t>(fileSize) + 4096, 8); },
       "beyond the end"},
      {"XML size past the end",
       [&](const std::string& p) { writeLE(p, kWimXMLSize, static_cast<uint64_t>(fileSize), 7); }, "beyond the end"},
      {"offset and size that wrap around",
       [](const std::string& p) { writeLE(p, kWimXMLOffset, ~uint64_t(0) - 10, 8); }, "beyond the end"},
      {"file truncated inside the XML",
       [&](const std::string& p) { fs::resize_file(p, static_cast<uintmax_t>(xmlOffset + xmlSize / 2)); },
       "beyond the end"},
      {"XML cut short inside an element",
       [&](const std::string& p) { writeLE(p, kWimXMLSize, static_cast<uint64_t>(xmlSize / 2 & ~int64_t(1)), 7); },
       "XML data"},
      {"XML larger than the bound",
       [](const std::string& p) { writeLE(p, kWimXMLSize, static_cast<uint64_t>(kMaxWimXML) + 2, 7); }, "larger than"},
      {"XML that is UTF-8, not UTF-16",
       [&](const std::string& p) {
         std::string xml = "<WIM><IMAGE INDEX=\"1\"><NAME>one</NAME></IMAGE></WIM>";
         // Padding with spaces to the old size keeps offset and size valid, so only the encoding
         // is wrong.
         xml.resize(static_cast<size_t>(xmlSize), ' ');
         writeBytes(p, xmlOffset, xml);
       },
       "not UTF-16"},
      {"XML with a lone surrogate",
       [&](const std::string& p) { writeBytes(p, xmlOffset + 4, std::string("\x00\xD8", 2)); }, "not UTF-16"},
      {"compressed XML", [](const std::string& p) { writeLE(p, kWimXMLSize + 7, 0x04, 1); }, "compressed"},
      {"boot index past the images", [](const std::string& p) { writeLE(p, 120, 7, 4); }, "boot index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = wim("damaged.wim");
    // Each case starts from a fresh copy of the good file so damages do not add up.
    fs::copy_file(good, path, fs::copy_options::overwrite_existing);
    c.damage(path);
    Result<WimInfo> info = ReadWimInfo(path);
    ASSERT_FALSE(info.ok());
    // Dereferencing says reads its first character, which is 0 only for the empty string.
    if (*c.says == 0) {
      EXPECT_TRUE(info.error().is(ErrNotWim)) << info.error().message();
    } else {
      EXPECT_FALSE(info.error().is(ErrNotWim));
      EXPECT_NE(info.error().message().find(c.says), std::string::npos) << info.error().message();
    }
  }
}

TEST(WimXMLTest, RefusesDeepNestingBeforeParsing) {
  std::string deep;
  // 100000 nested open tags whose attribute holds "/>" in quotes; a parser treating that as
  // self-closing would see no nesting at all.
  for (int i = 0; i < 100000; ++i) deep += "<A x=\"/>\">";  // a quoted "/>" does not close the tag
  EXPECT_FALSE(parseWimXML("<WIM>" + deep + "</WIM>").ok());
  EXPECT_FALSE(parseWimXML("<WIM><IMAGE INDEX=\"1\"").ok()) << "an unterminated tag";
  EXPECT_FALSE(parseWimXML("<NOTWIM/>").ok());

  // Accepted input with an XML declaration, a comment holding tags, images listed as 2 then 1, a
  // CDATA name holding '<', a non-numeric FILECOUNT and ARCH 3.
  Result<WimInfo> ok = parseWimXML(
      "<?xml version=\"1.0\"?><!-- <a><a><a> --><WIM><IMAGE INDEX=\"2\"><NAME> B </NAME></IMAGE>"
      "<IMAGE INDEX=\"1\"><NAME><![CDATA[A<]]></NAME><FILECOUNT>x</FILECOUNT><WINDOWS><ARCH>3</ARCH></WINDOWS>"
      "</IMAGE></WIM>");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ASSERT_EQ(ok->Images.size(), 2u);
  EXPECT_EQ(ok->Images[0].Name, "A<") << "images in index order";
  EXPECT_EQ(ok->Images[0].FileCount, 0) << "a count that is not a number is left out";
  EXPECT_EQ(ok->Images[0].Arch, "") << "an architecture without a name is left out";
  // The name " B " comes back with its surrounding spaces trimmed.
  EXPECT_EQ(ok->Images[1].Name, "B");
}

}  // namespace
}  // namespace tarrow::store
