// The server's TLS identity: the self-signed certificate and elliptic-curve key that
// live as cert.pem and key.pem in the data directory. The first start creates the
// pair; every later start loads it again, so the certificate and its fingerprint,
// which clients pin, stay the same across restarts. The identity is created again
// only when cert.pem is gone.
//
// Thread-safety: the functions keep no state of their own and may be called from any
// thread. A Certificate is immutable once made; copies share the same key.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarrow::tlsutil {

// A certificate chain and the private key of its leaf, ready for a TLS server.
struct Certificate {
  std::vector<std::string> chain;  // DER bytes of each certificate, the leaf first
  std::shared_ptr<EVP_PKEY> key;   // the leaf's private key
};

// A certificate with the fingerprint of its leaf.
struct Identity {
  Certificate cert;
  std::string fingerprint;  // Fingerprint(cert.chain[0])
};

// Loads the identity from <dataDir>/cert.pem and <dataDir>/key.pem, or creates and
// writes a new one when cert.pem does not exist. The data directory must exist.
// `extraHosts` (host names or IP addresses) are added to a newly created certificate
// only. Load failures come back as "tlsutil: loading cert: <cause>"; a present
// cert.pem with a missing or mismatched key.pem is such a failure and never leads to
// a new identity. Write failures come back unchanged.
Result<Identity> EnsureCert(const std::string& dataDir,
                            const std::vector<std::string>& extraHosts);

// A new self-signed server certificate with a fresh P-256 key, valid from an hour ago
// for ten calendar years. Names "localhost" and every extra host name that is not an
// IP address; addresses 127.0.0.1, ::1, every extra host that is an IP address, then
// localIPs(). Empty extra hosts are skipped; a name that is not plain ASCII is an error.
Result<Identity> generate(const std::vector<std::string>& extraHosts);

// The textual IPv4 and IPv6 addresses of the machine's network interfaces, in the
// platform's order, loopback addresses left out (link-local ones kept). Empty when the
// platform cannot list them.
std::vector<std::string> localIPs();

// SHA-256 of `der` as 32 upper-case hexadecimal pairs joined by ':' (95 characters).
std::string Fingerprint(std::string_view der);

}  // namespace tarrow::tlsutil
