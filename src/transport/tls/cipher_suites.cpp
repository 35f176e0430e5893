#include "transport/tls/cipher_suites.h"

#include <algorithm>
#include <array>

namespace lantrel::tls {

namespace {

constexpr std::array<Suite13, 3> suites13 = {{
    {0x1301, AeadKind::aes128Gcm, HashKind::sha256},
    {0x1302, AeadKind::aes256Gcm, HashKind::sha384},
    {0x1303, AeadKind::chacha20Poly1305, HashKind::sha256},
}};

constexpr std::array<uint16_t, 3> orderA13 = {0x1301, 0x1302, 0x1303};
constexpr std::array<uint16_t, 3> orderB13 = {0x1303, 0x1301, 0x1302};

// The ten TLS 1.2 suites that may be chosen, twelve that never are, and the
// three TLS 1.3 suites: the first of these in a client's list tells
// whether it prefers AES-GCM.
constexpr std::array<uint16_t, 25> knownSuites = {
    0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc009, 0xc013, 0xc00a, 0xc014, 0x009c, 0x009d, 0x002f,
    0x0035, 0xc012, 0x000a, 0xc023, 0xc027, 0x003c, 0xc007, 0xc011, 0x0005, 0x1301, 0x1302, 0x1303,
};

constexpr std::array<uint16_t, 6> aesGcmSuites = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0x1301, 0x1302};

}  // namespace

const Suite13* findSuite13(uint16_t id) {
  for (const auto& s : suites13)
    if (s.id == id) return &s;
  return nullptr;
}

std::span<const uint16_t> suiteOrder13(bool aesGcmFirst) { return aesGcmFirst ? orderA13 : orderB13; }

bool isKnownSuite(uint16_t id) { return std::ranges::find(knownSuites, id) != knownSuites.end(); }

bool isAesGcmSuite(uint16_t id) { return std::ranges::find(aesGcmSuites, id) != aesGcmSuites.end(); }

}  // namespace lantrel::tls
