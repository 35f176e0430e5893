// TLS protocol numbers as open enums: any value survives parsing, and the
// names below are only for the values this server knows.
#pragma once

#include <cstdint>
#include <string>

namespace lantrel::tls {

// ProtocolVersion values (RFC 8446 4.2.1).
inline constexpr uint16_t versionTls10 = 0x0301;
inline constexpr uint16_t versionTls11 = 0x0302;
inline constexpr uint16_t versionTls12 = 0x0303;
inline constexpr uint16_t versionTls13 = 0x0304;

// ContentType of a record (RFC 8446 5.1).
enum class ContentType : uint8_t {
  changeCipherSpec = 20,
  alert = 21,
  handshake = 22,
  applicationData = 23,
};

// HandshakeType (RFC 8446 4, RFC 5246 7.4).
enum class HandshakeType : uint8_t {
  helloRequest = 0,
  clientHello = 1,
  serverHello = 2,
  newSessionTicket = 4,
  endOfEarlyData = 5,
  encryptedExtensions = 8,
  certificate = 11,
  serverKeyExchange = 12,
  certificateRequest = 13,
  serverHelloDone = 14,
  certificateVerify = 15,
  clientKeyExchange = 16,
  finished = 20,
  certificateStatus = 22,
  keyUpdate = 24,
  messageHash = 254,  // only inside the transcript after a HelloRetryRequest
};

// isHandledHandshakeType: the message types this endpoint can decode at all;
// any other type is refused before it reaches a handshake state.
bool isHandledHandshakeType(uint8_t type);

// handshakeTypeName: the RFC name of a message kind ("client_hello"), or
// "unknown(N)" for a value without one.
std::string handshakeTypeName(uint8_t type);

// ExtensionType (RFC 8446 4.2 and the RFCs it cites).
enum class ExtensionType : uint16_t {
  serverName = 0,
  statusRequest = 5,
  supportedGroups = 10,
  ecPointFormats = 11,
  signatureAlgorithms = 13,
  alpn = 16,
  signedCertificateTimestamp = 18,
  extendedMasterSecret = 23,
  sessionTicket = 35,
  preSharedKey = 41,
  earlyData = 42,
  supportedVersions = 43,
  cookie = 44,
  pskKeyExchangeModes = 45,
  signatureAlgorithmsCert = 50,
  keyShare = 51,
  quicTransportParameters = 57,
  renegotiationInfo = 0xff01,
};

// Cipher suites.
enum class CipherSuite : uint16_t {
  aes128GcmSha256 = 0x1301,
  aes256GcmSha384 = 0x1302,
  chacha20Poly1305Sha256 = 0x1303,
  fallbackScsv = 0x5600,
  emptyRenegotiationInfoScsv = 0x00ff,
};

// NamedGroup (RFC 8446 4.2.7, draft-tls-westerbaan-xyber768d00,
// draft-ietf-tls-ecdhe-mlkem).
enum class NamedGroup : uint16_t {
  secp256r1 = 0x0017,
  secp384r1 = 0x0018,
  secp521r1 = 0x0019,
  x25519 = 0x001d,
  x25519MlKem768 = 0x11ec,
  x25519Kyber768Draft00 = 0x6399,
};

// SignatureScheme (RFC 8446 4.2.3).
enum class SignatureScheme : uint16_t {
  rsaPkcs1Sha1 = 0x0201,
  ecdsaSha1 = 0x0203,
  rsaPkcs1Sha256 = 0x0401,
  ecdsaSecp256r1Sha256 = 0x0403,
  rsaPkcs1Sha384 = 0x0501,
  ecdsaSecp384r1Sha384 = 0x0503,
  rsaPkcs1Sha512 = 0x0601,
  ecdsaSecp521r1Sha512 = 0x0603,
  rsaPssRsaeSha256 = 0x0804,
  rsaPssRsaeSha384 = 0x0805,
  rsaPssRsaeSha512 = 0x0806,
  ed25519 = 0x0807,
};

// AlertLevel and AlertDescription (RFC 8446 6).
enum class AlertLevel : uint8_t { warning = 1, fatal = 2 };

enum class AlertDescription : uint8_t {
  closeNotify = 0,
  unexpectedMessage = 10,
  badRecordMac = 20,
  recordOverflow = 22,
  handshakeFailure = 40,
  badCertificate = 42,
  illegalParameter = 47,
  decodeError = 50,
  decryptError = 51,
  protocolVersion = 70,
  internalError = 80,
  inappropriateFallback = 86,
  userCanceled = 90,
  noRenegotiation = 100,
  missingExtension = 109,
  unsupportedExtension = 110,
  noApplicationProtocol = 120,
};

// KeyUpdateRequest (RFC 8446 4.6.3).
enum class KeyUpdateRequest : uint8_t { updateNotRequested = 0, updateRequested = 1 };

// PskKeyExchangeMode (RFC 8446 4.2.9).
enum class PskMode : uint8_t { pskKe = 0, pskDheKe = 1 };

}  // namespace lantrel::tls
