// KeyPair: the server's certificate chain and private key, loaded once.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/result.h"

namespace lantrel {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

enum class KeyType { rsa, ecdsa, ed25519 };

struct KeyPair {
  std::vector<std::vector<uint8_t>> chain;  // DER, leaf first, sent unchanged
  KeyType keyType = KeyType::rsa;
  PkeyPtr privateKey;
  X509Ptr leaf;
  int curveNid = 0;            // ECDSA: the key's curve
  size_t rsaModulusBytes = 0;  // RSA: the modulus size
};

// loadKeyPair: reads certPath in full, then keyPath, scans both as PEM and
// checks that the key belongs to the leaf. Returns the pair or one message
// ("open PATH: REASON", "read PATH: REASON", "tls: ...", "x509: ...").
Result<KeyPair> loadKeyPair(const std::string& certPath, const std::string& keyPath);

// keyPairFromPem: the same checks on file contents already read.
Result<KeyPair> keyPairFromPem(std::string_view certPem, std::string_view keyPem);

// readWholeFile: the file's bytes, or "open PATH: REASON" / "read PATH: REASON".
Result<std::string> readWholeFile(const std::string& path);

}  // namespace lantrel
