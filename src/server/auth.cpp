/*
 * Holds the server's credentials: the administrator password as a salted PBKDF2 hash, login
 * sessions, and issued access codes and monitoring tokens kept as HMACs under a key stored in its
 * own file. openAuth loads auth.json and the key file, then starts a background thread that
 * batches last-use stamps into later saves; the destructor stops that thread and flushes. Every
 * save holds fileMu_ and then mu_, and writeFileLocked refuses to overwrite an auth.json that
 * differs from the text last read or written. keyMu_ guards the code key and codeMu_ the
 * wrong-code table. Failed logins and wrong codes are throttled per client and, for logins,
 * globally, with rate-limited log lines.
 */
#include "server/auth.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>

#include "util/fsutil.h"
#include "util/json.h"
#include "util/log.h"
#include "util/random.h"
#include "util/rwlock.h"
#include "util/textcase.h"

namespace tarrow::server {

namespace {

// Takes `m`, or (mayWait false) only when it is free at once or within a moment: see
// the try forms.
template <class M>
std::unique_lock<M> take(M& m, bool mayWait) {
  // With mayWait the call blocks until the mutex is held, so the returned lock always owns it.
  if (mayWait) return std::unique_lock<M>(m);
  std::unique_lock<M> lock(m, std::defer_lock);
  // The returned lock converts to false when it was not acquired; callers test it that way and
  // then give up.
  lockBriefly(lock);
  return lock;
}

constexpr char kAuthFile[] = "auth.json";
// The salt is 16 random bytes, stored as 32 hex characters.
constexpr size_t kSaltBytes = 16;
// A 32-byte key is the full SHA-256 output, so the stored hash is 64 hex characters.
constexpr size_t kKeyBytes = 32;
// Session tokens are 32 random bytes, handed out as 64 hex characters.
constexpr size_t kTokenBytes = 32;
// Record IDs are 6 random bytes, which gives the 12 hex characters of an ID.
constexpr size_t kCodeIDBytes = 6;
// 31 characters: A to Z without I, L and O, then 2 to 9.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr size_t kPrefixLen = 9;  // "VSQ-" and the first group
// The code key is 32 bytes, written to its file as 64 hex characters.
constexpr size_t kCodeKeyBytes = 32;
// The key ID keeps the first 8 bytes of the key's SHA-256, which is 16 hex characters.
constexpr size_t kCodeKeyIDBytes = 8;

// An odd length or any non-hex character gives nothing; otherwise each pair becomes one byte, so
// "4f" yields the byte 0x4F.
std::optional<std::string> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

Error opensslError(const char* what) {
  // ERR_get_error takes the earliest queued OpenSSL error; the whole queue is cleared afterwards
  // so later calls do not report errors left over from this failure.
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::make(std::string("auth: ") + what + ": " + buf);
}

Result<std::string> authRandom(size_t n) {
  auto r = randomBytes(n);
  if (!r.ok()) return Error::wrap("auth: ", r.error());
  return r;
}

// PBKDF2-HMAC-SHA-256 of the password's bytes as given; nothing when it fails.
std::optional<std::string> deriveKey(std::string_view password, std::string_view salt, int64_t iters) {
  // The OpenSSL call takes an int count, so a stored count outside 1..INT_MAX yields no key and
  // the password simply does not match.
  if (iters < 1 || iters > INT_MAX) return std::nullopt;
  std::string key(kKeyBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iters), EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return key;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Equal texts compare in time that depends on their length only.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Texts of different lengths return false before any bytes are compared.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The key of a key file's text: 64 hexadecimal characters, white space around them.
std::optional<std::string> parseCodeKey(std::string_view text) {
  // Trimming accepts the trailing newline that ensureCodeKey writes after the hex.
  auto key = fromHex(trimSpace(text));
  if (!key || key->size() != kCodeKeyBytes) return std::nullopt;
  return key;
}

bool hasKeyedCodes(const authFile& f) {
  auto keyed = [](const std::optional<std::vector<techRecord>>& l) {
    // A record counts as keyed when its CodeMAC is non-empty; an absent list counts as having
    // none.
    return l && std::any_of(l->begin(), l->end(), [](const techRecord& r) { return !r.CodeMAC.empty(); });
  };
  return keyed(f.Techs) || keyed(f.Monitors);
}

// Whether the candidate derives to the stored hash with the stored salt and count.
bool passwordMatches(const std::string& candidate, const std::string& saltHex, const std::string& hashHex,
                     int64_t iters) {
  // An empty stored hash means no password is set, so no candidate matches, not even an empty one.
  if (hashHex.empty()) return false;
  auto salt = fromHex(saltHex), want = fromHex(hashHex);
  // The stored hash must decode to exactly 32 bytes, the length deriveKey produces.
  if (!salt || !want || want->size() != kKeyBytes) return false;
  auto got = deriveKey(candidate, *salt, iters);
  return got && constantTimeEqual(*got, *want);
}

// A session is live only while both limits hold: before its absolute expiry and less than
// kSessionIdle after its last use. A far-off expiry does not help a session that has been idle too
// long.
bool sessionLive(Time expires, Time lastUsed, Time t) { return t < expires && t < lastUsed + kSessionIdle; }

protocol::TechCode viewOf(const techRecord& r) {
  // The view carries no CodeHash or CodeMAC, so listings never expose the stored forms of a code.
  return protocol::TechCode{r.ID, r.Name, r.Prefix, r.CreatedAt, r.LastUsed};
}

}  // namespace

// ---- auth.json ------------------------------------------------------------------------

json::Value toJSON(const techRecord& r) {
  json::Object o;
  // A record carries either the older unkeyed code_hash or the keyed code_hmac; whichever is empty
  // is omitted.
  o.put("id", r.ID).put("name", r.Name).putOmitEmpty("code_hash", r.CodeHash).putOmitEmpty("code_hmac", r.CodeMAC);
  o.put("prefix", r.Prefix);
  o.putTime("created_at", r.CreatedAt).putOptTime("last_used", r.LastUsed);
  return o.take();
}

Error fromJSON(const json::Value& v, techRecord& r) {
  return json::Reader(v)
      .get("id", r.ID)
      .get("name", r.Name)
      .get("code_hash", r.CodeHash)
      .get("code_hmac", r.CodeMAC)
      .get("prefix", r.Prefix)
      .get("created_at", r.CreatedAt)
      .get("last_used", r.LastUsed)
      .error();
}

json::Value toJSON(const authFile& f) {
  json::Object o;
  o.putOmitEmpty("admin_salt", f.AdminSalt).putOmitEmpty("admin_hash", f.AdminHash);
  o.putOmitEmpty("iters", f.Iters).putOmitEmpty("code_key_id", f.CodeKeyID).put("techs", f.Techs);
  // The monitoring_tokens key is written only when that list exists.
  if (f.Monitors) o.put("monitoring_tokens", *f.Monitors);
  return o.take();
}

Error fromJSON(const json::Value& v, authFile& f) {
  return json::Reader(v)
      .get("admin_salt", f.AdminSalt)
      .get("admin_hash", f.AdminHash)
      .get("iters", f.Iters)
      .get("code_key_id", f.CodeKeyID)
      .get("techs", f.Techs)
      .get("monitoring_tokens", f.Monitors)
      .error();
}

// ---- Free functions ---------------------------------------------------------------------

Result<std::string> randomCode() {
  // Ten random bytes give ten characters, each kCodeAlphabet[b % 31]. For example, byte 200 gives
  // 200 % 31 = 14, which is 'R'. The result is "VSQ-", five characters, "-" and five characters:
  // 15 in all.
  auto raw = authRandom(10);
  if (!raw) return raw.error();
  std::string chars;
  for (unsigned char b : *raw) chars += kCodeAlphabet[b % kCodeAlphabet.size()];
  return "VSQ-" + chars.substr(0, 5) + "-" + chars.substr(5);
}

// This is the unkeyed form. Trimming lets a code pasted with a trailing newline match.
std::string codeHash(std::string_view code) { return sha256Hex(trimSpace(code)); }

// HMAC-SHA-256 of the trimmed code under the code key, in hex.
std::string codeMAC(std::string_view key, std::string_view code) {
  code = trimSpace(code);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(code.data()),
            code.size(), md, &len)) {
    ERR_clear_error();
    return {};  // matches nothing
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The stored code_key_id tells which key made the stored MACs without storing the key itself.
std::string codeKeyID(std::string_view key) { return sha256Hex(key).substr(0, 2 * kCodeKeyIDBytes); }

// Returns true when no keyed code needs checking. Otherwise the key file in dataDir must parse and
// its ID must equal the recorded code_key_id; a missing or malformed key file gives false.
bool codesCheckableWith(const authFile& f, const std::string& dataDir) {
  if (!hasKeyedCodes(f)) return true;
  auto text = readFile(joinPath(dataDir, kCodeKeyFile));
  if (!text) return false;
  auto key = parseCodeKey(*text);
  return key && !f.CodeKeyID.empty() && codeKeyID(*key) == f.CodeKeyID;
}

// ---- Opening and saving ---------------------------------------------------------------

Result<std::unique_ptr<auth>> openAuth(const std::string& dataDir) {
  std::unique_ptr<auth> a(new auth());
  a->path_ = joinPath(dataDir, kAuthFile);
  auto text = readFile(a->path_);
  // A missing auth.json starts with empty state; any other read error stops opening.
  if (!text && !text.error().is(ErrNotExist)) return text.error();
  if (text) {
    // A file that does not decode stops opening instead of running with partial credentials.
    if (Error e = json::decodeInto(*text, a->state_))
      return Error::wrapped("auth: corrupt " + a->path_ + ": " + e.message(), e);
    // onDisk_ keeps the exact text read, which writeFileLocked compares with the disk before every
    // save.
    a->onDisk_ = std::move(*text);
  }
  a->passwordSet_ = !a->state_.AdminHash.empty();
  a->keyPath_ = joinPath(dataDir, kCodeKeyFile);
  auto keyText = readFile(a->keyPath_);
  // A missing key file is allowed: ensureCodeKey creates it when the first code is issued or
  // upgraded.
  if (!keyText && !keyText.error().is(ErrNotExist)) return keyText.error();
  if (keyText) {
    auto key = parseCodeKey(*keyText);
    if (!key) return Error::make("auth: corrupt " + a->keyPath_ + ": not a 32-byte key in hexadecimal");
    a->codeKey_ = std::move(*key);
    a->codeKeyID_ = codeKeyID(a->codeKey_);
  }
  // A mismatched or missing key is only logged: the server still runs, but those keyed codes can
  // never match.
  if (hasKeyedCodes(a->state_) && (a->codeKey_.empty() || a->codeKeyID_ != a->state_.CodeKeyID))
    logf("WARNING: auth: the access codes in {} were made with a key that {} does not hold; they cannot be "
         "checked here and must be issued again",
         a->path_, a->keyPath_);
  try {
    // The thread starts last, once all state is set. It holds a raw pointer, which is safe only
    // because the destructor joins it before the object goes.
    a->writer_ = std::thread([p = a.get()] { p->lastUseWriter(); });
  } catch (const std::system_error& e) {
    // std::thread throws std::system_error when no thread can be started; that becomes an opening
    // error.
    return Error::make(std::string("auth: starting the last-use writer: ") + e.what());
  }
  return a;
}

auth::~auth() {
  {
    // stopping_ is set under mu_ so the writer's wait predicates see it and the thread returns.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  (void)flushLastUse();
}

// Waits until a stamp is pending, then until at least kLastUseSaveInterval has passed since the
// last save, so there is at most one save per interval however many codes are used.
void auth::lastUseWriter() {
  std::unique_lock lock(mu_);
  auto last = std::chrono::steady_clock::now() - kLastUseSaveInterval;  // the first save goes at once
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || lastUsePending_; });
    // wait_until returns the predicate's value, which is true only when stopping.
    if (wake_.wait_until(lock, last + kLastUseSaveInterval, [&] { return stopping_; })) return;
    // mu_ is released because flushLastUse takes fileMu_ and then mu_ itself; keeping it would
    // break that order.
    lock.unlock();
    (void)flushLastUse();
    last = std::chrono::steady_clock::now();
    lock.lock();
  }
}

Error auth::flushLastUse() {
  // fileMu_ comes before mu_, the same order as every other save. The snapshot is taken under mu_
  // and the disk write happens outside it, so code checks are not held up by I/O.
  std::lock_guard files(fileMu_);
  std::string data;
  {
    std::lock_guard lock(mu_);
    if (!lastUsePending_) return {};
    data = json::encodeIndent(toJSON(state_));
    // Clearing the flag with the snapshot means a stamp made during the write sets it again and is
    // saved next round.
    lastUsePending_ = false;
  }
  Error e = writeFileLocked(data);
  if (!e) {
    lastUseFailing_ = false;
    return {};
  }
  if (e.is(ErrAuthFileReplaced)) {
    // Here pending stays cleared, so the writer does not keep retrying against a file it will not
    // overwrite.
    warnIfReplaced(e);  // nothing is saved over the restored file: the stamps stay in memory
    return e;
  }
  {
    std::lock_guard lock(mu_);
    lastUsePending_ = true;  // tried again a second later
  }
  // A run of failures logs only once; the next success resets lastUseFailing_.
  if (!lastUseFailing_) logf("WARNING: saving the access codes' last use to {}: {}", path_, e.message());
  lastUseFailing_ = true;
  return e;
}

Error auth::saveLocked() {
  // Callers hold fileMu_ and mu_. A full save carries any pending stamps too, so pending is
  // cleared on success.
  Error e = writeFileLocked(json::encodeIndent(toJSON(state_)));
  if (!e) lastUsePending_ = false;
  return e;
}

Error auth::writeFileLocked(const std::string& data) {
  // Never save over a file that something else has put there since it was read.
  auto current = readFile(path_);
  std::optional<std::string> disk;
  if (current)
    disk = std::move(*current);
  else if (!current.error().is(ErrNotExist))
    return current.error();
  // Two absent files compare equal, so a file that never existed and still does not passes. A file
  // that appeared or changed since it was read gives ErrAuthFileReplaced.
  if (disk != onDisk_) return ErrAuthFileReplaced;

  // saves_ counts write attempts, counted before the write whether it succeeds or not.
  ++saves_;
  Error e = writeFileAtomic(path_, data, 0600);
  if (!e) {
    onDisk_ = std::move(data);
    return {};
  }
  // A failure after the rename (the directory sync) leaves the new content in place.
  auto after = readFile(path_);
  // Adopting the text that reached the disk keeps the next save from being refused as a replaced
  // file.
  if (after && *after == data) onDisk_ = std::move(data);
  return e;
}

void auth::warnIfReplaced(const Error& e) {
  // exchange makes the warning appear at most once per process.
  if (e.is(ErrAuthFileReplaced) && !replacedWarned_.exchange(true))
    logf("WARNING: {} changed on disk since it was read; credential changes are not saved over it "
         "until the server is restarted",
         path_);
}

// ---- The admin password ----------------------------------------------------------------

Result<std::pair<std::string, std::string>> auth::deriveNew(const std::string& password) const {
  // Each new password gets a fresh salt. The current iterations_ count is used, and
  // setPasswordLocked stores it alongside the hash.
  auto salt = authRandom(kSaltBytes);
  if (!salt) return salt.error();
  auto key = deriveKey(password, *salt, iterations_);
  if (!key) return opensslError("deriving the password key");
  return std::make_pair(hexEncode(*salt), hexEncode(*key));
}

Error auth::setPasswordLocked(const std::pair<std::string, std::string>& saltAndHash,
                              const std::string& keepSession) {
  // Callers hold fileMu_ and mu_. On a failed save the three fields are restored, so memory keeps
  // matching what is on disk.
  authFile before = state_;
  state_.AdminSalt = saltAndHash.first;
  state_.AdminHash = saltAndHash.second;
  state_.Iters = iterations_;
  Error e = saveLocked();
  if (e) {
    state_.AdminSalt = before.AdminSalt;
    state_.AdminHash = before.AdminHash;
    state_.Iters = before.Iters;
    return e;
  }
  passwordSet_ = true;
  // Whoever knew the old password keeps nothing it opened.
  ++passwordGen_;
  // Map keys are hashes and never empty, so an empty keepSession erases every session.
  std::erase_if(sessions_, [&](const auto& s) { return s.first != keepSession; });
  return {};
}

Error auth::setAdminPassword(const std::string& password, const std::string& keepSession) {
  auto derived = deriveNew(password);  // the slow part, before the lock
  if (!derived) return derived.error();
  // The session map is keyed by token hashes, so the kept token is hashed before it is compared.
  const std::string keep = keepSession.empty() ? std::string() : sha256Hex(keepSession);
  Error e;
  {
    std::scoped_lock lock(fileMu_, mu_);
    e = setPasswordLocked(*derived, keep);
  }
  warnIfReplaced(e);
  return e;
}

Error auth::setupAdminPassword(const std::string& password) {
  auto derived = deriveNew(password);
  if (!derived) return derived.error();
  Error e;
  {
    std::scoped_lock lock(fileMu_, mu_);
    // Checked under the locks, so of two concurrent setups only one saves; the other gets
    // ErrPasswordAlreadySet after its derivation was done for nothing.
    if (!state_.AdminHash.empty()) return ErrPasswordAlreadySet;
    e = setPasswordLocked(*derived, {});
  }
  warnIfReplaced(e);
  return e;
}

// passwordSet_ starts from the stored hash at open and becomes true when a password is saved.
bool auth::setupRequired() const { return !passwordSet_; }

// The stored values are copied under mu_, and the slow PBKDF2 runs outside it, so other credential
// calls are not held up.
bool auth::checkAdminPassword(const std::string& candidate) const {
  std::string saltHex, hashHex;
  int64_t iters;
  {
    std::lock_guard lock(mu_);
    saltHex = state_.AdminSalt;
    hashHex = state_.AdminHash;
    iters = state_.Iters;
  }
  return passwordMatches(candidate, saltHex, hashHex, iters);  // outside the lock
}

// Gives an empty optional for a wrong password and an error only when no random token can be made.
// gen catches a password change made between the check and the session's creation.
Result<std::optional<std::string>> auth::loginSession(const std::string& candidate) {
  std::string saltHex, hashHex;
  int64_t iters;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    saltHex = state_.AdminSalt;
    hashHex = state_.AdminHash;
    iters = state_.Iters;
    gen = passwordGen_;
  }
  if (!passwordMatches(candidate, saltHex, hashHex, iters)) return std::optional<std::string>();
  auto raw = authRandom(kTokenBytes);
  if (!raw) return raw.error();
  std::string token = hexEncode(*raw);
  std::lock_guard lock(mu_);
  if (gen != passwordGen_) return std::optional<std::string>();  // changed meanwhile: the old one no longer opens
  addSessionLocked(token);
  return std::optional<std::string>(std::move(token));
}

// ---- Sessions ---------------------------------------------------------------------------
// The map is keyed by the SHA-256 of each token, so looking a token up reveals
// nothing about the tokens it holds through its timing.

void auth::addSessionLocked(const std::string& token) {
  // Dead sessions are pruned on each addition, so abandoned ones do not pile up. A new session
  // expires kSessionLife from now, and its last use is now.
  Time t = clock_();
  std::erase_if(sessions_, [&](const auto& s) { return !sessionLive(s.second.expires, s.second.lastUsed, t); });
  sessions_[sha256Hex(token)] = session{t + kSessionLife, t};
}

Result<std::string> auth::newSession() {
  auto raw = authRandom(kTokenBytes);
  if (!raw) return raw.error();
  std::string token = hexEncode(*raw);
  std::lock_guard lock(mu_);
  addSessionLocked(token);
  return token;
}

// With mayWait the lock is always taken, so checkSession never returns nullopt here.
bool auth::validSession(const std::string& token) { return *checkSession(token, true); }
// Returns nullopt when mu_ could not be taken at once or within a moment.
std::optional<bool> auth::tryValidSession(const std::string& token) { return checkSession(token, false); }

std::optional<bool> auth::checkSession(const std::string& token, bool mayWait) {
  // The hash and the time are computed before the lock, which keeps the hold short.
  std::string key = sha256Hex(token);
  Time t = clock_();
  auto lock = take(mu_, mayWait);
  if (!lock) return std::nullopt;
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return false;
  if (!sessionLive(it->second.expires, it->second.lastUsed, t)) {
    // An expired session found on lookup is removed at once.
    sessions_.erase(it);
    return false;
  }
  // t was read before the lock, so a concurrent check may already have stored a later time; max
  // keeps lastUsed from moving backwards.
  it->second.lastUsed = std::max(it->second.lastUsed, t);
  return true;
}

void auth::dropSession(const std::string& token) {
  // Dropping an unknown token does nothing.
  std::string key = sha256Hex(token);
  std::lock_guard lock(mu_);
  sessions_.erase(key);
}

// ---- Failures and their log ---------------------------------------------------------------

std::pair<bool, uint64_t> auth::logBudget::take(Time t) {
  std::lock_guard lock(mu_);
  // Fixed windows: at most kFailureLogLines lines per kFailureWindow. Further lines only increase
  // held_, and the first line written afterwards returns that count and resets it.
  if (t >= windowEnd_) {
    windowEnd_ = t + kFailureWindow;
    lines_ = 0;
  }
  if (lines_ >= kFailureLogLines) {
    ++held_;
    return {false, 0};
  }
  ++lines_;
  return {true, std::exchange(held_, 0)};
}

void auth::logLimited(logBudget& budget, Time t, const std::string& line) {
  auto [write, held] = budget.take(t);
  if (!write) return;
  // If three lines were held back, the next written line ends with "(3 earlier lines like it not
  // logged)".
  if (held > 0)
    logf("{} ({} earlier lines like it not logged)", line, held);
  else
    logLine(line);
}

void auth::trimFailsLocked() {
  // Called before a new client is added when the table is full. If every tracked client has an
  // attempt pending, nothing is removed.
  if (fails_.size() < kMaxTrackedClients) return;
  // The client that failed longest ago goes; one with an attempt in progress stays.
  auto oldest = fails_.end();
  for (auto it = fails_.begin(); it != fails_.end(); ++it)
    if (it->second.pending == 0 && (oldest == fails_.end() || it->second.last < oldest->second.last)) oldest = it;
  if (oldest != fails_.end()) fails_.erase(oldest);
}

std::pair<std::chrono::nanoseconds, bool> auth::lockedOut(const std::string& client) const {
  Time t = clock_();
  std::lock_guard lock(mu_);
  auto it = fails_.find(client);
  // Only reads: unlike beginAttempt, an unknown client gets no entry.
  if (it == fails_.end() || it->second.until <= t) return {std::chrono::nanoseconds(0), false};
  return {it->second.until - t, true};
}

namespace {

// Failed logins of `recent` within the window that ends at `t`, and the oldest of them.
std::pair<int64_t, Time> failuresInWindow(const std::deque<Time>& recent, Time t) {
  int64_t n = 0;
  Time oldest{};
  for (Time f : recent)
    if (f > t - kFailureWindow && n++ == 0) oldest = f;
  return {n, oldest};
}

}  // namespace

auth::failInfo& auth::failsOfLocked(const std::string& client) {
  // Creates an empty entry for a new client, trimming the table first.
  auto it = fails_.find(client);
  if (it == fails_.end()) {
    trimFailsLocked();  // a new client: the map stays bounded
    it = fails_.emplace(client, failInfo{}).first;
  }
  return it->second;
}

// Returns the wait and whether the attempt is refused. Pending attempts count toward the client's
// limit, so parallel guesses cannot pass kLockoutFailures before their results arrive: with count
// 3, pending 2 and a limit of 5, a sixth is refused.
std::pair<std::chrono::nanoseconds, bool> auth::beginAttempt(const std::string& client) {
  Time t = clock_();
  std::lock_guard lock(mu_);
  failInfo& f = failsOfLocked(client);
  if (f.until > t) return {f.until - t, true};
  // As if the lock had begun an instant ago.
  if (f.count + f.pending >= kLockoutFailures) return {kLockoutTime - std::chrono::nanoseconds(1), true};
  // Beyond the global limit only a client that has not failed may try, one attempt
  // at a time: the administrator's own host is never held back by others' guesses.
  auto [recent, oldest] = failuresInWindow(recentFails_, t);
  // A default last time means the client has never failed.
  bool clean = f.count == 0 && f.pending == 0 && f.last == Time{};
  if (recent + attempts_ >= kGlobalLoginFailures && !clean)
    return {recent > 0 ? oldest + kFailureWindow - t : std::chrono::nanoseconds(kFailureWindow), true};
  // Each attempt begun here is ended by recordFailure or clearFailures, which undo these two
  // counts.
  ++f.pending;
  ++attempts_;
  return {std::chrono::nanoseconds(0), false};
}

void auth::recordFailure(const std::string& client) {
  Time t = clock_();
  bool locked = false, globalBegan = false;
  {
    std::lock_guard lock(mu_);
    failInfo& f = failsOfLocked(client);
    if (f.pending > 0) {
      --f.pending;
      --attempts_;
    }
    f.last = t;
    // Reaching the limit locks the client for kLockoutTime and zeroes the count, so after the lock
    // a fresh round of attempts begins.
    if (++f.count >= kLockoutFailures) {
      f.until = t + kLockoutTime;
      f.count = 0;
      locked = true;
    }
    int64_t before = failuresInWindow(recentFails_, t).first;
    recentFails_.push_back(t);
    while (recentFails_.size() > static_cast<size_t>(kGlobalLoginFailures)) recentFails_.pop_front();
    // True only for the failure that crosses the threshold, so the global warning is logged once
    // per crossing.
    globalBegan = before < kGlobalLoginFailures && failuresInWindow(recentFails_, t).first >= kGlobalLoginFailures;
  }
  // These are plain counters, so relaxed ordering is enough.
  failedLogins_.fetch_add(1, std::memory_order_relaxed);
  if (locked) lockouts_.fetch_add(1, std::memory_order_relaxed);
  // The host only: never what was tried.
  logLimited(loginLog_, t, fmt::format("WARNING: auth: failed admin login from {}", client));
  if (locked)
    logLimited(lockLog_, t,
               fmt::format("WARNING: auth: admin login from {} locked for {} seconds after {} failed attempts", client,
                           kLockoutTime.count(), kLockoutFailures));
  if (globalBegan)
    logLimited(lockLog_, t,
               fmt::format("WARNING: auth: {} failed admin logins within {} seconds; until they are fewer, only hosts "
                           "that have not failed may try",
                           kGlobalLoginFailures, kFailureWindow.count()));
}

// A successful login releases this attempt's pending count and forgets the client's failures; only
// an entry with other attempts still in flight is kept.
void auth::clearFailures(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = fails_.find(client);
  if (it == fails_.end()) return;
  failInfo& f = it->second;
  if (f.pending > 0) {
    --f.pending;
    --attempts_;
  }
  if (f.pending > 0)
    f = failInfo{0, Time{}, f.pending, Time{}};  // other attempts of the client still run
  else
    fails_.erase(it);
}

// codeOrder_ lists clients from least to most recently wrong, and each map entry holds its own
// position in that list, so splice can move a client to the back without invalidating any stored
// iterator.
bool auth::noteWrongCode(const std::string& client, Time t) {
  std::lock_guard lock(codeMu_);
  auto it = codeFails_.find(client);
  if (it == codeFails_.end()) {
    if (codeFails_.size() >= kMaxTrackedClients) {  // the client wrong longest ago goes
      codeFails_.erase(codeOrder_.front());
      codeOrder_.pop_front();
    }
    codeOrder_.push_back(client);
    it = codeFails_.emplace(client, std::make_pair(codeFails{}, std::prev(codeOrder_.end()))).first;
  } else {
    codeOrder_.splice(codeOrder_.end(), codeOrder_, it->second.second);
  }
  codeFails& f = it->second.first;
  if (t >= f.windowEnd) {
    f.count = 0;
    f.windowEnd = t + kFailureWindow;
  }
  // Returns true only for the call that reaches kCodeFailures within the window.
  if (++f.count < kCodeFailures) return false;
  f.until = t + kCodeLockTime;
  f.count = 0;
  // Ending the window now makes the first wrong code after the lock start a new window with a
  // count of 1.
  f.windowEnd = t;
  return true;
}

std::pair<std::chrono::nanoseconds, bool> auth::codeLockedOut(const std::string& client) const {
  Time t = clock_();
  std::lock_guard lock(codeMu_);
  auto it = codeFails_.find(client);
  // Only reads: an unknown client is never locked and gets no entry.
  if (it == codeFails_.end() || it->second.first.until <= t) return {std::chrono::nanoseconds(0), false};
  return {it->second.first.until - t, true};
}

size_t auth::TEST_codeClients() const {
  // Reports the size of the wrong-code table, which noteWrongCode keeps to kMaxTrackedClients.
  std::lock_guard lock(codeMu_);
  return codeFails_.size();
}

// ---- The code key ---------------------------------------------------------------------------

std::optional<std::pair<std::string, std::string>> auth::currentCodeKey() const {
  std::lock_guard lock(keyMu_);
  // There is no key until one was loaded at open or made by ensureCodeKey.
  if (codeKey_.empty()) return std::nullopt;
  return std::make_pair(codeKey_, codeKeyID_);
}

Result<std::string> auth::ensureCodeKey() {
  std::lock_guard lock(keyMu_);
  // Returns the key in memory when there is one. Otherwise the key file is written first, and only
  // after that is the key kept, so no MAC is ever made under a key that is not on disk.
  if (!codeKey_.empty()) return codeKey_;
  auto key = authRandom(kCodeKeyBytes);
  if (!key) return key.error();
  // Its own file, readable by the server alone; it never goes into a backup.
  if (Error e = writeFileAtomic(keyPath_, hexEncode(*key) + "\n", 0600))
    return Error::wrap("auth: saving the access-code key: ", e);
  codeKey_ = std::move(*key);
  codeKeyID_ = codeKeyID(codeKey_);
  return codeKey_;
}

// ---- Access codes -------------------------------------------------------------------------

Result<std::pair<protocol::TechCode, std::string>> auth::createTech(const std::string& name) {
  return issue(&authFile::Techs, name, randomCode);
}

Result<std::pair<protocol::TechCode, std::string>> auth::issue(codeList list, const std::string& name,
                                                                Result<std::string> (*make)()) {
  // The key file is written before auth.json can name its ID.
  auto key = ensureCodeKey();
  if (!key) return key.error();
  auto code = make();
  if (!code) return code.error();
  auto id = authRandom(kCodeIDBytes);
  if (!id) return id.error();
  // Only the MAC and the 9-character prefix are stored, never the code; the code is returned once
  // to the caller.
  techRecord rec{hexEncode(*id), name, {}, codeMAC(*key, *code), code->substr(0, kPrefixLen), clock_(), std::nullopt};
  const std::string keyID = codeKeyID(*key);
  Error e;
  {
    std::scoped_lock lock(fileMu_, mu_);
    // Remembering whether the list existed lets a failed save restore an absent list rather than
    // an empty one.
    bool hadList = (state_.*list).has_value();
    std::string keyBefore = state_.CodeKeyID;
    if (!hadList) (state_.*list).emplace();
    (state_.*list)->push_back(rec);
    // Each issue records the key ID, which is what codesCheckableWith and openAuth compare against
    // the key file.
    state_.CodeKeyID = keyID;
    e = saveLocked();
    if (e) {  // the code is never shown, so it is not kept either
      (state_.*list)->pop_back();
      if (!hadList) (state_.*list).reset();
      state_.CodeKeyID = keyBefore;
    }
  }
  if (e) {
    warnIfReplaced(e);
    return e;
  }
  return std::make_pair(viewOf(rec), std::move(*code));
}

std::pair<std::string, bool> auth::checkTechCode(const std::string& code, const std::string& client) {
  // With mayWait, checkCode never returns nullopt.
  return *checkCode(code, client, true);
}

std::optional<std::pair<std::string, bool>> auth::tryCheckTechCode(const std::string& code, const std::string& client) {
  return checkCode(code, client, false);
}

// Returns the record's name and true on a match, and an empty name and false on a miss or a
// locked-out client. The try form gives nullopt when a lock is busy, or when an older code's
// upgrade would first have to create the key file.
std::optional<std::pair<std::string, bool>> auth::checkCode(const std::string& code, const std::string& client,
                                                            bool mayWait) {
  Time t = clock_();
  // Past its limit a client's codes are not even looked at, so guessing goes no faster.
  if (!client.empty() && codeLockedOut(client).second) return std::pair<std::string, bool>{{}, false};
  // Both forms are computed before the lock; they cost about a microsecond each.
  const std::string_view trimmed = trimSpace(code);
  std::optional<std::pair<std::string, std::string>> key;
  {
    auto lock = take(keyMu_, mayWait);  // held while the key file is written
    if (!lock) return std::nullopt;
    if (!codeKey_.empty()) key.emplace(codeKey_, codeKeyID_);
  }
  // Without a key the MAC is empty, and keyed comparisons are skipped.
  const std::string mac = key ? codeMAC(key->first, trimmed) : std::string();
  const std::string legacy = codeHash(trimmed);
  std::string name, upgradeID;
  bool found = false, wake = false;
  {
    auto lock = take(mu_, mayWait);  // held while auth.json is written
    if (!lock) return std::nullopt;
    if (state_.Techs) {
      for (techRecord& r : *state_.Techs) {
        // Stored forms are compared in constant time against the candidate's MAC, or its legacy
        // hash, until one matches.
        bool keyed = !mac.empty() && !r.CodeMAC.empty() && constantTimeEqual(r.CodeMAC, mac);
        bool earlier = !keyed && !r.CodeHash.empty() && constantTimeEqual(r.CodeHash, legacy);
        if (!keyed && !earlier) continue;
        if (earlier && !key && !mayWait) return std::nullopt;  // its upgrade writes the key file first
        found = true;
        r.LastUsed = t;
        name = r.Name;
        if (earlier && key) {  // the keyed form takes its place, saved with the stamp
          r.CodeMAC = mac;
          r.CodeHash.clear();
          state_.CodeKeyID = key->second;
        } else if (earlier) {
          // Without a key the upgrade runs after mu_ is released, because ensureCodeKey takes
          // keyMu_ and writes a file.
          upgradeID = r.ID;  // once there is a key
        }
        // The writer is woken only when nothing was pending; otherwise it is already on its way.
        wake = !lastUsePending_;  // the writer saves it (a failed save is no reason to refuse the code)
        lastUsePending_ = true;
        break;
      }
    }
  }
  // A miss is counted, noted against the client and logged, subject to the log budget.
  if (!found) {
    wrongCodes_.fetch_add(1, std::memory_order_relaxed);
    bool locked = !client.empty() && noteWrongCode(client, t);
    const std::string from = client.empty() ? std::string() : " from " + client;
    logLimited(codeLog_, t, "WARNING: auth: wrong access code" + from);  // never the code itself
    if (locked)
      logLimited(lockLog_, t,
                 fmt::format("WARNING: auth: access codes from {} refused for {} seconds after {} wrong codes", client,
                             kCodeLockTime.count(), kCodeFailures));
    return std::pair<std::string, bool>{{}, false};
  }
  if (!upgradeID.empty()) {
    // Runs outside mu_ and marks a save pending, which is why the writer is woken.
    upgradeHash(upgradeID, legacy, trimmed);
    wake = true;
  }
  if (wake) wake_.notify_one();
  return std::pair{name, true};
}

// Between the two locks the record may have been revoked or already upgraded, so it is looked up
// again by ID and unchanged legacy hash. No match leaves things as they are.
void auth::upgradeHash(const std::string& id, const std::string& legacy, std::string_view code) {
  auto key = ensureCodeKey();
  if (!key) {
    // On failure the older hash stays in place, and the code still works in that form.
    logLimited(codeLog_, clock_(), "WARNING: " + key.error().message() + "; access codes stay in their earlier form");
    return;
  }
  const std::string mac = codeMAC(*key, code);
  std::lock_guard lock(mu_);
  if (!state_.Techs) return;
  for (techRecord& r : *state_.Techs) {
    if (r.ID != id || r.CodeHash != legacy) continue;
    r.CodeMAC = mac;
    r.CodeHash.clear();
    state_.CodeKeyID = codeKeyID(*key);
    lastUsePending_ = true;
    return;
  }
}

std::vector<protocol::TechCode> auth::listTechs() const { return listOf(&authFile::Techs); }

Result<bool> auth::revokeTech(const std::string& id) { return revoke(&authFile::Techs, id); }

// Views are copied under mu_; an absent list gives an empty vector.
std::vector<protocol::TechCode> auth::listOf(codeList list) const {
  std::lock_guard lock(mu_);
  std::vector<protocol::TechCode> out;
  if (state_.*list)
    for (const auto& r : *(state_.*list)) out.push_back(viewOf(r));
  return out;
}

// Returns false, with nothing saved, when the list is absent or the ID is unknown; a failed save
// returns its error.
Result<bool> auth::revoke(codeList list, const std::string& id) {
  Error e;
  {
    std::scoped_lock lock(fileMu_, mu_);
    auto& codes = state_.*list;
    if (!codes) return false;
    auto it = std::find_if(codes->begin(), codes->end(), [&](const techRecord& r) { return r.ID == id; });
    if (it == codes->end()) return false;
    codes->erase(it);
    e = saveLocked();
  }
  if (e) {
    warnIfReplaced(e);
    return e;
  }
  return true;
}

// ---- Monitoring tokens ---------------------------------------------------------------------

Result<std::string> randomMonitorToken() {
  // Twenty random bytes map through kCodeAlphabet as in randomCode. A '-' goes before characters
  // 0, 5, 10 and 15, adding four groups of five after the leading prefix characters.
  auto raw = authRandom(20);
  if (!raw) return raw.error();
  std::string t(kMonitorTokenPrefix.substr(0, 3));
  for (size_t i = 0; i < raw->size(); ++i) {
    if (i % 5 == 0) t += '-';
    t += kCodeAlphabet[(*raw)[i] % kCodeAlphabet.size()];
  }
  return t;
}

Result<std::pair<protocol::TechCode, std::string>> auth::createMonitor(const std::string& name) {
  return issue(&authFile::Monitors, name, randomMonitorToken);
}

std::vector<protocol::TechCode> auth::listMonitors() const { return listOf(&authFile::Monitors); }

Result<bool> auth::revokeMonitor(const std::string& id) { return revoke(&authFile::Monitors, id); }

// Only the keyed form is checked, and there is no try form. Wrong tokens count toward the same
// per-client code lock as access codes, but reaching that lock here writes no lock line.
bool auth::checkMonitorToken(const std::string& token, const std::string& client) {
  Time t = clock_();
  // Only what could be a token is looked at (and counted when wrong): a technician's
  // code on the health check is no guess.
  const std::string_view trimmed = trimSpace(token);
  if (!trimmed.starts_with(kMonitorTokenPrefix)) return false;
  if (!client.empty() && codeLockedOut(client).second) return false;
  const auto key = currentCodeKey();
  if (!key) return false;  // no token was ever issued
  // The full trimmed token, prefix included, is what the MAC covers.
  const std::string mac = codeMAC(key->first, trimmed);
  bool found = false, wake = false;
  {
    std::lock_guard lock(mu_);
    if (state_.Monitors) {
      for (techRecord& r : *state_.Monitors) {
        if (r.CodeMAC.empty() || !constantTimeEqual(r.CodeMAC, mac)) continue;
        found = true;
        r.LastUsed = t;
        // As in checkCode, the writer is woken only when no save was already pending.
        wake = !lastUsePending_;
        lastUsePending_ = true;
        break;
      }
    }
  }
  if (!found) {
    wrongCodes_.fetch_add(1, std::memory_order_relaxed);
    if (!client.empty()) noteWrongCode(client, t);
    logLimited(codeLog_, t, "WARNING: auth: wrong monitoring token" + (client.empty() ? "" : " from " + client));
    return false;
  }
  if (wake) wake_.notify_one();
  return true;
}

}  // namespace tarrow::server
