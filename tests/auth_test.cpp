#include "server/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "support/client.h"
#include "support/server_process.h"
#include "util/json.h"
#include "util/log.h"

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
  std::string keyPath() const { return dir_ / kCodeKeyFile; }
  // The code key of the scratch directory, as bytes.
  std::string codeKey() const {
    std::string hex = readWholeFile(keyPath()), key;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return key;
  }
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

// A session in use lives 12 hours at most; one left alone ends after 30 minutes.
TEST_F(AuthStoreTest, SessionsEndAfterTwelveHoursOrThirtyIdleMinutes) {
  auto a = open();
  Time start = clock_.t;
  auto token = a->newSession();
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(isLowerHex(*token, 64)) << *token;
  auto idle = a->newSession();
  EXPECT_NE(*idle, *token);

  // Used every 29 minutes, the first lives until the absolute end.
  for (clock_.t = start + 29min; clock_.t < start + 11h + 59min; clock_.t += 29min)
    ASSERT_TRUE(a->validSession(*token)) << (clock_.t - start) / 1min << " minutes";
  clock_.t = start + 11h + 59min;
  EXPECT_TRUE(a->validSession(*token));
  EXPECT_FALSE(a->validSession(""));
  EXPECT_FALSE(a->validSession(token->substr(1)));
  clock_.t = start + 12h;
  EXPECT_FALSE(a->validSession(*token)) << "the absolute life was not kept";
  EXPECT_FALSE(a->validSession(*idle)) << "an unused session outlived its idle time";

  // Idle time counts from the last use: live at 29:59 after it, gone at 30:00.
  Time t0 = clock_.t;
  auto fresh = a->newSession();
  clock_.t = t0 + 29min + 59s;
  EXPECT_TRUE(a->validSession(*fresh));
  clock_.t += 29min + 59s;
  EXPECT_TRUE(a->validSession(*fresh));
  clock_.t += 30min;
  EXPECT_FALSE(a->validSession(*fresh));
  clock_.t -= 1s;
  EXPECT_FALSE(a->validSession(*fresh)) << "an ended session came back";

  clock_.t = t0;
  auto other = a->newSession();
  auto kept = a->newSession();
  a->dropSession(*other);
  a->dropSession("unknown");
  EXPECT_FALSE(a->validSession(*other));
  EXPECT_TRUE(a->validSession(*kept));
  EXPECT_FALSE(open()->validSession(*kept)) << "a session survived a restart";
}

// A password change ends every session but the one that made it; a login whose
// password was changed while it was checked opens none.
TEST_F(AuthStoreTest, PasswordChangeEndsOtherSessions) {
  auto a = open();
  ASSERT_EQ(a->setAdminPassword("first password").message(), "");
  auto changer = a->newSession(), other = a->newSession();
  auto login = a->loginSession("first password");
  ASSERT_TRUE(login.ok() && *login);
  EXPECT_TRUE(a->validSession(**login));
  EXPECT_FALSE(a->loginSession("wrong password").value());

  ASSERT_EQ(a->setAdminPassword("second password", *changer).message(), "");
  EXPECT_TRUE(a->validSession(*changer));
  EXPECT_FALSE(a->validSession(*other));
  EXPECT_FALSE(a->validSession(**login));
  EXPECT_FALSE(a->loginSession("first password").value());
  EXPECT_TRUE(a->loginSession("second password").value());

  // A change whose save fails ends nothing.
  std::filesystem::create_directory(authPath() + ".tmp");
  EXPECT_NE(a->setAdminPassword("third password").message(), "");
  EXPECT_TRUE(a->validSession(*changer));
  std::filesystem::remove(authPath() + ".tmp");
  ASSERT_EQ(a->setAdminPassword("third password").message(), "");
  EXPECT_FALSE(a->validSession(*changer)) << "no session was named to keep";

  // Logins checking the old password while it changes: none of their sessions lasts.
  std::atomic<bool> changed{false};
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::thread> logins;
  for (int i = 0; i < 4; ++i)
    logins.emplace_back([&] {
      while (!changed) {
        auto s = a->loginSession("third password");
        std::lock_guard lock(mu);
        if (s.ok() && *s) opened.push_back(**s);
      }
    });
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(a->setAdminPassword("fourth password").message(), "");
  changed = true;
  for (auto& t : logins) t.join();
  EXPECT_FALSE(opened.empty());
  for (const auto& token : opened) EXPECT_FALSE(a->validSession(token));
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

  // The keyed form, under the key of the data directory that the file names.
  json::Value file = fileJSON();
  json::Value rec = file["techs"][0];
  EXPECT_EQ(keysOf(rec), (std::vector<std::string>{"id", "name", "code_hmac", "prefix", "created_at"}));
  const std::string key = codeKey();
  EXPECT_EQ(rec["code_hmac"], codeMAC(key, code));
  EXPECT_EQ(file["code_key_id"], codeKeyID(key));
  EXPECT_TRUE(isLowerHex(file["code_key_id"], 16)) << file;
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

// Codes stored by an earlier version as plain SHA-256 keep working, and each is put
// in the keyed form at its first successful use; the key is made only then.
TEST_F(AuthStoreTest, EarlierHashesAreAcceptedAndConvertedAtFirstUse) {
  const std::string used = "VSQ-ABCDE-23456", unused = "VSQ-ZZZZZ-99999";
  auto record = [](const char* id, const char* name, const std::string& code) {
    return R"({"id":")" + std::string(id) + R"(","name":")" + name + R"(","code_hash":")" + codeHash(code) +
           R"(","prefix":")" + code.substr(0, 9) + R"(","created_at":"2025-01-02T03:04:05Z"})";
  };
  writeAuth(R"({"techs":[)" + record("aaaaaaaaaaaa", "old", used) + "," + record("bbbbbbbbbbbb", "unused", unused) +
            "]}");
  auto a = open();
  EXPECT_FALSE(a->checkTechCode("VSQ-ABCDE-23457").second);
  EXPECT_FALSE(std::filesystem::exists(keyPath())) << "the key was made before a code needed it";

  auto [name, ok] = a->checkTechCode(" " + used + "\t");
  EXPECT_TRUE(ok);
  EXPECT_EQ(name, "old");
  ASSERT_TRUE(eventually([&] { return fileJSON()["techs"][0].contains("code_hmac"); })) << fileText();
  json::Value file = fileJSON();
  EXPECT_EQ(keysOf(file["techs"][0]),
            (std::vector<std::string>{"id", "name", "code_hmac", "prefix", "created_at", "last_used"}));
  EXPECT_EQ(file["techs"][0]["code_hmac"], codeMAC(codeKey(), used));
  EXPECT_EQ(file["code_key_id"], codeKeyID(codeKey()));
  EXPECT_EQ(file["techs"][1]["code_hash"], codeHash(unused)) << "a code not yet used was changed";
  EXPECT_TRUE(a->checkTechCode(used).second);

  // After a restart (the key now there from the start) both still work, and the
  // second converts in turn.
  a.reset();
  auto b = open();
  EXPECT_TRUE(b->checkTechCode(used).second);
  EXPECT_TRUE(b->checkTechCode(unused).second);
  EXPECT_FALSE(b->checkTechCode(codeHash(unused)).second) << "the stored hash opened as a code";
  ASSERT_TRUE(eventually([&] { return fileJSON()["techs"][1].contains("code_hmac"); })) << fileText();
  EXPECT_EQ(fileText().find("code_hash"), std::string::npos) << fileText();
  EXPECT_EQ(fileJSON()["techs"][1]["code_hmac"], codeMAC(codeKey(), unused));
}

// The code key lives in its own 0600 file, made when the first code is issued, and
// never in auth.json; auth.json names it, so that a restored file can be told usable
// or not; a file moved to a data directory with another key opens, but its codes do
// not work there.
TEST_F(AuthStoreTest, CodeKeyIsItsOwnFileAndNamedByTheCodes) {
  auto a = open();
  ASSERT_EQ(a->setAdminPassword("password").message(), "");
  EXPECT_FALSE(std::filesystem::exists(keyPath()));
  auto made = a->createTech("tech");
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string code = made->second;

  const std::string keyText = readWholeFile(keyPath());
  EXPECT_TRUE(std::regex_match(keyText, std::regex("[0-9a-f]{64}\n"))) << keyText;
  struct stat st {};
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fileText().find(keyText.substr(0, 64)), std::string::npos);
  EXPECT_EQ(fileText().find(keyText.substr(0, 16)), std::string::npos) << "the id gives part of the key away";

  authFile saved;
  ASSERT_FALSE(json::decodeInto(fileText(), saved));
  EXPECT_TRUE(codesCheckableWith(saved, dir_.path()));
  ScratchDir other;
  EXPECT_FALSE(codesCheckableWith(saved, other.path())) << "no key there";
  const std::string otherKey = std::string(64, 'a') + "\n";
  std::ofstream(other / kCodeKeyFile) << otherKey;
  EXPECT_FALSE(codesCheckableWith(saved, other.path())) << "another key there";
  std::ofstream(other / kCodeKeyFile) << "not a key";
  EXPECT_FALSE(codesCheckableWith(saved, other.path()));
  authFile earlier, none;
  earlier.Techs = std::vector<techRecord>{techRecord{"id", "name", codeHash(code), "", "VSQ-", Time{}, std::nullopt}};
  EXPECT_TRUE(codesCheckableWith(earlier, other.path())) << "unkeyed hashes work anywhere";
  EXPECT_TRUE(codesCheckableWith(none, other.path()));

  // The same auth.json where the key is another: it opens, its codes are refused.
  std::ofstream(other / kCodeKeyFile) << otherKey;
  std::filesystem::copy_file(authPath(), other / "auth.json");
  auto moved = openAuth(other.path());
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_TRUE((*moved)->checkAdminPassword("password"));
  EXPECT_FALSE((*moved)->checkTechCode(code).second);
  EXPECT_TRUE(open()->checkTechCode(code).second);

  // A key file that is not a key stops the store from opening.
  a.reset();
  std::ofstream(keyPath()) << "not a key";
  auto broken = openAuth(dir_.path());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "auth: corrupt " + keyPath() + ": not a 32-byte key in hexadecimal");
}

// The log lines of a test, through the process log's sink.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  std::vector<std::string> matching(const std::string& part) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Past 30 failed logins a minute across all hosts, hosts that have failed wait while
// one that has not may still try, one attempt at a time.
TEST_F(AuthStoreTest, GlobalLoginLimitHoldsBackOnlyHostsThatFailed) {
  LogCapture log;
  auto a = open();
  auto host = [](int i) { return "198.51.100." + std::to_string(i); };
  const Time start = clock_.t;
  for (int i = 0; i < kGlobalLoginFailures; ++i) {
    ASSERT_FALSE(a->beginAttempt(host(i)).second) << i;
    a->recordFailure(host(i));
    clock_.t += 1s;
  }
  auto [left, refused] = a->beginAttempt(host(3));
  EXPECT_TRUE(refused);
  EXPECT_EQ(left, start + kFailureWindow - clock_.t);
  EXPECT_FALSE(a->lockedOut(host(3)).second) << "the host's own lock is not involved";

  const std::string admin = "192.0.2.1", newcomer = "192.0.2.2";
  EXPECT_FALSE(a->beginAttempt(admin).second) << "a host that never failed was held back";
  EXPECT_TRUE(a->beginAttempt(admin).second) << "two attempts at once past the limit";
  a->clearFailures(admin);  // its password was right
  EXPECT_FALSE(a->beginAttempt(admin).second);
  a->clearFailures(admin);
  EXPECT_FALSE(a->beginAttempt(newcomer).second);
  a->recordFailure(newcomer);
  EXPECT_TRUE(a->beginAttempt(newcomer).second) << "a host that failed past the limit tried again";

  // When enough failures have left the window, hosts that failed may try again.
  clock_.t = start + kFailureWindow + 1s;
  EXPECT_FALSE(a->beginAttempt(host(3)).second);
  a->clearFailures(host(3));

  // Each failure is logged with its host, the start of the limit once, no password.
  EXPECT_EQ(log.matching("failed admin login from " + host(0)).size(), 1u);
  EXPECT_EQ(log.matching("failed admin logins within 60 seconds").size(), 1u);
  EXPECT_EQ(log.matching("failed admin login from").size(), static_cast<size_t>(kFailureLogLines));
  a->recordFailure(newcomer);
  auto last = log.matching("failed admin login from " + newcomer);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_NE(last[0].find("(11 earlier lines like it not logged)"), std::string::npos) << last[0];
}

// Wrong codes are limited per host: a right code works below the limit; past it,
// every code from that host is refused unchecked for a minute while other hosts go
// on; the counters stay bounded against many hosts; the log shows hosts, not codes.
TEST_F(AuthStoreTest, WrongCodesAreLimitedPerHost) {
  LogCapture log;
  auto a = open();
  auto made = a->createTech("tech");
  ASSERT_TRUE(made.ok());
  const std::string code = made->second, wrong = "VSQ-AAAAA-AAAAA";
  const std::string host = "192.0.2.7", other = "192.0.2.8";

  for (int i = 0; i < kCodeFailures - 1; ++i) EXPECT_FALSE(a->checkTechCode(wrong, host).second);
  EXPECT_FALSE(a->codeLockedOut(host).second);
  EXPECT_TRUE(a->checkTechCode(code, host).second) << "a right code below the limit was refused";
  EXPECT_FALSE(a->checkTechCode(wrong, host).second);
  auto [left, locked] = a->codeLockedOut(host);
  EXPECT_TRUE(locked);
  EXPECT_EQ(left, std::chrono::nanoseconds(kCodeLockTime));
  EXPECT_FALSE(a->checkTechCode(code, host).second) << "codes were still checked past the limit";
  EXPECT_TRUE(a->checkTechCode(code, other).second);
  EXPECT_FALSE(a->codeLockedOut(other).second);
  clock_.t += kCodeLockTime;
  EXPECT_TRUE(a->checkTechCode(code, host).second);

  // Wrong codes spread out, fewer than the limit a minute, never lock.
  for (int i = 0; i < 3 * kCodeFailures; ++i) {
    EXPECT_FALSE(a->checkTechCode(wrong, other).second);
    EXPECT_FALSE(a->codeLockedOut(other).second) << i;
    clock_.t += kFailureWindow / (kCodeFailures - 1) + 1s;
  }

  // Many hosts: the oldest are forgotten first, memory stays bounded.
  for (size_t i = 0; i < kMaxTrackedClients + 100; ++i)
    a->checkTechCode(wrong, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  EXPECT_EQ(a->TEST_codeClients(), kMaxTrackedClients);
  for (int i = 0; i < kCodeFailures; ++i) a->checkTechCode(wrong, host);
  EXPECT_TRUE(a->codeLockedOut(host).second) << "a host's count was lost among many";

  EXPECT_EQ(log.matching("access codes from " + host + " refused for 60 seconds after 10 wrong codes").size(), 2u);
  EXPECT_EQ(log.matching("wrong access code from " + host).size(), static_cast<size_t>(kCodeFailures));
  EXPECT_TRUE(log.matching(wrong).empty()) << "a tried code reached the log";
  EXPECT_LE(log.matching("wrong access code from").size(), 3u * kFailureLogLines);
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
