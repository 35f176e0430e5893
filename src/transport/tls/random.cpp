#include "transport/tls/random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <limits>

#include "transport/tls/crypto_faults.h"

namespace lantrel::tls {

namespace {

// A handshake draws a few small pieces (the server random, a ticket's age
// offset and IV, an X25519 private key). Each call of the DRBG takes its
// lock and checks for a fork with a getpid system call, so the pieces come
// from a per-thread block that one call refills. Bytes are wiped as they are handed
// out and the rest when the thread ends; the server never forks.
struct RandomBlock {
  std::array<uint8_t, 512> bytes{};
  size_t used = bytes.size();
  ~RandomBlock() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

thread_local RandomBlock block;

bool drbg(std::span<uint8_t> out) {
  return out.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
         RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace

bool drawRandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return true;
  bool ok;
  if (out.size() > block.bytes.size() / 4) {
    ok = drbg(out);
  } else {
    ok = true;
    if (block.bytes.size() - block.used < out.size()) {
      ok = drbg(block.bytes);
      block.used = ok ? 0 : block.bytes.size();
    }
    if (ok) {
      std::memcpy(out.data(), block.bytes.data() + block.used, out.size());
      OPENSSL_cleanse(block.bytes.data() + block.used, out.size());
      block.used += out.size();
    }
  }
  if (!ok) ERR_clear_error();
  return ok;
}

Result<void> randomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (injectedFault(CryptoCall::random) || !drawRandomBytes(out)) return Error{"tls: random source failed"};
  return {};
}

}  // namespace lantrel::tls
