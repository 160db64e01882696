// The digest fields of HTTP (RFC 9530): Repr-Digest on the image and driver-pack
// downloads, and Repr-Digest or Content-Digest on their uploads, checked against the
// SHA-256 the store computes. Both are Dictionary structured fields (RFC 8941) such as
// `sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:`; algorithms other than
// sha-256 are ignored.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"
#include "util/error.h"

namespace tarrow::server {

// The field value naming a SHA-256 given as 64 hexadecimal digits; empty when it is not
// one.
std::string reprDigestValue(std::string_view sha256Hex);

// The SHA-256 a digest field names, as lowercase hexadecimal; empty when it names none.
// An error when the field is not a well-formed dictionary, or its sha-256 is not a byte
// sequence of 32 bytes.
Result<std::string> sha256FromDigestField(std::string_view field);

// The SHA-256 an upload's sender named in Repr-Digest or Content-Digest (empty: none),
// or the error for a malformed field or two fields that name different digests.
Result<std::string> expectedUploadDigest(const http::Request& r);

// Sets Repr-Digest on a download reply from the file's catalogued SHA-256 (nothing
// when there is none). The digest is of the whole file, also on a range reply.
void setReprDigest(http::ResponseWriter& w, std::string_view sha256Hex);

// The text that refuses a technician a file whose last verification found it corrupt
// (`kind` "image" or "driver pack").
std::string corruptFileText(std::string_view kind, std::string_view id);

// The error reply of a failed verification: 404 with `notFound` for an unknown id, 409
// for a file that changed under the read, 500 for a read error.
void writeVerifyErr(http::ResponseWriter& w, const std::string& notFound, const Error& e);

}  // namespace tarrow::server
