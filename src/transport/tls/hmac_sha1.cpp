// The only file that uses libcrypto's SHA-1 functions directly (deprecated
// since OpenSSL 3.0): an EVP digest context allocates on every
// re-initialisation, and the constant-time CBC opener needs single
// compression-function calls. They work on caller-owned state and cannot
// fail once initialised.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "transport/tls/hmac_sha1.h"

#include <openssl/crypto.h>

#include "transport/tls/crypto_faults.h"

namespace lantrel::tls {

HmacSha1::~HmacSha1() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
  OPENSSL_cleanse(&work_, sizeof work_);
}

bool HmacSha1::init(std::span<const uint8_t> key) {
  if (key.size() > blockSize || injectedFault(CryptoCall::cipherKey)) return false;
  uint8_t pad[blockSize];
  for (size_t i = 0; i < blockSize; ++i) pad[i] = static_cast<uint8_t>((i < key.size() ? key[i] : 0) ^ 0x36);
  bool ok = SHA1_Init(&inner_) == 1 && SHA1_Update(&inner_, pad, blockSize) == 1;
  for (size_t i = 0; i < blockSize; ++i) pad[i] ^= 0x36 ^ 0x5c;
  ok = ok && SHA1_Init(&outer_) == 1 && SHA1_Update(&outer_, pad, blockSize) == 1 && SHA1_Init(&scratch_) == 1;
  OPENSSL_cleanse(pad, sizeof pad);
  return ok;
}

void HmacSha1::begin() { work_ = inner_; }

void HmacSha1::update(std::span<const uint8_t> in) { SHA1_Update(&work_, in.data(), in.size()); }

void HmacSha1::finish(std::span<uint8_t, size> out) {
  uint8_t innerHash[size];
  SHA1_Final(innerHash, &work_);
  work_ = outer_;
  SHA1_Update(&work_, innerHash, size);
  SHA1_Final(out.data(), &work_);
  OPENSSL_cleanse(innerHash, sizeof innerHash);
}

size_t HmacSha1::compressions(size_t length) {
  // SHA-1 hashes T bytes in floor((T + 8) / 64) + 1 blocks (the padding
  // takes a 0x80 byte and an 8-byte length). The inner hash covers the pad
  // block (done at init) and the message; the outer one the pad block
  // (done at init) and the 20-byte inner hash, which is one more call.
  const size_t inner = (blockSize + length + 8) / blockSize + 1 - 1;  // less the pad block
  const size_t outer = (blockSize + size + 8) / blockSize + 1 - 1;
  return inner + outer;
}

void HmacSha1::burn(size_t count) {
  static const uint8_t block[blockSize] = {};
  for (size_t i = 0; i < count; ++i) SHA1_Transform(&scratch_, block);
}

}  // namespace lantrel::tls
