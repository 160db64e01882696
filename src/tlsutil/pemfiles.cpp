/*
 * Reads the identity's PEM files with a size bound, splits them into blocks, validates every
 * certificate, decodes the first private key, and checks that this key matches the leaf's public
 * key. It also writes the PEM and SEC 1 forms used when saving a new pair. Buffers that held key
 * bytes are wiped after their contents are copied or decoded, on error paths too.
 */
#include "tlsutil/pemfiles.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <vector>

#include "tlsutil/ossl.h"
#include "util/fsutil.h"

namespace tarrow::tlsutil::detail {

namespace {

// A certificate or key file is a few KiB; anything this large is not one.
constexpr size_t kMaxPemFile = 1 << 20;

Result<std::string> readPemFile(const std::string& path) {
  Result<os::File> f = os::openRead(path);
  if (!f) return f.error();
  // A failed stat skips this check and reading goes ahead; only a successful stat of another kind
  // is refused.
  if (Result<os::Info> i = os::stat(path); i && i->kind != os::Kind::Regular && i->kind != os::Kind::Link)
    return Error::make(path + ": not a regular file");
  std::string out;
  char buf[8192];
  for (;;) {
    Result<size_t> n = f->read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    // Checked before appending, so the text never exceeds kMaxPemFile; a file of exactly 1 MiB is
    // still accepted.
    if (out.size() + *n > kMaxPemFile) return Error::make(path + ": larger than 1 MiB, not a PEM file");
    out.append(buf, *n);
  }
  return out;
}

struct PemBlock {
  std::string type;
  std::string headers;  // present only on blocks encrypted the legacy way
  std::string der;
};

// Every PEM block of `text`, in order; text around the blocks is ignored.
Result<std::vector<PemBlock>> decodePem(const std::string& text, const std::string& path) {
  std::vector<PemBlock> blocks;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return sslError(path);
  for (;;) {
    char* type = nullptr;
    char* headers = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // OpenSSL signals the end of the input as PEM_R_NO_START_LINE; any other last error means a
    // damaged block. Text without any block therefore gives an empty list, not an error.
    if (PEM_read_bio(bio.get(), &type, &headers, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the normal end: no further block
        return blocks;
      }
      return sslError(path + ": malformed PEM block");
    }
    // The handles take all three OpenSSL buffers, so each is freed on every path.
    OpensslChars t(type), h(headers);
    OpensslBytes d(data);
    blocks.push_back({t.get(), h.get(), std::string(reinterpret_cast<char*>(d.get()), len)});
    OPENSSL_cleanse(d.get(), static_cast<size_t>(len));  // may be key material
  }
}

bool isPrivateKeyType(const std::string& type) {
  static const std::string kSuffix = " PRIVATE KEY";
  // Accepts "PRIVATE KEY" and types like "EC PRIVATE KEY" or "RSA PRIVATE KEY". The bare " PRIVATE
  // KEY" is rejected because the length must exceed the suffix's.
  return type == "PRIVATE KEY" ||
         (type.size() > kSuffix.size() && type.ends_with(kSuffix));
}

// Refuses to ask for a passphrase: the server runs unattended.
int noPassphrase(char*, size_t, size_t*, const OSSL_PARAM*, void*) { return 0; }

Result<PkeyPtr> decodePrivateKey(const PemBlock& block, const std::string& path) {
  // "ENCRYPTED PRIVATE KEY" passes isPrivateKeyType, so it is turned away here by name.
  if (!block.headers.empty() || block.type == "ENCRYPTED PRIVATE KEY")
    return Error::make(path + ": the private key is encrypted");
  EVP_PKEY* raw = nullptr;
  // Decodes a key pair from DER in any structure the library knows; the refusing passphrase
  // callback makes encrypted input fail instead of prompting.
  std::unique_ptr<OSSL_DECODER_CTX, Free<OSSL_DECODER_CTX_free>> ctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx || OSSL_DECODER_CTX_set_passphrase_cb(ctx.get(), noPassphrase, nullptr) != 1)
    return sslError(path + ": cannot read the private key");
  auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  size_t len = block.der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1 || !raw)
    return sslError(path + ": cannot parse the private key (PKCS #1, PKCS #8 or SEC 1 expected)");
  ERR_clear_error();  // decoders that were tried and did not fit leave their errors
  return PkeyPtr(raw);
}

}  // namespace

Result<Certificate> loadPair(const std::string& certPath, const std::string& keyPath) {
  auto certText = readPemFile(certPath);
  if (!certText) return certText.error();
  auto certBlocks = decodePem(*certText, certPath);
  if (!certBlocks) return certBlocks.error();

  Certificate cert;
  X509Ptr leaf;
  for (auto& b : *certBlocks) {
    // Blocks of other types in the certificate file are skipped.
    if (b.type != "CERTIFICATE") continue;
    auto* p = reinterpret_cast<const unsigned char*>(b.der.data());
    const auto* end = p + b.der.size();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
    const std::string which = certPath + ": certificate " + std::to_string(cert.chain.size() + 1);
    if (!x) return sslError(which + " cannot be parsed");
    // d2i_X509 advances p past what it parsed, so a block holding more than one certificate is
    // refused.
    if (p != end) return Error::make(which + " has trailing data");
    // The leaf is the first certificate block; every later one is kept only as DER in the chain.
    if (!leaf) leaf = std::move(x);
    cert.chain.push_back(std::move(b.der));
  }
  if (!leaf) return Error::make(certPath + ": no CERTIFICATE block found");

  auto keyText = readPemFile(keyPath);
  if (!keyText) return keyText.error();
  auto keyBlocks = decodePem(*keyText, keyPath);
  // The key text is wiped right after decoding and before the error check, so it is wiped on both
  // paths.
  OPENSSL_cleanse(keyText->data(), keyText->size());
  if (!keyBlocks) return keyBlocks.error();
  const PemBlock* keyBlock = nullptr;
  for (const auto& b : *keyBlocks)
    if (isPrivateKeyType(b.type)) {
      keyBlock = &b;
      break;
    }
  Result<PkeyPtr> key = keyBlock ? decodePrivateKey(*keyBlock, keyPath)
                                 : Result<PkeyPtr>(Error::make(keyPath + ": no private key block found"));
  // Every decoded key buffer is wiped whether or not the decode succeeded.
  for (auto& b : *keyBlocks) OPENSSL_cleanse(b.der.data(), b.der.size());
  if (!key) return key.error();

  // Compares public parts only; any result other than 1, including an error, counts as a mismatch.
  if (EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), key->get()) != 1) {
    ERR_clear_error();
    return Error::make("the private key in " + keyPath + " does not belong to the certificate in " +
                       certPath);
  }
  cert.key = shareKey(std::move(*key));
  return cert;
}

Result<std::string> encodePem(const char* type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The empty header string means no header lines are written.
  if (!bio || PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0)
    return sslError(std::string("tlsutil: encoding ") + type);
  char* data = nullptr;
  // data points into the BIO's own buffer, which is valid until the handle frees it, so the text
  // is copied and then wiped.
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<size_t>(len));
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  return out;
}

Result<std::string> encodeSec1(EVP_PKEY* key) {
  std::unique_ptr<OSSL_ENCODER_CTX, Free<OSSL_ENCODER_CTX_free>> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  // With no matching encoder the context has none; this is reported as an error, not as empty
  // output.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1)
    return sslError("tlsutil: encoding private key");
  std::string out(reinterpret_cast<char*>(data), len);
  // Wipes the DER key bytes before freeing them.
  OPENSSL_clear_free(data, len);
  return out;
}

}  // namespace tarrow::tlsutil::detail
