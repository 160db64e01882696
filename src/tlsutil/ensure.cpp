// Loading the identity of a data directory, or creating it on the first start.

#include <openssl/crypto.h>
#include "tlsutil/pemfiles.h"
#include "tlsutil/tlsutil.h"
#include "util/fsutil.h"

namespace tarrow::tlsutil {

namespace {

using namespace detail;

constexpr char kCertFile[] = "cert.pem";
constexpr char kKeyFile[] = "key.pem";
constexpr os::Mode kCertMode = 0644;
constexpr os::Mode kKeyMode = 0600;

// Wipes key material held in a string when it goes out of scope.
struct Wipe {
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

Result<Identity> create(const std::string& dir, const std::string& certPath,
                        const std::string& keyPath, const std::vector<std::string>& extraHosts) {
  auto id = generate(extraHosts);
  if (!id) return id.error();
  auto certPem = encodePem("CERTIFICATE", id->cert.chain.front());
  if (!certPem) return certPem.error();
  auto keyDer = encodeSec1(id->cert.key.get());
  if (!keyDer) return keyDer.error();
  Wipe wipeDer{*keyDer};
  auto keyPem = encodePem("EC PRIVATE KEY", *keyDer);
  if (!keyPem) return keyPem.error();
  Wipe wipePem{*keyPem};

  // The key first, synced together with its directory entry; then the certificate
  // through a temporary file renamed into place. So cert.pem only ever exists beside a
  // complete key.pem, and a start stopped anywhere in between leaves no cert.pem: the
  // next start makes a new pair instead of failing on a missing key.
  if (auto e = writeFileSynced(keyPath, *keyPem, kKeyMode)) return e;
  if (auto e = os::syncDir(dir.empty() ? "." : dir)) return e;
  if (auto e = writeFileAtomic(certPath, *certPem, kCertMode)) return e;
  return id;
}

}  // namespace

Result<Identity> EnsureCert(const std::string& dataDir, const std::vector<std::string>& extraHosts) {
  const std::string certPath = os::joinPath(dataDir, kCertFile);
  const std::string keyPath = os::joinPath(dataDir, kKeyFile);
  static const std::string kLoadPrefix = "tlsutil: loading cert: ";

  if (Result<os::Info> st = os::stat(certPath); !st) {
    // Only a certificate that is really absent is replaced. Any other failure to look
    // at it (an I/O error, say) must not overwrite the identity that clients pin.
    if (!st.error().is(ErrNotExist)) return Error::wrap(kLoadPrefix, st.error());
    return create(dataDir, certPath, keyPath, extraHosts);
  }

  auto cert = loadPair(certPath, keyPath);
  if (!cert) return Error::wrap(kLoadPrefix, cert.error());
  Identity id;
  id.fingerprint = Fingerprint(cert->chain.front());
  id.cert = std::move(*cert);
  return id;
}

}  // namespace tarrow::tlsutil
