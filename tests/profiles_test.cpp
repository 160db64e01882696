// Deployment profiles in the store: save (create and update), listing order,
// profiles.json (format, read rules, mode 0600) and sequence numbers that are never
// handed out twice, across threads and across a reopening of the store.
#include "store/store.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "support/server_process.h"
#include "support/store_fixtures.h"
#include "util/fsutil.h"

namespace tarrow::store {
namespace {

namespace fs = std::filesystem;
using namespace tarrow::testing;

class ProfilesTest : public ::testing::Test {
 public:
  void SetUp() override {
    s_ = open();
    ASSERT_TRUE(s_);
  }

  std::unique_ptr<Store> open() {
    Result<std::unique_ptr<Store>> s = Store::Open(dir_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  DeployProfile create(const std::string& name, int64_t nextSeq = 0) {
    Result<DeployProfile> p = s_->SaveProfile({.Name = name, .NextSeq = nextSeq});
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : DeployProfile{};
  }
  int64_t allocate(const std::string& id) {
    Result<int64_t> n = s_->AllocateSeq(id);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : -1;
  }

  ScratchDir scratch_;
  std::string dir_ = scratch_.path();
  std::unique_ptr<Store> s_;
};

TEST_F(ProfilesTest, SequenceNumbersSurviveReopening) {
  DeployProfile fresh = create("fresh");
  DeployProfile hundred = create("hundred", 100);
  DeployProfile negative = create("negative", -2);
  EXPECT_EQ(hundred.NextSeq, 100) << "a new profile keeps a given next_seq";
  EXPECT_EQ(allocate(fresh.ID), 1);
  EXPECT_EQ(allocate(fresh.ID), 2);
  EXPECT_EQ(allocate(hundred.ID), 100);
  EXPECT_EQ(allocate(negative.ID), -2);
  EXPECT_EQ(allocate(negative.ID), -1);
  EXPECT_EQ(allocate(negative.ID), 1) << "a counter that reaches 0 goes on at 1";
  EXPECT_EQ(allocate(negative.ID), 2);

  // Every number handed out is on disk: a store opened afresh goes on from there.
  s_ = open();
  ASSERT_TRUE(s_);
  EXPECT_EQ(allocate(fresh.ID), 3);
  EXPECT_EQ(allocate(hundred.ID), 101);
  EXPECT_EQ(s_->GetProfile(fresh.ID)->NextSeq, 4);

  EXPECT_TRUE(s_->AllocateSeq("000000000000").error().is(ErrProfileNotFound));
  EXPECT_EQ(s_->AllocateSeq("000000000000").error().message(), "store: deployment profile not found");
}

TEST_F(ProfilesTest, SequenceFailuresNeverRepeatANumber) {
  DeployProfile p = create("p", 7);
  // profiles.json cannot be written: no number is handed out and the counter stays
  // where the file has it, so 7 is handed out next, once.
  fs::create_directories(path("profiles.json.tmp"));
  EXPECT_FALSE(s_->AllocateSeq(p.ID).ok());
  EXPECT_EQ(s_->GetProfile(p.ID)->NextSeq, 7);
  fs::remove(path("profiles.json.tmp"));
  EXPECT_EQ(allocate(p.ID), 7);
  EXPECT_EQ(allocate(p.ID), 8);
  EXPECT_EQ(open()->GetProfile(p.ID)->NextSeq, 9);

  // The last number there is: handed out once, and then no more (no wrap-around).
  DeployProfile last = create("last", std::numeric_limits<int64_t>::max() - 1);
  EXPECT_EQ(allocate(last.ID), std::numeric_limits<int64_t>::max() - 1);
  Result<int64_t> none = s_->AllocateSeq(last.ID);
  ASSERT_FALSE(none.ok());
  EXPECT_FALSE(none.error().is(ErrProfileNotFound));
  EXPECT_EQ(s_->GetProfile(last.ID)->NextSeq, std::numeric_limits<int64_t>::max());
}

TEST_F(ProfilesTest, ConcurrentAllocationsAreDistinctAndConsecutive) {
  DeployProfile p = create("busy");
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Result<int64_t> n = s_->AllocateSeq(p.ID);
        got[t].push_back(n.ok() ? *n : -1);
        // An update racing the allocations must not reset the counter.
        if (i % 10 == 0) (void)s_->SaveProfile({.ID = p.ID, .Name = "busy", .NextSeq = 1});
      }
    });
  for (std::thread& t : threads) t.join();
  std::vector<int64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  std::vector<int64_t> want(kThreads * kEach);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int64_t>(i) + 1;
  EXPECT_EQ(all, want);
  EXPECT_EQ(open()->GetProfile(p.ID)->NextSeq, kThreads * kEach + 1);
}

TEST_F(ProfilesTest, UpdateKeepsCreatedAtAndCounterAndEmptiesTheRest) {
  DeployProfile full{.Name = "Lab", .NameTemplate = "LAB-{SEQ:3}", .Organization = "Org", .Locale = "en-GB",
                     .TimeZone = "UTC", .AdminUser = "admin", .AdminPassword = "pw", .DomainJoinBlob = "AAAA",
                     .FirstBootCmd = "cmd /c ver", .NextSeq = 5};
  Result<DeployProfile> made = s_->SaveProfile(full);
  ASSERT_TRUE(made.ok());
  EXPECT_FALSE(made->ID.empty());
  EXPECT_GT(made->CreatedAt, Time{});
  EXPECT_EQ(allocate(made->ID), 5);

  // The update names only a new name and tries to move the counter and the time.
  Result<DeployProfile> updated =
      s_->SaveProfile({.ID = made->ID, .Name = " Lab 2 ", .Locale = "de-DE", .NextSeq = 1, .CreatedAt = Time{}});
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  DeployProfile want{.ID = made->ID, .Name = " Lab 2 ", .Locale = "de-DE", .NextSeq = 6, .CreatedAt = made->CreatedAt};
  EXPECT_EQ(*updated, want);
  EXPECT_EQ(*s_->GetProfile(made->ID), want);
  EXPECT_EQ(*open()->GetProfile(made->ID), want);

  // An id that does not exist: refused, nothing created.
  Result<DeployProfile> unknown = s_->SaveProfile({.ID = "0123456789ab", .Name = "x"});
  EXPECT_TRUE(unknown.error().is(ErrProfileNotFound));
  EXPECT_EQ(s_->ListProfiles().size(), 1u);
  EXPECT_TRUE(s_->GetProfile("0123456789ab").error().is(ErrProfileNotFound));

  EXPECT_FALSE(s_->DeleteProfile(made->ID));
  EXPECT_TRUE(s_->DeleteProfile(made->ID).is(ErrProfileNotFound));
  EXPECT_TRUE(s_->ListProfiles().empty());
  EXPECT_EQ(slurp(path("profiles.json")), "[]");
}

TEST_F(ProfilesTest, ListingOrderFileFormatAndMode) {
  for (const char* name : {"beta", "Zeta", "alpha", "Alpha"}) create(name);
  // "<" sorts before every letter, so this one comes first.
  Result<DeployProfile> p =
      s_->SaveProfile({.Name = "<b> & c", .NameTemplate = "PC-{SEQ}", .AdminPassword = "s3cr3t", .FirstBootCmd = "x"});
  ASSERT_TRUE(p.ok());
  std::vector<std::string> names;
  for (const DeployProfile& q : s_->ListProfiles()) names.push_back(q.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"<b> & c", "Alpha", "Zeta", "alpha", "beta"}));  // byte-wise

  // profiles.json holds the passwords: owner only, even though drivers.json and
  // catalog.json are readable by all; the temp file never outlives the rewrite.
  EXPECT_EQ(fs::status(path("profiles.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(path("profiles.json.tmp")));

  // The file in listing order; members in order, empty texts left out, next_seq and
  // created_at always there, < > & escaped.
  const std::string file = slurp(path("profiles.json"));
  const std::string first = "[\n  {\n    \"id\": \"" + p->ID +
                            "\",\n    \"name\": \"\\u003cb\\u003e \\u0026 c\",\n    \"name_template\": \"PC-{SEQ}\",\n"
                            "    \"admin_password\": \"s3cr3t\",\n    \"first_boot_cmd\": \"x\",\n    \"next_seq\": 0,\n"
                            "    \"created_at\": \"" +
                            formatRFC3339(p->CreatedAt) + "\"\n  },\n  {\n    \"id\": \"";
  EXPECT_TRUE(file.starts_with(first)) << file;
  size_t at = 0;
  for (const std::string name : {"Alpha", "Zeta", "alpha", "beta"}) {
    size_t next = file.find("\"name\": \"" + name + "\"");
    EXPECT_TRUE(next != std::string::npos && next > at) << name << " out of order in\n" << file;
    at = next;
  }
}

TEST_F(ProfilesTest, ReadRules) {
  put(path("profiles.json"), "null");
  s_ = open();
  ASSERT_TRUE(s_);
  EXPECT_TRUE(s_->ListProfiles().empty());

  put(path("profiles.json"), R"([
    {"id": "aaaaaaaaaaaa", "name": "first", "next_seq": 9, "created_at": "2026-01-01T00:00:00Z"},
    {"id": "aaaaaaaaaaaa", "name": "second", "next_seq": 3, "created_at": "2026-01-01T00:00:00Z", "extra": [1]}
  ])");
  s_ = open();
  ASSERT_TRUE(s_);
  ASSERT_EQ(s_->ListProfiles().size(), 1u);
  EXPECT_EQ(s_->GetProfile("aaaaaaaaaaaa")->Name, "second");  // a later duplicate wins
  EXPECT_EQ(allocate("aaaaaaaaaaaa"), 3);

  for (const char* text : {"", "{}", R"([{"id":"a","next_seq":"1"}])", R"([{"id":"a","name":7}])"}) {
    SCOPED_TRACE(text);
    put(path("profiles.json"), text);
    Result<std::unique_ptr<Store>> r = Store::Open(dir_);
    ASSERT_FALSE(r.ok());
    const std::string want = "store: corrupt " + path("profiles.json") + ": ";
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
    EXPECT_GT(r.error().message().size(), want.size());
  }
}

}  // namespace
}  // namespace tarrow::store
