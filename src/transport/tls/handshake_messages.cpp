/*
 * Serialises the server's TLS 1.3 and TLS 1.2 handshake messages and decodes the one TLS 1.2
 * client message it needs. Each encoder writes into a local vector through a ByteWriter, opening
 * length-prefixed sections for the body and each list. The inner braces make every writer go out
 * of scope before the vector is returned. ServerHello and HelloRetryRequest share one body layout
 * and differ only in the random and in what key_share carries.
 */
#include "transport/tls/handshake_messages.h"

#include <algorithm>
#include <string_view>

#include "transport/byte_reader.h"
#include "transport/byte_writer.h"

namespace lantrel::tls {

const std::array<uint8_t, 32> helloRetryRequestRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c,
};

namespace {

constexpr uint8_t nullCompression = 0;

void serverHelloBody(ByteWriter& body, std::span<const uint8_t> random, std::span<const uint8_t> sessionId,
                     uint16_t suite) {
  // legacy_version is always TLS 1.2; a TLS 1.3 connection's real version travels in
  // supported_versions.
  body.u16(versionTls12);  // legacy_version
  body.bytes(random);
  // The session id is echoed with a one-byte length, so an empty id becomes a single zero byte.
  body.u8Prefixed().bytes(sessionId);
  body.u16(suite);
  body.u8(nullCompression);
}

void supportedVersions(ByteWriter& exts) {
  exts.u16(static_cast<uint16_t>(ExtensionType::supportedVersions));
  auto ext = exts.u16Prefixed();
  ext.u16(versionTls13);
}

// alpnExtension: the agreed protocol, a list of one (RFC 7301 3.1).
void alpnExtension(ByteWriter& exts, std::string_view protocol) {
  exts.u16(static_cast<uint16_t>(ExtensionType::alpn));
  auto ext = exts.u16Prefixed();
  // There are two nested u16 prefixes, then one u8-prefixed name. For "h2" the extension length is
  // 5 and the list length is 3, followed by 02 'h' '2'.
  auto list = ext.u16Prefixed();
  list.u8Prefixed().bytes(protocol);
}

}  // namespace

std::vector<uint8_t> encodeServerHello(const ServerHelloFields& f) {
  std::vector<uint8_t> out;
  {
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(HandshakeType::serverHello));
    auto body = w.u24Prefixed();
    serverHelloBody(body, f.random, f.sessionId, f.suite);
    auto exts = body.u16Prefixed();
    supportedVersions(exts);
    {
      exts.u16(static_cast<uint16_t>(ExtensionType::keyShare));
      auto ext = exts.u16Prefixed();
      ext.u16(f.group);
      ext.u16Prefixed().bytes(f.keyShare);
    }
    if (f.selectedIdentity) {
      exts.u16(static_cast<uint16_t>(ExtensionType::preSharedKey));
      auto ext = exts.u16Prefixed();
      ext.u16(*f.selectedIdentity);
    }
  }
  return out;
}

std::vector<uint8_t> encodeHelloRetryRequest(std::span<const uint8_t> sessionId, uint16_t suite, uint16_t group) {
  std::vector<uint8_t> out;
  {
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(HandshakeType::serverHello));
    auto body = w.u24Prefixed();
    // This is the ServerHello body with the fixed random. Its key_share holds only the group, with
    // no key exchange bytes, telling the client which share to send next.
    serverHelloBody(body, helloRetryRequestRandom, sessionId, suite);
    auto exts = body.u16Prefixed();
    supportedVersions(exts);
    exts.u16(static_cast<uint16_t>(ExtensionType::keyShare));
    auto ext = exts.u16Prefixed();
    ext.u16(group);
  }
  return out;
}

std::vector<uint8_t> encodeEncryptedExtensions(std::string_view alpn) {
  std::vector<uint8_t> out;
  {
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(HandshakeType::encryptedExtensions));
    auto body = w.u24Prefixed();
    auto exts = body.u16Prefixed();
    // With no agreed protocol the extensions block is still written, as just a zero length.
    if (!alpn.empty()) alpnExtension(exts, alpn);
  }
  return out;
}

std::vector<uint8_t> encodeCertificate(const std::vector<std::vector<uint8_t>>& chain) {
  std::vector<uint8_t> out;
  {
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(HandshakeType::certificate));
    auto body = w.u24Prefixed();
    body.u8(0);  // certificate_request_context: empty for a server
    auto list = body.u24Prefixed();
    for (const auto& cert : chain) {
      list.u24Prefixed().bytes(cert);
      list.u16(0);  // no extensions (no OCSP or SCT data)
    }
  }
  return out;
}

std::vector<uint8_t> encodeCertificateVerify(SignatureScheme scheme, std::span<const uint8_t> signature) {
  std::vector<uint8_t> out;
  {
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(HandshakeType::certificateVerify));
    auto body = w.u24Prefixed();
    body.u16(static_cast<uint16_t>(scheme));
    body.u16Prefixed().bytes(signature);
  }
  return out;
}

std::vector<uint8_t> encodeFinished(std::span<const uint8_t> verifyData) {
  std::vector<uint8_t> out;
  {
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(HandshakeType::finished));
    w.u24Prefixed().bytes(verifyData);
  }
  return out;
}

std::vector<uint8_t> messageHash(const HashValue& h) {
  std::vector<uint8_t> out;
  {
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(HandshakeType::messageHash));
    // The body is the raw hash, so the 24-bit length equals the hash size. For SHA-256 that is the
    // type byte, then 00 00 20, then 32 bytes.
    w.u24Prefixed().bytes(h.bytes());
  }
  return out;
}

std::vector<uint8_t> certificateVerifyInput(const HashValue& transcriptHash) {
  static constexpr std::string_view context = "TLS 1.3, server CertificateVerify";
  constexpr size_t padding = 64;
  // The vector is filled with 0x20, so the first 64 bytes are already the spaces and only the rest
  // is copied in. With a 48-byte hash the size is 64 + 33 + 1 + 48 = 146.
  std::vector<uint8_t> out(padding + context.size() + 1 + transcriptHash.size, 0x20);
  auto at = std::copy(context.begin(), context.end(), out.begin() + padding);
  *at++ = 0;
  std::copy(transcriptHash.bytes().begin(), transcriptHash.bytes().end(), at);
  return out;
}

const std::array<uint8_t, 8> downgradeMarkerTls12 = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x01};

namespace {

// The named_curve form of ECParameters (RFC 8422 5.4).
constexpr uint8_t namedCurveType = 3;
constexpr uint8_t uncompressedPointFormat = 0;

void emptyExtension(ByteWriter& exts, ExtensionType type) {
  exts.u16(static_cast<uint16_t>(type));
  exts.u16(0);
}

}  // namespace

std::vector<uint8_t> encodeServerHello12(const ServerHello12Fields& f) {
  std::vector<uint8_t> out;
  {
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(HandshakeType::serverHello));
    auto body = w.u24Prefixed();
    serverHelloBody(body, f.random, f.sessionId, f.suite);
    auto exts = body.u16Prefixed();
    if (f.renegotiationInfo) {
      exts.u16(static_cast<uint16_t>(ExtensionType::renegotiationInfo));
      auto ext = exts.u16Prefixed();
      // This zero is the length of the empty renegotiated_connection, so the extension data is one
      // byte.
      ext.u8(0);  // renegotiated_connection: empty on an initial handshake
    }
    // Both extensions carry no data: emptyExtension writes the type and a zero length.
    if (f.extendedMasterSecret) emptyExtension(exts, ExtensionType::extendedMasterSecret);
    if (f.sessionTicket) emptyExtension(exts, ExtensionType::sessionTicket);
    if (f.ecPointFormats) {
      exts.u16(static_cast<uint16_t>(ExtensionType::ecPointFormats));
      auto ext = exts.u16Prefixed();
      ext.u8Prefixed().u8(uncompressedPointFormat);
    }
    if (!f.alpn.empty()) alpnExtension(exts, f.alpn);
  }
  return out;
}

std::vector<uint8_t> encodeCertificate12(const std::vector<std::vector<uint8_t>>& chain) {
  std::vector<uint8_t> out;
  {
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(HandshakeType::certificate));
    auto body = w.u24Prefixed();
    // Unlike TLS 1.3 there is no request context and no per-certificate extensions; each entry is
    // only a u24-prefixed certificate.
    auto list = body.u24Prefixed();
    for (const auto& cert : chain) list.u24Prefixed().bytes(cert);
  }
  return out;
}

std::vector<uint8_t> serverKeyExchangeParams(uint16_t group, std::span<const uint8_t> publicKey) {
  std::vector<uint8_t> out;
  {
    ByteWriter w(out);
    // The layout is curve type, group, then the public point with a one-byte length. These are the
    // bytes that get signed and then sent unchanged.
    w.u8(namedCurveType);
    w.u16(group);
    w.u8Prefixed().bytes(publicKey);
  }
  return out;
}

std::vector<uint8_t> encodeServerKeyExchange(std::span<const uint8_t> params, SignatureScheme scheme,
                                             std::span<const uint8_t> signature) {
  std::vector<uint8_t> out;
  {
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(HandshakeType::serverKeyExchange));
    auto body = w.u24Prefixed();
    // params are written as given, so they must be the same bytes that were signed.
    body.bytes(params);
    body.u16(static_cast<uint16_t>(scheme));
    body.u16Prefixed().bytes(signature);
  }
  return out;
}

std::vector<uint8_t> encodeServerHelloDone() {
  return {static_cast<uint8_t>(HandshakeType::serverHelloDone), 0, 0, 0};
}

std::optional<std::span<const uint8_t>> decodeClientKeyExchange(std::span<const uint8_t> body) {
  ByteReader r(body);
  ByteReader point;
  // The body must hold exactly one u8-prefixed value with nothing after it. An empty point is
  // refused as well.
  if (!r.u8Prefixed(point) || !r.empty() || point.empty()) return std::nullopt;
  std::span<const uint8_t> out;
  point.bytes(point.size(), out);
  return out;
}

}  // namespace lantrel::tls
