// Driver packs in the store: matching hardware models, streamed ingest, drivers.json
// (format, read rules, mode), removal, and the failure paths that must leave nothing.
#include "store/store.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/server_process.h"
#include "support/portable.h"
#include "support/store_fixtures.h"
#include "util/fsutil.h"

namespace tarrow::store {
namespace {

namespace fs = std::filesystem;
using namespace tarrow::testing;

class DriversTest : public ::testing::Test {
 public:
  std::unique_ptr<Store> open() {
    Result<std::unique_ptr<Store>> s = Store::Open(dir_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::set<std::string> driverFiles() const {
    std::vector<std::string> names = testing::namesIn(path("drivers"));
    return {names.begin(), names.end()};
  }
  static std::vector<std::string> names(const std::vector<DriverPack>& packs) {
    std::vector<std::string> out;
    for (const DriverPack& p : packs) out.push_back(p.Name);
    return out;
  }

  ScratchDir scratch_;
  std::string dir_ = scratch_.path();
};

// Which packs fit which model. The packs come from a drivers.json with fixed times
// (listing order: newest first), so the expected lists are exact.
TEST_F(DriversTest, MatchTable) {
  put(path("drivers.json"), R"([
    {"id": "00000000000a", "name": "book14", "models": ["Book 14"], "size_bytes": 0, "created_at": "2026-01-01T00:00:01Z"},
    {"id": "00000000000b", "name": "any", "models": ["*"], "size_bytes": 0, "created_at": "2026-01-01T00:00:02Z"},
    {"id": "00000000000c", "name": "two", "models": ["ExampleCorp", " BOOK "], "size_bytes": 0, "created_at": "2026-01-01T00:00:03Z"},
    {"id": "00000000000d", "name": "longer", "models": ["Book 14 G3 Pro"], "size_bytes": 0, "created_at": "2026-01-01T00:00:04Z"},
    {"id": "00000000000e", "name": "elite", "models": ["ÉLITE Ω"], "size_bytes": 0, "created_at": "2026-01-01T00:00:05Z"},
    {"id": "00000000000f", "name": "blank", "models": ["", "   "], "size_bytes": 0, "created_at": "2026-01-01T00:00:06Z"},
    {"id": "000000000010", "name": "none", "models": null, "size_bytes": 0, "created_at": "2026-01-01T00:00:07Z"}
  ])");
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  using V = std::vector<std::string>;
  const struct {
    const char* model;
    V want;
  } cases[] = {
      {"ExampleCorp Book 14 G3", {"two", "any", "book14"}},  // "two" fits twice, listed once
      {"  examplecorp BOOK 14 g3 \t", {"two", "any", "book14"}},
      {"Book 14 G3", {"two", "any", "book14"}},  // "Book 14 G3 Pro" is longer than the model
      {"Book 14 G3 Pro Max", {"longer", "two", "any", "book14"}},
      {"book1", {"two", "any"}},
      {"HP élite ω x360", {"elite", "any"}},  // Unicode lower-casing on both sides
      {"", {"any"}},                          // an empty model fits only "*"
      {" \t ", {"any"}},
      {"*", {"any"}},  // a model of "*" is not a wildcard itself
      {"Other", {"any"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("model \"") + c.model + "\"");
    EXPECT_EQ(names(s->MatchDrivers(c.model)), c.want);
  }

  // Without a "*" pack nothing fits an empty model.
  ASSERT_FALSE(s->DeleteDriver("00000000000b"));
  EXPECT_TRUE(s->MatchDrivers("").empty());
  EXPECT_TRUE(s->MatchDrivers("Other").empty());
}

TEST_F(DriversTest, CreateStreamsHashesAndRecords) {
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  BytesReader abc("abc");
  Result<DriverPack> p = s->CreateDriver("Lat 7440", {" Latitude 7440 ", "", "  ", "OptiPlex"}, "web console", abc);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p->ID.size() == 12 && p->ID.find_first_not_of("0123456789abcdef") == std::string::npos) << p->ID;
  EXPECT_EQ(p->Name, "Lat 7440");
  EXPECT_EQ(p->Models, (std::vector<std::string>{"Latitude 7440", "OptiPlex"}));  // trimmed, case kept
  EXPECT_EQ(p->SizeBytes, 3);
  EXPECT_EQ(p->SHA256, kAbcSHA);
  EXPECT_EQ(p->CreatedBy, "web console");
  EXPECT_EQ(slurp(path("drivers/" + p->ID + ".zip")), "abc");
  EXPECT_EQ(driverFiles(), std::set<std::string>{p->ID + ".zip"});

  // Models that are all blank, or none at all, give the single pattern "*"; an empty
  // body is a zero-byte pack.
  for (const std::vector<std::string>& models : {std::vector<std::string>{}, {"", " ", "\t"}}) {
    BytesReader empty("");
    Result<DriverPack> q = s->CreateDriver("generic", models, "", empty);
    ASSERT_TRUE(q.ok()) << q.error().message();
    EXPECT_EQ(q->Models, std::vector<std::string>{"*"});
    EXPECT_EQ(q->SizeBytes, 0);
    EXPECT_EQ(q->SHA256, kEmptySHA);
    EXPECT_EQ(fs::file_size(path("drivers/" + q->ID + ".zip")), 0u);
  }

  // drivers.json: two-space indentation, members in order, "created_by" left out when
  // empty, newest first, mode 0644; a reopened store reads back the same packs.
  std::vector<DriverPack> listed = s->ListDrivers();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.back().ID, p->ID);
  EXPECT_GE(listed[0].CreatedAt, listed[1].CreatedAt);
  EXPECT_GE(listed[1].CreatedAt, listed[2].CreatedAt);
  const std::string file = slurp(path("drivers.json"));
  const std::string want = "  {\n    \"id\": \"" + p->ID +
                           "\",\n    \"name\": \"Lat 7440\",\n    \"models\": [\n      \"Latitude 7440\",\n"
                           "      \"OptiPlex\"\n    ],\n    \"size_bytes\": 3,\n    \"sha256\": \"" +
                           kAbcSHA + "\",\n    \"created_at\": \"" + formatRFC3339(p->CreatedAt) +
                           "\",\n    \"created_by\": \"web console\"\n  }\n]";
  EXPECT_TRUE(file.starts_with("[\n  {\n    \"id\": ")) << file;
  EXPECT_TRUE(file.ends_with(want)) << file;
  EXPECT_EQ(file.find("\"created_by\": \"\""), std::string::npos) << file;
  EXPECT_EQ(fs::status(path("drivers.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(fs::exists(path("drivers.json.tmp")));

  std::unique_ptr<Store> again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ListDrivers(), listed);
}

// A broken upload, a drivers.json that cannot be written: no part file, no pack file,
// no record.
TEST_F(DriversTest, FailedCreateLeavesNothing) {
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  BrokenReader broken;
  Result<DriverPack> p = s->CreateDriver("broken", {"x"}, "", broken);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().is(BrokenReader::kGone)) << p.error().message();
  EXPECT_TRUE(driverFiles().empty());
  EXPECT_TRUE(s->ListDrivers().empty());
  EXPECT_FALSE(fs::exists(path("drivers.json")));

  fs::create_directories(path("drivers.json.tmp"));  // the rewrite cannot open its temp file
  BytesReader abc("abc");
  p = s->CreateDriver("unsaved", {"x"}, "", abc);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().message().find("drivers.json.tmp"), std::string::npos) << p.error().message();
  EXPECT_TRUE(driverFiles().empty());
  EXPECT_TRUE(s->ListDrivers().empty());
  EXPECT_TRUE(s->MatchDrivers("x").empty());
}

TEST_F(DriversTest, OpenAndDelete) {
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  BytesReader abc("abc");
  DriverPack p = *s->CreateDriver("p", {}, "", abc);

  Result<OpenDriverPack> o = s->OpenDriver(p.ID);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->pack, p);
  char buf[8];
  EXPECT_EQ(testing::readDescriptorAt(o->file.fd(), buf, sizeof buf, 1), 2);  // readable at any offset
  EXPECT_TRUE(s->OpenDriver("000000000000").error().is(ErrDriverPackNotFound));
  EXPECT_EQ(s->OpenDriver("000000000000").error().message(), "store: driver pack not found");

  // drivers.json cannot be rewritten: the pack and its file stay.
  fs::create_directories(path("drivers.json.tmp"));
  EXPECT_TRUE(s->DeleteDriver(p.ID));
  EXPECT_EQ(s->ListDrivers(), std::vector<DriverPack>{p});
  EXPECT_TRUE(fs::exists(path("drivers/" + p.ID + ".zip")));
  fs::remove(path("drivers.json.tmp"));

  // A pack whose file is already gone can be opened no more, but deleted.
  fs::remove(path("drivers/" + p.ID + ".zip"));
  Result<OpenDriverPack> gone = s->OpenDriver(p.ID);
  ASSERT_FALSE(gone.ok());
  EXPECT_FALSE(gone.error().is(ErrDriverPackNotFound));
  EXPECT_TRUE(gone.error().is(ErrNotExist)) << gone.error().message();
  EXPECT_FALSE(s->DeleteDriver(p.ID));
  EXPECT_TRUE(s->DeleteDriver(p.ID).is(ErrDriverPackNotFound));
  EXPECT_EQ(slurp(path("drivers.json")), "[]");
}

TEST_F(DriversTest, ReadRules) {
  put(path("drivers.json"), "null");
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->ListDrivers().empty());

  put(path("drivers.json"), R"([
    {"id": "aaaaaaaaaaaa", "name": "first", "models": ["a"], "created_at": "2026-01-01T00:00:00Z"},
    {"id": "bbbbbbbbbbbb", "unknown": {"x": 1}},
    {"id": "aaaaaaaaaaaa", "name": "second", "models": ["b"], "created_at": "2026-01-02T00:00:00Z"}
  ])");
  s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(names(s->ListDrivers()), (std::vector<std::string>{"second", ""}));  // a later duplicate wins

  const char* corrupt[] = {
      "",                                              // zero bytes
      "{}",                                            // not a list
      R"([{"id":"a","models":"x"}])",                  // wrong member type
      R"([{"id":"a","size_bytes":1.5}])",              // not an integer
      R"([{"id":"../../etc/passwd","name":"n"}])",     // an id that is a path
  };
  for (const char* text : corrupt) {
    SCOPED_TRACE(text);
    put(path("drivers.json"), text);
    Result<std::unique_ptr<Store>> r = Store::Open(dir_);
    ASSERT_FALSE(r.ok());
    const std::string want = "store: corrupt " + path("drivers.json") + ": ";
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
    EXPECT_GT(r.error().message().size(), want.size());
  }
  fs::remove(path("drivers.json"));
  fs::create_directories(path("drivers.json"));  // unreadable: the file system's error
  Result<std::unique_ptr<Store>> r = Store::Open(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().starts_with("store: corrupt")) << r.error().message();
}

}  // namespace
}  // namespace tarrow::store
