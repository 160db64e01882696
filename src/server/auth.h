// The credential store, `auth`: the one object that decides who may use the server.
// It keeps the administrator's password (a salted PBKDF2-HMAC-SHA-256 hash) and the
// technicians' access codes (SHA-256 hashes, with a short visible prefix) in
// auth.json in the data directory, and in memory only the administrator's browser
// sessions and the failed-login counters of the lock-out. The server opens exactly
// one store at start-up and owns it for the life of the process. The store knows
// nothing of HTTP: every operation takes and returns plain values.
//
// An auth.json replaced behind the store's back (a restore): the file is read once,
// when the store is opened, and the store goes on working from memory until the
// server is restarted. It remembers the exact bytes it last read from or wrote to the
// file, and before every save it reads the file back: when the file no longer holds
// those bytes, the store refuses to save over it and the save fails with
// ErrAuthFileReplaced, whose text tells the administrator to restart (a WARNING line
// is logged the first time). So a password change, a new code or a revoke made after
// a restore fails with that message instead of silently putting the stale
// credentials back, and the "last_used" stamps of code checks are simply not saved.
// The next start reads the restored file.
//
// Last-use times: a successful code check stamps the code's "last_used" in memory at
// once (every reply shows it), and a writer thread of the store saves such stamps
// coalesced, at most one auth.json write a second, outside the request's path; a
// graceful stop saves what is still pending (flushLastUse). A crash loses at most the
// last second of stamps. A password or a code is never held back: those changes are
// saved before their operation returns, together with any pending stamps.
//
// Thread-safety: every operation may be called from concurrent request handlers.
// One mutex, mu_, guards the persisted record and both in-memory maps; a second,
// fileMu_, serialises every write of auth.json and is taken before mu_ (a change
// that must be saved holds both; the stamp writer holds mu_ only while it encodes the
// record). No lock outside the store is taken while either is held. The expensive
// work runs outside mu_: the key derivation of setting or checking the password, the
// hashing of a presented code and the writing of stamps, so neither a login in
// progress nor a disk sync holds up the session and code checks of other requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/auth_records.h"
#include "util/error.h"
#include "util/timefmt.h"

namespace tarrow::server {

// The iteration count of every password hash this server writes.
constexpr int64_t kPasswordIterations = 600000;
// The life of an admin session (the cookie's Max-Age says the same).
constexpr std::chrono::hours kSessionLife{12};
// The shortest time between two auth.json writes made for last-use stamps alone.
constexpr std::chrono::seconds kLastUseSaveInterval{1};
// Failed logins in a row from one host that lock it out, and for how long.
constexpr int64_t kLockoutFailures = 5;
constexpr std::chrono::seconds kLockoutTime{60};

// Setup found a password already set (the check and the setting are one step).
inline const Error ErrPasswordAlreadySet = Error::make("admin password is already set");
// auth.json no longer holds what the store last read or wrote; nothing is saved over it.
inline const Error ErrAuthFileReplaced = Error::make(
    "auth: auth.json was replaced on disk (by a restore?) \xE2\x80\x94 restart the server to "
    "use it; credential changes are not saved until then");

// One issued access code as auth.json keeps it.
struct techRecord {
  std::string ID;
  std::string Name;
  std::string CodeHash;  // lower-case hexadecimal SHA-256 of the code
  std::string Prefix;
  Time CreatedAt{};
  std::optional<Time> LastUsed;
};

// The content of auth.json. Techs is absent (written as null) until a code has been
// issued, and an empty list (written as []) once every issued code has been revoked.
struct authFile {
  std::string AdminSalt;  // 32 hexadecimal characters; left out while empty
  std::string AdminHash;  // 64 hexadecimal characters; left out while empty
  int64_t Iters = 0;      // the count AdminHash was made with; left out while 0
  std::optional<std::vector<techRecord>> Techs;
};

json::Value toJSON(const techRecord& r);
Error fromJSON(const json::Value& v, techRecord& r);
json::Value toJSON(const authFile& f);
Error fromJSON(const json::Value& v, authFile& f);

// A new access code: "VSQ-", five characters, "-", five characters of the alphabet
// "ABCDEFGHJKMNPQRSTUVWXYZ23456789". Fails only when the random source does.
Result<std::string> randomCode();

// SHA-256 of the code with surrounding white space removed, as 64 lower-case
// hexadecimal characters. No case folding.
std::string codeHash(std::string_view code);

// `s` without leading and trailing white space (ASCII and Unicode).
std::string_view trimSpace(std::string_view s);

class auth;

// Opens the store of a data directory: reads auth.json there. A missing file gives
// the first-run state; any other read error is returned as it is, and content that
// does not decode gives "auth: corrupt <path>: <decoder error>".
Result<std::unique_ptr<auth>> openAuth(const std::string& dataDir);

class auth {
 public:
  // Saves the pending last-use stamps and stops the stamp writer.
  ~auth();
  auth(const auth&) = delete;
  auth& operator=(const auth&) = delete;

  // True while no admin password is set (first-run state).
  bool setupRequired() const;

  // Sets the admin password with a fresh salt. On a failed save the earlier password
  // stays in effect and the error is returned.
  Error setAdminPassword(const std::string& password);
  // First-run setup as one step: sets the password only while none is set, else
  // ErrPasswordAlreadySet. Of two setups arriving together exactly one succeeds.
  Error setupAdminPassword(const std::string& password);
  // Whether the candidate matches, derived with the stored iteration count. A missing
  // or malformed stored hash makes every check fail.
  bool checkAdminPassword(const std::string& candidate) const;

  // A new session token (64 hexadecimal characters), live for kSessionLife.
  Result<std::string> newSession();
  bool validSession(const std::string& token) const;
  void dropSession(const std::string& token);

  // The lock-out of the admin login, by client key (the client's host).
  // The time left of the client's lock, and whether it is locked.
  std::pair<std::chrono::nanoseconds, bool> lockedOut(const std::string& client) const;
  // lockedOut, and when the client is not locked, one login attempt is reserved for
  // it until recordFailure or clearFailures ends it. Attempts in progress count
  // towards the lock: with kLockoutFailures failures and attempts together a further
  // attempt is refused as if the lock had just begun, so that parallel guesses cannot
  // outrun the lock-out while their keys are derived.
  std::pair<std::chrono::nanoseconds, bool> beginAttempt(const std::string& client);
  // One more failure (ending a reserved attempt); the kLockoutFailures-th locks the
  // client for kLockoutTime and starts the count again.
  void recordFailure(const std::string& client);
  // Forgets the client's failures (after a successful login).
  void clearFailures(const std::string& client);

  // Issues a code for the (already trimmed) name: its TechCode and the plain code.
  // On a failed save nothing is issued and the error is returned.
  Result<std::pair<protocol::TechCode, std::string>> createTech(const std::string& name);
  // The technician whose code this is, stamping its "last_used" in memory; the stamp
  // reaches auth.json within about kLastUseSaveInterval (a failed save is retried
  // and logged, never reported to the caller). Empty text and false when no code
  // matches.
  std::pair<std::string, bool> checkTechCode(const std::string& code);
  // Saves the pending last-use stamps now (a graceful stop); none pending: nothing.
  Error flushLastUse();
  // Every code in the order of issue; never null.
  std::vector<protocol::TechCode> listTechs() const;
  // Removes the code with this id, keeping the order of the others: false when no
  // code has it. The code is refused from now on even when saving the removal fails;
  // that error is returned so that the caller can say the removal may not last.
  Result<bool> revokeTech(const std::string& id);

  // Test hooks: the clock of sessions, the lock-out and code times, and the iteration
  // count of new password hashes. Set them before the store is shared.
  void TEST_setClock(std::function<Time()> clock) { clock_ = std::move(clock); }
  void TEST_setIterations(int64_t n) { iterations_ = n; }
  // The number of auth.json writes made so far.
  int TEST_saves() const { return saves_.load(); }

 private:
  friend Result<std::unique_ptr<auth>> openAuth(const std::string& dataDir);

  struct failInfo {
    int64_t count = 0;    // failures since the last lock or success
    Time until{};         // end of the current lock; the zero time when never locked
    int64_t pending = 0;  // attempts begun and not yet ended
  };

  auth() = default;

  // A fresh salt and the key derived from the password with it.
  Result<std::pair<std::string, std::string>> deriveNew(const std::string& password) const;
  // Sets the password fields and saves; restores them when the save fails.
  // REQUIRES: mu_ held.
  Error setPasswordLocked(const std::pair<std::string, std::string>& saltAndHash);
  // Writes state_ to auth.json unless the file was replaced behind the store's back;
  // the pending stamps go with it.
  // REQUIRES: fileMu_ and mu_ held.
  Error saveLocked();
  // Writes `data` to auth.json unless the file was replaced behind the store's back.
  // REQUIRES: fileMu_ held.
  Error writeFileLocked(const std::string& data);
  // Logs the replaced-file warning once. Called without mu_.
  void warnIfReplaced(const Error& e);
  // The stamp writer's loop: waits for pending stamps, then saves them, at most once
  // per kLastUseSaveInterval, until the store goes.
  void lastUseWriter();

  // Constant after openAuth (the test hooks aside).
  std::string path_;
  std::function<Time()> clock_ = [] { return tarrow::now(); };
  int64_t iterations_ = kPasswordIterations;

  // Taken before mu_.
  std::mutex fileMu_;
  // Guarded by fileMu_.
  std::optional<std::string> onDisk_;  // bytes last read or written; none: no file
  bool lastUseFailing_ = false;        // the latest stamp save failed (logged once)

  mutable std::mutex mu_;
  // Guarded by mu_.
  authFile state_;
  std::map<std::string, Time> sessions_;     // SHA-256 of the token -> expiry
  std::map<std::string, failInfo> fails_;    // client key -> failures
  bool lastUsePending_ = false;              // state_ holds stamps not yet in auth.json
  bool stopping_ = false;                    // the store is going: the writer ends
  std::condition_variable wake_;             // the writer waits on it, with mu_

  // Has its own synchronisation.
  std::atomic<bool> replacedWarned_{false};
  std::atomic<int> saves_{0};
  std::thread writer_;  // the stamp writer; started by openAuth, joined by ~auth
};

}  // namespace tarrow::server
