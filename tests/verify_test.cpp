// The store's integrity: uploads checked against the digest their sender named,
// verification of stored files, what the scrub is given to do, and the WIM metadata
// kept in each image's entry.
#include "store/store.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/client.h"
#include "support/server_process.h"
#include "support/portable.h"
#include "support/store_fixtures.h"
#include "support/wim_fixtures.h"
#include "util/json.h"

namespace tarrow::store {
namespace {

namespace fs = std::filesystem;
using namespace tarrow::testing;

// Each test gets a new store in its own scratch folder; SetUp opens it after the members are
// built, because dir_ depends on scratch_.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override { s_ = reopen(); }
  // The old store is destroyed before the new one opens the same folder; on failure a non-fatal
  // failure is recorded and null is returned, so a later use of s_ would crash the test.
  std::unique_ptr<Store> reopen() {
    s_.reset();
    Result<std::unique_ptr<Store>> s = Store::Open(dir_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  // Uploads content under the name "img" without naming a digest; on failure it returns an empty
  // ImageInfo so the caller goes on with blank fields.
  ImageInfo image(const std::string& content) {
    BytesReader r(content);
    Result<ImageInfo> info = s_->Create({.Name = "img"}, r);
    EXPECT_TRUE(info.ok()) << info.error().message();
    return info.ok() ? *info : ImageInfo{};
  }
  DriverPack pack(const std::string& content) {
    BytesReader r(content);
    Result<DriverPack> p = s_->CreateDriver("pack", {}, "x", r);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : DriverPack{};
  }
  // XORs the lowest bit of one byte in place, keeping the file's length and all other bytes;
  // calling it twice at the same offset puts the byte back, which the verify test relies on.
  static void flipByte(const std::string& file, std::streamoff at) {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(at);
    char c = static_cast<char>(f.get() ^ 0x01);
    f.seekp(at);
    f.put(c);
  }
  // The names in a folder of the store.
  std::vector<std::string> namesIn(const std::string& rel) const {
    return testing::namesIn(path(rel));
  }

  // Declared before dir_, which is built from it, since members are initialized in declaration
  // order.
  ScratchDir scratch_;
  std::string dir_ = scratch_ / "store";
  std::unique_ptr<Store> s_;
};

TEST_F(VerifyTest, UploadWithAnotherDigestLeavesNothing) {
  BytesReader wrongImage("abc");
  // The digest named is not the one of "abc", so Create must refuse the upload.
  Result<ImageInfo> img = s_->Create({.Name = "x"}, wrongImage, kEmptySHA);
  ASSERT_FALSE(img.ok());
  EXPECT_TRUE(img.error().is(ErrDigestMismatch));
  // rfind with a start position of 0 can only match at the beginning, so this is a starts-with
  // check.
  EXPECT_EQ(img.error().message().rfind("digest mismatch: ", 0), 0u) << img.error().message();
  EXPECT_NE(img.error().message().find(kAbcSHA), std::string::npos) << "it names what arrived";

  BytesReader wrongPack("abc");
  EXPECT_TRUE(s_->CreateDriver("p", {}, "x", wrongPack, kEmptySHA).error().is(ErrDigestMismatch));

  // After both refusals nothing is catalogued or left on disk, not even a partial upload, and
  // nothing counts as uncatalogued.
  EXPECT_TRUE(s_->List().empty());
  EXPECT_TRUE(s_->ListDrivers().empty());
  EXPECT_TRUE(namesIn("images").empty()) << "no image file, no .part";
  EXPECT_TRUE(namesIn("drivers").empty());
  EXPECT_EQ(s_->Uncatalogued().Count, 0);

  // The same bytes and name with the matching digest are accepted, so the refusal came from the
  // digest alone.
  BytesReader right("abc");
  EXPECT_TRUE(s_->Create({.Name = "x"}, right, kAbcSHA).ok()) << "the named digest is accepted";
}

// Verification of both kinds of file: ok, then a byte flipped on disk, then the file
// gone; each outcome saved in the catalog.
TEST_F(VerifyTest, VerifyFindsAFlippedByteAndAMissingFile) {
  // 3 << 20 is 3145728 bytes of seeded pseudo-random data, so the flip at 2 << 20 (2097152) lies
  // inside both files.
  const std::string content = pseudoRandomBytes(3 << 20, 7);
  const ImageInfo img = image(content);
  const DriverPack drv = pack(content);
  struct Kind {
    const char* name;
    std::string file;
    std::function<Result<std::pair<std::string, std::optional<Time>>>()> verify;
  };
  // Turns either kind's verify result into its (Integrity, VerifiedAt) pair so one loop covers
  // both; an error passes through unchanged.
  auto of = [](auto r) -> Result<std::pair<std::string, std::optional<Time>>> {
    if (!r) return r.error();
    return std::make_pair(r->Integrity, r->VerifiedAt);
  };
  const std::vector<Kind> kinds = {
      {"image", path("images/" + img.ID + ".wim"), [&] { return of(s_->VerifyImage(img.ID)); }},
      {"driver pack", path("drivers/" + drv.ID + ".zip"), [&] { return of(s_->VerifyDriver(drv.ID)); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    auto ok = k.verify();
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->first, "ok");
    ASSERT_TRUE(ok->second);

    // The call itself still succeeds; the damage shows only as "corrupt", with a VerifiedAt later
    // than the first run's.
    flipByte(k.file, 2 << 20);
    auto bad = k.verify();
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(bad->first, "corrupt");
    EXPECT_GT(*bad->second, *ok->second);

    flipByte(k.file, 2 << 20);
    EXPECT_EQ(k.verify()->first, "ok") << "put right, it is ok again";
    fs::remove(k.file);
    EXPECT_EQ(k.verify()->first, "corrupt") << "a catalogued file that is gone";
  }
  // Both files end the loop removed, so two entries count as corrupt; each was checked just now,
  // so none is due with a cutoff an hour back.
  EXPECT_EQ(s_->CorruptCount(), 2);
  EXPECT_TRUE(s_->DueForVerification(now() - std::chrono::hours(1)).empty());

  // A new Store reads the catalog again from disk, showing that the outcomes were written out.
  s_ = reopen();
  EXPECT_EQ(s_->Get(img.ID)->Integrity, "corrupt") << "saved in catalog.json";
  EXPECT_EQ(s_->ListDrivers()[0].Integrity, "corrupt") << "saved in drivers.json";
  EXPECT_TRUE(s_->VerifyImage("000000000000").error().is(ErrImageNotFound));
  EXPECT_TRUE(s_->VerifyDriver("000000000000").error().is(ErrDriverPackNotFound));
}

TEST_F(VerifyTest, NothingIsRecordedForAFileBeingChangedOrAStoppedRead) {
  const ImageInfo img = image(pseudoRandomBytes(9 << 20, 3));
  // BeginService yields no error when the run starts; while it is open VerifyImage refuses, and
  // ApplyServiceResult with the unchanged size and digest and a failure result closes it.
  ASSERT_FALSE(s_->BeginService(img.ID, {.Description = "kb"}));
  EXPECT_TRUE(s_->VerifyImage(img.ID).error().is(ErrChangedMeanwhile)) << "a servicing run is rewriting it";
  ASSERT_TRUE(s_->ApplyServiceResult(img.ID, img.SizeBytes, img.SHA256, {.Result = "failure"}).ok());

  // A stop requested before the call makes the throttled verify end with ErrStopped, and no check
  // time is stored.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(s_->VerifyImage(img.ID, {.bytesPerSecond = 1 << 20, .stop = stop.get_token()}).error().is(ErrStopped));
  EXPECT_FALSE(s_->Get(img.ID)->VerifiedAt);

  // A successful run with other bytes makes the earlier check void.
  ASSERT_EQ(s_->VerifyImage(img.ID)->Integrity, "ok");
  // A successful run reporting a new size (5) and digest (64 'e' characters) clears both
  // VerifiedAt and Integrity.
  Result<ImageInfo> serviced = s_->ApplyServiceResult(img.ID, 5, std::string(64, 'e'), {.Result = "success"});
  ASSERT_TRUE(serviced.ok());
  EXPECT_FALSE(serviced->VerifiedAt);
  EXPECT_EQ(serviced->Integrity, "");
}

TEST_F(VerifyTest, DueOnceLastHashedLongerAgoOldestFirst) {
  const ImageInfo a = image("a"), b = image("b");
  const DriverPack p = pack("p");
  // Files count as hashed when stored, so none was last hashed before a cutoff an hour back.
  EXPECT_TRUE(s_->DueForVerification(now() - std::chrono::hours(1)).empty()) << "hashed as they were stored";
  ASSERT_TRUE(s_->VerifyImage(b.ID).ok());
  ASSERT_TRUE(s_->VerifyImage(a.ID).ok());
  // A cutoff one second ahead makes all three due, ordered by oldest check: the pack hashed only
  // when stored, then b, verified before a.
  std::vector<VerifyDue> due = s_->DueForVerification(now() + std::chrono::seconds(1));
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0].id, p.ID) << "stored, never verified since";
  EXPECT_EQ(due[0].kind, FileKind::DriverPack);
  EXPECT_FALSE(due[0].verifiedAt);
  EXPECT_EQ(due[1].id, b.ID);
  EXPECT_EQ(due[2].id, a.ID);
}

TEST_F(VerifyTest, WimMetadataAtIngestServicingAndForOlderEntries) {
  const std::string wim = scratch_ / "pro.wim";
  // One image with Windows 11 Pro properties and XPRESS compression.
  makeWim(wim, {{"Windows 11 Pro", "", win11ProProperties()}}, "XPRESS");
  const std::string wimBytes = readWholeFile(wim);

  // A streamed upload has its WIM metadata read at ingest; content that is not a WIM is stored
  // without any.
  ImageInfo fromUpload = image(wimBytes);
  ASSERT_TRUE(fromUpload.Wim);
  EXPECT_EQ(fromUpload.Wim->Compression, "XPRESS");
  EXPECT_EQ(fromUpload.Wim->Images.at(0).Edition, "Professional");
  EXPECT_FALSE(image("not a wim").Wim);

  Result<ImageInfo> captured = s_->CreateFromFile({.Name = "cap"}, wim);
  ASSERT_TRUE(captured.ok()) << captured.error().message();
  ASSERT_TRUE(captured->Wim);
  EXPECT_EQ(captured->Wim->Images.at(0).Arch, "x64");

  // Servicing changes what is inside.
  const std::string file = path("images/" + captured->ID + ".wim");
  // Rewrites the edition inside the stored file; ApplyServiceResult is given the new size and
  // reads the metadata again.
  runWimTool({"wiminfo", file, "1", "--image-property", "WINDOWS/EDITIONID=Enterprise"});
  Result<ImageInfo> serviced =
      s_->ApplyServiceResult(captured->ID, static_cast<int64_t>(fs::file_size(file)), "", {.Result = "success"});
  ASSERT_TRUE(serviced.ok());
  EXPECT_EQ(serviced->Wim->Images.at(0).Edition, "Enterprise");

  // An entry from before metadata was kept gets it once, in the background.
  json::Value cat = json::decode(readWholeFile(path("catalog.json"))).value();
  // Removing "wim" from every catalog entry makes them look like entries written before metadata
  // was kept; after reopening none has it until ReadMissingWimInfo fills it in, and a second
  // reopen shows it was saved.
  for (auto& e : cat) e.erase("wim");
  put(path("catalog.json"), json::encodeIndent(cat));
  s_ = reopen();
  EXPECT_FALSE(s_->Get(fromUpload.ID)->Wim);
  s_->ReadMissingWimInfo();
  EXPECT_TRUE(s_->Get(fromUpload.ID)->Wim);
  s_ = reopen();
  ASSERT_TRUE(s_->Get(fromUpload.ID)->Wim) << "saved";
  EXPECT_EQ(s_->Get(captured->ID)->Wim->Images.at(0).Edition, "Enterprise");
}

}  // namespace
}  // namespace tarrow::store
