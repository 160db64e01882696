#include "tlsutil/tlsutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "support/server_process.h"

namespace tarrow::tlsutil {
namespace {

namespace fs = std::filesystem;

// ---- OpenSSL helpers for the checks -------------------------------------------------

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

X509Ptr parseDer(const std::string& der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string certPem(const std::string& der) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio(b.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return bioText(b.get());
}

std::string pkcs8Pem(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
  BioPtr b(BIO_new(BIO_s_mem()));
  char pass[] = "secret";
  PEM_write_bio_PKCS8PrivateKey(b.get(), key, cipher, cipher ? pass : nullptr, cipher ? 6 : 0,
                                nullptr, nullptr);
  return bioText(b.get());
}

// "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY" (SEC 1).
std::string traditionalPem(EVP_PKEY* key) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b.get());
}

// A bare self-signed certificate for `key`, for keys that generate() never makes.
std::string selfSigned(EVP_PKEY* key) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  X509_set_pubkey(x.get(), key);
  X509_sign(x.get(), key, EVP_sha256());
  unsigned char* raw = nullptr;
  int len = i2d_X509(x.get(), &raw);
  std::string der(reinterpret_cast<char*>(raw), static_cast<size_t>(len));
  OPENSSL_free(raw);
  return der;
}

std::string ipText(const ASN1_OCTET_STRING* ip) {
  char buf[INET6_ADDRSTRLEN] = "?";
  int af = ip->length == 4 ? AF_INET : AF_INET6;
  inet_ntop(af, ip->data, buf, sizeof buf);
  return buf;
}

time_t asnTime(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return timegm(&tm);
}

time_t plusTenYears(time_t t) {
  using namespace std::chrono;
  sys_seconds tp{seconds{t}};
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  ymd += years{10};
  return (sys_days{ymd} + (tp - day)).time_since_epoch().count();  // 29 Feb -> 1 Mar
}

// ---- files -------------------------------------------------------------------------

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class TlsutilTest : public ::testing::Test {
 protected:
  std::string certPath() const { return dir_ + "/cert.pem"; }
  std::string keyPath() const { return dir_ + "/key.pem"; }

  tarrow::testing::ScratchDir scratch_;
  std::string dir_ = scratch_.path();
};

// ---- creation and reuse ------------------------------------------------------------

TEST_F(TlsutilTest, FirstStartWritesBothFilesWithExactModesWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    fs::remove(certPath());
    // A world-readable leftover key must not stay world-readable once it holds the key.
    writeFile(keyPath(), "old");
    ::chmod(keyPath().c_str(), 0666);
    mode_t old = ::umask(mask);
    auto id = EnsureCert(dir_, {});
    ::umask(old);
    ASSERT_TRUE(id.ok()) << id.error().message();

    EXPECT_EQ(modeOf(certPath()), 0644);
    EXPECT_EQ(modeOf(keyPath()), 0600);
    ASSERT_EQ(id->cert.chain.size(), 1u);
    EXPECT_EQ(readFile(certPath()), certPem(id->cert.chain[0]));

    const std::string key = readFile(keyPath());
    EXPECT_EQ(key.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << key;
    EXPECT_NE(key.find("-----END EC PRIVATE KEY-----\n"), std::string::npos);
    // SEC 1 form: ECPrivateKey starts with version 1 (PKCS #8 would start with 0).
    BioPtr b(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    char *type = nullptr, *hdr = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    ASSERT_EQ(PEM_read_bio(b.get(), &type, &hdr, &der, &len), 1);
    EXPECT_GT(len, 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(der) + 2, 3), std::string("\x02\x01\x01", 3));
    OPENSSL_free(type);
    OPENSSL_free(hdr);
    OPENSSL_free(der);
  }
}

TEST_F(TlsutilTest, SecondStartLoadsTheSameIdentity) {
  auto first = EnsureCert(dir_, {});
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = EnsureCert(dir_, {"other.lan"});
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(second->cert.chain, first->cert.chain);
  EXPECT_EQ(EVP_PKEY_eq(second->cert.key.get(), first->cert.key.get()), 1);
}

TEST_F(TlsutilTest, MissingKeyIsALoadErrorAndNothingIsRecreated) {
  auto first = EnsureCert(dir_, {});
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string cert = readFile(certPath());
  fs::remove(keyPath());

  auto again = EnsureCert(dir_, {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "tlsutil: loading cert: open " + keyPath() + ": No such file or directory");
  EXPECT_EQ(readFile(certPath()), cert);
  EXPECT_FALSE(fs::exists(keyPath()));
}

TEST_F(TlsutilTest, MissingCertificateMakesANewPair) {
  auto first = EnsureCert(dir_, {});
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string oldKey = readFile(keyPath());
  fs::remove(certPath());

  auto second = EnsureCert(dir_, {});
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_NE(second->fingerprint, first->fingerprint);
  EXPECT_NE(readFile(keyPath()), oldKey);
  auto reloaded = EnsureCert(dir_, {});
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().message();
  EXPECT_EQ(reloaded->fingerprint, second->fingerprint);
}

TEST_F(TlsutilTest, FailedKeyWriteLeavesNoCertificateAndTheNextStartTriesAgain) {
  fs::create_directory(keyPath());  // key.pem cannot be written
  auto first = EnsureCert(dir_, {});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "open " + keyPath() + ": Is a directory");
  EXPECT_FALSE(fs::exists(certPath()));

  fs::remove(keyPath());
  auto second = EnsureCert(dir_, {});
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_TRUE(fs::exists(certPath()));
}

// What a first start stopped between its two writes leaves behind: the next start
// makes a complete new pair, which the start after it loads again.
TEST_F(TlsutilTest, FirstStartStoppedHalfWayIsRepaired) {
  fs::create_directory(scratch_.path() + "/other");
  auto other = EnsureCert(scratch_.path() + "/other", {});
  ASSERT_TRUE(other.ok()) << other.error().message();
  const std::string aKey = readFile(scratch_.path() + "/other/key.pem");
  const std::string aCert = readFile(scratch_.path() + "/other/cert.pem");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
  };
  const Case cases[] = {
      {"a key without a certificate", {{"key.pem", aKey}}},
      {"half a key", {{"key.pem", aKey.substr(0, 40)}}},
      {"a certificate not yet in place, without a key", {{"cert.pem.tmp", aCert}}},
      {"a certificate not yet in place, with a key", {{"key.pem", aKey}, {"cert.pem.tmp", aCert}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"cert.pem", "key.pem", "cert.pem.tmp"}) fs::remove(dir_ + "/" + f);
    for (const auto& [name, content] : c.files) writeFile(dir_ + "/" + name, content);
    auto id = EnsureCert(dir_, {});
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_NE(id->fingerprint, other->fingerprint);
    EXPECT_EQ(modeOf(keyPath()), 0600);
    EXPECT_FALSE(fs::exists(dir_ + "/cert.pem.tmp"));
    auto again = EnsureCert(dir_, {});
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->fingerprint, id->fingerprint);
  }
}

TEST_F(TlsutilTest, MissingDataDirectoryIsAWriteError) {
  auto id = EnsureCert(dir_ + "/absent", {});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(),
            "open " + dir_ + "/absent/key.pem: No such file or directory");
}

// ---- the generated certificate -----------------------------------------------------

std::vector<std::string> localIPsInSANForm() {
  std::vector<std::string> out;
  for (const auto& a : localIPs()) {
    unsigned char buf[16];
    char text[INET6_ADDRSTRLEN];
    int af = inet_pton(AF_INET, a.c_str(), buf) == 1 ? AF_INET : AF_INET6;
    if (af == AF_INET6) inet_pton(AF_INET6, a.c_str(), buf);
    out.push_back(inet_ntop(af, buf, text, sizeof text));
  }
  return out;
}

struct Sans {
  std::vector<std::string> dns, ips;
};

Sans sansOf(X509* x) {
  Sans s;
  int crit = -1;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &crit, nullptr));
  EXPECT_EQ(crit, 0);
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS)
      s.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                         ASN1_STRING_length(g->d.dNSName));
    else if (g->type == GEN_IPADD)
      s.ips.push_back(ipText(g->d.iPAddress));
    else
      ADD_FAILURE() << "unexpected name type " << g->type;
  }
  GENERAL_NAMES_free(gens);
  return s;
}

TEST(TlsutilGenerate, CertificateFields) {
  const time_t before = std::time(nullptr);
  auto id = generate({});
  const time_t after = std::time(nullptr);
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_EQ(id->cert.chain.size(), 1u);
  X509Ptr x = parseDer(id->cert.chain[0]);
  ASSERT_TRUE(x);

  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(id->fingerprint, Fingerprint(id->cert.chain[0]));

  // Key: P-256, the certificate's own, and the certificate signed with it.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  char curve[64] = "";
  EVP_PKEY_get_group_name(pub, curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(EVP_PKEY_eq(pub, id->cert.key.get()), 1);
  EXPECT_EQ(X509_verify(x.get(), id->cert.key.get()), 1);

  // Serial: non-negative and at most 128 bits.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // Subject: O then CN and nothing else; issuer the same.
  const X509_NAME* subject = X509_get_subject_name(x.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 2);
  auto entry = [&](int i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    return std::make_pair(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)),
                          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                      ASN1_STRING_length(v)));
  };
  EXPECT_EQ(entry(0), std::make_pair(int{NID_organizationName}, std::string("Ostrevaine")));
  EXPECT_EQ(entry(1), std::make_pair(int{NID_commonName}, std::string("Ostrevaine Tarrow")));
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x.get()), subject), 0);

  // Validity: an hour before creation to ten calendar years after it.
  const time_t notBefore = asnTime(X509_get0_notBefore(x.get()));
  const time_t notAfter = asnTime(X509_get0_notAfter(x.get()));
  EXPECT_GE(notBefore, before - 3600);
  EXPECT_LE(notBefore, after - 3600);
  EXPECT_GE(notAfter, plusTenYears(before));
  EXPECT_LE(notAfter, plusTenYears(after));

  // Key usage: digitalSignature and keyEncipherment, critical.
  EXPECT_EQ(X509_get_key_usage(x.get()), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
  EXPECT_EQ(X509_EXTENSION_get_critical(
                X509_get_ext(x.get(), X509_get_ext_by_NID(x.get(), NID_key_usage, -1))),
            1);
  // Extended key usage: server authentication only.
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), uint32_t{XKU_SSL_SERVER});
  int crit = -1;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(x.get(), NID_ext_key_usage, &crit, nullptr));
  ASSERT_NE(eku, nullptr);
  EXPECT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);
  // Basic constraints: present, critical, not a CA, no path length.
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(crit, 1);
  EXPECT_EQ(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);

  Sans sans = sansOf(x.get());
  EXPECT_EQ(sans.dns, std::vector<std::string>{"localhost"});
  std::vector<std::string> ips{"127.0.0.1", "::1"};
  for (const auto& a : localIPsInSANForm()) ips.push_back(a);
  EXPECT_EQ(sans.ips, ips);
}

TEST(TlsutilGenerate, ExtraHostsAreSortedIntoNamesAndAddressesInOrder) {
  // A name with a comma stays one name: no text can add entries of its own.
  auto id = generate({"build.lan", "", "10.0.0.7", "fe80::1", "a,IP:1.2.3.4", "srv"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  Sans sans = sansOf(parseDer(id->cert.chain[0]).get());
  EXPECT_EQ(sans.dns, (std::vector<std::string>{"localhost", "build.lan", "a,IP:1.2.3.4", "srv"}));
  std::vector<std::string> ips{"127.0.0.1", "::1", "10.0.0.7", "fe80::1"};
  for (const auto& a : localIPsInSANForm()) ips.push_back(a);
  EXPECT_EQ(sans.ips, ips);

  auto bad = generate({"caf\xc3\xa9.lan"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("not plain ASCII"), std::string::npos);
}

TEST(TlsutilGenerate, EachCertificateHasItsOwnKeyAndSerial) {
  auto a = generate({}), b = generate({});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->fingerprint, b->fingerprint);
  EXPECT_NE(EVP_PKEY_eq(a->cert.key.get(), b->cert.key.get()), 1);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(parseDer(a->cert.chain[0]).get()),
                             X509_get0_serialNumber(parseDer(b->cert.chain[0]).get())),
            0);
}

TEST(TlsutilFingerprint, FormatAndKnownDigest) {
  // SHA-256 of "abc".
  EXPECT_EQ(Fingerprint("abc"),
            "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:"
            "B4:10:FF:61:F2:00:15:AD");
  auto id = generate({});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->fingerprint.size(), 95u);
  EXPECT_TRUE(std::regex_match(id->fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")))
      << id->fingerprint;
}

TEST(TlsutilLocalIPs, AddressesOnlyAndNoLoopback) {
  for (const auto& a : localIPs()) {
    unsigned char buf[16];
    bool v4 = inet_pton(AF_INET, a.c_str(), buf) == 1;
    ASSERT_TRUE(v4 || inet_pton(AF_INET6, a.c_str(), buf) == 1) << a;
    EXPECT_FALSE(v4 ? buf[0] == 127 : a == "::1") << a;
  }
}

// ---- loading files an administrator placed ------------------------------------------

// Writes cert.pem and key.pem and returns the chain the load must yield.
using Placement = std::function<std::vector<std::string>(const std::string& cert,
                                                         const std::string& key)>;

struct LoadCase {
  const char* name;
  Placement place;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class TlsutilLoadTest : public TlsutilTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(TlsutilLoadTest, Loads) {
  const std::vector<std::string> chain = GetParam().place(certPath(), keyPath());
  auto id = EnsureCert(dir_, {});
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->cert.chain, chain);
  EXPECT_EQ(id->fingerprint, Fingerprint(chain[0]));
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(parseDer(chain[0]).get()), id->cert.key.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TlsutilLoadTest,
    ::testing::Values(
        LoadCase{"ChainOfTwoWithTextAround",
                 [](const std::string& cert, const std::string& key) {
                   auto leaf = generate({}), other = generate({});
                   writeFile(cert, "leaf:\n" + certPem(leaf->cert.chain[0]) + "issuer:\n" +
                                       certPem(other->cert.chain[0]));
                   writeFile(key, traditionalPem(leaf->cert.key.get()));
                   return std::vector<std::string>{leaf->cert.chain[0], other->cert.chain[0]};
                 }},
        LoadCase{"Pkcs8Key",
                 [](const std::string& cert, const std::string& key) {
                   auto leaf = generate({});
                   writeFile(cert, certPem(leaf->cert.chain[0]));
                   writeFile(key, pkcs8Pem(leaf->cert.key.get()));
                   return leaf->cert.chain;
                 }},
        LoadCase{"EcParametersBeforeTheKey",
                 [](const std::string& cert, const std::string& key) {
                   auto leaf = generate({});
                   writeFile(cert, certPem(leaf->cert.chain[0]));
                   writeFile(key, "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n"
                                  "-----END EC PARAMETERS-----\n" +
                                      traditionalPem(leaf->cert.key.get()));
                   return leaf->cert.chain;
                 }},
        LoadCase{"Pkcs1RsaKey",
                 [](const std::string& cert, const std::string& key) {
                   PkeyPtr rsa(EVP_RSA_gen(2048));
                   std::string der = selfSigned(rsa.get());
                   writeFile(cert, certPem(der));
                   writeFile(key, traditionalPem(rsa.get()));
                   return std::vector<std::string>{der};
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectCase {
  const char* name;
  std::function<void(const std::string& cert, const std::string& key)> place;
  const char* cause;  // part of the message after the load prefix
};
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class TlsutilRejectTest : public TlsutilTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(TlsutilRejectTest, FailsWithTheLoadErrorAndChangesNothing) {
  GetParam().place(certPath(), keyPath());
  const std::string cert = readFile(certPath()), key = readFile(keyPath());
  auto id = EnsureCert(dir_, {});
  ASSERT_FALSE(id.ok());
  const std::string& msg = id.error().message();
  EXPECT_EQ(msg.rfind("tlsutil: loading cert: ", 0), 0u) << msg;
  EXPECT_NE(msg.find(GetParam().cause), std::string::npos) << msg;
  EXPECT_EQ(readFile(certPath()), cert);
  EXPECT_EQ(readFile(keyPath()), key);
}

INSTANTIATE_TEST_SUITE_P(
    Files, TlsutilRejectTest,
    ::testing::Values(
        RejectCase{"KeyOfAnotherCertificate",
                   [](const std::string& cert, const std::string& key) {
                     auto a = generate({}), b = generate({});
                     writeFile(cert, certPem(a->cert.chain[0]));
                     writeFile(key, traditionalPem(b->cert.key.get()));
                   },
                   "does not belong to the certificate"},
        RejectCase{"NoPrivateKeyBlock",
                   [](const std::string& cert, const std::string& key) {
                     auto a = generate({});
                     writeFile(cert, certPem(a->cert.chain[0]));
                     writeFile(key, certPem(a->cert.chain[0]));
                   },
                   "key.pem: no private key block found"},
        RejectCase{"EncryptedKey",
                   [](const std::string& cert, const std::string& key) {
                     auto a = generate({});
                     writeFile(cert, certPem(a->cert.chain[0]));
                     writeFile(key, pkcs8Pem(a->cert.key.get(), EVP_aes_128_cbc()));
                   },
                   "key.pem: the private key is encrypted"},
        RejectCase{"NoCertificateBlock",
                   [](const std::string& cert, const std::string& key) {
                     auto a = generate({});
                     writeFile(cert, "not a certificate\n");
                     writeFile(key, traditionalPem(a->cert.key.get()));
                   },
                   "cert.pem: no CERTIFICATE block found"},
        RejectCase{"CertificateNotDer",
                   [](const std::string& cert, const std::string& key) {
                     auto a = generate({});
                     writeFile(cert, certPem(a->cert.chain[0]) + certPem("garbage"));
                     writeFile(key, traditionalPem(a->cert.key.get()));
                   },
                   "cert.pem: certificate 2 cannot be parsed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarrow::tlsutil
