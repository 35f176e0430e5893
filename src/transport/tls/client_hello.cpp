/*
 * Parses a ClientHello handshake message into a ClientHello. decodeClientHello checks the
 * handshake header and the fixed fields, then walks the extensions. It hands each extension to
 * decodeExtension, which records a flag, stores the extension's parsed list, or calls a decoder of
 * its own; it skips types it does not read. Any malformed field, a repeated extension type or a
 * pre_shared_key that is not last makes the whole parse return nullopt. clientHelloChanged
 * compares two parsed hellos field by field.
 */
#include "transport/tls/client_hello.h"

#include <algorithm>

#include "transport/byte_reader.h"
#include "transport/tls/tls_types.h"

namespace lantrel::tls {

bool U16List::contains(uint16_t v) const {
  // A linear scan, so each call costs the length of the list.
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i] == v) return true;
  return false;
}

namespace {

// u16List: a length-prefixed, non-empty list of 16-bit values.
bool u16List(ByteReader& r, ByteReader& list, bool prefix16) {
  // prefix16 picks the 2-byte length prefix of most lists or the 1-byte prefix that
  // supported_versions uses. An empty list or an odd byte count, such as 3, fails.
  if (!(prefix16 ? r.u16Prefixed(list) : r.u8Prefixed(list))) return false;
  return !list.empty() && list.size() % 2 == 0;
}

bool decodeServerName(ByteReader r, ClientHello& ch) {
  ByteReader list;
  // The extension must hold exactly one non-empty, length-prefixed list; any bytes after it fail
  // the parse.
  if (!r.u16Prefixed(list) || list.empty() || !r.empty()) return false;
  while (!list.empty()) {
    uint8_t nameType = 0;
    ByteReader name;
    if (!list.u8(nameType) || !list.u16Prefixed(name) || name.empty()) return false;
    // Name types other than host_name (0) are skipped, not rejected.
    if (nameType != 0) continue;
    // At most one host_name, without a trailing dot (RFC 6066 3).
    if (ch.serverName) return false;
    // back() has a byte to read, because an empty name was rejected above.
    if (name.rest().back() == '.') return false;
    ch.serverName = name.rest();
  }
  return true;
}

bool decodeAlpn(ByteReader r, ClientHello& ch) {
  ByteReader list;
  if (!r.u16Prefixed(list) || list.empty() || !r.empty()) return false;
  // alpn keeps the whole raw list and alpnProtocols keeps each name; an empty protocol name fails
  // the extension.
  ch.alpn = list.rest();
  while (!list.empty()) {
    ByteReader name;
    if (!list.u8Prefixed(name) || name.empty()) return false;
    ch.alpnProtocols.push_back(name.rest());
  }
  return true;
}

bool decodeKeyShares(ByteReader r, ClientHello& ch) {
  // An empty list is allowed: the client asks for a HelloRetryRequest.
  ByteReader list;
  // Any bytes after the list fail the extension; entries need a non-empty key, but a group may
  // repeat.
  if (!r.u16Prefixed(list) || !r.empty()) return false;
  std::vector<KeyShareEntry> shares;
  while (!list.empty()) {
    KeyShareEntry e;
    ByteReader key;
    if (!list.u16(e.group) || !list.u16Prefixed(key) || key.empty()) return false;
    e.keyExchange = key.rest();
    shares.push_back(e);
  }
  ch.keyShares = std::move(shares);
  return true;
}

bool decodePreSharedKey(ByteReader r, ClientHello& ch) {
  ByteReader identities, binders;
  if (!r.u16Prefixed(identities) || identities.empty()) return false;
  while (!identities.empty()) {
    PskIdentity id;
    ByteReader identity;
    if (!identities.u16Prefixed(identity) || identity.empty() || !identities.u32(id.obfuscatedTicketAge))
      return false;
    id.identity = identity.rest();
    ch.pskIdentities.push_back(id);
  }
  // bindersSize covers the binders' 2-byte length prefix plus the list, measured before reading.
  // Two 32-byte binders give 2 + 2 × 33 = 68. pre_shared_key is the last extension, so these are
  // the last bytes of the message.
  const size_t bindersAt = r.size();
  if (!r.u16Prefixed(binders) || binders.empty() || !r.empty()) return false;
  ch.bindersSize = bindersAt;
  while (!binders.empty()) {
    ByteReader binder;
    // A binder is an HMAC: at least 32 bytes (RFC 8446 4.2.11).
    if (!binders.u8Prefixed(binder) || binder.size() < 32) return false;
    ch.pskBinders.push_back(binder.rest());
  }
  return true;
}

// Each case either checks the body's exact framing, with nothing after it, or only records that
// the extension is there. status_request, signed_certificate_timestamp, session_ticket and
// quic_transport_parameters accept any body.
bool decodeExtension(uint16_t type, ByteReader data, ClientHello& ch) {
  ByteReader list;
  switch (static_cast<ExtensionType>(type)) {
    case ExtensionType::serverName:
      return decodeServerName(data, ch);
    case ExtensionType::statusRequest:
      ch.statusRequest = true;
      return true;
    case ExtensionType::supportedGroups:
      if (!u16List(data, list, true) || !data.empty()) return false;
      ch.supportedGroups = U16List(list.rest());
      return true;
    case ExtensionType::ecPointFormats:
      if (!data.u8Prefixed(list) || list.empty() || !data.empty()) return false;
      ch.ecPointFormats = list.rest();
      return true;
    case ExtensionType::signatureAlgorithms:
      if (!u16List(data, list, true) || !data.empty()) return false;
      ch.signatureAlgorithms = U16List(list.rest());
      return true;
    case ExtensionType::signatureAlgorithmsCert:
      if (!u16List(data, list, true) || !data.empty()) return false;
      ch.signatureAlgorithmsCert = U16List(list.rest());
      return true;
    case ExtensionType::alpn:
      return decodeAlpn(data, ch);
    case ExtensionType::signedCertificateTimestamp:
      ch.signedCertificateTimestamp = true;
      return true;
    case ExtensionType::extendedMasterSecret:
      ch.extendedMasterSecret = true;
      return data.empty();
    case ExtensionType::sessionTicket:
      ch.sessionTicket = data.rest();
      return true;
    case ExtensionType::preSharedKey:
      return decodePreSharedKey(data, ch);
    case ExtensionType::earlyData:
      ch.earlyData = true;
      // early_data and extended_master_secret must have empty bodies.
      return data.empty();
    case ExtensionType::supportedVersions:
      if (!u16List(data, list, false) || !data.empty()) return false;
      ch.supportedVersions = U16List(list.rest());
      return true;
    case ExtensionType::cookie:
      if (!data.u16Prefixed(list) || list.empty() || !data.empty()) return false;
      ch.cookie = list.rest();
      return true;
    case ExtensionType::pskKeyExchangeModes:
      if (!data.u8Prefixed(list) || list.empty() || !data.empty()) return false;
      ch.pskModes = list.rest();
      return true;
    case ExtensionType::keyShare:
      return decodeKeyShares(data, ch);
    case ExtensionType::quicTransportParameters:
      ch.quicTransportParameters = true;
      return true;
    case ExtensionType::renegotiationInfo:
      // Unlike the other 1-byte-prefixed lists, an empty renegotiation list is accepted.
      if (!data.u8Prefixed(list) || !data.empty()) return false;
      ch.renegotiationInfo = list.rest();
      return true;
    default:
      return true;  // extensions this server does not read are skipped
  }
}

}  // namespace

std::optional<ClientHello> decodeClientHello(std::span<const uint8_t> message) {
  ClientHello ch;
  ch.message = message;
  ByteReader m(message), r, sessionId, suites, compression;
  uint8_t type = 0;
  // The input must be exactly one client_hello: a type byte, then a 3-byte length that covers the
  // rest of the message.
  if (!m.u8(type) || type != static_cast<uint8_t>(HandshakeType::clientHello) || !m.u24Prefixed(r) || !m.empty())
    return std::nullopt;
  // The session id may be at most 32 bytes, and at least one 2-byte suite and one compression
  // method are required.
  if (!r.u16(ch.legacyVersion) || !r.bytes(32, ch.random) || !r.u8Prefixed(sessionId) || sessionId.size() > 32 ||
      !r.u16Prefixed(suites) || suites.size() < 2 || suites.size() % 2 != 0 || !r.u8Prefixed(compression) ||
      compression.empty())
    return std::nullopt;
  ch.sessionId = sessionId.rest();
  ch.cipherSuites = U16List(suites.rest());
  ch.compressionMethods = compression.rest();
  if (r.empty()) return ch;  // a hello without extensions (before TLS 1.2)

  ByteReader extensions;
  // The extensions block must end the body.
  if (!r.u16Prefixed(extensions) || !r.empty()) return std::nullopt;
  // Each extension type at most once (RFC 8446 4.2): sorted afterwards so a
  // hello with thousands of extensions still costs n log n.
  std::vector<uint16_t> seen;
  // Every extension takes at least a 4-byte header, so size/4 bounds the count: a 400-byte block
  // holds at most 100.
  seen.reserve(extensions.size() / 4);
  while (!extensions.empty()) {
    uint16_t extType = 0;
    ByteReader data;
    if (!extensions.u16(extType) || !extensions.u16Prefixed(data)) return std::nullopt;
    seen.push_back(extType);
    // pre_shared_key must come last (RFC 8446 4.2.11).
    if (extType == static_cast<uint16_t>(ExtensionType::preSharedKey) && !extensions.empty()) return std::nullopt;
    // A repeated extension is not caught here. Its decode overwrites earlier fields or appends to
    // lists until the sorted check below rejects the hello.
    if (!decodeExtension(extType, data, ch)) return std::nullopt;
  }
  std::sort(seen.begin(), seen.end());
  // Equal neighbours after sorting mean a repeated type: types 0, 10, 0 sort to 0, 0, 10.
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return std::nullopt;
  return ch;
}

namespace {

// std::ranges::equal needs equal lengths and equal bytes.
bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) { return std::ranges::equal(a, b); }

template <typename T>
bool sameOptional(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // U16List values are compared by their raw bytes; any other T must compare as a byte span.
  if constexpr (std::is_same_v<T, U16List>)
    return same(a->raw(), b->raw());
  else
    return same(*a, *b);
}

}  // namespace

// True when any compared field differs. Flags compare by presence, and optional fields compare by
// presence and then by bytes. Key shares, pre-shared-key identities and binders, early_data,
// extended_master_secret and the QUIC flag are not compared.
bool clientHelloChanged(const ClientHello& a, const ClientHello& b) {
  return a.legacyVersion != b.legacyVersion || !same(a.random, b.random) || !same(a.sessionId, b.sessionId) ||
         !same(a.cipherSuites.raw(), b.cipherSuites.raw()) || !same(a.compressionMethods, b.compressionMethods) ||
         !sameOptional(a.serverName, b.serverName) || a.statusRequest != b.statusRequest ||
         !sameOptional(a.supportedGroups, b.supportedGroups) || !sameOptional(a.ecPointFormats, b.ecPointFormats) ||
         !sameOptional(a.sessionTicket, b.sessionTicket) || !sameOptional(a.renegotiationInfo, b.renegotiationInfo) ||
         !sameOptional(a.signatureAlgorithms, b.signatureAlgorithms) ||
         !sameOptional(a.signatureAlgorithmsCert, b.signatureAlgorithmsCert) ||
         a.signedCertificateTimestamp != b.signedCertificateTimestamp || !sameOptional(a.alpn, b.alpn) ||
         !sameOptional(a.supportedVersions, b.supportedVersions) || !sameOptional(a.cookie, b.cookie) ||
         !sameOptional(a.pskModes, b.pskModes);
}

}  // namespace lantrel::tls
