// The algorithms every crypto file uses, fetched once per process. Internal
// to the crypto files; the rest of the TLS code sees crypto.h.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "transport/tls/hash.h"

namespace lantrel::tls {

// Algorithms: everything fetched from the default provider, once per
// process. Fetching by name on every use would cost a method-store lookup
// (and a lock) per record or per derivation.
struct Algorithms {
  EVP_MD* sha256 = nullptr;
  EVP_MD* sha384 = nullptr;
  EVP_CIPHER* aes128Gcm = nullptr;
  EVP_CIPHER* aes256Gcm = nullptr;
  EVP_CIPHER* chacha20Poly1305 = nullptr;
  EVP_CIPHER* aes128Cbc = nullptr;
  EVP_CIPHER* aes256Cbc = nullptr;
  EVP_CIPHER* aes128Ctr = nullptr;  // session tickets
  EVP_MAC* hmac = nullptr;
  // Keyless HMAC contexts with their digest set; each use duplicates one,
  // which skips the digest lookup by name.
  EVP_MAC_CTX* hmacSha256 = nullptr;
  EVP_MAC_CTX* hmacSha384 = nullptr;
  bool aesHardware = false;
  bool complete = false;

  ~Algorithms();
};

// loadedAlgorithms: the algorithms when all of them are present, else null.
// A libcrypto without them is a broken installation that initCrypto reports
// at start, so the null case is reached only by code running without it;
// every caller turns it into an error.
const Algorithms* loadedAlgorithms();

// computeHmac: hmac without asking the fault seam, for a caller whose
// failure is not the handshake's (opening a ticket only skips it) or that
// asks the seam itself; false when libcrypto fails.
bool computeHmac(HashKind kind, std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out);

}  // namespace lantrel::tls
