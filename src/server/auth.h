// The credential store, `auth`: the one object that decides who may use the server.
// It keeps the administrator's password (a salted PBKDF2-HMAC-SHA-256 hash) and the
// technicians' access codes (keyed hashes, with a short visible prefix) in auth.json
// in the data directory, and in memory only the administrator's browser sessions and
// the failure counters of the admin login and of access codes. The server opens
// exactly one store at start-up and owns it for the life of the process. The store
// knows nothing of HTTP: every operation takes and returns plain values.
//
// Access codes are kept as HMAC-SHA-256 under a random 32-byte key of this data
// directory, in its own file (kCodeKeyFile, mode 0600), made when the first code
// needs it. Only the store reads or writes that file and a backup never holds it, so
// the auth.json of a backup gives no code away: without the key its hashes cannot be
// searched. auth.json names the key its hashes were made with ("code_key_id"), so
// that a restore can tell whether they still work here (codesCheckableWith). Hashes
// of the earlier form, plain SHA-256 in "code_hash", are still accepted, and each one
// is replaced by the keyed form at its first successful use.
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
// Sessions end after kSessionLife, after kSessionIdle without use, at logout, at a
// restart, and when the password is changed (all but the session that changed it).
//
// Failures: the admin login is locked per client host after kLockoutFailures
// failures, and beyond kGlobalLoginFailures failures a minute across all hosts only
// hosts that have not failed are still let try; wrong access codes are limited per
// host (kCodeFailures a minute). Every failed login, lock and wrong code is logged
// with the client's host, never with what it tried; the lines are rate-limited.
// Memory for the counters is bounded (kMaxTrackedClients per kind).
//
// Thread-safety: every operation may be called from concurrent request handlers.
// One mutex, mu_, guards the persisted record, the sessions and the login counters; a
// second, fileMu_, serialises every write of auth.json and is taken before mu_ (a
// change that must be saved holds both; the stamp writer holds mu_ only while it
// encodes the record). The code key and the wrong-code counters have a mutex each,
// never held together with another lock of the store. No lock outside the store is
// taken while any of them is held (log lines are written after they are released).
// The expensive work runs outside mu_: the key derivation of setting or checking the
// password, the hashing of a presented code and the writing of stamps, so neither a
// login in progress nor a disk sync holds up the session and code checks of other
// requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "protocol/auth_records.h"
#include "util/error.h"
#include "util/timefmt.h"

namespace tarrow::server {

// The iteration count of every password hash this server writes.
constexpr int64_t kPasswordIterations = 600000;
// The absolute life of an admin session (the cookie's Max-Age says the same), and the
// time without use after which it ends sooner.
constexpr std::chrono::hours kSessionLife{12};
constexpr std::chrono::minutes kSessionIdle{30};
// The shortest time between two auth.json writes made for last-use stamps alone.
constexpr std::chrono::seconds kLastUseSaveInterval{1};
// Failed logins in a row from one host that lock it out, and for how long.
constexpr int64_t kLockoutFailures = 5;
constexpr std::chrono::seconds kLockoutTime{60};
// Failed admin logins across all hosts within kFailureWindow beyond which only hosts
// that have not failed are let try.
constexpr int64_t kGlobalLoginFailures = 30;
constexpr std::chrono::seconds kFailureWindow{60};
// Wrong access codes from one host within kFailureWindow that make the store refuse
// its codes, unchecked, for kCodeLockTime.
constexpr int64_t kCodeFailures = 10;
constexpr std::chrono::seconds kCodeLockTime{60};
// Log lines each kind of failure may write within kFailureWindow; the lines held back
// are counted in the next line written.
constexpr int kFailureLogLines = 20;
// Hosts whose failures are remembered, per kind; beyond it the longest quiet go first.
constexpr size_t kMaxTrackedClients = 4096;
// The file of the access codes' key, in the data directory. Never in a backup.
constexpr char kCodeKeyFile[] = "codes.key";

// Setup found a password already set (the check and the setting are one step).
inline const Error ErrPasswordAlreadySet = Error::make("admin password is already set");
// auth.json no longer holds what the store last read or wrote; nothing is saved over it.
inline const Error ErrAuthFileReplaced = Error::make(
    "auth: auth.json was replaced on disk (by a restore?) \xE2\x80\x94 restart the server to "
    "use it; credential changes are not saved until then");

// One issued access code as auth.json keeps it: exactly one of the two hashes is set.
struct techRecord {
  std::string ID;
  std::string Name;
  std::string CodeHash;  // the earlier form: plain SHA-256 of the code; left out when empty
  std::string CodeMAC;   // HMAC-SHA-256 of the code under the code key; left out when empty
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
  std::string CodeKeyID;  // codeKeyID of the key of every CodeMAC; left out while empty
  std::optional<std::vector<techRecord>> Techs;
  // The monitoring tokens, kept as the access codes are; left out until one is issued.
  std::optional<std::vector<techRecord>> Monitors;
};

json::Value toJSON(const techRecord& r);
Error fromJSON(const json::Value& v, techRecord& r);
json::Value toJSON(const authFile& f);
Error fromJSON(const json::Value& v, authFile& f);

// A new access code: "VSQ-", five characters, "-", five characters of the alphabet
// "ABCDEFGHJKMNPQRSTUVWXYZ23456789". Fails only when the random source does.
Result<std::string> randomCode();

// A new monitoring token: "VSM" and four groups of "-" and five characters of the
// access codes' alphabet. Fails only when the random source does.
Result<std::string> randomMonitorToken();
inline constexpr std::string_view kMonitorTokenPrefix = "VSM-";

// The earlier stored form: SHA-256 of the code with surrounding white space removed,
// as 64 lower-case hexadecimal characters. No case folding.
std::string codeHash(std::string_view code);
// The stored form: HMAC-SHA-256 under `key` of the code with surrounding white space
// removed, as 64 lower-case hexadecimal characters. No case folding.
std::string codeMAC(std::string_view key, std::string_view code);
// The short name of a code key that auth.json records: the first 8 bytes of its
// SHA-256, as 16 lower-case hexadecimal characters.
std::string codeKeyID(std::string_view key);

// Whether the access codes of `f` (say, the auth.json of a backup about to be
// restored) can be checked with the code key of the data directory `dataDir`: true
// when none of them is keyed (no codes, or only hashes of the earlier form) or when
// their key is the one in that directory; false when the directory has another key,
// none, or one that cannot be read. Then the codes must be issued again.
bool codesCheckableWith(const authFile& f, const std::string& dataDir);

// The client key of a remote address: the host part of "ip:port" or "[ip]:port"; the
// whole address when it does not split.
std::string clientKey(const std::string& addr);

class auth;

// Opens the store of a data directory: reads auth.json and the code key there. A
// missing auth.json gives the first-run state, a missing key file no key (one is made
// when a code needs it); any other read error is returned as it is, and content that
// does not decode gives "auth: corrupt <path>: <what is wrong>".
Result<std::unique_ptr<auth>> openAuth(const std::string& dataDir);

class auth {
 public:
  // Saves the pending last-use stamps and stops the stamp writer.
  ~auth();
  auth(const auth&) = delete;
  auth& operator=(const auth&) = delete;

  // True while no admin password is set (first-run state). Takes no lock.
  bool setupRequired() const;

  // Sets the admin password with a fresh salt and ends every session but the one
  // whose token is `keepSession` (none when it is empty). On a failed save the
  // earlier password and the sessions stay in effect and the error is returned.
  Error setAdminPassword(const std::string& password, const std::string& keepSession = {});
  // First-run setup as one step: sets the password only while none is set, else
  // ErrPasswordAlreadySet. Of two setups arriving together exactly one succeeds.
  Error setupAdminPassword(const std::string& password);
  // Whether the candidate matches, derived with the stored iteration count. A missing
  // or malformed stored hash makes every check fail.
  bool checkAdminPassword(const std::string& candidate) const;
  // checkAdminPassword, and when the candidate matches, a new session. No session
  // is made when the password changed while the candidate was being checked: the
  // candidate no longer matches. Nothing when it does not match; an error when the
  // random source fails.
  Result<std::optional<std::string>> loginSession(const std::string& candidate);

  // A new session token (64 hexadecimal characters), live for kSessionLife at most.
  Result<std::string> newSession();
  // Whether the token names a live session; a live one counts as used now.
  bool validSession(const std::string& token);
  void dropSession(const std::string& token);

  // The lock-out of the admin login, by client key (the client's host).
  // The time left of the client's lock, and whether it is locked.
  std::pair<std::chrono::nanoseconds, bool> lockedOut(const std::string& client) const;
  // lockedOut, and when the client may try, one login attempt is reserved for it
  // until recordFailure or clearFailures ends it. Attempts in progress count towards
  // the lock: with kLockoutFailures failures and attempts together a further attempt
  // is refused as if the lock had just begun, so that parallel guesses cannot outrun
  // the lock-out while their keys are derived. With kGlobalLoginFailures failures
  // and attempts in progress within kFailureWindow across all clients, only a client
  // with no failure and no attempt in progress may try; the others are refused until
  // the oldest of those failures leaves the window.
  std::pair<std::chrono::nanoseconds, bool> beginAttempt(const std::string& client);
  // One more failure (ending a reserved attempt), logged; the kLockoutFailures-th
  // locks the client for kLockoutTime and starts the count again.
  void recordFailure(const std::string& client);
  // Forgets the client's failures (after a successful login), ending its attempts.
  void clearFailures(const std::string& client);

  // Issues a code for the (already trimmed) name: its TechCode and the plain code.
  // Makes the code key first when there is none. On a failed save nothing is issued
  // and the error is returned.
  Result<std::pair<protocol::TechCode, std::string>> createTech(const std::string& name);
  // The technician whose code this is, stamping its "last_used" in memory; the stamp
  // reaches auth.json within about kLastUseSaveInterval (a failed save is retried
  // and logged, never reported to the caller). A hash of the earlier form that
  // matches is replaced by the keyed one, saved with the stamp. Empty text and false
  // when no code matches. With a client key, a wrong code counts against that client
  // (logged), and while the client is over its limit (codeLockedOut) every code it
  // presents is refused unchecked.
  std::pair<std::string, bool> checkTechCode(const std::string& code, const std::string& client = {});
  // The checks above for an event loop, which must never wait: nothing when a lock is
  // held elsewhere (auth.json or the code key being saved) or when the check would
  // itself write a file (a code of the earlier form to upgrade, with no key yet). Then
  // nothing has been changed or counted, and the caller asks again where it may wait.
  std::optional<bool> tryValidSession(const std::string& token);
  std::optional<std::pair<std::string, bool>> tryCheckTechCode(const std::string& code,
                                                               const std::string& client = {});
  // The time left before the client's codes are checked again, and whether they are
  // refused now.
  std::pair<std::chrono::nanoseconds, bool> codeLockedOut(const std::string& client) const;
  // Saves the pending last-use stamps now (a graceful stop); none pending: nothing.
  Error flushLastUse();
  // Every code in the order of issue; never null.
  std::vector<protocol::TechCode> listTechs() const;
  // Removes the code with this id, keeping the order of the others: false when no
  // code has it. The code is refused from now on even when saving the removal fails;
  // that error is returned so that the caller can say the removal may not last.
  Result<bool> revokeTech(const std::string& id);

  // Monitoring tokens: issued, listed and revoked as the access codes are, kept in a
  // list of their own. A token grants the metrics and the health details only, so it
  // is never accepted where an access code is. checkMonitorToken stamps "last_used"
  // and counts a wrong token against the client as a wrong code.
  Result<std::pair<protocol::TechCode, std::string>> createMonitor(const std::string& name);
  bool checkMonitorToken(const std::string& token, const std::string& client = {});
  std::vector<protocol::TechCode> listMonitors() const;
  Result<bool> revokeMonitor(const std::string& id);

  // Counts since start, for the metrics: failed admin logins, lock-outs they began,
  // wrong access codes and monitoring tokens.
  uint64_t failedLogins() const { return failedLogins_.load(std::memory_order_relaxed); }
  uint64_t lockouts() const { return lockouts_.load(std::memory_order_relaxed); }
  uint64_t wrongCodes() const { return wrongCodes_.load(std::memory_order_relaxed); }

  // Test hooks: the clock of sessions, the lock-out, the limits and code times, and
  // the iteration count of new password hashes. Set them before the store is shared.
  void TEST_setClock(std::function<Time()> clock) { clock_ = std::move(clock); }
  void TEST_setIterations(int64_t n) { iterations_ = n; }
  // The number of auth.json writes made so far.
  int TEST_saves() const { return saves_.load(); }
  // Clients whose wrong codes are remembered now.
  size_t TEST_codeClients() const;

 private:
  friend Result<std::unique_ptr<auth>> openAuth(const std::string& dataDir);

  struct session {
    Time expires;   // the absolute end
    Time lastUsed;  // the session ends kSessionIdle after it
  };
  struct failInfo {
    int64_t count = 0;    // failures since the last lock or success
    Time until{};         // end of the current lock; the zero time when never locked
    int64_t pending = 0;  // attempts begun and not yet ended
    Time last{};          // the latest failure
  };
  struct codeFails {
    int64_t count = 0;  // wrong codes since windowEnd - kFailureWindow
    Time windowEnd{};   // the count starts again from here
    Time until{};       // codes are refused unchecked until then
  };
  // The log lines of one kind: at most kFailureLogLines a kFailureWindow; the lines
  // held back are counted and named by the next line written.
  class logBudget {
   public:
    // Whether a line may be written now, and how many were held back before it.
    std::pair<bool, uint64_t> take(Time t);

   private:
    std::mutex mu_;  // guards the members below
    Time windowEnd_{};
    int lines_ = 0;
    uint64_t held_ = 0;
  };

  auth() = default;

  // One of the lists of issued codes in state_ (access codes, monitoring tokens).
  using codeList = std::optional<std::vector<techRecord>> authFile::*;
  // Issues a code made by `make` into `list`; see createTech.
  Result<std::pair<protocol::TechCode, std::string>> issue(codeList list, const std::string& name,
                                                           Result<std::string> (*make)());
  std::vector<protocol::TechCode> listOf(codeList list) const;
  Result<bool> revoke(codeList list, const std::string& id);

  // A fresh salt and the key derived from the password with it.
  Result<std::pair<std::string, std::string>> deriveNew(const std::string& password) const;
  // Sets the password fields and saves; restores them when the save fails. On
  // success every session but `keepSession`'s ends.
  // REQUIRES: fileMu_ and mu_ held.
  Error setPasswordLocked(const std::pair<std::string, std::string>& saltAndHash,
                          const std::string& keepSession);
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
  // Makes room in fails_ for one more client, dropping the longest quiet.
  // REQUIRES: mu_ held.
  void trimFailsLocked();
  // Adds a live session for `token`, dropping the sessions that have ended.
  // REQUIRES: mu_ held.
  void addSessionLocked(const std::string& token);
  // The failure record of `client`, made (within the bound) when there is none.
  // REQUIRES: mu_ held.
  failInfo& failsOfLocked(const std::string& client);

  // The checks, waiting for the locks or (mayWait false) not: see the try forms.
  std::optional<bool> checkSession(const std::string& token, bool mayWait);
  std::optional<std::pair<std::string, bool>> checkCode(const std::string& code, const std::string& client,
                                                         bool mayWait);

  // The code key, made and saved when there is none yet (takes keyMu_).
  Result<std::string> ensureCodeKey();
  // The code key and its id, or nothing while none has been made (takes keyMu_).
  std::optional<std::pair<std::string, std::string>> currentCodeKey() const;
  // Puts the keyed hash of a code that matched in its earlier form in place of it,
  // making the key first if need be. A failure leaves the earlier form working.
  void upgradeHash(const std::string& id, const std::string& legacy, std::string_view code);
  // Counts a wrong code from the client, and says whether it began a lock.
  // Takes codeMu_.
  bool noteWrongCode(const std::string& client, Time t);
  // A log line of a kind, unless its budget is spent.
  void logLimited(logBudget& budget, Time t, const std::string& line);

  // Constant after openAuth (the test hooks aside).
  std::string path_;
  std::string keyPath_;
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
  uint64_t passwordGen_ = 0;                  // changes with every password set
  std::map<std::string, session> sessions_;   // SHA-256 of the token -> its times
  std::map<std::string, failInfo> fails_;     // client key -> failed logins
  std::deque<Time> recentFails_;              // the latest failed logins, kGlobalLoginFailures at most
  int64_t attempts_ = 0;                      // login attempts in progress, all clients
  bool lastUsePending_ = false;               // state_ holds stamps not yet in auth.json
  bool stopping_ = false;                     // the store is going: the writer ends
  std::condition_variable wake_;              // the writer waits on it, with mu_

  // The code key, once made or read; never changes after.
  mutable std::mutex keyMu_;
  std::string codeKey_;    // guarded by keyMu_; empty: none yet
  std::string codeKeyID_;  // guarded by keyMu_

  // Wrong codes by client, the most recently wrong last in codeOrder_.
  mutable std::mutex codeMu_;
  std::list<std::string> codeOrder_;  // guarded by codeMu_
  std::unordered_map<std::string, std::pair<codeFails, std::list<std::string>::iterator>>
      codeFails_;  // guarded by codeMu_

  // Has its own synchronisation.
  logBudget loginLog_, codeLog_, lockLog_;  // failed logins, wrong codes, locks
  std::atomic<bool> replacedWarned_{false};
  std::atomic<int> saves_{0};
  // Whether state_ holds a password: set with it (under mu_), read without a lock.
  std::atomic<bool> passwordSet_{false};
  std::atomic<uint64_t> failedLogins_{0}, lockouts_{0}, wrongCodes_{0};
  std::thread writer_;  // the stamp writer; started by openAuth, joined by ~auth
};

}  // namespace tarrow::server
