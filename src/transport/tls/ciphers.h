// The record ciphers: the AEADs of both versions and AES-CBC for the CBC
// suites of TLS 1.2, each keyed once per connection and direction.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace lantrel::tls {

// AEAD ciphers of the TLS 1.3 suites.
enum class AeadKind : uint8_t { aes128Gcm, aes256Gcm, chacha20Poly1305 };
inline constexpr size_t aeadNonceSize = 12;
inline constexpr size_t aeadTagSize = 16;
size_t aeadKeySize(AeadKind kind);

// Aead: one keyed AEAD context, for sealing or for opening. Keyed once by
// init; every seal or open only sets the nonce and runs the cipher, and
// allocates nothing.
class Aead {
 public:
  Aead() = default;
  Aead(Aead&& other) noexcept;
  Aead& operator=(Aead&& other) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead();

  // init: keys the context; false when libcrypto refuses.
  bool init(AeadKind kind, bool sealing, std::span<const uint8_t> key);
  bool valid() const { return ctx_ != nullptr; }

  // begin: starts one record: sets the nonce (the key stays) and takes the
  // additional data.
  bool begin(std::span<const uint8_t, aeadNonceSize> nonce, std::span<const uint8_t> aad);
  // update: encrypts or decrypts `in` into `out` (same size; they may be the
  // same bytes). Several updates make one record.
  bool update(std::span<const uint8_t> in, uint8_t* out);
  // finishSeal: writes the tag of the record sealed since begin.
  bool finishSeal(std::span<uint8_t, aeadTagSize> tag);
  // finishOpen: checks the tag of the record opened since begin; false when
  // it does not verify (the decrypted bytes must then be thrown away).
  bool finishOpen(std::span<const uint8_t, aeadTagSize> tag);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool gcm_ = false;
};

// AesCbc: one keyed AES-CBC context (AES-128 or AES-256 by the key's size),
// without padding, for the CBC suites of TLS 1.2. Keyed once; each record
// only sets its IV, and allocates nothing.
class AesCbc {
 public:
  static constexpr size_t blockSize = 16;

  AesCbc() = default;
  AesCbc(const AesCbc&) = delete;
  AesCbc& operator=(const AesCbc&) = delete;
  ~AesCbc();

  // init: a 16- or 32-byte key; false when libcrypto refuses.
  bool init(bool encrypting, std::span<const uint8_t> key);
  // run: encrypts or decrypts whole blocks of `in` into `out` (same size;
  // they may be the same bytes) starting from iv.
  bool run(std::span<const uint8_t, blockSize> iv, std::span<const uint8_t> in, uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace lantrel::tls
