#include "transport/tls/ciphers.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include "transport/tls/crypto_algorithms.h"
#include "transport/tls/crypto_faults.h"

namespace lantrel::tls {

// AEAD

size_t aeadKeySize(AeadKind kind) { return kind == AeadKind::aes128Gcm ? 16 : 32; }

Aead::Aead(Aead&& other) noexcept : ctx_(other.ctx_), gcm_(other.gcm_) { other.ctx_ = nullptr; }

Aead& Aead::operator=(Aead&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = other.ctx_;
    gcm_ = other.gcm_;
    other.ctx_ = nullptr;
  }
  return *this;
}

// EVP_CIPHER_CTX_free wipes the key schedule held by the context.
Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

bool Aead::init(AeadKind kind, bool sealing, std::span<const uint8_t> key) {
  const Algorithms* a = loadedAlgorithms();
  if (!a || key.size() != aeadKeySize(kind) || injectedFault(CryptoCall::cipherKey)) return false;
  const EVP_CIPHER* cipher = kind == AeadKind::aes128Gcm   ? a->aes128Gcm
                             : kind == AeadKind::aes256Gcm ? a->aes256Gcm
                                                           : a->chacha20Poly1305;
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return false;
  gcm_ = kind != AeadKind::chacha20Poly1305;
  bool ok = EVP_CipherInit_ex2(ctx_, cipher, key.data(), nullptr, sealing ? 1 : 0, nullptr) == 1;
  ERR_clear_error();
  return ok;
}

// AES-GCM's nonce and tag go to the provider as parameter lists built on
// the stack. EVP_CIPHER_CTX_ctrl would build the same lists, after a
// dispatch on the control number of its own; the lists are what the
// provider reads either way, and skipping the control layer takes about a
// quarter off a 100-byte record (bench/tls_aead_bench.cpp).

bool Aead::begin(std::span<const uint8_t, aeadNonceSize> nonce, std::span<const uint8_t> aad) {
  int len = 0;
  // AES-GCM takes the whole nonce as a "fixed IV" of length -1, which only
  // copies it into the cipher's state: re-initialising the context would
  // also ask the provider for the key and IV lengths through its parameter
  // lists, for every record, on a context the connection last touched a
  // request ago. ChaCha20-Poly1305 has no such setting (its fixed IV is
  // the TLS 1.2 one, XORed with a sequence of its own) and is initialised
  // again with the nonce, which keeps its key.
  bool nonceSet;
  if (gcm_) {
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                              const_cast<uint8_t*>(nonce.data()),
                                                              static_cast<size_t>(-1)),
                            OSSL_PARAM_construct_end()};
    nonceSet = EVP_CIPHER_CTX_set_params(ctx_, params) == 1;
  } else {
    nonceSet = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), -1, nullptr) == 1;
  }
  return nonceSet && EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
}

bool Aead::update(std::span<const uint8_t> in, uint8_t* out) {
  if (in.empty()) return true;
  int len = 0;
  return EVP_CipherUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) == 1 &&
         static_cast<size_t>(len) == in.size();
}

bool Aead::finishSeal(std::span<uint8_t, aeadTagSize> tag) {
  uint8_t none[1];
  int len = 0;
  if (EVP_CipherFinal_ex(ctx_, none, &len) != 1) return false;
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), aeadTagSize),
                          OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(ctx_, params) == 1;
}

bool Aead::finishOpen(std::span<const uint8_t, aeadTagSize> tag) {
  uint8_t none[1];
  int len = 0;
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(tag.data()), aeadTagSize),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_CIPHER_CTX_set_params(ctx_, params) == 1 && EVP_CipherFinal_ex(ctx_, none, &len) == 1;
  // A tag that does not verify leaves an entry on libcrypto's error queue.
  if (!ok) ERR_clear_error();
  return ok;
}

// AES-CBC

AesCbc::~AesCbc() { EVP_CIPHER_CTX_free(ctx_); }

bool AesCbc::init(bool encrypting, std::span<const uint8_t> key) {
  const Algorithms* a = loadedAlgorithms();
  if (!a || (key.size() != 16 && key.size() != 32) || injectedFault(CryptoCall::cipherKey)) return false;
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return false;
  // TLS pads records itself (RFC 5246 6.2.3.2).
  bool ok = EVP_CipherInit_ex2(ctx_, key.size() == 16 ? a->aes128Cbc : a->aes256Cbc, key.data(), nullptr,
                               encrypting ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
  ERR_clear_error();
  return ok;
}

bool AesCbc::run(std::span<const uint8_t, blockSize> iv, std::span<const uint8_t> in, uint8_t* out) {
  if (in.size() % blockSize != 0) return false;
  int len = 0;
  // Re-initialising with only an IV keeps the key schedule.
  return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv.data(), -1, nullptr) == 1 &&
         (in.empty() || (EVP_CipherUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) == 1 &&
                         static_cast<size_t>(len) == in.size()));
}

}  // namespace lantrel::tls
