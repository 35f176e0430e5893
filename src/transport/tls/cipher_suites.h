// The cipher suites this endpoint knows: the TLS 1.3 suites with their
// AEAD and hash, and the sets that decide which order of preference applies.
#pragma once

#include <cstdint>
#include <span>

#include "transport/tls/crypto.h"

namespace lantrel::tls {

// Suite13: a TLS 1.3 cipher suite.
struct Suite13 {
  uint16_t id;
  AeadKind aead;
  HashKind hash;
};

// findSuite13: the suite with this number, or nullptr.
const Suite13* findSuite13(uint16_t id);

// suiteOrder13: the TLS 1.3 suites in order of preference. With AES-GCM
// first (order A) when both ends have AES hardware, else ChaCha20 first.
std::span<const uint16_t> suiteOrder13(bool aesGcmFirst);

// isKnownSuite: a suite of the full set this endpoint knows (selectable or not).
bool isKnownSuite(uint16_t id);

// isAesGcmSuite: a suite of the AES-GCM set.
bool isAesGcmSuite(uint16_t id);

}  // namespace lantrel::tls
