// The TLS endpoint's cryptography: a thin layer over libcrypto. Every
// algorithm is fetched once per process; per-connection AEAD contexts are
// keyed once, so protecting a record costs only the AEAD call.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "transport/result.h"
#include "transport/tls/tls_types.h"

namespace lantrel::tls {

// initCrypto: fetches every algorithm and decides the AES hardware flag.
// Safe to call from any thread, any number of times; the first call does the
// work. Returns an error when libcrypto lacks an algorithm.
Result<void> initCrypto();

// aesHardware: the processor has both AES instructions and carry-less
// multiplication (AES-NI and PCLMULQDQ on x86-64), decided once.
bool aesHardware();

// HashKind: the two hashes of the TLS 1.3 suites.
enum class HashKind : uint8_t { sha256, sha384 };
inline constexpr size_t maxHashSize = 48;
size_t hashSize(HashKind kind);
const EVP_MD* evpMd(HashKind kind);

// Secret: key material of up to `capacity` bytes, wiped when it dies.
// Move-only; clone() makes a deliberate copy.
class Secret {
 public:
  static constexpr size_t capacity = 80;
  Secret() = default;
  explicit Secret(std::span<const uint8_t> bytes);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  std::span<const uint8_t> bytes() const { return {data_.data(), size_}; }
  std::span<uint8_t> writable(size_t n);  // resizes to n (at most capacity) and returns the bytes
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Secret clone() const { return Secret(bytes()); }
  void wipe();

 private:
  std::array<uint8_t, capacity> data_{};
  size_t size_ = 0;
};

// HashValue: a digest of up to 48 bytes.
struct HashValue {
  std::array<uint8_t, maxHashSize> data{};
  size_t size = 0;
  std::span<const uint8_t> bytes() const { return {data.data(), size}; }
};

// digest: the hash of the input.
HashValue digest(HashKind kind, std::span<const uint8_t> in);

// Transcript: the running hash of the handshake messages.
class Transcript {
 public:
  Transcript() = default;
  explicit Transcript(HashKind kind);
  Transcript(Transcript&& other) noexcept;
  Transcript& operator=(Transcript&& other) noexcept;
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  ~Transcript();

  bool valid() const { return ctx_ != nullptr; }
  HashKind kind() const { return kind_; }
  void add(std::span<const uint8_t> bytes);
  // current: the hash over everything added so far; the transcript goes on.
  HashValue current() const;
  Transcript clone() const;

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  HashKind kind_ = HashKind::sha256;
};

// hmac: HMAC of data under key; out receives hashSize(kind) bytes.
void hmac(HashKind kind, std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out);

// hkdfExtract: HKDF-Extract(salt, ikm) of RFC 5869; an empty salt is a
// string of hashSize zeros.
Secret hkdfExtract(HashKind kind, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);

// hkdfExpand: HKDF-Expand(prk, info, out.size()) of RFC 5869.
void hkdfExpand(HashKind kind, std::span<const uint8_t> prk, std::span<const uint8_t> info, std::span<uint8_t> out);

// hkdfExpandLabel: HKDF-Expand-Label(secret, label, context, out.size()) of
// RFC 8446 7.1; the "tls13 " prefix is added here.
void hkdfExpandLabel(HashKind kind, std::span<const uint8_t> secret, std::string_view label,
                     std::span<const uint8_t> context, std::span<uint8_t> out);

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

// HmacSha1: HMAC-SHA1 (RFC 2104) under one key, for the CBC suites of TLS
// 1.2. The key's two pad blocks are hashed once at init, so a MAC costs the
// compression-function calls of the message and two more, allocates
// nothing, and the exact number of calls is known (see compressions), which
// the constant-time CBC opener needs.
class HmacSha1 {
 public:
  static constexpr size_t size = 20;
  static constexpr size_t blockSize = 64;

  HmacSha1() = default;
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;
  ~HmacSha1();

  // init: a key of at most one block (TLS keys are 20 bytes).
  bool init(std::span<const uint8_t> key);
  // begin, update, finish: one MAC.
  void begin();
  void update(std::span<const uint8_t> in);
  void finish(std::span<uint8_t, size> out);
  // compressions: the compression-function calls that begin, update with
  // `length` bytes in all and finish make.
  static size_t compressions(size_t length);
  // burn: runs the compression function `count` times on scratch state,
  // as a MAC over more data would.
  void burn(size_t count);

 private:
  SHA_CTX inner_{};  // after the key XOR ipad block
  SHA_CTX outer_{};  // after the key XOR opad block
  SHA_CTX work_{};
  SHA_CTX scratch_{};
};

// KeyShare: an ephemeral (EC)DHE private key for x25519 or a NIST curve.
class KeyShare {
 public:
  static constexpr size_t maxPublicSize = 133;  // an uncompressed P-521 point

  KeyShare() = default;
  KeyShare(KeyShare&& other) noexcept;
  KeyShare& operator=(KeyShare&& other) noexcept;
  KeyShare(const KeyShare&) = delete;
  KeyShare& operator=(const KeyShare&) = delete;
  ~KeyShare();

  // generate: a fresh key for x25519, secp256r1, secp384r1 or secp521r1;
  // an error for another group or when key generation fails.
  static Result<KeyShare> generate(NamedGroup group);

  NamedGroup group() const { return group_; }
  // publicKey: 32 bytes for x25519, an uncompressed point for the curves.
  std::span<const uint8_t> publicKey() const { return {public_.data(), publicSize_}; }

  // agree: the shared secret with the peer's public value. Fails for a value
  // of the wrong length or form, a point not on the curve, and an all-zero
  // x25519 result (a small-order peer key).
  Result<Secret> agree(std::span<const uint8_t> peerPublic) const;

 private:
  EVP_PKEY* key_ = nullptr;
  NamedGroup group_ = NamedGroup::x25519;
  std::array<uint8_t, maxPublicSize> public_{};
  size_t publicSize_ = 0;
};

// publicKeySize: the size of a group's public value (0 for groups without one here).
size_t publicKeySize(NamedGroup group);

// signMessage: signs message with the scheme (ECDSA and RSA hash first;
// RSA-PSS uses a salt as long as the hash; Ed25519 signs the message itself).
// An error when the key does not fit the scheme or signing fails.
Result<std::vector<uint8_t>> signMessage(EVP_PKEY* key, SignatureScheme scheme, std::span<const uint8_t> message);

// verifySignature: checks a signature made by signMessage's rules.
bool verifySignature(EVP_PKEY* key, SignatureScheme scheme, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature);

// randomBytes: fills out from the secure random source; an error when it fails.
Result<void> randomBytes(std::span<uint8_t> out);

// constantTimeEqual: compares two byte strings without a data-dependent time.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace lantrel::tls
