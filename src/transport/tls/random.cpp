#include "transport/tls/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "transport/tls/crypto_faults.h"

namespace lantrel::tls {

Result<void> randomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (injectedFault(CryptoCall::random) || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    ERR_clear_error();
    return Error{"tls: random source failed"};
  }
  return {};
}

}  // namespace lantrel::tls
