// Encoders of the handshake messages this server sends under TLS 1.3
// (RFC 8446 4). Each returns the whole message, header included, as the
// transcript and the record layer take it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "transport/tls/hash.h"
#include "transport/tls/tls_types.h"

namespace lantrel::tls {

// The random of a HelloRetryRequest: SHA-256 of "HelloRetryRequest" (RFC 8446 4.1.3).
extern const std::array<uint8_t, 32> helloRetryRequestRandom;

struct ServerHelloFields {
  std::span<const uint8_t> random;
  std::span<const uint8_t> sessionId;  // echoed from the ClientHello
  uint16_t suite = 0;
  uint16_t group = 0;
  std::span<const uint8_t> keyShare;       // the server's share
  std::optional<uint16_t> selectedIdentity;  // the accepted PSK, if any
};

std::vector<uint8_t> encodeServerHello(const ServerHelloFields& fields);

// encodeHelloRetryRequest: a ServerHello with the fixed random that names
// the group the client must send a share for; no cookie.
std::vector<uint8_t> encodeHelloRetryRequest(std::span<const uint8_t> sessionId, uint16_t suite, uint16_t group);

// encodeEncryptedExtensions: only the agreed application protocol, if any.
std::vector<uint8_t> encodeEncryptedExtensions(std::string_view alpn);

// encodeCertificate: the chain in file order, no per-certificate extensions.
std::vector<uint8_t> encodeCertificate(const std::vector<std::vector<uint8_t>>& chain);

std::vector<uint8_t> encodeCertificateVerify(SignatureScheme scheme, std::span<const uint8_t> signature);

std::vector<uint8_t> encodeFinished(std::span<const uint8_t> verifyData);

// messageHash: the synthetic message that replaces the first ClientHello in
// the transcript after a HelloRetryRequest (RFC 8446 4.4.1), around the
// hash of that ClientHello.
std::vector<uint8_t> messageHash(const HashValue& firstHelloHash);

// certificateVerifyInput: the content a server CertificateVerify signs:
// 64 spaces, the context string, a zero byte and the transcript hash (RFC 8446 4.4.3).
std::vector<uint8_t> certificateVerifyInput(const HashValue& transcriptHash);

// --- TLS 1.2 (RFC 5246 7.4, RFC 8422 5.4).

// The last 8 bytes of every TLS 1.2 server random: this server also speaks
// TLS 1.3, so a client that does too can tell a downgrade (RFC 8446 4.1.3).
extern const std::array<uint8_t, 8> downgradeMarkerTls12;

struct ServerHello12Fields {
  std::span<const uint8_t> random;
  std::span<const uint8_t> sessionId;
  uint16_t suite = 0;
  bool renegotiationInfo = false;     // an empty renegotiation_info (RFC 5746)
  bool extendedMasterSecret = false;  // RFC 7627
  std::string_view alpn;              // the agreed protocol, if any
  bool ecPointFormats = false;        // uncompressed only (RFC 8422 5.2)
  bool sessionTicket = false;         // a ticket follows (RFC 5077 3.2)
};
std::vector<uint8_t> encodeServerHello12(const ServerHello12Fields& fields);

// encodeCertificate12: the chain in file order.
std::vector<uint8_t> encodeCertificate12(const std::vector<std::vector<uint8_t>>& chain);

// serverKeyExchangeParams: the ServerECDHParams of a named curve, as
// signed (after the two randoms) and sent.
std::vector<uint8_t> serverKeyExchangeParams(uint16_t group, std::span<const uint8_t> publicKey);
std::vector<uint8_t> encodeServerKeyExchange(std::span<const uint8_t> params, SignatureScheme scheme,
                                             std::span<const uint8_t> signature);
std::vector<uint8_t> encodeServerHelloDone();

// decodeClientKeyExchange: the client's ECDH public value from the body of
// a ClientKeyExchange; nullopt when the body is not exactly one non-empty
// u8-prefixed value.
std::optional<std::span<const uint8_t>> decodeClientKeyExchange(std::span<const uint8_t> body);

}  // namespace lantrel::tls
