// Signatures of the handshake: CertificateVerify and ServerKeyExchange.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <vector>

#include "transport/result.h"
#include "transport/tls/tls_types.h"

namespace lantrel::tls {

// signMessage: signs message with the scheme (ECDSA and RSA hash first;
// RSA-PSS uses a salt as long as the hash; Ed25519 signs the message itself).
// An error when the key does not fit the scheme or signing fails.
Result<std::vector<uint8_t>> signMessage(EVP_PKEY* key, SignatureScheme scheme, std::span<const uint8_t> message);

// verifySignature: checks a signature made by signMessage's rules.
bool verifySignature(EVP_PKEY* key, SignatureScheme scheme, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature);

}  // namespace lantrel::tls
