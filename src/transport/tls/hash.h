// Hashes, HMAC and HKDF: the transcript hash and the derivations of both
// TLS versions' key schedules.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "transport/result.h"
#include "transport/tls/secret.h"

namespace lantrel::tls {

// HashKind: the two hashes of the TLS 1.3 suites (and the TLS 1.2 PRFs).
enum class HashKind : uint8_t { sha256, sha384 };
inline constexpr size_t maxHashSize = 48;
size_t hashSize(HashKind kind);

// HashValue: a digest of up to 48 bytes.
struct HashValue {
  std::array<uint8_t, maxHashSize> data{};
  size_t size = 0;
  std::span<const uint8_t> bytes() const { return {data.data(), size}; }
};

// digest: the hash of the input; an error when libcrypto fails.
Result<HashValue> digest(HashKind kind, std::span<const uint8_t> in);

// emptyHash: the hash of the empty string (a constant, never fails).
const HashValue& emptyHash(HashKind kind);

// Transcript: the running hash of the handshake messages. A libcrypto
// failure while starting or adding is kept, and current() and clone()
// report it, so callers check once where they use the hash.
class Transcript {
 public:
  Transcript() = default;
  explicit Transcript(HashKind kind);
  Transcript(Transcript&& other) noexcept;
  Transcript& operator=(Transcript&& other) noexcept;
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  ~Transcript();

  // valid: started for a hash (a default-constructed transcript is not).
  bool valid() const { return started_; }
  HashKind kind() const { return kind_; }
  void add(std::span<const uint8_t> bytes);
  // current: the hash over everything added so far; the transcript goes on.
  Result<HashValue> current() const;
  Result<Transcript> clone() const;

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  HashKind kind_ = HashKind::sha256;
  bool started_ = false;
  bool failed_ = false;
};

// hmac: HMAC of data under key; out receives hashSize(kind) bytes. An error
// when libcrypto fails.
Result<void> hmac(HashKind kind, std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out);

// hkdfExtract: HKDF-Extract(salt, ikm) of RFC 5869; an empty salt is a
// string of hashSize zeros.
Result<Secret> hkdfExtract(HashKind kind, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);

// hkdfExpand: HKDF-Expand(prk, info, out.size()) of RFC 5869.
Result<void> hkdfExpand(HashKind kind, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                        std::span<uint8_t> out);

// hkdfExpandLabel: HKDF-Expand-Label(secret, label, context, out.size()) of
// RFC 8446 7.1; the "tls13 " prefix is added here.
Result<void> hkdfExpandLabel(HashKind kind, std::span<const uint8_t> secret, std::string_view label,
                             std::span<const uint8_t> context, std::span<uint8_t> out);

}  // namespace lantrel::tls
