/*
 * Tests for the image store and its streamed ingest. Store::Open builds the folder layout and
 * reads catalog.json, drivers.json and profiles.json. Create and CreateFromFile stream in or take
 * over an image file while hashing it, and each change rewrites the matching catalog. StoreTest
 * gives each test a fresh store directory under a scratch root. Many tests block a catalog rewrite
 * by putting a directory where its .tmp file would go, then check that memory, the files on disk
 * and the catalog stay in step. writeStreamed and IngestPool are tested directly, and
 * SmallVolumeStoreTest runs ingest and removal on a small tmpfs.
 */
#include "store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "os/fs.h"
#include "support/client.h"
#include "support/server_process.h"
#include "support/portable.h"
#include "support/store_fixtures.h"
#include "util/fsutil.h"
#include "util/json.h"
#include "util/log.h"

namespace tarrow::store {
namespace {

namespace fs = std::filesystem;
using namespace tarrow::testing;
using namespace std::chrono_literals;

// A scratch store directory (not yet created), removed afterwards.
class StoreTest : public ::testing::Test {
 public:
  // When Open fails, records a test failure and returns nullptr, so callers follow it with
  // ASSERT_TRUE.
  std::unique_ptr<Store> open() {
    Result<std::unique_ptr<Store>> s = Store::Open(dir_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The names in the images folder.
  std::set<std::string> images() const {
    std::vector<std::string> names = testing::namesIn(path("images"));
    return {names.begin(), names.end()};
  }
  // On failure, flags the test and returns an empty ImageInfo, so the test keeps running with a
  // value it can compare.
  static ImageInfo create(Store& s, const std::string& content, const std::string& name = "img") {
    BytesReader r(content);
    Result<ImageInfo> info = s.Create({.Name = name}, r);
    EXPECT_TRUE(info.ok()) << info.error().message();
    return info.ok() ? *info : ImageInfo{};
  }

  tarrow::testing::ScratchDir scratch_;
  // The store directory lies two levels below the scratch root and does not exist yet, so Open
  // must create its parents too. root_ also holds files outside the store, such as incoming
  // captures.
  std::string root_ = scratch_.path(), dir_ = root_ + "/lib/store";
};

// ---- Opening -----------------------------------------------------------------------------

TEST_F(StoreTest, OpenCreatesFoldersAndWritesNothing) {
  put(path(".ostrevaine-write-test"), "left from before");  // overwritten, then removed
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Dir(), dir_);
  EXPECT_TRUE(fs::is_directory(path("images")));
  EXPECT_TRUE(fs::is_directory(path("drivers")));
  EXPECT_FALSE(fs::exists(path(".ostrevaine-write-test")));
  // An empty store has no catalog.json: Open writes no catalog until the first change.
  EXPECT_FALSE(fs::exists(path("catalog.json")));
  EXPECT_TRUE(s->List().empty());
  EXPECT_TRUE(s->Categories().empty());
  EXPECT_EQ(s->Stats().ImageCount, 0);
  EXPECT_EQ(s->Stats().ImagesBytes, 0);
}

TEST_F(StoreTest, OpenFailures) {
  struct Case {
    const char* what;
    std::function<void(StoreTest&)> setup;
    std::function<std::string(StoreTest&)> wantPrefix;
  };
  // Corrupt-catalog errors share this prefix, followed by the parser's own message.
  auto corrupt = [](StoreTest& t) { return "store: corrupt catalog " + t.path("catalog.json") + ": "; };
  auto catalog = [](std::string text) {
    return [text](StoreTest& t) { put(t.path("catalog.json"), text); };
  };
  // Each setup makes Open fail at one point. The probe file's path is a directory, images is a
  // plain file, or catalog.json is a directory. Otherwise the catalog text is empty, not a list of
  // objects, mistyped, has an unparseable time, has trailing data, or carries an id holding a
  // path.
  const Case cases[] = {
      {"not writable",
       [](StoreTest& t) { fs::create_directories(t.path(".ostrevaine-write-test/x")); },
       [](StoreTest& t) {
         return "store: " + t.dir_ + " is not writable: open " + t.path(".ostrevaine-write-test");
       }},
      {"images is a file", [](StoreTest& t) { put(t.path("images"), ""); },
       [](StoreTest& t) { return "mkdir " + t.path("images") + ": "; }},
      {"catalog unreadable", [](StoreTest& t) { fs::create_directories(t.path("catalog.json")); },
       [](StoreTest& t) { return "read " + t.path("catalog.json") + ": "; }},
      {"zero bytes", catalog(""), corrupt},
      {"object", catalog("{}"), corrupt},
      {"list of numbers", catalog("[1]"), corrupt},
      {"wrong member type", catalog(R"([{"id":"a","size_bytes":"big"}])"), corrupt},
      {"bad time", catalog(R"([{"id":"a","created_at":"yesterday"}])"), corrupt},
      {"trailing data", catalog("[] []"), corrupt},
      {"id with a path", catalog(R"([{"id":"../../etc/x","name":"n"}])"), corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    c.setup(*this);
    Result<std::unique_ptr<Store>> s = Store::Open(dir_);
    ASSERT_FALSE(s.ok());
    std::string want = c.wantPrefix(*this);
    // Only the prefix is compared, because the cause's text comes from the system or the parser.
    EXPECT_EQ(s.error().message().substr(0, want.size()), want) << s.error().message();
    EXPECT_GT(s.error().message().size(), want.size());  // the cause's text follows
  }
}

TEST_F(StoreTest, CatalogReadRules) {
  // A catalog holding null reads as an empty list, unlike zero bytes or {}, which are corrupt.
  put(path("catalog.json"), "null");
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->List().empty());

  // A later entry with the same id wins; unknown members are ignored; missing ones
  // stay empty.
  put(path("catalog.json"), R"([
    {"id": "aaaaaaaaaaaa", "name": "first", "size_bytes": 1, "created_at": "2026-01-01T00:00:00Z"},
    {"id": "bbbbbbbbbbbb", "extra": {"x": [1]}},
    {"id": "aaaaaaaaaaaa", "name": "second", "size_bytes": 2, "created_at": "2026-01-01T00:00:00Z"}
  ])");
  s = open();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->List().size(), 2u);
  EXPECT_EQ(s->Get("aaaaaaaaaaaa")->Name, "second");
  EXPECT_EQ(s->Stats().ImagesBytes, 2);
  // An entry with only an id equals a default ImageInfo with that id, so missing members keep
  // their defaults.
  EXPECT_EQ(*s->Get("bbbbbbbbbbbb"), ImageInfo{.ID = "bbbbbbbbbbbb"});
}

// Every member, member order, the left-out rules, newest first and the escapes,
// through a read and a rewrite of catalog.json.
TEST_F(StoreTest, CatalogRoundTrip) {
  const std::string want = R"([
  {
    "id": "0a1b2c3d4e5f",
    "name": "Win 11 \u003cpilot\u003e \u0026 co",
    "description": "base image",
    "os_name": "Windows 11 Pro",
    "category": "Office",
    "size_bytes": 5368709120,
    "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    "created_at": "2026-03-04T05:06:07.25Z",
    "created_by": "tech anna",
    "version": 3,
    "serviced_at": "2026-03-05T00:00:00.000000001Z",
    "service_history": [
      {
        "time": "2026-03-04T10:00:00Z",
        "description": "March updates",
        "packages": [
          "kb1.msu",
          "kb2.cab"
        ],
        "by": "admin",
        "result": "failure",
        "message": "dism failed"
      },
      {
        "time": "2026-03-05T00:00:00.000000001Z",
        "result": "success"
      }
    ]
  },
  {
    "id": "ffffffffffff",
    "name": "",
    "size_bytes": 0,
    "created_at": "2026-01-01T00:00:00Z"
  }
])";
  // Stored oldest first, with an entry to remove (its file is already gone).
  Result<json::Value> v = json::decode(want);
  ASSERT_TRUE(v.ok());
  json::Value in = json::Value::array();
  in.push_back((*v)[1]);
  in.push_back(json::Value{{"id", "c0c0c0c0c0c0"}, {"name", "gone"},
                           {"created_at", "2025-12-31T00:00:00Z"}});
  in.push_back((*v)[0]);
  put(path("catalog.json"), json::encode(in));

  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  Result<ImageInfo> full = s->Get("0a1b2c3d4e5f");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->SizeBytes, 5368709120);
  ASSERT_EQ(full->ServiceHistory.size(), 2u);
  EXPECT_EQ(full->ServiceHistory[0].Packages, (std::vector<std::string>{"kb1.msu", "kb2.cab"}));
  // Deleting the entry whose file is already missing succeeds. That delete is the rewrite compared
  // byte for byte with want below.
  ASSERT_FALSE(s->Delete("c0c0c0c0c0c0"));
  EXPECT_EQ(slurp(path("catalog.json")), want);
  // A second Open reads the rewritten file back to the same entry, so writing and reading agree.
  EXPECT_EQ(*open()->Get("0a1b2c3d4e5f"), *full);
}

TEST_F(StoreTest, ListingCategoriesAndStats) {
  put(path("catalog.json"), R"([
    {"id": "000000000001", "category": "b", "size_bytes": 10, "created_at": "2026-01-01T00:00:00Z"},
    {"id": "000000000002", "category": "A", "size_bytes": 20, "created_at": "2026-01-03T00:00:00Z"},
    {"id": "000000000003", "category": "a", "size_bytes": 30, "created_at": "2026-01-02T00:00:00.5Z"},
    {"id": "000000000004", "category": "",  "size_bytes": 40, "created_at": "2025-01-01T00:00:00Z"},
    {"id": "000000000005", "category": "b", "size_bytes": 50, "created_at": "2026-01-02T00:00:00Z"}
  ])");
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  std::vector<std::string> ids;
  for (const ImageInfo& i : s->List()) ids.push_back(i.ID);
  // List orders by created_at newest first, fractional seconds included. Categories drops empty
  // and repeated categories and sorts byte-wise, so "A" comes before "a" and both stay.
  EXPECT_EQ(ids, (std::vector<std::string>{"000000000002", "000000000003", "000000000005",
                                           "000000000001", "000000000004"}));
  EXPECT_EQ(s->Categories(), (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_EQ(s->Stats().ImageCount, 5);
  EXPECT_EQ(s->Stats().ImagesBytes, 150);
}

// ---- Ingest ------------------------------------------------------------------------------

TEST_F(StoreTest, CreateStreamsHashesAndCatalogs) {
  std::string big(2 * kBufferSize + 12345, '\0');
  // The content is two full buffers plus 12345 bytes. The varying byte pattern makes any misplaced
  // chunk change the hash.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  struct Case {
    const char* what;
    std::string content;
    size_t chunk;
  };
  // A chunk of 65521 is not a power of two, so reads never line up with buffer edges. The one-byte
  // chunk makes "abc" arrive in three reads.
  const Case cases[] = {
      {"zero bytes", "", 1}, {"abc", "abc", 1}, {"larger than the buffer", big, 65521}};
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BytesReader r(c.content, c.chunk);
    Time before = now();
    // The positional list fills the metadata fields in declaration order. Name, OSName and
    // CreatedBy are checked below.
    Result<ImageInfo> info = s->Create({"name <1>", "desc", "Windows 11", "Lab", "tech"}, r);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_TRUE(std::regex_match(info->ID, std::regex("[0-9a-f]{12}")));
    EXPECT_EQ(info->SizeBytes, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(info->SHA256, sha256Hex(c.content));
    EXPECT_EQ(info->Name, "name <1>");
    EXPECT_EQ(info->OSName, "Windows 11");
    EXPECT_EQ(info->CreatedBy, "tech");
    EXPECT_GE(info->CreatedAt, before);
    EXPECT_LE(info->CreatedAt, now());
    EXPECT_EQ(info->Version, 0);
    EXPECT_EQ(slurp(*s->ImageFilePath(info->ID)), c.content);
    EXPECT_EQ(*s->Get(info->ID), *info);
  }
  // List is newest first, so the big upload, made last, is at the front and the zero-byte one at
  // the back.
  EXPECT_EQ(s->List().front().SHA256, sha256Hex(big));
  EXPECT_EQ(s->List().back().SHA256, kEmptySHA);
  EXPECT_EQ(sha256Hex("abc"), kAbcSHA);
  EXPECT_EQ(images().size(), 3u);  // no ".part" files
  // A reopened store reads the same list back from catalog.json.
  EXPECT_EQ(open()->List(), s->List());
}

// Uploads of every length around the disk's blocks and the ingest buffers are stored
// and hashed exactly, written directly to the disk where the file system allows it
// (the scratch directory) and through the page cache where it does not (a memory file
// system, when the machine has one), and a stream that breaks after several buffers
// leaves nothing.
TEST(WriteStreamed, EveryLengthOnEveryFileSystem) {
  ScratchDir disk;
  std::vector<std::string> dirs = {disk.path()};
  std::string shm;
  // When present, /dev/shm serves as the second file system. If no scratch directory can be made
  // there, the test runs on disk only.
  if (fs::is_directory("/dev/shm")) {
    shm = testing::makeScratchDir("tarrow-test-", "/dev/shm");
    if (!shm.empty()) dirs.push_back(shm);
  }
  // The lengths straddle a 4096-byte block, a whole buffer, and several buffers plus a partial
  // block, so each boundary of the write path is hit.
  const size_t lengths[] = {0, 1, 4095, 4096, 4097, kBufferSize - 1, kBufferSize, kBufferSize + 1,
                            5 * kBufferSize + 4097};
  const std::string content = pseudoRandomBytes(5 * kBufferSize + 4097, 3);
  for (const std::string& dir : dirs) {
    for (size_t n : lengths) {
      SCOPED_TRACE(dir + " " + std::to_string(n));
      const std::string part = content.substr(0, n), target = dir + "/x.wim";
      BytesReader r(part, 65521);
      // Without a pool, writeStreamed returns the size and SHA-256 of what it wrote to target.
      Result<Digest> d = writeStreamed(r, target);
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(d->size, static_cast<int64_t>(n));
      EXPECT_EQ(d->sha256, sha256Hex(part));
      EXPECT_TRUE(slurp(target) == part);
      EXPECT_FALSE(fs::exists(target + ".part"));
    }
    // Breaks after three whole buffers.
    class LateBreak : public Reader {
     public:
      // Hands out at most 100000 bytes per call, then fails with BrokenReader::kGone once three
      // buffers' worth have been given.
      Result<size_t> read(char* buf, size_t n) override {
        if (given_ >= 3 * kBufferSize) return BrokenReader::kGone;
        size_t k = std::min<size_t>(n, 100000);
        std::fill_n(buf, k, 'x');
        given_ += k;
        return k;
      }
      size_t given_ = 0;
    } late;
    // The target from the loop above is removed, so the check below can demand an empty directory.
    fs::remove(dir + "/x.wim");
    Result<Digest> d = writeStreamed(late, dir + "/x.wim");
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().is(BrokenReader::kGone)) << d.error().message();
    EXPECT_TRUE(fs::is_empty(dir)) << dir;
  }
  if (!shm.empty()) fs::remove_all(shm);
}

// A source that receives in the background (as the HTTP/2 transport does) goes on into
// the buffer lent to it before it is asked for it: the stored file and its hash come
// out whole, the lent buffer is the next one filled, and a stream that breaks has its
// lent buffer taken back before the buffers go.
TEST(WriteStreamed, SourceThatFillsLentBuffersAhead) {
  class AheadReader : public Reader {
   public:
    AheadReader(std::string data, size_t breakAt) : data_(std::move(data)), breakAt_(breakAt) {}
    Result<size_t> read(char* buf, size_t n) override { return fillAhead(buf, n, nullptr); }
    // If buf is the buffer lent on the last call, the bytes already put into it count first, and
    // the rest comes from data_. When buf ends full and a next buffer is offered, up to half a
    // buffer more is copied into next, which stays lent. Being asked to fill any buffer other than
    // the lent one counts as a misuse.
    Result<size_t> fillAhead(char* buf, size_t n, char* next) override {
      if (lent_ && buf != lent_) ++misuses;
      size_t got = buf == lent_ ? ahead_ : 0;
      lent_ = next;  // held from now on, filled once `buf` is full
      ahead_ = 0;
      // On a break, the newly offered next is still recorded as lent. holdsLent therefore stays
      // true until writeStreamed calls reclaim.
      if (pos_ >= breakAt_) return BrokenReader::kGone;
      size_t k = std::min(n - got, data_.size() - pos_);
      std::copy_n(data_.data() + pos_, k, buf + got);
      pos_ += k;
      got += k;
      if (next && got == n) {  // half a buffer more has come already
        ahead_ = std::min(n / 2, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, ahead_, next);
        pos_ += ahead_;
        ++lends;
      }
      return got;
    }
    // Moves pos_ back over the bytes put ahead, so they would be delivered again, and forgets the
    // lent buffer.
    void reclaim() override {
      pos_ -= ahead_;
      lent_ = nullptr;
      ahead_ = 0;
    }
    bool holdsLent() const { return lent_ != nullptr; }
    int lends = 0, misuses = 0;

   private:
    std::string data_;
    size_t breakAt_, pos_ = 0, ahead_ = 0;
    char* lent_ = nullptr;
  };
  ScratchDir disk;
  const std::string content = pseudoRandomBytes(20 * kBufferSize + 4097, 5), target = disk.path() + "/x.wim";
  // One exact buffer, three buffers plus 5 bytes, and the whole content leave the last buffer
  // full, nearly empty and partly filled.
  for (size_t n : {kBufferSize, 3 * kBufferSize + 5, content.size()}) {
    SCOPED_TRACE(n);
    // npos as the break point means this stream never breaks.
    AheadReader r(content.substr(0, n), std::string::npos);
    Result<Digest> d = writeStreamed(r, target);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->sha256, sha256Hex(content.substr(0, n)));
    EXPECT_TRUE(slurp(target) == content.substr(0, n));
    EXPECT_GT(r.lends, 0);
    EXPECT_EQ(r.misuses, 0);
    EXPECT_FALSE(r.holdsLent());
  }
  fs::remove(target);
  // This reader breaks after seven buffers, when several buffers have already been lent. The
  // checks below require the lent one to be taken back and the file removed.
  AheadReader broken(content, 7 * kBufferSize);
  Result<Digest> d = writeStreamed(broken, target);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().is(BrokenReader::kGone)) << d.error().message();
  EXPECT_FALSE(broken.holdsLent()) << "the lent buffer was not taken back";
  EXPECT_TRUE(fs::is_empty(disk.path()));
}

// Many uploads at once share the pool's budget: however small it is, each gets what it
// needs to go on, all come out whole, the buffers in use never exceed the budget (or,
// when its reserve holds fewer smallest buffers than there are uploads, by those
// alone), and every buffer comes back, a failed upload's included.
TEST(WriteStreamed, ManyAtOnceShareTheBudget) {
  struct Case {
    const char* what;
    size_t budget, reserve;
  };
  // The first case's 256 KiB reserve holds sixteen 16 KiB buffers, more than the thirteen uploads.
  // The second has 64 KiB and no reserve, room for four smallest buffers among thirteen uploads.
  const Case cases[] = {
      {"a reserve for every upload's smallest buffer", 1 << 20, 256 << 10},
      {"room for four smallest buffers, none reserved", 64 << 10, 0},
  };
  constexpr int kWriters = 12;
  constexpr size_t kSmallest = 16 << 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IngestPool pool(
        {.budget = c.budget, .largest = 256 << 10, .smallest = kSmallest, .reserve = c.reserve, .threads = 2});
    ScratchDir disk;
    std::vector<std::string> contents;
    // Each upload is just over 2 MiB, 4097 bytes longer per writer, with its own seed.
    for (int i = 0; i < kWriters; ++i) contents.push_back(pseudoRandomBytes((2 << 20) + 4097 * i, 10 + i));
    // Results start as an error, so a thread that never stores one cannot pass.
    std::vector<Result<Digest>> got(kWriters, Error::make("not run"));
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        BytesReader r(contents[i], 65521);
        got[i] = writeStreamed(r, disk.path() + "/" + std::to_string(i) + ".wim", pool);
      });
    Result<Digest> broken = Error::make("not run");
    // A thirteenth writer with a breaking source shares the pool, so its buffers must come back
    // too.
    writers.emplace_back([&] {
      BrokenReader r;
      broken = writeStreamed(r, disk.path() + "/broken.wim", pool);
    });
    for (std::thread& t : writers) t.join();
    for (int i = 0; i < kWriters; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(got[i].ok()) << got[i].error().message();
      EXPECT_EQ(got[i]->size, static_cast<int64_t>(contents[i].size()));
      EXPECT_EQ(got[i]->sha256, sha256Hex(contents[i]));
      EXPECT_TRUE(slurp(disk.path() + "/" + std::to_string(i) + ".wim") == contents[i]);
    }
    EXPECT_TRUE(broken.error().is(BrokenReader::kGone)) << broken.error().message();
    EXPECT_FALSE(fs::exists(disk.path() + "/broken.wim.part"));
    // The peak may exceed budget minus reserve only by the reserve, or by one smallest buffer per
    // upload when that is larger. 13 × 16 KiB = 208 KiB fits within the first case's 256 KiB
    // reserve. In the second case the bound becomes 64 KiB + 208 KiB.
    EXPECT_LE(pool.peakInUse(), c.budget - c.reserve + std::max(c.reserve, (kWriters + 1) * kSmallest));
    // Every buffer is back once all writers finish, and the pool never allocated more than its
    // budget.
    EXPECT_EQ(pool.inUse(), 0u);
    EXPECT_LE(pool.allocated(), c.budget);
  }
}

// Buffers grow with a source that keeps them full, up to the largest size, and stay
// small for one that trickles: a stalled upload holds no more than its smallest buffer
// and the one lent after it.
TEST(WriteStreamed, BuffersGrowOnlyWithTheSource) {
  // Buffers range from 64 KiB up to 1 MiB within an 8 MiB budget.
  IngestPool pool({.budget = 8 << 20, .largest = 1 << 20, .smallest = 64 << 10, .reserve = 1 << 20, .threads = 2});
  ScratchDir disk;
  const std::string content = pseudoRandomBytes(12 << 20, 7);
  BytesReader fast(content);
  Result<Digest> d = writeStreamed(fast, disk.path() + "/fast.wim", pool);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->sha256, sha256Hex(content));
  // A 12 MiB source that always fills its buffer drives the buffer size up to at least the 1 MiB
  // largest.
  EXPECT_GE(pool.peakInUse(), size_t{1} << 20);

  class StallingReader : public Reader {
   public:
    std::promise<void> stalled, release;
    // The first read gives 100 bytes. The second blocks until released, then returns 0 like every
    // later read, which ends the stream.
    Result<size_t> read(char* buf, size_t n) override {
      if (calls_++ == 0) {
        std::fill_n(buf, std::min<size_t>(n, 100), 's');
        return std::min<size_t>(n, 100);
      }
      if (calls_ == 2) {
        stalled.set_value();
        release.get_future().wait();
      }
      return size_t{0};
    }

   private:
    int calls_ = 0;
  } slow;
  auto done = std::async(std::launch::async, [&] { return writeStreamed(slow, disk.path() + "/slow.wim", pool); });
  slow.stalled.get_future().wait();
  // While the second read blocks, the upload holds at most two 64 KiB buffers.
  EXPECT_LE(pool.inUse(), size_t{2} * (64 << 10));
  slow.release.set_value();
  Result<Digest> s = done.get();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->sha256, sha256Hex(std::string(100, 's')));
  EXPECT_EQ(pool.inUse(), 0u);
}

TEST_F(StoreTest, SameContentTwiceGivesTwoImages) {
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  // The store does not merge uploads by content: identical bytes give distinct ids and files with
  // equal hashes.
  ImageInfo a = create(*s, "same bytes"), b = create(*s, "same bytes");
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(a.SHA256, b.SHA256);
  EXPECT_EQ(images(), (std::set<std::string>{a.ID + ".wim", b.ID + ".wim"}));
  EXPECT_EQ(s->Stats().ImageCount, 2);
}

// A failed ingest leaves no partial file, no image file, no entry in memory and an
// unchanged catalog.json.
TEST_F(StoreTest, FailedIngestLeavesNothing) {
  struct Case {
    const char* what;
    std::function<void(StoreTest&)> setup;
    std::function<Error(StoreTest&, Store&)> act;
    bool sourceRemains;  // for takeovers: whether the source file is still there
  };
  // A directory where catalog.json.tmp would be written makes the catalog rewrite fail.
  auto blockCatalog = [](StoreTest& t) { fs::create_directories(t.path("catalog.json.tmp/x")); };
  // With images moved away, the partial upload file cannot be created, and a takeover has nowhere
  // to move to.
  auto moveImagesAway = [](StoreTest& t) { fs::rename(t.path("images"), t.path("images.off")); };
  auto upload = [](Reader& r) {
    return [&r](StoreTest&, Store& s) { return s.Create({.Name = "n"}, r).error(); };
  };
  auto takeOver = [](StoreTest& t, Store& s) {
    return s.CreateFromFile({.Name = "n"}, t.root_ + "/incoming/capture.wim").error();
  };
  BrokenReader broken;
  // Each upload case gets its own reader, because one that has been read to its end has nothing
  // left for a later case.
  BytesReader fine1("content"), fine2("content");
  // When a takeover fails only at the catalog write, the source is already gone. A failed move or
  // a missing source leaves the state the setup made.
  const Case cases[] = {
      {"stream breaks", [](StoreTest&) {}, upload(broken), true},
      {"catalog not written", blockCatalog, upload(fine1), true},
      {"partial file not created", moveImagesAway, upload(fine2), true},
      {"takeover, catalog not written", blockCatalog, takeOver, false},
      {"takeover, move fails", moveImagesAway, takeOver, true},
      {"takeover, source missing",
       [](StoreTest& t) { fs::remove(t.root_ + "/incoming/capture.wim"); }, takeOver, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    // The capture is written again for each case, since a takeover may consume it.
    put(root_ + "/incoming/capture.wim", "captured");
    std::unique_ptr<Store> s = open();
    ASSERT_TRUE(s);
    ImageInfo keep = create(*s, "kept");
    // The snapshot is taken after one upload, so it is a written catalog that must stay unchanged.
    std::string catalogBefore = slurp(path("catalog.json"));
    c.setup(*this);

    Error e = c.act(*this, *s);
    ASSERT_TRUE(e);
    if (std::string(c.what) == "stream breaks") {
      EXPECT_TRUE(e.is(BrokenReader::kGone));
    }
    // The blockers are undone before checking, so images() can list the images folder again.
    fs::remove_all(path("catalog.json.tmp"));
    if (fs::exists(path("images.off"))) fs::rename(path("images.off"), path("images"));
    EXPECT_EQ(images(), std::set<std::string>{keep.ID + ".wim"});
    EXPECT_EQ(s->List(), std::vector<ImageInfo>{keep});
    EXPECT_EQ(slurp(path("catalog.json")), catalogBefore);
    EXPECT_EQ(fs::exists(root_ + "/incoming/capture.wim"), c.sourceRemains);
  }
}

TEST_F(StoreTest, UploadsStreamWithoutTheLock) {
  // An upload that stalls mid-stream must not hold up look-ups or other uploads.
  class StallingReader : public Reader {
   public:
    std::promise<void> reading, release;
    Result<size_t> read(char*, size_t) override {
      if (!started_) {
        started_ = true;
        reading.set_value();
        release.get_future().wait();
      }
      return size_t{0};
    }

   private:
    bool started_ = false;
  } stalling;
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  // The slow upload blocks inside its first read until released.
  auto slow = std::async(std::launch::async, [&] { return s->Create({.Name = "slow"}, stalling); });
  stalling.reading.get_future().wait();
  auto others = std::async(std::launch::async, [&] {
    create(*s, "quick");
    return s->List().size();
  });
  // A second upload and a List must finish while the first is stalled. The 10-second bound makes a
  // lock held during streaming fail the test instead of hanging it.
  bool done = others.wait_for(10s) == std::future_status::ready;
  stalling.release.set_value();
  ASSERT_TRUE(done) << "a stalled upload blocked the store";
  // The stalled upload is not catalogued yet, so List shows only the quick one.
  EXPECT_EQ(others.get(), 1u);
  ASSERT_TRUE(slow.get().ok());
  EXPECT_EQ(s->Stats().ImageCount, 2);
}

TEST_F(StoreTest, CreateFromFileTakesTheFileOver) {
  // The same volume (a rename) and, where the machine has one, another volume (a copy).
  std::vector<std::string> sources = {root_ + "/incoming/a/capture.wim"};
  // A /dev/shm source is added only when it lies on a different device from the scratch root, so
  // that takeover must copy instead of rename.
  struct stat tmpSt {}, shmSt {};
  if (stat(root_.c_str(), &tmpSt) == 0 && stat("/dev/shm", &shmSt) == 0 &&
      tmpSt.st_dev != shmSt.st_dev)
    sources.push_back("/dev/shm/store_test_" + std::to_string(getpid()) + "/capture.wim");
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  for (const std::string& src : sources) {
    SCOPED_TRACE(src);
    put(src, "captured image");
    Result<ImageInfo> info = s->CreateFromFile({"cap", "d", "os", "cat", "PC-17"}, src);
    ASSERT_TRUE(info.ok()) << info.error().message();
    // 14 is the length of "captured image".
    EXPECT_EQ(info->SizeBytes, 14);
    EXPECT_EQ(info->SHA256, sha256Hex("captured image"));
    EXPECT_EQ(info->CreatedBy, "PC-17");
    // Rename or copy, the source file is gone afterwards.
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(slurp(*s->ImageFilePath(info->ID)), "captured image");
    fs::remove_all(fs::path(src).parent_path());
  }
  EXPECT_EQ(images().size(), sources.size());
  EXPECT_EQ(open()->List(), s->List());
}

TEST_F(StoreTest, CopyFile) {
  // One byte more than a buffer makes the copy take more than one read.
  std::string data(kBufferSize + 1, 'q');
  put(root_ + "/src", data);
  put(root_ + "/dst", "older and longer content than nothing");
  ASSERT_FALSE(os::copyFile(root_ + "/src", root_ + "/dst"));
  EXPECT_EQ(slurp(root_ + "/dst"), data);
  // copyFile returns an error when the source is missing and creates no destination.
  EXPECT_TRUE(os::copyFile(root_ + "/missing", root_ + "/dst2"));
  EXPECT_FALSE(fs::exists(root_ + "/dst2"));
  // A destination folder that does not exist fails the copy and leaves the source as it was.
  EXPECT_TRUE(os::copyFile(root_ + "/src", root_ + "/no/such/dir/dst"));
  EXPECT_EQ(slurp(root_ + "/src"), data);
}

// ---- Servicing, download, removal ----------------------------------------------------------

TEST_F(StoreTest, ServiceResultsAndVersions) {
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  ImageInfo img = create(*s, "abc");
  // Maps a second offset to a fixed Time, so records and ServicedAt compare exactly.
  auto at = [](int sec) { return Time{} + std::chrono::seconds(1767225600 + sec); };
  struct Step {
    const char* result;
    int64_t size;
    std::string sha;
    int64_t wantVersion, wantSize;
    std::string wantSha;
    std::optional<Time> wantServicedAt;
  };
  const std::string newSha(64, 'f');
  // In the last step, a failure with a size and hash still records them, while version and
  // ServicedAt stay where the last success left them.
  const Step steps[] = {
      {"failure", 0, "", 0, 3, kAbcSHA, std::nullopt},       // only the history grows
      {"success", 0, "", 2, 3, kAbcSHA, at(1)},              // 0 -> 2; size 0 and "" keep
      {"success", 99, newSha, 3, 99, newSha, at(2)},         // 2 -> 3
      {"failure", 5, std::string(64, 'e'), 3, 5, std::string(64, 'e'), at(2)},  // the file as measured
  };
  Result<ImageInfo> got = img;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE(i);
    ServiceRecord rec{.Time = at(static_cast<int>(i)), .Packages = {"kb.msu"}, .Result = st.result};
    // Every step appends its record to the history, whatever its result.
    got = s->ApplyServiceResult(img.ID, st.size, st.sha, rec);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Version, st.wantVersion);
    EXPECT_EQ(got->SizeBytes, st.wantSize);
    EXPECT_EQ(got->SHA256, st.wantSha);
    EXPECT_EQ(got->ServicedAt, st.wantServicedAt);
    ASSERT_EQ(got->ServiceHistory.size(), i + 1);
    EXPECT_EQ(got->ServiceHistory.back(), rec);
  }
  // A reopened store reads back the entry as the last step left it.
  EXPECT_EQ(*open()->Get(img.ID), *got);

  // Versions from elsewhere: anything below 1 goes to 2; 5 goes to 6.
  put(path("catalog.json"), R"([{"id": "00000000000a", "version": -4}, {"id": "00000000000b", "version": 5}])");
  s = open();
  ServiceRecord ok{.Result = "success"};
  EXPECT_EQ(s->ApplyServiceResult("00000000000a", 0, "", ok)->Version, 2);
  EXPECT_EQ(s->ApplyServiceResult("00000000000b", 0, "", ok)->Version, 6);
}

// Every change to a catalog whose rewrite fails is undone: memory stays equal to the
// files, the next successful rewrite does not carry the failed change to disk, and a
// reopened store reads what memory holds.
TEST_F(StoreTest, FailedCatalogWriteChangesNothing) {
  struct Snapshot {
    std::vector<ImageInfo> images;
    std::vector<DriverPack> packs;
    std::vector<DeployProfile> profiles;
    bool operator==(const Snapshot&) const = default;
  };
  // Captures all three catalogs' contents as memory holds them.
  auto snap = [](const Store& s) { return Snapshot{s.List(), s.ListDrivers(), s.ListProfiles()}; };
  struct Case {
    const char* what;
    const char* catalog;  // the file whose rewrite fails
    std::function<Error(Store&, const ImageInfo&, const DriverPack&, const DeployProfile&)> act;
  };
  // Each action changes one catalog and runs with only that catalog's .tmp blocked. Allocating a
  // sequence number is a change to the profiles catalog too.
  const Case cases[] = {
      {"image upload", "catalog.json",
       [](Store& s, auto&, auto&, auto&) {
         BytesReader r("new");
         return s.Create({.Name = "new"}, r).error();
       }},
      {"image delete", "catalog.json", [](Store& s, auto& img, auto&, auto&) { return s.Delete(img.ID); }},
      {"pack upload", "drivers.json",
       [](Store& s, auto&, auto&, auto&) {
         BytesReader r("zip");
         return s.CreateDriver("new", {}, "x", r).error();
       }},
      {"pack delete", "drivers.json", [](Store& s, auto&, auto& pack, auto&) { return s.DeleteDriver(pack.ID); }},
      {"profile create", "profiles.json",
       [](Store& s, auto&, auto&, auto&) { return s.SaveProfile({.Name = "new"}).error(); }},
      {"profile update", "profiles.json",
       [](Store& s, auto&, auto&, auto& prof) {
         return s.SaveProfile({.ID = prof.ID, .Name = "renamed"}).error();
       }},
      {"profile delete", "profiles.json",
       [](Store& s, auto&, auto&, auto& prof) { return s.DeleteProfile(prof.ID); }},
      {"sequence number", "profiles.json",
       [](Store& s, auto&, auto&, auto& prof) { return s.AllocateSeq(prof.ID).error(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    std::unique_ptr<Store> s = open();
    ASSERT_TRUE(s);
    ImageInfo img = create(*s, "kept");
    BytesReader packBytes("pack");
    DriverPack pack = *s->CreateDriver("kept", {"m"}, "x", packBytes);
    // A NextSeq of 5 lets the final check show that the failed allocation did not advance it.
    DeployProfile prof = *s->SaveProfile({.Name = "kept", .NextSeq = 5});
    const Snapshot before = snap(*s);
    const std::set<std::string> filesBefore = images();

    fs::create_directories(path(std::string(c.catalog) + ".tmp/x"));
    Error e = c.act(*s, img, pack, prof);
    ASSERT_TRUE(e);
    EXPECT_EQ(snap(*s), before);
    EXPECT_EQ(images(), filesBefore);
    fs::remove_all(path(std::string(c.catalog) + ".tmp"));

    // The next successful rewrite of every catalog, then a restart.
    create(*s, "later");
    // One successful change to each catalog rewrites all three files, and none of them may carry
    // the failed change.
    BytesReader later("later");
    ASSERT_TRUE(s->CreateDriver("later", {}, "x", later).ok());
    ASSERT_TRUE(s->SaveProfile({.Name = "later"}).ok());
    EXPECT_EQ(snap(*open()), snap(*s));
    EXPECT_EQ(s->GetProfile(prof.ID)->Name, "kept");
    // Six entries remain: the kept image, pack and profile, plus one of each added afterwards.
    EXPECT_EQ(s->ListProfiles().size() + s->ListDrivers().size() + s->List().size(), 6u);
    // The failed AllocateSeq did not consume 5, in memory or on disk.
    EXPECT_EQ(*s->AllocateSeq(prof.ID), 5);
  }
}

// A servicing run changes the file before its entry is saved: an entry that cannot be
// saved is kept in memory (it describes the file as it is now) and reaches the catalog
// with the next rewrite; the run's record stays for the next start until then.
TEST_F(StoreTest, FailedServiceResultIsKeptAndSavedLater) {
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  ImageInfo img = create(*s, "abc");
  // BeginService creates a marker file beside the image, checked below.
  ASSERT_FALSE(s->BeginService(img.ID, {.Description = "kb"}));
  const std::string marker = path("images/" + img.ID + ".wim.servicing");
  EXPECT_TRUE(fs::exists(marker));
  fs::create_directories(path("catalog.json.tmp/x"));
  Result<ImageInfo> got = s->ApplyServiceResult(img.ID, 7, std::string(64, 'f'), {.Result = "success"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("store: image " + img.ID + " was changed but its catalog entry could not be saved", 0), 0u)
      << got.error().message();
  // The failed save still updates the in-memory entry to the measured size of 7.
  EXPECT_EQ(s->Get(img.ID)->SizeBytes, 7);
  // The marker stays while the run's result is not on disk.
  EXPECT_TRUE(fs::exists(marker));
  fs::remove_all(path("catalog.json.tmp"));
  // The next successful rewrite, from an unrelated upload, carries the serviced hash into
  // catalog.json.
  create(*s, "later");
  EXPECT_NE(slurp(path("catalog.json")).find(std::string(64, 'f')), std::string::npos);
}

// A crash during a servicing run: the next open hashes the file again, corrects the
// entry and says so in its history.
TEST_F(StoreTest, InterruptedServiceRunIsCheckedAtOpen) {
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  ImageInfo changed = create(*s, "before"), same = create(*s, "same");
  for (const ImageInfo& i : {changed, same})
    ASSERT_FALSE(s->BeginService(i.ID, {.Description = "kb", .Packages = {"kb.msu"}}));
  // Only the first image's file changes before the simulated crash; the second stays as stored.
  put(path("images/" + changed.ID + ".wim"), "after servicing");
  // Dropping the store without ApplyServiceResult leaves both markers behind.
  s.reset();

  std::unique_ptr<Store> again = open();
  ImageInfo c = *again->Get(changed.ID), u = *again->Get(same.ID);
  // 15 is the length of "after servicing".
  EXPECT_EQ(c.SizeBytes, 15);
  EXPECT_EQ(c.SHA256, sha256Hex("after servicing"));
  EXPECT_EQ(u.SHA256, same.SHA256);
  for (const ImageInfo& i : {c, u}) {
    ASSERT_EQ(i.ServiceHistory.size(), 1u);
    EXPECT_EQ(i.ServiceHistory[0].Result, "failure");
    EXPECT_EQ(i.ServiceHistory[0].Description, "kb");
    // Both runs are recorded as failures, and the version does not advance even where the file
    // changed.
    EXPECT_EQ(i.Version, 0);
    EXPECT_FALSE(fs::exists(path("images/" + i.ID + ".wim.servicing")));
  }
  EXPECT_NE(c.ServiceHistory[0].Message.find("corrected"), std::string::npos);
  EXPECT_EQ(open()->Get(changed.ID)->SizeBytes, 15) << "the correction is saved";
}

TEST_F(StoreTest, OpenFileAndVanishedFiles) {
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  ImageInfo img = create(*s, "image bytes");
  Result<OpenImage> f = s->OpenFile(img.ID);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->info, img);
  char buf[32] = {};
  // Reading at offset 6 of "image bytes" returns the last five bytes.
  EXPECT_EQ(testing::readDescriptorAt(f->file.fd(), buf, sizeof buf, 6), 5);
  EXPECT_EQ(std::string(buf), "bytes");

  fs::remove(path("images/" + img.ID + ".wim"));
  // ImageFilePath answers from the catalog entry alone, so it still gives the path of a vanished
  // file.
  EXPECT_EQ(*s->ImageFilePath(img.ID), path("images/" + img.ID + ".wim"));
  Result<OpenImage> gone = s->OpenFile(img.ID);
  ASSERT_FALSE(gone.ok());
  // The missing file is reported as ErrNotExist, not as an unknown image.
  EXPECT_TRUE(gone.error().is(ErrNotExist));
  EXPECT_FALSE(gone.error().is(ErrImageNotFound));
  EXPECT_FALSE(s->Delete(img.ID));  // a file already gone is fine
  EXPECT_TRUE(s->List().empty());
  // The empty catalog is written as "[]".
  EXPECT_EQ(slurp(path("catalog.json")), "[]");
}

TEST_F(StoreTest, DeleteKeepsFileAndCatalogInStep) {
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  ImageInfo a = create(*s, "a"), b = create(*s, "b");
  ASSERT_FALSE(s->Delete(a.ID));
  EXPECT_EQ(images(), std::set<std::string>{b.ID + ".wim"});
  EXPECT_EQ(open()->List(), std::vector<ImageInfo>{b});

  // The catalog cannot be written: the image stays, listed and on disk.
  fs::create_directories(path("catalog.json.tmp/x"));
  // Delete reports the failure and keeps the image both listed and on disk.
  EXPECT_TRUE(s->Delete(b.ID));
  fs::remove_all(path("catalog.json.tmp"));
  EXPECT_EQ(s->List(), std::vector<ImageInfo>{b});
  EXPECT_EQ(images(), std::set<std::string>{b.ID + ".wim"});

  // The file cannot be removed: the entry stays, in memory and in catalog.json.
  std::string file = path("images/" + b.ID + ".wim");
  fs::remove(file);
  // A non-empty directory where the image file was makes its removal fail.
  fs::create_directories(file + "/x");
  Error e = s->Delete(b.ID);
  ASSERT_TRUE(e);
  // The error names the file that could not be removed.
  EXPECT_NE(e.message().find(file), std::string::npos) << e.message();
  EXPECT_EQ(s->List(), std::vector<ImageInfo>{b});
  // A new Open, reading catalog.json, also still lists b.
  EXPECT_EQ(open()->List(), std::vector<ImageInfo>{b});
}

// ---- Leftovers of an earlier run -----------------------------------------------------------

// The process log while the object lives.
class LogCapture {
 public:
  // Routes each log line into text_. The destructor hands setLogSink an empty function.
  LogCapture() {
    setLogSink([this](std::string_view line) { text_ += line; });
  }
  ~LogCapture() { setLogSink({}); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

TEST_F(StoreTest, OpenRemovesPartialUploadsAndReportsUncataloguedFiles) {
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  ImageInfo kept = create(*s, "kept");
  BytesReader packBytes("pack");
  ASSERT_TRUE(s->CreateDriver("kept", {}, "x", packBytes).ok());
  EXPECT_EQ(s->Uncatalogued().Count, 0);
  put(path("images/aaaaaaaaaaaa.wim.part"), std::string(1000, 'p'));
  put(path("drivers/bbbbbbbbbbbb.zip.part"), std::string(24, 'p'));
  put(path("images/cccccccccccc.wim"), std::string(300, 'u'));  // renamed, catalog not yet written
  put(path("drivers/dddddddddddd.zip"), std::string(7, 'u'));
  put(path("images/notes.txt"), "not a payload file");
  // Only the .wim and .zip files no catalog lists are counted: cccccccccccc.wim and
  // dddddddddddd.zip, 300 + 7 = 307 bytes. The .part files and notes.txt are not counted.
  EXPECT_EQ(s->Uncatalogued().Count, 2);
  EXPECT_EQ(s->Uncatalogued().Bytes, 307);

  LogCapture log;
  s = open();
  ASSERT_TRUE(s);
  // The removal line reports the two .part files and 1000 + 24 = 1024 bytes.
  EXPECT_NE(log.text().find(" store: removed 2 unfinished upload files (1024 bytes) from " + dir_ + "\n"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find(" WARNING: store: 2 image and driver pack files (307 bytes) in " + dir_ +
                            " are in no catalog; they are kept until removed by hand\n"),
            std::string::npos)
      << log.text();
  // Open removed the partial uploads but kept the uncatalogued payload and the unrelated
  // notes.txt.
  EXPECT_EQ(images(), (std::set<std::string>{kept.ID + ".wim", "cccccccccccc.wim", "notes.txt"}));
  EXPECT_FALSE(fs::exists(path("drivers/bbbbbbbbbbbb.zip.part")));
  EXPECT_TRUE(fs::exists(path("drivers/dddddddddddd.zip")));
  EXPECT_EQ(s->Uncatalogued().Count, 2);

  // Nothing to report: no log line at all.
  fs::remove(path("images/cccccccccccc.wim"));
  fs::remove(path("drivers/dddddddddddd.zip"));
  LogCapture quiet;
  s = open();
  // With nothing removed and nothing uncatalogued, Open logs nothing.
  EXPECT_EQ(quiet.text(), "");
  EXPECT_EQ(s->Uncatalogued().Count, 0);
}

// A removal on a full volume renames the file aside and empties it before the catalog
// lets go of the entry. A crash in between is finished or undone by the next Open.
TEST_F(StoreTest, OpenFinishesOrUndoesAnInterruptedRemoval) {
  struct Case {
    const char* what;
    bool listed;       // catalog.json still lists the image
    bool emptied;      // the file aside was already emptied
    bool wantListed;   // after Open
  };
  // While the catalog lists the image and the file aside still holds its bytes, Open moves the
  // file back and keeps the image. Once the file aside is empty, or the catalog no longer lists
  // the image, Open finishes the removal.
  const Case cases[] = {
      {"renamed aside, not yet emptied", true, false, true},
      {"emptied, catalog not yet rewritten", true, true, false},
      {"catalog rewritten, file aside not yet removed", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    std::unique_ptr<Store> s = open();
    ASSERT_TRUE(s);
    ImageInfo other = create(*s, "other"), img = create(*s, "image bytes");
    std::string file = path("images/" + img.ID + ".wim");
    if (!c.listed) {
      ASSERT_FALSE(s->Delete(img.ID));
    }
    // The original is removed and a ".deleting" file left in its place, so the store sees the
    // state an interrupted removal leaves.
    put(file + ".deleting", c.emptied ? "" : "image bytes");
    fs::remove(file);

    s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Get(img.ID).ok(), c.wantListed);
    EXPECT_EQ(open()->List(), s->List());
    std::set<std::string> want{other.ID + ".wim"};
    if (c.wantListed) want.insert(img.ID + ".wim");
    EXPECT_EQ(images(), want);
    if (c.wantListed) {
      EXPECT_EQ(slurp(file), "image bytes");
    }
  }
}

// A store on a small volume of its own, for the cases of a full disk.
class SmallVolumeStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    // The test is skipped where the small tmpfs is not mounted, with the reason SmallTmpfs gives.
    if (!vol_.mounted()) GTEST_SKIP() << "needs a small tmpfs, and " << vol_.why();
    dir_ = vol_.path() + "/store";
  }
  SmallTmpfs vol_{2 << 20};
};

// An image that outgrows the volume fails part-way through the ingest pipeline: the
// error comes back (no stage waits for ever) and nothing is left behind.
TEST_F(SmallVolumeStoreTest, IngestThatFillsTheVolumeFailsAndLeavesNothing) {
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  const uint64_t freeBefore = vol_.freeBytes();
  // A 6 MiB upload is three times the 2 MiB volume, so a write must fail part-way.
  BytesReader body(std::string(6 << 20, 'x'));
  Result<ImageInfo> info = s->Create({.Name = "too big"}, body);
  ASSERT_FALSE(info.ok());
  EXPECT_NE(info.error().message().find("write"), std::string::npos) << info.error().message();
  EXPECT_EQ(images(), std::set<std::string>{});
  EXPECT_EQ(s->List(), std::vector<ImageInfo>{});
  // Free space returns to what it was, so the partial data was removed.
  EXPECT_EQ(vol_.freeBytes(), freeBefore);
}

TEST_F(SmallVolumeStoreTest, RemovalWorksOnAFullVolume) {
  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  ImageInfo other = create(*s, std::string(100 << 10, 'o'));
  ImageInfo big = create(*s, std::string(600 << 10, 'b'));
  BytesReader packBytes(std::string(300 << 10, 'p'));
  DriverPack pack = *s->CreateDriver("p", {}, "x", packBytes);
  // fill leaves less than a block free, and the failing SaveProfile confirms that no catalog can
  // be written.
  vol_.fill();
  ASSERT_LT(vol_.freeBytes(), 4096u);
  ASSERT_TRUE(s->SaveProfile({.Name = "no room"}).error()) << "the volume is not full";

  // Deleting succeeds even on the full volume, freeing at least 500 KiB of the image's 600 KiB.
  Error e = s->Delete(big.ID);
  ASSERT_FALSE(e) << e.message();
  EXPECT_GE(vol_.freeBytes(), 500u << 10);
  EXPECT_EQ(images(), std::set<std::string>{other.ID + ".wim"});
  EXPECT_EQ(s->List(), std::vector<ImageInfo>{other});
  // The volume is filled again, so the pack removal also starts with no room.
  vol_.fill();
  e = s->DeleteDriver(pack.ID);
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(fs::is_empty(path("drivers")));
  EXPECT_TRUE(s->ListDrivers().empty());
  std::unique_ptr<Store> reopened = open();
  EXPECT_EQ(reopened->List(), s->List());
  EXPECT_TRUE(reopened->ListDrivers().empty());

  // A catalog that cannot be written for another reason than room keeps the file.
  fs::remove(vol_.path() + "/filler");
  fs::create_directories(path("catalog.json.tmp/x"));
  // With room to spare but the .tmp blocked, Delete fails and the image keeps its full content.
  EXPECT_TRUE(s->Delete(other.ID));
  EXPECT_EQ(slurp(path("images/" + other.ID + ".wim")), std::string(100 << 10, 'o'));
  EXPECT_EQ(s->List(), std::vector<ImageInfo>{other});
}

TEST_F(StoreTest, NotFoundErrors) {
  EXPECT_EQ(ErrImageNotFound.message(), "store: image not found");
  EXPECT_EQ(ErrDriverPackNotFound.message(), "store: driver pack not found");
  EXPECT_EQ(ErrProfileNotFound.message(), "store: deployment profile not found");
  EXPECT_FALSE(ErrImageNotFound.is(ErrDriverPackNotFound));
  // is compares the error's identity, so an error with the same text is not ErrImageNotFound.
  EXPECT_FALSE(Error::make("store: image not found").is(ErrImageNotFound));  // identity, not text

  std::unique_ptr<Store> s = open();
  ASSERT_TRUE(s);
  create(*s, "x");
  const std::string id = "123456789abc";
  // Every image look-up and change on an unknown id returns ErrImageNotFound. Wrapping it with a
  // prefix keeps that identity.
  const std::vector<Error> errs = {
      s->Get(id).error(), s->ImageFilePath(id).error(), s->OpenFile(id).error(),
      s->Delete(id), s->ApplyServiceResult(id, 1, "", {.Result = "success"}).error()};
  for (const Error& e : errs) {
    EXPECT_TRUE(e.is(ErrImageNotFound)) << e.message();
    EXPECT_TRUE(Error::wrap("capture: ", e).is(ErrImageNotFound));
  }
  // The failed calls leave the one stored image in place.
  EXPECT_EQ(s->Stats().ImageCount, 1);
}

}  // namespace
}  // namespace tarrow::store
