#include "server/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "support/client.h"
#include "support/server_process.h"
#include "util/json.h"

namespace tarrow::server {
namespace {

using namespace std::chrono_literals;
using tarrow::testing::ScratchDir;
using tarrow::testing::eventually;
using tarrow::testing::readWholeFile;

constexpr int64_t kFastIterations = 1000;

// PBKDF2-HMAC-SHA-256 with P "Password", S "NaCl", c 80000: the first 32 bytes of the
// published test vector. A file carrying it must verify "Password" with its own count.
constexpr char kVectorSalt[] = "4e61436c";
constexpr char kVectorHash[] = "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56";

// A settable clock for sessions, the lock-out and code times.
struct FakeClock {
  Time t = Time(std::chrono::seconds(1'800'000'000));
  std::function<Time()> fn() {
    return [this] { return t; };
  }
};

class AuthStoreTest : public ::testing::Test {
 protected:
  std::string authPath() const { return dir_ / "auth.json"; }
  std::string fileText() const { return readWholeFile(authPath()); }
  json::Value fileJSON() const { return json::decode(fileText()).value(); }
  void writeAuth(const std::string& text) const { std::ofstream(authPath(), std::ios::binary) << text; }

  // The store of the scratch directory with the fake clock and a fast count.
  std::unique_ptr<auth> open(int64_t iterations = kFastIterations) {
    auto a = openAuth(dir_.path());
    EXPECT_TRUE(a.ok()) << a.error().message();
    if (!a.ok()) return nullptr;
    (*a)->TEST_setClock(clock_.fn());
    if (iterations) (*a)->TEST_setIterations(iterations);
    return std::move(*a);
  }

  ScratchDir dir_;
  FakeClock clock_;
};

std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

bool isLowerHex(const std::string& s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(AuthStoreTest, FreshDirectoryIsFirstRunAndWritesNothing) {
  auto a = open();
  EXPECT_TRUE(a->setupRequired());
  for (const char* pw : {"", "password", "anything at all"}) EXPECT_FALSE(a->checkAdminPassword(pw));
  EXPECT_TRUE(a->listTechs().empty());
  EXPECT_FALSE(a->checkTechCode("VSQ-AAAAA-AAAAA").second);
  EXPECT_FALSE(std::filesystem::exists(authPath()));
}

// The real count: the file format, the mode, a fresh salt per setting, and the
// password surviving a reopen.
TEST_F(AuthStoreTest, PasswordHashWithTheRealCount) {
  auto a = open(0);
  ASSERT_EQ(a->setAdminPassword("correct horse").message(), "");
  EXPECT_FALSE(a->setupRequired());

  json::Value first = fileJSON();
  EXPECT_EQ(keysOf(first), (std::vector<std::string>{"admin_salt", "admin_hash", "iters", "techs"}));
  EXPECT_TRUE(isLowerHex(first["admin_salt"], 32)) << first;
  EXPECT_TRUE(isLowerHex(first["admin_hash"], 64)) << first;
  EXPECT_EQ(first["iters"], 600000);
  EXPECT_TRUE(first["techs"].is_null());
  EXPECT_EQ(fileText().rfind("{\n  \"admin_salt\": \"", 0), 0u) << fileText();
  struct stat st {};
  ASSERT_EQ(::stat(authPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(authPath() + ".tmp"));

  EXPECT_TRUE(a->checkAdminPassword("correct horse"));
  EXPECT_FALSE(a->checkAdminPassword("correct horse "));  // no trimming

  ASSERT_EQ(a->setAdminPassword("correct horse").message(), "");
  json::Value second = fileJSON();
  EXPECT_NE(second["admin_salt"], first["admin_salt"]);
  EXPECT_NE(second["admin_hash"], first["admin_hash"]);

  auto reopened = open(0);
  EXPECT_TRUE(reopened->checkAdminPassword("correct horse"));
}

// Verification uses the file's own count and fails, without an error at open, on any
// malformed stored value.
TEST_F(AuthStoreTest, VerificationUsesTheStoredCountAndRejectsMalformedValues) {
  const std::string h = kVectorHash;
  const struct {
    const char* what;
    std::string salt, hash, iters;
    bool verifies;
  } cases[] = {
      {"the file's own count", kVectorSalt, h, "80000", true},
      {"upper-case hexadecimal", kVectorSalt, "4DDCD8F60B98BE21830CEE5EF22701F9641A4418D04C0414AEFF08876B34AB56",
       "80000", true},
      {"another count", kVectorSalt, h, "80001", false},
      {"non-hex hash", kVectorSalt, "zz" + h.substr(2), "80000", false},
      {"odd-length hash", kVectorSalt, h.substr(1), "80000", false},
      {"short hash", kVectorSalt, h.substr(2), "80000", false},
      {"non-hex salt", "4e61436g", h, "80000", false},
      {"count 0", kVectorSalt, h, "0", false},
      {"negative count", kVectorSalt, h, "-5", false},
      {"count beyond int", kVectorSalt, h, "4294967296", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeAuth(R"({"admin_salt":")" + c.salt + R"(","admin_hash":")" + c.hash + R"(","iters":)" + c.iters +
              R"(,"techs":null})");
    auto a = open();  // the fast count for new hashes must not matter
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->setupRequired());
    EXPECT_EQ(a->checkAdminPassword("Password"), c.verifies);
    EXPECT_FALSE(a->checkAdminPassword("password"));
  }
}

TEST_F(AuthStoreTest, SessionsLiveTwelveHoursInMemoryOnly) {
  auto a = open();
  Time start = clock_.t;
  auto token = a->newSession();
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(isLowerHex(*token, 64)) << *token;
  auto other = a->newSession();
  EXPECT_NE(*other, *token);

  clock_.t = start + 11h + 59min;
  EXPECT_TRUE(a->validSession(*token));
  EXPECT_FALSE(a->validSession(""));
  EXPECT_FALSE(a->validSession(token->substr(1)));
  clock_.t = start + 12h;
  EXPECT_FALSE(a->validSession(*token));

  clock_.t = start;
  a->dropSession(*other);
  a->dropSession("unknown");
  EXPECT_FALSE(a->validSession(*other));
  EXPECT_TRUE(a->validSession(*token));
  EXPECT_FALSE(open()->validSession(*token)) << "a session survived a restart";
}

TEST_F(AuthStoreTest, LockOutSequence) {
  auto a = open();
  const std::string host = "192.0.2.7", other = "192.0.2.8";
  auto locked = [&](const std::string& h) { return a->lockedOut(h).second; };

  for (int i = 0; i < 4; ++i) a->recordFailure(host);
  EXPECT_FALSE(locked(host)) << "four failures locked";
  a->clearFailures(host);  // a success before the fifth starts the count again
  for (int i = 0; i < 4; ++i) a->recordFailure(host);
  EXPECT_FALSE(locked(host));
  a->recordFailure(host);
  auto [left, isLocked] = a->lockedOut(host);
  EXPECT_TRUE(isLocked);
  EXPECT_EQ(left, std::chrono::nanoseconds(60s));
  EXPECT_FALSE(locked(other)) << "hosts share a counter";
  EXPECT_TRUE(a->beginAttempt(host).second);

  clock_.t += 59s + 500ms;
  EXPECT_EQ(a->lockedOut(host).first, std::chrono::nanoseconds(500ms));
  clock_.t += 500ms;
  EXPECT_FALSE(locked(host)) << "still locked after 60 seconds";

  // The lock started the count again: another five are needed.
  for (int i = 0; i < 4; ++i) a->recordFailure(host);
  EXPECT_FALSE(locked(host));
  a->recordFailure(host);
  EXPECT_TRUE(locked(host));
}

// Attempts still deriving their keys count towards the lock.
TEST_F(AuthStoreTest, AttemptsInProgressCountTowardsTheLock) {
  auto a = open();
  const std::string host = "192.0.2.9";
  a->recordFailure(host);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(a->beginAttempt(host).second) << i;
  auto [left, refused] = a->beginAttempt(host);
  EXPECT_TRUE(refused);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1, 60);
  EXPECT_FALSE(a->lockedOut(host).second) << "no lock before the failures are in";
  for (int i = 0; i < 4; ++i) a->recordFailure(host);
  EXPECT_TRUE(a->lockedOut(host).second);
  a->clearFailures(host);
  EXPECT_FALSE(a->beginAttempt(host).second);
}

TEST_F(AuthStoreTest, AccessCodesHaveTheirFormAndAlphabet) {
  const std::string alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  const std::regex form("VSQ-[" + alphabet + "]{5}-[" + alphabet + "]{5}");
  std::set<char> seen;
  for (int i = 0; i < 300; ++i) {
    auto code = randomCode();
    ASSERT_TRUE(code.ok());
    ASSERT_TRUE(std::regex_match(*code, form)) << *code;
    for (char c : code->substr(4)) seen.insert(c);
  }
  EXPECT_EQ(seen.size(), alphabet.size() + 1) << "not every character of the alphabet was drawn";

  EXPECT_EQ(codeHash("VSQ-ABCDE-23456"), "1752e3644b8ebe425ab3d17bb4e45169b916e6da05a9bf3c4f233b30a3114979");
  EXPECT_EQ(codeHash(" \tVSQ-ABCDE-23456\xC2\xA0 "), codeHash("VSQ-ABCDE-23456"));
  EXPECT_NE(codeHash("vsq-abcde-23456"), codeHash("VSQ-ABCDE-23456"));
}

TEST_F(AuthStoreTest, IssuedCodesAreCheckedAndStamped) {
  auto a = open();
  Time issued = clock_.t;
  auto made = a->createTech("Ana Lima");
  ASSERT_TRUE(made.ok()) << made.error().message();
  const auto& [tech, code] = *made;
  EXPECT_TRUE(isLowerHex(tech.ID, 12)) << tech.ID;
  EXPECT_EQ(tech.Name, "Ana Lima");
  EXPECT_EQ(tech.Prefix, code.substr(0, 9));
  EXPECT_EQ(tech.CreatedAt, issued);
  EXPECT_FALSE(tech.LastUsed);

  json::Value rec = fileJSON()["techs"][0];
  EXPECT_EQ(keysOf(rec), (std::vector<std::string>{"id", "name", "code_hash", "prefix", "created_at"}));
  EXPECT_EQ(rec["code_hash"], codeHash(code));
  EXPECT_EQ(fileText().find(code), std::string::npos) << "the plain code reached the file";

  clock_.t += 90s;
  for (const std::string& presented : {code, "  " + code + "\t"}) {
    auto [name, ok] = a->checkTechCode(presented);
    EXPECT_TRUE(ok) << presented;
    EXPECT_EQ(name, "Ana Lima");
  }
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(a->checkTechCode(lower).second);
  EXPECT_EQ(a->listTechs().at(0).LastUsed, clock_.t);  // at once
  EXPECT_TRUE(eventually([&] { return fileJSON()["techs"][0].value("last_used", "") == formatRFC3339(clock_.t); }))
      << fileText();
}

// Last-use stamps are saved coalesced, off the checking request: a burst of checks
// costs at most two writes (one at once, one a second later). A change that must be
// saved takes the pending stamps with it, and so does the store's end.
TEST_F(AuthStoreTest, LastUseStampsAreSavedCoalesced) {
  auto a = open();
  auto made = a->createTech("Ana Lima");
  ASSERT_TRUE(made.ok());
  const std::string code = made->second;
  const int before = a->TEST_saves();
  std::vector<std::thread> checkers;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 4; ++i)
    checkers.emplace_back([&] {
      for (int j = 0; j < 100; ++j) accepted += a->checkTechCode(code).second;
    });
  for (auto& t : checkers) t.join();
  EXPECT_EQ(accepted, 400);
  const std::string stamp = formatRFC3339(clock_.t);
  EXPECT_TRUE(eventually([&] { return fileJSON()["techs"][0].value("last_used", "") == stamp; }));
  std::this_thread::sleep_for(kLastUseSaveInterval + std::chrono::milliseconds(200));
  EXPECT_LE(a->TEST_saves() - before, 2);
  EXPECT_GE(a->TEST_saves() - before, 1);

  // Stamps held back go with the next code change, at once.
  for (int i = 0; i < 2; ++i) {
    clock_.t += 1min;
    ASSERT_TRUE(a->checkTechCode(code).second);
  }
  ASSERT_TRUE(a->createTech("Bo").ok());
  EXPECT_EQ(fileJSON()["techs"][0]["last_used"], formatRFC3339(clock_.t));
  EXPECT_EQ(fileJSON()["techs"].size(), 2u);

  // ... and with the end of the store.
  for (int i = 0; i < 2; ++i) {
    clock_.t += 1min;
    ASSERT_TRUE(a->checkTechCode(code).second);
  }
  a.reset();
  EXPECT_EQ(fileJSON()["techs"][0]["last_used"], formatRFC3339(clock_.t));
}

TEST_F(AuthStoreTest, RevokeKeepsOrderAndAnUnknownIdChangesNothing) {
  auto a = open();
  std::vector<std::pair<protocol::TechCode, std::string>> codes;
  for (const char* name : {"one", "two", "three"}) codes.push_back(*a->createTech(name));

  auto removed = a->revokeTech(codes[1].first.ID);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  auto list = a->listTechs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "one");
  EXPECT_EQ(list[1].Name, "three");
  EXPECT_FALSE(a->checkTechCode(codes[1].second).second);

  const std::string before = fileText();
  for (const std::string& id : {std::string("000000000000"), codes[1].first.ID, codes[0].first.ID.substr(1), std::string()}) {
    auto r = a->revokeTech(id);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r) << id;
  }
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(open()->listTechs().size(), 2u);
}

// "techs" is null until a code is issued and [] once all are revoked; null, [] and a
// missing key all read as no codes, and the form read is the form written back.
TEST_F(AuthStoreTest, TechsNullVersusEmptyList) {
  auto a = open();
  ASSERT_EQ(a->setAdminPassword("password").message(), "");
  EXPECT_TRUE(fileJSON()["techs"].is_null());
  auto made = a->createTech("x");
  ASSERT_TRUE(a->revokeTech(made->first.ID).value());
  EXPECT_TRUE(fileJSON()["techs"].is_array());
  EXPECT_TRUE(fileJSON()["techs"].empty());
  EXPECT_NE(fileText().find("\"techs\": []"), std::string::npos) << fileText();

  ASSERT_EQ(open()->setAdminPassword("password").message(), "");
  EXPECT_TRUE(fileJSON()["techs"].is_array()) << "a reopened store wrote [] back as null";

  for (const char* text : {R"({"techs":null})", R"({"techs":[]})", R"({})", "null"}) {
    writeAuth(text);
    auto b = open();
    ASSERT_TRUE(b) << text;
    EXPECT_TRUE(b->listTechs().empty()) << text;
    EXPECT_TRUE(b->setupRequired()) << text;
  }
}

TEST_F(AuthStoreTest, UnreadableOrCorruptFileStopsOpening) {
  const char* corrupt[] = {"", "not json", "[]", R"({"iters":"600000"})", R"({"techs":{}})",
                           R"({"techs":[{"id":5}]})", R"({"techs":[{"created_at":"yesterday"}]})",
                           R"({"admin_hash":"ab"} trailing)"};
  for (const char* text : corrupt) {
    SCOPED_TRACE(text);
    writeAuth(text);
    auto a = openAuth(dir_.path());
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message().rfind("auth: corrupt " + authPath() + ": json: ", 0), 0u) << a.error().message();
    EXPECT_FALSE(a.error().cause().ok()) << "the decoder's error is not kept as the cause";
  }
  std::filesystem::remove(authPath());
  std::filesystem::create_directory(authPath());
  auto a = openAuth(dir_.path());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "read " + authPath() + ": Is a directory");
}

// A change whose save fails is not made: the earlier password stays in effect and an
// unsaved code is not issued. A revoke still takes effect in memory but says it was
// not saved.
TEST_F(AuthStoreTest, FailedSaveLeavesTheEarlierState) {
  auto a = open();
  std::filesystem::create_directory(authPath() + ".tmp");  // every save fails
  EXPECT_NE(a->setAdminPassword("first password").message(), "");
  EXPECT_TRUE(a->setupRequired());
  std::filesystem::remove(authPath() + ".tmp");

  ASSERT_EQ(a->setAdminPassword("first password").message(), "");
  auto kept = a->createTech("kept");
  ASSERT_TRUE(kept.ok());
  const std::string before = fileText();

  std::filesystem::create_directory(authPath() + ".tmp");
  EXPECT_NE(a->setAdminPassword("second password").message(), "");
  EXPECT_TRUE(a->checkAdminPassword("first password"));
  EXPECT_FALSE(a->checkAdminPassword("second password"));
  EXPECT_FALSE(a->createTech("lost").ok());
  EXPECT_EQ(a->listTechs().size(), 1u);
  auto revoked = a->revokeTech(kept->first.ID);
  EXPECT_FALSE(revoked.ok()) << "a revoke that was not saved reported success";
  EXPECT_FALSE(a->checkTechCode(kept->second).second);
  EXPECT_EQ(fileText(), before);
}

// A file put in place behind the store's back (a restore) is never saved over.
TEST_F(AuthStoreTest, ReplacedFileIsNeverSavedOver) {
  auto a = open();
  ASSERT_EQ(a->setAdminPassword("old password").message(), "");
  auto code = a->createTech("tech");
  ASSERT_TRUE(code.ok());

  const std::string restored = R"({"admin_salt":")" + std::string(kVectorSalt) + R"(","admin_hash":")" +
                               kVectorHash + R"(","iters":80000,"techs":[]})";
  writeAuth(restored);

  Error e = a->setAdminPassword("new password");
  EXPECT_TRUE(e.is(ErrAuthFileReplaced)) << e.message();
  EXPECT_NE(e.message().find("restart"), std::string::npos);
  EXPECT_TRUE(a->checkAdminPassword("old password")) << "memory changed although nothing was saved";
  auto made = a->createTech("other");
  EXPECT_TRUE(!made.ok() && made.error().is(ErrAuthFileReplaced));
  EXPECT_TRUE(a->checkTechCode(code->second).second) << "the store stops working from memory";
  EXPECT_TRUE(a->revokeTech(code->first.ID).error().is(ErrAuthFileReplaced));
  EXPECT_EQ(fileText(), restored);

  auto restarted = open();
  EXPECT_TRUE(restarted->checkAdminPassword("Password"));
  EXPECT_EQ(restarted->setAdminPassword("after restart").message(), "");
}

// Of setups arriving together exactly one sets the password; the others are told
// that it is set, and the password in effect is the winner's.
TEST_F(AuthStoreTest, SetupIsOneStep) {
  auto a = open();
  constexpr int kCallers = 8;
  std::vector<Error> results(kCallers);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kCallers) std::this_thread::yield();
      results[i] = a->setupAdminPassword("password " + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  int winner = -1;
  for (int i = 0; i < kCallers; ++i) {
    if (results[i].ok()) {
      EXPECT_EQ(winner, -1) << "two setups succeeded";
      winner = i;
    } else {
      EXPECT_TRUE(results[i].is(ErrPasswordAlreadySet)) << results[i].message();
    }
  }
  ASSERT_NE(winner, -1);
  for (int i = 0; i < kCallers; ++i)
    EXPECT_EQ(a->checkAdminPassword("password " + std::to_string(i)), i == winner) << i;
  EXPECT_TRUE(open()->checkAdminPassword("password " + std::to_string(winner)));
}

}  // namespace
}  // namespace tarrow::server
