/*
 * Picks the server's handshake parameters by matching what a ClientHello offers against fixed
 * tables: server preference order for the TLS 1.3 suites and groups, the TLS 1.2 suites and ALPN,
 * and the client's order for versions, TLS 1.2 groups and signature schemes. Every function reads
 * only its arguments and constant tables, so they can be called in any order. Refusals come back
 * either as an Error in a Result or as a Failure that already carries its alert.
 */
#include "transport/tls/negotiation.h"

#include <openssl/ec.h>
#include <openssl/objects.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

#include "transport/tls/cipher_suites.h"

namespace lantrel::tls {

std::string formatHexList(const U16List& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", list[i]);
    if (i) out.push_back(' ');
    out += buf;
  }
  out.push_back(']');
  return out;
}

Result<uint16_t> chooseVersion(const ClientHello& hello, bool tls12) {
  // Four versions of two bytes each fill the eight bytes.
  uint8_t implied[8];
  U16List versions;
  if (hello.supportedVersions) {
    versions = *hello.supportedVersions;
  } else {
    // Without supported_versions the legacy field is the client's maximum.
    size_t n = 0;
    // A legacy field of 0x0302 skips 1.3 and 1.2 and implies 0x0302 then 0x0301; neither passes
    // the loop below, so the error reads "[302 301]".
    for (uint16_t v : {versionTls13, versionTls12, versionTls11, versionTls10}) {
      if (v > hello.legacyVersion) continue;
      implied[n++] = static_cast<uint8_t>(v >> 8);
      implied[n++] = static_cast<uint8_t>(v);
    }
    // The implied versions are packed as two-byte entries, high byte first.
    versions = U16List(std::span<const uint8_t>(implied, n));
  }
  for (size_t i = 0; i < versions.size(); ++i) {
    const uint16_t v = versions[i];
    if (v == versionTls13 || (tls12 && v == versionTls12)) return v;
  }
  return Error{"tls: client offered only unsupported versions: " + formatHexList(versions)};
}

bool clientPrefersAesGcm(const U16List& clientSuites) {
  // Suites this endpoint does not know are skipped, so only the first known suite decides; a list
  // with none gives false.
  for (size_t i = 0; i < clientSuites.size(); ++i)
    if (isKnownSuite(clientSuites[i])) return isAesGcmSuite(clientSuites[i]);
  return false;
}

std::optional<uint16_t> chooseSuite13(const U16List& clientSuites, bool aesHardware) {
  // Without AES hardware the order with ChaCha20-Poly1305 first is used, whatever the client
  // prefers.
  const bool aesFirst = aesHardware && clientPrefersAesGcm(clientSuites);
  for (uint16_t suite : suiteOrder13(aesFirst))
    if (clientSuites.contains(suite)) return suite;
  return std::nullopt;
}

namespace {
// The hybrid post-quantum groups first: X25519MLKEM768, which current
// browsers offer, ahead of the Kyber draft group it replaced.
constexpr std::array<NamedGroup, 6> groups13 = {NamedGroup::x25519MlKem768, NamedGroup::x25519Kyber768Draft00,
                                                NamedGroup::x25519,         NamedGroup::secp256r1,
                                                NamedGroup::secp384r1,      NamedGroup::secp521r1};
}

std::span<const NamedGroup> serverGroups13() { return groups13; }

std::variant<GroupChoice, Failure> chooseGroup13(const ClientHello& hello) {
  // A missing supported_groups counts as empty, so any key share then fails with illegal_parameter
  // and the fallback below finds nothing.
  const U16List supported = hello.supportedGroups.value_or(U16List());
  if (hello.keyShares) {
    for (NamedGroup g : groups13) {
      for (const KeyShareEntry& share : *hello.keyShares) {
        if (share.group != static_cast<uint16_t>(g)) continue;
        if (!supported.contains(share.group))
          return Failure::withAlert(AlertDescription::illegalParameter,
                                    "tls: client sent key share for group it does not support");
        return GroupChoice{g, share.keyExchange};
      }
    }
  }
  // No usable share: the group comes without a share, which asks the client for one through a
  // HelloRetryRequest.
  for (NamedGroup g : groups13)
    if (supported.contains(static_cast<uint16_t>(g))) return GroupChoice{g, std::nullopt};
  return Failure::withAlert(AlertDescription::handshakeFailure,
                            "tls: no ECDHE curve supported by both client and server");
}

namespace {
constexpr std::array<NamedGroup, 4> groups12 = {NamedGroup::x25519, NamedGroup::secp256r1, NamedGroup::secp384r1,
                                                NamedGroup::secp521r1};
bool isGroup12(uint16_t g) {
  return std::ranges::find(groups12, static_cast<NamedGroup>(g)) != groups12.end();
}
}  // namespace

bool ecdheUsable12(const ClientHello& hello) {
  if (!hello.supportedGroups) return false;
  bool curve = false;
  for (size_t i = 0; i < hello.supportedGroups->size(); ++i) curve = curve || isGroup12((*hello.supportedGroups)[i]);
  if (!curve) return false;
  // Format 0 is uncompressed, the only point format this check accepts.
  if (!hello.ecPointFormats) return true;
  return std::ranges::find(*hello.ecPointFormats, uint8_t{0}) != hello.ecPointFormats->end();
}

bool suiteFits12(uint16_t suite, const KeyPair& key, bool ecdheUsable) {
  const Suite12* s = findSuite12(suite);
  if (!s || !ecdheUsable) return false;
  // Ed25519 keys count as ECDSA keys here, so they take the ECDSA suites.
  const bool ecdsaKey = key.keyType == KeyType::ecdsa || key.keyType == KeyType::ed25519;
  // A suite code missing from the TLS 1.2 table, or a client without usable ECDHE, fits nothing.
  return s->ecdsa ? ecdsaKey : key.keyType == KeyType::rsa;
}

std::optional<uint16_t> chooseSuite12(const U16List& clientSuites, const KeyPair& key, bool ecdheUsable,
                                      bool aesHardware) {
  const bool aesFirst = aesHardware && clientPrefersAesGcm(clientSuites);
  for (uint16_t suite : suiteOrder12(aesFirst))
    if (clientSuites.contains(suite) && suiteFits12(suite, key, ecdheUsable)) return suite;
  return std::nullopt;
}

std::optional<NamedGroup> chooseGroup12(const ClientHello& hello) {
  if (!hello.supportedGroups) return std::nullopt;
  for (size_t i = 0; i < hello.supportedGroups->size(); ++i)
    if (isGroup12((*hello.supportedGroups)[i])) return static_cast<NamedGroup>((*hello.supportedGroups)[i]);
  return std::nullopt;
}

std::variant<std::string, Failure> chooseAlpn(const ClientHello& hello) {
  // An ALPN extension with an empty protocol list falls through to the failure and names "[]".
  if (!hello.alpn) return std::string();
  // The outer loop over the server's protocols lets the server's order decide, so "h2" wins even
  // when the client names "http/1.1" first.
  for (std::string_view server : {std::string_view("h2"), std::string_view("http/1.1")})
    for (auto proto : hello.alpnProtocols)
      if (std::string_view(reinterpret_cast<const char*>(proto.data()), proto.size()) == server)
        return std::string(server);
  std::string list = "[";
  for (size_t i = 0; i < hello.alpnProtocols.size(); ++i) {
    if (i) list.push_back(' ');
    list.append(reinterpret_cast<const char*>(hello.alpnProtocols[i].data()), hello.alpnProtocols[i].size());
  }
  list.push_back(']');
  return Failure::withAlert(AlertDescription::noApplicationProtocol,
                            "tls: client requested unsupported application protocols (" + list + ")");
}

namespace {

using S = SignatureScheme;

// candidates: the schemes the key can produce, in the server's order.
std::vector<S> candidates(const KeyPair& key, uint16_t version) {
  std::vector<S> out;
  switch (key.keyType) {
    case KeyType::ecdsa:
      // TLS 1.3 binds each ECDSA scheme to one curve; a key on any other curve leaves the list
      // empty.
      if (version == versionTls13) {
        if (key.curveNid == NID_X9_62_prime256v1) out = {S::ecdsaSecp256r1Sha256};
        if (key.curveNid == NID_secp384r1) out = {S::ecdsaSecp384r1Sha384};
        if (key.curveNid == NID_secp521r1) out = {S::ecdsaSecp521r1Sha512};
      } else {
        // TLS 1.2 schemes do not bind the curve, so all four are candidates for any ECDSA key.
        out = {S::ecdsaSecp256r1Sha256, S::ecdsaSecp384r1Sha384, S::ecdsaSecp521r1Sha512, S::ecdsaSha1};
      }
      break;
    case KeyType::rsa: {
      // A PSS or PKCS #1 signature needs room in the modulus for the
      // encoded hash (RFC 8017 9.1.1, 9.2).
      struct Sized {
        S scheme;
        size_t minBytes;
      };
      // 66 is 32 + 32 + 2: the SHA-256 hash, a salt of the same length and two bytes of framing;
      // the PKCS #1 sizes are the DigestInfo plus 11, so SHA-256's 51 gives 62.
      static constexpr Sized pss[] = {{S::rsaPssRsaeSha256, 66}, {S::rsaPssRsaeSha384, 98}, {S::rsaPssRsaeSha512, 130}};
      static constexpr Sized pkcs1[] = {
          {S::rsaPkcs1Sha256, 62}, {S::rsaPkcs1Sha384, 78}, {S::rsaPkcs1Sha512, 94}, {S::rsaPkcs1Sha1, 46}};
      for (const auto& s : pss)
        if (key.rsaModulusBytes >= s.minBytes) out.push_back(s.scheme);
      // PKCS #1 v1.5 is left out in TLS 1.3, so a key too small for every PSS scheme has no
      // candidate there.
      if (version != versionTls13)
        for (const auto& s : pkcs1)
          if (key.rsaModulusBytes >= s.minBytes) out.push_back(s.scheme);
      break;
    }
    case KeyType::ed25519:
      out = {S::ed25519};
      break;
  }
  return out;
}

std::string curveName(int nid) {
  // A NIST name such as "P-256" first, then OpenSSL's short name.
  if (const char* nist = EC_curve_nid2nist(nid)) return nist;
  if (const char* sn = OBJ_nid2sn(nid)) return sn;
  return "unknown";
}

}  // namespace

Result<SignatureScheme> chooseSignatureScheme(const KeyPair& key, uint16_t version,
                                              const std::optional<U16List>& clientSchemes) {
  const std::vector<S> mine = candidates(key, version);
  // An empty candidate list is reported by its cause: the ECDSA curve, or for any other key an RSA
  // modulus too small.
  if (mine.empty()) {
    if (key.keyType == KeyType::ecdsa) return Error{"tls: unsupported certificate curve (" + curveName(key.curveNid) + ")"};
    return Error{"tls: certificate RSA key size too small for supported signature algorithms"};
  }
  // The four bytes are the two-byte codes 0x0201 and 0x0203.
  static constexpr uint8_t sha1Defaults[] = {0x02, 0x01, 0x02, 0x03};  // rsa_pkcs1_sha1, ecdsa_sha1
  // A client list that is present is used as it is, even when empty; TLS 1.3 without one gets an
  // empty list and fails.
  U16List offered = clientSchemes ? *clientSchemes
                    : version == versionTls12 ? U16List(sha1Defaults)
                                              : U16List();
  // The outer loop over the client's schemes lets the client's order decide among the key's
  // candidates.
  for (size_t i = 0; i < offered.size(); ++i)
    for (S s : mine)
      if (static_cast<uint16_t>(s) == offered[i]) return s;
  return Error{"tls: peer doesn't support any of the certificate's signature algorithms"};
}

}  // namespace lantrel::tls
