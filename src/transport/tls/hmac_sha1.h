// HmacSha1: the MAC of the CBC suites of TLS 1.2.
#pragma once

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace lantrel::tls {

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

}  // namespace lantrel::tls
