// Creation of a new self-signed server certificate and its key.

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <ctime>

#include "os/calendar.h"
#include "os/host.h"
#include "tlsutil/ossl.h"
#include "tlsutil/tlsutil.h"

namespace tarrow::tlsutil {

namespace {

using namespace detail;

constexpr int kSerialBits = 128;
// notBefore is set to now minus this hour.
constexpr long kBackdateSeconds = 60 * 60;  // tolerate clocks a little behind ours
// Applied through addYears, so the span is in calendar years, not a fixed count of seconds.
constexpr int kValidYears = 10;

// The names and addresses the certificate is issued for.
struct AltNames {
  // Each entry becomes a DNS-type subject alternative name.
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // raw address bytes: 4 for IPv4, 16 for IPv6
};

// The raw bytes of `text` when it is an IPv4 or IPv6 address, else empty.
std::string parseIP(const std::string& text) { return os::ipAddressBytes(text); }

Result<AltNames> altNames(const std::vector<std::string>& extraHosts) {
  AltNames n;
  n.dns.push_back("localhost");
  n.ips.push_back(parseIP("127.0.0.1"));
  n.ips.push_back(parseIP("::1"));
  for (const auto& h : extraHosts) {
    if (std::string ip = parseIP(h); !ip.empty()) {
      n.ips.push_back(std::move(ip));
      continue;
    }
    // Checked after the address parse, so an empty entry is simply dropped and never reaches the
    // ASCII check.
    if (h.empty()) continue;
    // A DNS name is an IA5String: seven-bit characters only.
    for (unsigned char c : h)
      if (c >= 0x80)
        return Error::make("tlsutil: host name \"" + h + "\" is not plain ASCII");
    n.dns.push_back(h);
  }
  for (const auto& a : localIPs())
    if (std::string ip = parseIP(a); !ip.empty()) n.ips.push_back(std::move(ip));
  return n;
}

// The time `years` calendar years after `t` (29 February rolls over to 1 March).
time_t addYears(time_t t, int years) {
  os::Calendar c = os::utcCalendar(static_cast<int64_t>(t));
  c.year += years;
  return static_cast<time_t>(os::fromUtcCalendar(c));
}

Error addExt(X509* x, int nid, void* value, bool critical, const char* what) {
  // The value is encoded into the extension; the caller's handle still owns and frees the
  // original.
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1)
    return sslError(std::string("tlsutil: adding ") + what);
  return Error();
}

Error addExtensions(X509* x, const AltNames& names) {
  BitStringPtr usage(ASN1_BIT_STRING_new());
  // Bits 0 and 2 are set, and the extension is marked critical.
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||  // digitalSignature
      ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) != 1)              // keyEncipherment
    return sslError("tlsutil: building key usage");
  if (auto e = addExt(x, NID_key_usage, usage.get(), true, "key usage")) return e;

  // Server authentication is the only extended usage, so clients would refuse this certificate for
  // any other purpose.
  ExtKeyUsagePtr eku(sk_ASN1_OBJECT_new_null());
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0)
    return sslError("tlsutil: building extended key usage");
  if (auto e = addExt(x, NID_ext_key_usage, eku.get(), false, "extended key usage")) return e;

  // A fresh BASIC_CONSTRAINTS has CA false; the extension is critical so it cannot be ignored.
  BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());  // CA false, no path length
  if (!bc) return sslError("tlsutil: building basic constraints");
  if (auto e = addExt(x, NID_basic_constraints, bc.get(), true, "basic constraints")) return e;

  // Built value by value, never from configuration text, so no host name can smuggle
  // in further entries.
  GeneralNamesPtr gens(sk_GENERAL_NAME_new_null());
  if (!gens) return sslError("tlsutil: building subject alternative names");
  // Ownership passes in stages. set0_value hands the string to g, and g is released only after the
  // stack has accepted it. On any earlier failure the handles free what they still hold.
  auto push = [&](int type, const std::string& bytes) -> Error {
    GeneralNamePtr g(GENERAL_NAME_new());
    if (!g) return sslError("tlsutil: building subject alternative names");
    if (type == GEN_DNS) {
      Ia5StringPtr s(ASN1_IA5STRING_new());
      // The length is cast to int; extra hosts are not bounded in length before this point.
      if (!s || ASN1_STRING_set(s.get(), bytes.data(), static_cast<int>(bytes.size())) != 1)
        return sslError("tlsutil: building subject alternative names");
      GENERAL_NAME_set0_value(g.get(), GEN_DNS, s.release());
    } else {
      OctetStringPtr s(ASN1_OCTET_STRING_new());
      if (!s || ASN1_OCTET_STRING_set(s.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size())) != 1)
        return sslError("tlsutil: building subject alternative names");
      GENERAL_NAME_set0_value(g.get(), GEN_IPADD, s.release());
    }
    if (sk_GENERAL_NAME_push(gens.get(), g.get()) <= 0)
      return sslError("tlsutil: building subject alternative names");
    g.release();
    return Error();
  };
  // All DNS names are encoded before the addresses, each in its list's order.
  for (const auto& d : names.dns)
    if (auto e = push(GEN_DNS, d)) return e;
  for (const auto& ip : names.ips)
    if (auto e = push(GEN_IPADD, ip)) return e;
  return addExt(x, NID_subject_alt_name, gens.get(), false, "subject alternative names");
}

// The issuer is set to the subject because the certificate signs itself; both use a fixed
// organisation and common name.
Error setSubject(X509* x) {
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](int nid, const char* value) {
    return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value), -1, -1, 0) == 1;
  };
  if (!add(NID_organizationName, "Ostrevaine") || !add(NID_commonName, "Ostrevaine Tarrow") ||
      X509_set_issuer_name(x, name) != 1)
    return sslError("tlsutil: setting subject");
  return Error();
}

}  // namespace

// Host names are checked before any key is drawn, so a bad name fails cheaply. Signing comes after
// the subject and extensions because the signature covers them, and DER encoding comes last.
Result<Identity> generate(const std::vector<std::string>& extraHosts) {
  auto names = altNames(extraHosts);
  if (!names) return names.error();

  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("tlsutil: generating key");

  BignumPtr serial(BN_new());
  // The serial is positive and random; with TOP_ANY its high bit may be zero, so it can be shorter
  // than 128 bits.
  if (!serial || BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
    return sslError("tlsutil: drawing serial number");

  X509Ptr x(X509_new());
  if (!x) return sslError("tlsutil: creating certificate");
  const time_t now = std::time(nullptr);
  if (X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) ||
      !ASN1_TIME_set(X509_getm_notBefore(x.get()), now - kBackdateSeconds) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), addYears(now, kValidYears)) ||
      X509_set_pubkey(x.get(), key.get()) != 1)
    return sslError("tlsutil: filling certificate");
  if (auto e = setSubject(x.get())) return e;
  if (auto e = addExtensions(x.get(), *names)) return e;
  // X509_sign returns the signature length, so zero or less means failure.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return sslError("tlsutil: signing certificate");

  unsigned char* raw = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself; OpensslBytes then frees it.
  int len = i2d_X509(x.get(), &raw);
  if (len <= 0) return sslError("tlsutil: encoding certificate");
  OpensslBytes der(raw);

  Identity id;
  id.cert.chain.emplace_back(reinterpret_cast<const char*>(der.get()), static_cast<size_t>(len));
  id.cert.key = shareKey(std::move(key));
  // Computed over the same DER bytes stored as chain[0], so it matches what loadPair reads back
  // later.
  id.fingerprint = Fingerprint(id.cert.chain.front());
  return id;
}

}  // namespace tarrow::tlsutil
