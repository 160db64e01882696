#include "server/auth.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "util/fsutil.h"
#include "util/json.h"
#include "util/log.h"
#include "util/random.h"
#include "util/textcase.h"

namespace tarrow::server {

namespace {

constexpr char kAuthFile[] = "auth.json";
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr size_t kTokenBytes = 32;
constexpr size_t kCodeIDBytes = 6;
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr size_t kPrefixLen = 9;  // "VSQ-" and the first group

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

protocol::TechCode viewOf(const techRecord& r) {
  return protocol::TechCode{r.ID, r.Name, r.Prefix, r.CreatedAt, r.LastUsed};
}

}  // namespace

// ---- auth.json ------------------------------------------------------------------------

json::Value toJSON(const techRecord& r) {
  json::Object o;
  o.put("id", r.ID).put("name", r.Name).put("code_hash", r.CodeHash).put("prefix", r.Prefix);
  o.putTime("created_at", r.CreatedAt).putOptTime("last_used", r.LastUsed);
  return o.take();
}

Error fromJSON(const json::Value& v, techRecord& r) {
  return json::Reader(v)
      .get("id", r.ID)
      .get("name", r.Name)
      .get("code_hash", r.CodeHash)
      .get("prefix", r.Prefix)
      .get("created_at", r.CreatedAt)
      .get("last_used", r.LastUsed)
      .error();
}

json::Value toJSON(const authFile& f) {
  json::Object o;
  o.putOmitEmpty("admin_salt", f.AdminSalt).putOmitEmpty("admin_hash", f.AdminHash);
  o.putOmitEmpty("iters", f.Iters).put("techs", f.Techs);
  return o.take();
}

Error fromJSON(const json::Value& v, authFile& f) {
  return json::Reader(v)
      .get("admin_salt", f.AdminSalt)
      .get("admin_hash", f.AdminHash)
      .get("iters", f.Iters)
      .get("techs", f.Techs)
      .error();
}

// ---- Free functions ---------------------------------------------------------------------

Result<std::string> randomCode() {
  auto raw = authRandom(10);
  if (!raw) return raw.error();
  std::string chars;
  for (unsigned char b : *raw) chars += kCodeAlphabet[b % kCodeAlphabet.size()];
  return "VSQ-" + chars.substr(0, 5) + "-" + chars.substr(5);
}

std::string codeHash(std::string_view code) { return sha256Hex(trimSpace(code)); }

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0, end = 0;  // the text between the first and the last non-space
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    json::Rune r = json::decodeRune(s.substr(i));
    bool space = r.valid && isSpaceRune(r.cp);
    if (!space) {
      if (!seen) begin = i, seen = true;
      end = i + r.len;
    }
    i += r.len;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

// ---- Opening and saving ---------------------------------------------------------------

Result<std::unique_ptr<auth>> openAuth(const std::string& dataDir) {
  std::unique_ptr<auth> a(new auth());
  a->path_ = joinPath(dataDir, kAuthFile);
  auto text = readFile(a->path_);
  if (!text && !text.error().is(ErrNotExist)) return text.error();
  if (text) {
    if (Error e = json::decodeInto(*text, a->state_))
      return Error::wrapped("auth: corrupt " + a->path_ + ": " + e.message(), e);
    a->onDisk_ = std::move(*text);
  }
  try {
    a->writer_ = std::thread([p = a.get()] { p->lastUseWriter(); });
  } catch (const std::system_error& e) {
    return Error::make(std::string("auth: starting the last-use writer: ") + e.what());
  }
  return a;
}

auth::~auth() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  (void)flushLastUse();
}

void auth::lastUseWriter() {
  std::unique_lock lock(mu_);
  auto last = std::chrono::steady_clock::now() - kLastUseSaveInterval;  // the first save goes at once
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || lastUsePending_; });
    if (wake_.wait_until(lock, last + kLastUseSaveInterval, [&] { return stopping_; })) return;
    lock.unlock();
    (void)flushLastUse();
    last = std::chrono::steady_clock::now();
    lock.lock();
  }
}

Error auth::flushLastUse() {
  std::lock_guard files(fileMu_);
  std::string data;
  {
    std::lock_guard lock(mu_);
    if (!lastUsePending_) return {};
    data = json::encodeIndent(toJSON(state_));
    lastUsePending_ = false;
  }
  Error e = writeFileLocked(data);
  if (!e) {
    lastUseFailing_ = false;
    return {};
  }
  if (e.is(ErrAuthFileReplaced)) {
    warnIfReplaced(e);  // nothing is saved over the restored file: the stamps stay in memory
    return e;
  }
  {
    std::lock_guard lock(mu_);
    lastUsePending_ = true;  // tried again a second later
  }
  if (!lastUseFailing_) logf("WARNING: saving the access codes' last use to {}: {}", path_, e.message());
  lastUseFailing_ = true;
  return e;
}

Error auth::saveLocked() {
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
  if (disk != onDisk_) return ErrAuthFileReplaced;

  ++saves_;
  Error e = writeFileAtomic(path_, data, 0600);
  if (!e) {
    onDisk_ = std::move(data);
    return {};
  }
  // A failure after the rename (the directory sync) leaves the new content in place.
  auto after = readFile(path_);
  if (after && *after == data) onDisk_ = std::move(data);
  return e;
}

void auth::warnIfReplaced(const Error& e) {
  if (e.is(ErrAuthFileReplaced) && !replacedWarned_.exchange(true))
    logf("WARNING: {} changed on disk since it was read; credential changes are not saved over it "
         "until the server is restarted",
         path_);
}

// ---- The admin password ----------------------------------------------------------------

Result<std::pair<std::string, std::string>> auth::deriveNew(const std::string& password) const {
  auto salt = authRandom(kSaltBytes);
  if (!salt) return salt.error();
  auto key = deriveKey(password, *salt, iterations_);
  if (!key) return opensslError("deriving the password key");
  return std::make_pair(hexEncode(*salt), hexEncode(*key));
}

Error auth::setPasswordLocked(const std::pair<std::string, std::string>& saltAndHash) {
  authFile before = state_;
  state_.AdminSalt = saltAndHash.first;
  state_.AdminHash = saltAndHash.second;
  state_.Iters = iterations_;
  Error e = saveLocked();
  if (e) {
    state_.AdminSalt = before.AdminSalt;
    state_.AdminHash = before.AdminHash;
    state_.Iters = before.Iters;
  }
  return e;
}

Error auth::setAdminPassword(const std::string& password) {
  auto derived = deriveNew(password);  // the slow part, before the lock
  if (!derived) return derived.error();
  Error e;
  {
    std::scoped_lock lock(fileMu_, mu_);
    e = setPasswordLocked(*derived);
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
    if (!state_.AdminHash.empty()) return ErrPasswordAlreadySet;
    e = setPasswordLocked(*derived);
  }
  warnIfReplaced(e);
  return e;
}

bool auth::setupRequired() const {
  std::lock_guard lock(mu_);
  return state_.AdminHash.empty();
}

bool auth::checkAdminPassword(const std::string& candidate) const {
  std::string saltHex, hashHex;
  int64_t iters;
  {
    std::lock_guard lock(mu_);
    saltHex = state_.AdminSalt;
    hashHex = state_.AdminHash;
    iters = state_.Iters;
  }
  if (hashHex.empty()) return false;
  auto salt = fromHex(saltHex), want = fromHex(hashHex);
  if (!salt || !want || want->size() != kKeyBytes) return false;
  auto got = deriveKey(candidate, *salt, iters);  // outside the lock
  return got && constantTimeEqual(*got, *want);
}

// ---- Sessions ---------------------------------------------------------------------------
// The map is keyed by the SHA-256 of each token, so looking a token up reveals
// nothing about the tokens it holds through its timing.

Result<std::string> auth::newSession() {
  auto raw = authRandom(kTokenBytes);
  if (!raw) return raw.error();
  std::string token = hexEncode(*raw);
  std::string key = sha256Hex(token);
  Time t = clock_();
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& s) { return s.second < t; });
  sessions_[key] = t + kSessionLife;
  return token;
}

bool auth::validSession(const std::string& token) const {
  std::string key = sha256Hex(token);
  Time t = clock_();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  return it != sessions_.end() && t < it->second;
}

void auth::dropSession(const std::string& token) {
  std::string key = sha256Hex(token);
  std::lock_guard lock(mu_);
  sessions_.erase(key);
}

// ---- Lock-out -----------------------------------------------------------------------------

std::pair<std::chrono::nanoseconds, bool> auth::lockedOut(const std::string& client) const {
  Time t = clock_();
  std::lock_guard lock(mu_);
  auto it = fails_.find(client);
  if (it == fails_.end() || it->second.until <= t) return {std::chrono::nanoseconds(0), false};
  return {it->second.until - t, true};
}

std::pair<std::chrono::nanoseconds, bool> auth::beginAttempt(const std::string& client) {
  Time t = clock_();
  std::lock_guard lock(mu_);
  failInfo& f = fails_[client];
  if (f.until > t) return {f.until - t, true};
  // As if the lock had begun an instant ago.
  if (f.count + f.pending >= kLockoutFailures) return {kLockoutTime - std::chrono::nanoseconds(1), true};
  ++f.pending;
  return {std::chrono::nanoseconds(0), false};
}

void auth::recordFailure(const std::string& client) {
  Time t = clock_();
  std::lock_guard lock(mu_);
  failInfo& f = fails_[client];
  if (f.pending > 0) --f.pending;
  if (++f.count >= kLockoutFailures) {
    f.until = t + kLockoutTime;
    f.count = 0;
  }
}

void auth::clearFailures(const std::string& client) {
  std::lock_guard lock(mu_);
  fails_.erase(client);
}

// ---- Access codes -------------------------------------------------------------------------

Result<std::pair<protocol::TechCode, std::string>> auth::createTech(const std::string& name) {
  auto code = randomCode();
  if (!code) return code.error();
  auto id = authRandom(kCodeIDBytes);
  if (!id) return id.error();
  techRecord rec{hexEncode(*id), name, codeHash(*code), code->substr(0, kPrefixLen), clock_(), std::nullopt};
  Error e;
  {
    std::scoped_lock lock(fileMu_, mu_);
    bool hadList = state_.Techs.has_value();
    if (!hadList) state_.Techs.emplace();
    state_.Techs->push_back(rec);
    e = saveLocked();
    if (e) {  // the code is never shown, so it is not kept either
      state_.Techs->pop_back();
      if (!hadList) state_.Techs.reset();
    }
  }
  if (e) {
    warnIfReplaced(e);
    return e;
  }
  return std::make_pair(viewOf(rec), std::move(*code));
}

std::pair<std::string, bool> auth::checkTechCode(const std::string& code) {
  std::string h = codeHash(code);  // before the lock
  Time t = clock_();
  std::string name;
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (!state_.Techs) return {{}, false};
    auto it = std::find_if(state_.Techs->begin(), state_.Techs->end(),
                           [&](const techRecord& r) { return constantTimeEqual(r.CodeHash, h); });
    if (it == state_.Techs->end()) return {{}, false};
    it->LastUsed = t;
    name = it->Name;
    wake = !lastUsePending_;  // the writer saves it (a failed save is no reason to refuse the code)
    lastUsePending_ = true;
  }
  if (wake) wake_.notify_one();
  return {name, true};
}

std::vector<protocol::TechCode> auth::listTechs() const {
  std::lock_guard lock(mu_);
  std::vector<protocol::TechCode> out;
  if (state_.Techs)
    for (const auto& r : *state_.Techs) out.push_back(viewOf(r));
  return out;
}

Result<bool> auth::revokeTech(const std::string& id) {
  Error e;
  {
    std::scoped_lock lock(fileMu_, mu_);
    if (!state_.Techs) return false;
    auto it = std::find_if(state_.Techs->begin(), state_.Techs->end(),
                           [&](const techRecord& r) { return r.ID == id; });
    if (it == state_.Techs->end()) return false;
    state_.Techs->erase(it);
    e = saveLocked();
  }
  if (e) {
    warnIfReplaced(e);
    return e;
  }
  return true;
}

}  // namespace tarrow::server
