#include "transport/tls/kyber768.h"

namespace lantrel::kyber768 {

// Not built yet.
Result<void> generateKeyPair(std::span<const uint8_t, 64>, std::span<uint8_t, publicKeyBytes>,
                             std::span<uint8_t, secretKeyBytes>) {
  return Error{"tls: kyber768 not available"};
}
Result<void> encapsulate(std::span<const uint8_t, publicKeyBytes>, std::span<const uint8_t, 32>,
                         std::span<uint8_t, ciphertextBytes>, std::span<uint8_t, sharedSecretBytes>) {
  return Error{"tls: kyber768 not available"};
}
Result<void> decapsulate(std::span<const uint8_t, secretKeyBytes>, std::span<const uint8_t, ciphertextBytes>,
                         std::span<uint8_t, sharedSecretBytes>) {
  return Error{"tls: kyber768 not available"};
}

}  // namespace lantrel::kyber768
