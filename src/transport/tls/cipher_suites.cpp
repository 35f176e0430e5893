/*
 * Holds the fixed cipher-suite tables and the lookups that suite selection reads. Each version has
 * a table of selectable suites and two orders of preference: A puts AES-GCM first and B puts
 * ChaCha20-Poly1305 first, and callers pick one with a bool. The larger knownSuites and
 * aesGcmSuites sets let a client's list be scanned for its first known suite and checked for
 * AES-GCM. keyBlockLayout gives each direction's key sizes in the TLS 1.2 key block.
 */
#include "transport/tls/cipher_suites.h"

#include <algorithm>
#include <array>

namespace lantrel::tls {

namespace {

// Each entry pairs a suite number with its AEAD and transcript hash; findSuite13 searches it
// linearly.
constexpr std::array<Suite13, 3> suites13 = {{
    {0x1301, AeadKind::aes128Gcm, HashKind::sha256},
    {0x1302, AeadKind::aes256Gcm, HashKind::sha384},
    {0x1303, AeadKind::chacha20Poly1305, HashKind::sha256},
}};

constexpr std::array<uint16_t, 3> orderA13 = {0x1301, 0x1302, 0x1303};
constexpr std::array<uint16_t, 3> orderB13 = {0x1303, 0x1301, 0x1302};

// Entries come in pairs that differ only in the signature key type. The CBC suites also use
// SHA-256 as their PRF hash.
constexpr std::array<Suite12, 10> suites12 = {{
    {0xc02b, Cipher12::aes128Gcm, HashKind::sha256, true},
    {0xc02f, Cipher12::aes128Gcm, HashKind::sha256, false},
    {0xc02c, Cipher12::aes256Gcm, HashKind::sha384, true},
    {0xc030, Cipher12::aes256Gcm, HashKind::sha384, false},
    {0xcca9, Cipher12::chacha20Poly1305, HashKind::sha256, true},
    {0xcca8, Cipher12::chacha20Poly1305, HashKind::sha256, false},
    {0xc009, Cipher12::aes128CbcSha, HashKind::sha256, true},
    {0xc013, Cipher12::aes128CbcSha, HashKind::sha256, false},
    {0xc00a, Cipher12::aes256CbcSha, HashKind::sha256, true},
    {0xc014, Cipher12::aes256CbcSha, HashKind::sha256, false},
}};

constexpr std::array<uint16_t, 10> orderA12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                               0xcca8, 0xc009, 0xc013, 0xc00a, 0xc014};
// Holds the same ten numbers as order A; only the two ChaCha20 suites move to the front.
constexpr std::array<uint16_t, 10> orderB12 = {0xcca9, 0xcca8, 0xc02b, 0xc02f, 0xc02c,
                                               0xc030, 0xc009, 0xc013, 0xc00a, 0xc014};

// The ten TLS 1.2 suites that may be chosen, twelve that never are, and the
// three TLS 1.3 suites: the first of these in a client's list tells
// whether it prefers AES-GCM.
constexpr std::array<uint16_t, 25> knownSuites = {
    0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc009, 0xc013, 0xc00a, 0xc014, 0x009c, 0x009d, 0x002f,
    0x0035, 0xc012, 0x000a, 0xc023, 0xc027, 0x003c, 0xc007, 0xc011, 0x0005, 0x1301, 0x1302, 0x1303,
};

// Takes in the two AES-GCM TLS 1.3 suites too, so one check serves a client list of either
// version.
constexpr std::array<uint16_t, 6> aesGcmSuites = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0x1301, 0x1302};

}  // namespace

KeyBlockLayout12 keyBlockLayout(Cipher12 cipher) {
  switch (cipher) {
    case Cipher12::aes128Gcm:
      // AEAD suites take no MAC key. AES-GCM keeps a 4-byte implicit nonce part and
      // ChaCha20-Poly1305 a full 12-byte IV, so for AES-128-GCM one direction takes 0 + 16 + 4 =
      // 20 bytes.
      return {0, 16, 4};
    case Cipher12::aes256Gcm:
      return {0, 32, 4};
    case Cipher12::chacha20Poly1305:
      return {0, 32, 12};
    case Cipher12::aes128CbcSha:
      // CBC suites take a 20-byte HMAC-SHA1 key and no fixed IV: 20 + 16 = 36 bytes per direction
      // for AES-128.
      return {20, 16, 0};
    case Cipher12::aes256CbcSha:
      return {20, 32, 0};
  }
  // Reached only for a value outside the enum, and gives all-zero sizes.
  return {};
}

const Suite12* findSuite12(uint16_t id) {
  for (const auto& s : suites12)
    if (s.id == id) return &s;
  return nullptr;
}

// The span views a static array, so it stays valid for the life of the program.
std::span<const uint16_t> suiteOrder12(bool aesGcmFirst) { return aesGcmFirst ? orderA12 : orderB12; }

const Suite13* findSuite13(uint16_t id) {
  for (const auto& s : suites13)
    if (s.id == id) return &s;
  return nullptr;
}

std::span<const uint16_t> suiteOrder13(bool aesGcmFirst) { return aesGcmFirst ? orderA13 : orderB13; }

bool isKnownSuite(uint16_t id) { return std::ranges::find(knownSuites, id) != knownSuites.end(); }

bool isAesGcmSuite(uint16_t id) { return std::ranges::find(aesGcmSuites, id) != aesGcmSuites.end(); }

}  // namespace lantrel::tls
