// Internal to tlsutil: the PEM files of the identity, read and written.
#pragma once

#include <string>
#include <string_view>

#include "tlsutil/tlsutil.h"
#include "util/error.h"

namespace tarrow::tlsutil::detail {

// Every CERTIFICATE block of `certPath` (the leaf first) and the first private-key
// block of `keyPath` (PKCS #1, PKCS #8 or SEC 1, unencrypted), which must belong to
// the leaf. The error names the file and the problem.
Result<Certificate> loadPair(const std::string& certPath, const std::string& keyPath);

// One PEM block of type `type` holding `der`, in lines of 64 characters.
Result<std::string> encodePem(const char* type, std::string_view der);

// The SEC 1 DER form of an EC private key, named curve and public key included.
Result<std::string> encodeSec1(EVP_PKEY* key);


}  // namespace tarrow::tlsutil::detail
