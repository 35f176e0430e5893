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

#include "transport/tls/crypto.h"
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
// the transcript after a HelloRetryRequest (RFC 8446 4.4.1).
std::vector<uint8_t> messageHash(HashKind hash, std::span<const uint8_t> firstHello);

// certificateVerifyInput: the content a server CertificateVerify signs:
// 64 spaces, the context string, a zero byte and the transcript hash (RFC 8446 4.4.3).
std::vector<uint8_t> certificateVerifyInput(const HashValue& transcriptHash);

}  // namespace lantrel::tls
