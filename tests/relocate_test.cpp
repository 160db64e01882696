#include "store/store.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/client.h"
#include "support/server_process.h"
#include "support/portable.h"
#include "support/store_fixtures.h"

namespace tarrow::store {
namespace {

namespace fs = std::filesystem;
using namespace tarrow::testing;

// A current store in <scratch>/cur with three images, a pack and a profile, and an
// empty target path beside it.
class RelocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cur_ = open(from_);
    for (int i = 0; i < 3; ++i) {
      BytesReader r(pseudoRandomBytes(100000 + i, i + 1));
      auto info = cur_->Create({.Name = "img" + std::to_string(i)}, r);
      ASSERT_TRUE(info.ok()) << info.error().message();
      ids_.push_back(info->ID);
    }
    std::sort(ids_.begin(), ids_.end());
    BytesReader z("zip bytes");
    auto pack = cur_->CreateDriver("Lenovo", {"T14"}, "web console", z);
    ASSERT_TRUE(pack.ok());
    pack_ = pack->ID;
    DeployProfile p;
    p.Name = "Lab";
    p.NextSeq = 41;
    auto saved = cur_->SaveProfile(p);
    ASSERT_TRUE(saved.ok());
    profile_ = saved->ID;
  }

  static std::unique_ptr<Store> open(const std::string& dir) {
    auto s = Store::Open(dir);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::string img(const std::string& dir, const std::string& id) const { return dir + "/images/" + id + ".wim"; }

  ScratchDir scratch_;
  std::string from_ = scratch_ / "cur", to_ = scratch_ / "new";
  std::unique_ptr<Store> cur_;
  std::vector<std::string> ids_;
  std::string pack_, profile_;
};

TEST_F(RelocateTest, CarriesTheLibraryOverAndEmptiesTheOldDirectory) {
  // The target has packs and profiles of its own, and no catalog.json.
  {
    auto own = open(to_);
    BytesReader z("theirs");
    ASSERT_TRUE(own->CreateDriver("Theirs", {}, "x", z).ok());
    DeployProfile p;
    p.Name = "Theirs";
    ASSERT_TRUE(own->SaveProfile(p).ok());
  }
  put(from_ + "/images/stray.wim.part", "left over");
  std::map<std::string, std::string> before;
  for (const auto& id : ids_) before[id] = slurp(img(from_, id));
  std::vector<ImageInfo> listed = cur_->List();

  auto moved = cur_->Relocate(to_);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  Store& to = **moved;
  EXPECT_EQ(to.Dir(), to_);
  EXPECT_EQ(to.List(), listed) << "entries carry over unchanged";
  for (const auto& id : ids_) EXPECT_EQ(slurp(img(to_, id)), before[id]);
  EXPECT_EQ(slurp(to_ + "/drivers/" + pack_ + ".zip"), "zip bytes");
  EXPECT_EQ(to.ListDrivers().size(), 2u) << "its own pack stays beside the migrated one";
  ASSERT_EQ(to.ListProfiles().size(), 2u);
  EXPECT_EQ(to.GetProfile(profile_)->NextSeq, 41);

  // What a fresh open of the target reads is what the new store holds.
  auto reopened = open(to_);
  EXPECT_EQ(reopened->List(), listed);
  EXPECT_EQ(reopened->ListDrivers(), to.ListDrivers());
  EXPECT_EQ(reopened->ListProfiles(), to.ListProfiles());

  // Until the move is finished the old directory is whole (a crash before the caller's
  // commit point loses nothing), the target says it is a move in progress, and the old
  // store saves nothing any more, into neither directory.
  for (const auto& id : ids_) EXPECT_EQ(slurp(img(from_, id)), before[id]);
  for (const char* f : {"catalog.json", "drivers.json", "profiles.json"}) EXPECT_TRUE(fs::exists(from_ + "/" + f)) << f;
  EXPECT_EQ(slurp(to_ + "/" + kMigratingMarker), from_ + "\n");
  BytesReader r("late");
  EXPECT_TRUE(cur_->Create({.Name = "late"}, r).error().is(ErrStoreMoved));
  DeployProfile p;
  p.Name = "late";
  EXPECT_TRUE(cur_->SaveProfile(p).error().is(ErrStoreMoved));
  EXPECT_TRUE(cur_->Relocate(scratch_ / "again").error().is(ErrStoreMoved));

  // Finished: the old directory keeps its folders and strays, nothing catalogued, and a
  // note of where the library went; opening it says so instead of serving nothing.
  ASSERT_FALSE(cur_->FinishMoveTo(to));
  for (const char* f : {"catalog.json", "drivers.json", "profiles.json"}) EXPECT_FALSE(fs::exists(from_ + "/" + f)) << f;
  EXPECT_EQ(testing::namesIn(from_ + "/images"), std::vector<std::string>{"stray.wim.part"});
  EXPECT_TRUE(fs::is_empty(from_ + "/drivers"));
  EXPECT_FALSE(fs::exists(to_ + "/" + kMigratingMarker));
  EXPECT_EQ(cur_->Stats().ImageCount, 0);
  auto reopenedOld = Store::Open(from_);
  ASSERT_FALSE(reopenedOld.ok());
  EXPECT_NE(reopenedOld.error().message().find("was moved to " + to_), std::string::npos)
      << reopenedOld.error().message();
  EXPECT_FALSE(fs::exists(from_ + "/profiles.json"));

  // A library coming back to the directory it left takes the note away.
  auto back = to.Relocate(from_);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_FALSE(to.FinishMoveTo(**back));
  EXPECT_EQ(open(from_)->List(), listed);
  EXPECT_FALSE(fs::exists(from_ + "/" + kMovedMarker));
}

TEST_F(RelocateTest, EmptyStoreGivesEmptyCatalogs) {
  auto empty = open(scratch_ / "empty");
  auto moved = empty->Relocate(to_);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  for (const char* f : {"catalog.json", "drivers.json", "profiles.json"}) EXPECT_EQ(slurp(to_ + "/" + f), "[]") << f;
}

TEST_F(RelocateTest, RefusesTargetsThatAreTheStoreOrHoldOne) {
  put(scratch_ / "held/catalog.json", "[]");
  fs::create_directory_symlink(from_, scratch_ / "link");
  fs::create_directories(scratch_ / "twin");
  fs::create_directory_symlink(from_ + "/images", scratch_ / "twin/images");
  std::map<std::string, std::string> before;
  for (const auto& id : ids_) before[id] = slurp(img(from_, id));

  struct Case {
    std::string target, want;
  } cases[] = {
      {scratch_ / "held", "store: " + scratch_ / "held" +
                              " already contains an Ostrevaine store \xE2\x80\x94 set it without migration to adopt it "
                              "instead"},
      {from_, "store: " + from_ + " already contains an Ostrevaine store"},
      {scratch_ / "link", "store: " + scratch_ / "link" + " already contains an Ostrevaine store"},
      // Same folders reached another way, with no catalog.json to give it away.
      {scratch_ / "twin", "store: " + scratch_ / "twin" + " is the image store's own directory"},
  };
  for (const Case& c : cases) {
    auto r = cur_->Relocate(c.target);
    EXPECT_FALSE(r.ok()) << c.target;
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
  }
  ASSERT_EQ(::unlink((from_ + "/catalog.json").c_str()), 0);  // no catalog to give it away
  EXPECT_EQ(cur_->Relocate(scratch_ / "link").error().message(),
            "store: " + scratch_ / "link" + " is the image store's own directory");
  for (const auto& id : ids_) EXPECT_EQ(slurp(img(from_, id)), before[id]) << "no file was copied onto itself";
  EXPECT_EQ(cur_->Stats().ImageCount, 3);
}

TEST_F(RelocateTest, FailureOnTheThirdImageLeavesTheStoreUsableAndTheTargetAsItWas) {
  ASSERT_EQ(::unlink(img(from_, ids_[2]).c_str()), 0);  // files are copied in id order
  auto r = cur_->Relocate(to_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("store: migrating image " + ids_[2] + ": open ", 0), 0u) << r.error().message();
  for (const auto& id : ids_) EXPECT_FALSE(fs::exists(img(to_, id))) << "copies are taken out again";
  for (const char* f : {"catalog.json", "drivers.json", "profiles.json", kMigratingMarker})
    EXPECT_FALSE(fs::exists(to_ + "/" + f)) << f;

  EXPECT_EQ(cur_->Stats().ImageCount, 3);
  BytesReader more("more");
  EXPECT_TRUE(cur_->Create({.Name = "more"}, more).ok()) << "the current store stays fully usable";
  EXPECT_EQ(open(from_)->Stats().ImageCount, 4);
}

// What a crash in the middle of a move leaves in the target (its marker, copies, maybe
// catalogs) is not a store to adopt: the next move clears it and carries the library
// over whole.
TEST_F(RelocateTest, TargetLeftHalfDoneIsClearedAndUsedAgain) {
  put(to_ + "/" + kMigratingMarker, from_ + "\n");
  put(img(to_, ids_[0]), "partial");
  put(to_ + "/catalog.json", "[]");
  auto moved = cur_->Relocate(to_);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ((*moved)->List(), cur_->List());
  EXPECT_EQ(slurp(img(to_, ids_[0])), slurp(img(from_, ids_[0])));

  EXPECT_EQ(DiscardMoveTarget(to_, *cur_) > 0, true);
  for (const auto& id : ids_) EXPECT_FALSE(fs::exists(img(to_, id)));
  EXPECT_FALSE(fs::exists(to_ + "/catalog.json"));
  EXPECT_FALSE(fs::exists(to_ + "/" + kMigratingMarker));
}

TEST_F(RelocateTest, WritersInProgressHoldOffMoveAndRetire) {
  {
    auto g = cur_->BeginWrite();
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(cur_->Relocate(to_).error().is(ErrStoreBusy));
    EXPECT_TRUE(cur_->Retire().is(ErrStoreBusy));
    EXPECT_FALSE(fs::exists(to_)) << "refused before anything is made";
  }
  ASSERT_TRUE(cur_->Retire().ok());
  EXPECT_TRUE(cur_->BeginWrite().error().is(ErrStoreMoved));
  EXPECT_TRUE(cur_->AllocateSeq(profile_).error().is(ErrStoreMoved));
  put(from_ + "/catalog.json", "replaced, and unreadable");
  EXPECT_FALSE(cur_->Reactivate());
  EXPECT_EQ(open(from_)->Stats().ImageCount, 3) << "the catalogs are written back from memory";
  EXPECT_EQ(*cur_->AllocateSeq(profile_), 41) << "a refused draw hands out nothing and leaves the counter as it was";
  EXPECT_TRUE(cur_->Relocate(to_).ok());
}

TEST(SameDirectoryTest, SpellingsOfOneDirectory) {
  ScratchDir s;
  fs::create_directories(s / "a/store/images");
  fs::create_directory_symlink(s / "a", s / "l");
  EXPECT_TRUE(SameDirectory(s / "a/store", s / "l/store"));
  EXPECT_TRUE(SameDirectory(s / "a/store", s / "a/store/images/.."));
  EXPECT_FALSE(SameDirectory(s / "a/store", s / "a"));
  EXPECT_FALSE(SameDirectory(s / "a/store", s / "missing"));
  EXPECT_TRUE(WithinDirectory(s / "l/store/images/new/deeper", s / "a/store"));
  EXPECT_TRUE(WithinDirectory(s / "a/store", s / "a/store"));
  EXPECT_FALSE(WithinDirectory(s / "a/other", s / "a/store"));
}

}  // namespace
}  // namespace tarrow::store
