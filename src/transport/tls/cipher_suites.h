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

// Cipher12: the record protection of a TLS 1.2 suite. The AES-GCM suites
// carry an 8-byte explicit nonce per record (RFC 5288); ChaCha20-Poly1305
// XORs the sequence number into a 12-byte IV (RFC 7905); the CBC suites are
// MAC-then-encrypt with HMAC-SHA1 and a 16-byte explicit IV (RFC 5246 6.2.3.2).
enum class Cipher12 : uint8_t { aes128Gcm, aes256Gcm, chacha20Poly1305, aes128CbcSha, aes256CbcSha };

// Suite12: a TLS 1.2 cipher suite; every one uses ECDHE.
struct Suite12 {
  uint16_t id;
  Cipher12 cipher;
  HashKind prfHash;  // the PRF and Finished hash (RFC 5246 5)
  bool ecdsa;        // signed with an ECDSA or Ed25519 key; else with RSA
};

// KeyBlockLayout12: the sizes of one direction's keys in the key block
// (RFC 5246 6.3): MAC key, cipher key, fixed IV (the CBC suites take none:
// their IV travels in each record).
struct KeyBlockLayout12 {
  size_t macKey = 0;
  size_t key = 0;
  size_t fixedIv = 0;
};
KeyBlockLayout12 keyBlockLayout(Cipher12 cipher);

// findSuite12: one of the ten selectable TLS 1.2 suites, or nullptr.
const Suite12* findSuite12(uint16_t id);

// suiteOrder12: the ten TLS 1.2 suites in order of preference: AES-GCM
// first (order A) or ChaCha20 first (order B).
std::span<const uint16_t> suiteOrder12(bool aesGcmFirst);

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
