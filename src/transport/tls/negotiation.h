// The server's choices in a handshake: version, cipher suite, key-exchange
// group, application protocol and signature scheme. Pure functions of the
// ClientHello and the key pair.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "transport/keypair/key_pair.h"
#include "transport/result.h"
#include "transport/tls/alert.h"
#include "transport/tls/client_hello.h"
#include "transport/tls/tls_types.h"

namespace lantrel::tls {

// chooseVersion: the first of the client's versions (supported_versions in
// its order, or, without it, every version up to the legacy field, highest
// first) that is TLS 1.3, or TLS 1.2 when tls12 is offered. A failure with
// alert protocol_version names the client's list in hexadecimal.
Result<uint16_t> chooseVersion(const ClientHello& hello, bool tls12);

// clientPrefersAesGcm: the first suite in the client's list that this
// endpoint knows is an AES-GCM suite.
bool clientPrefersAesGcm(const U16List& clientSuites);

// chooseSuite13: the first suite of the server's order that the client
// offers: AES-GCM first when this host has AES hardware and the client
// prefers AES-GCM, else ChaCha20-Poly1305 first. nullopt when none.
std::optional<uint16_t> chooseSuite13(const U16List& clientSuites, bool aesHardware);

// serverGroups13: the TLS 1.3 key-exchange groups in the server's order.
std::span<const NamedGroup> serverGroups13();

// GroupChoice: a group with the client's share for it, or a group to ask
// for with a HelloRetryRequest.
struct GroupChoice {
  NamedGroup group{};
  std::optional<std::span<const uint8_t>> share;  // empty: HelloRetryRequest
};

// chooseGroup13: walks the server's groups; the first one the client sent a
// share for is taken at once (a share beats a better group without one) and
// must be in its supported_groups; with no matching share, the first group
// the client supports. Failures carry their alert and message.
std::variant<GroupChoice, Failure> chooseGroup13(const ClientHello& hello);

// --- TLS 1.2.

// ecdheUsable12: the client lists one of x25519, secp256r1, secp384r1,
// secp521r1 in supported_groups, and either sent no ec_point_formats or
// lists the uncompressed format in it (RFC 8422 5.1).
bool ecdheUsable12(const ClientHello& hello);

// suiteFits12: a selectable TLS 1.2 suite that this connection can use:
// ECDHE is usable and the key is of the suite's kind (ECDSA or Ed25519 for
// the ECDSA suites, RSA for the RSA suites). The client's offer is not
// checked here.
bool suiteFits12(uint16_t suite, const KeyPair& key, bool ecdheUsable);

// chooseSuite12: the first suite of the server's order (AES-GCM first when
// this host has AES hardware and the client prefers AES-GCM) that the
// client offers and that fits; nullopt when none.
std::optional<uint16_t> chooseSuite12(const U16List& clientSuites, const KeyPair& key, bool ecdheUsable,
                                      bool aesHardware);

// chooseGroup12: the first group in the client's supported_groups that is
// one of the four TLS 1.2 curves (the client's order decides).
std::optional<NamedGroup> chooseGroup12(const ClientHello& hello);

// chooseAlpn: "" when the client sent no ALPN; else the first of the
// server's protocols ("h2", "http/1.1") that the client names. A failure
// with alert no_application_protocol when nothing matches.
std::variant<std::string, Failure> chooseAlpn(const ClientHello& hello);

// chooseSignatureScheme: the first of the client's schemes that the key can
// produce in this version. TLS 1.2 without signature_algorithms takes the
// client to offer rsa_pkcs1_sha1 and ecdsa_sha1. The failure message names
// why there is none (the caller sends handshake_failure).
Result<SignatureScheme> chooseSignatureScheme(const KeyPair& key, uint16_t version,
                                              const std::optional<U16List>& clientSchemes);

// formatHexList: "[302 301]".
std::string formatHexList(const U16List& list);

}  // namespace lantrel::tls
