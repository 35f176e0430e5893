#include "transport/http2/admission.h"

#include <cstdio>

namespace lantrel::http2 {

namespace {

constexpr uint16_t tls12 = 0x0303;

// The suites with an ephemeral key exchange and an AEAD cipher; every other
// TLS 1.2 suite registered when the list was drawn up is on it.
bool ephemeralAead(uint16_t s) {
  switch (s) {
    case 0x009e:
    case 0x009f:  // DHE_RSA AES GCM
    case 0x00a2:
    case 0x00a3:  // DHE_DSS AES GCM
    case 0x00aa:
    case 0x00ab:  // DHE_PSK AES GCM
    case 0xc02b:
    case 0xc02c:  // ECDHE_ECDSA AES GCM
    case 0xc02f:
    case 0xc030:  // ECDHE_RSA AES GCM
    case 0xc052:
    case 0xc053:  // DHE_RSA ARIA GCM
    case 0xc056:
    case 0xc057:  // DHE_DSS ARIA GCM
    case 0xc05c:
    case 0xc05d:  // ECDHE_ECDSA ARIA GCM
    case 0xc060:
    case 0xc061:  // ECDHE_RSA ARIA GCM
    case 0xc06c:
    case 0xc06d:  // DHE_PSK ARIA GCM
    case 0xc07c:
    case 0xc07d:  // DHE_RSA CAMELLIA GCM
    case 0xc080:
    case 0xc081:  // DHE_DSS CAMELLIA GCM
    case 0xc086:
    case 0xc087:  // ECDHE_ECDSA CAMELLIA GCM
    case 0xc08a:
    case 0xc08b:  // ECDHE_RSA CAMELLIA GCM
    case 0xc090:
    case 0xc091:  // DHE_PSK CAMELLIA GCM
    case 0xc09e:
    case 0xc09f:  // DHE_RSA AES CCM
    case 0xc0a2:
    case 0xc0a3:  // DHE_RSA AES CCM_8
    case 0xc0a6:
    case 0xc0a7:  // DHE_PSK AES CCM
    case 0xc0aa:
    case 0xc0ab:  // PSK_DHE AES CCM_8
      return true;
    default: return false;
  }
}

}  // namespace

bool prohibitedCipherSuite(uint16_t s) {
  // The registered suites the list covers: the original and Kerberos
  // suites, PSK, AES, Camellia and SEED, the signalling value, and the ECC,
  // SRP, ARIA, Camellia and CCM blocks up to 0xc0ab.
  const bool listed = s <= 0x001b || (s >= 0x001e && s <= 0x0046) || (s >= 0x0067 && s <= 0x006d) ||
                      (s >= 0x0084 && s <= 0x00c5) || s == 0x00ff || (s >= 0xc001 && s <= 0xc0ab);
  return listed && !ephemeralAead(s);
}

std::optional<std::string> admissionRefusal(uint16_t tlsVersion, uint16_t cipherSuite) {
  if (tlsVersion < tls12) return "TLS version too low";
  if (tlsVersion == tls12 && prohibitedCipherSuite(cipherSuite)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Prohibited TLS 1.2 Cipher Suite: %x", cipherSuite);
    return std::string(buf);
  }
  return std::nullopt;
}

}  // namespace lantrel::http2
