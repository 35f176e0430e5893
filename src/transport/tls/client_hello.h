// ClientHello decoding (RFC 8446 4.1.2, RFC 5246 7.4.1.2, and the
// extensions this server reads). Pure: the result holds spans into the
// message, so the message must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lantrel::tls {

// U16List: a list of 16-bit numbers as it lies in the message.
class U16List {
 public:
  U16List() = default;
  explicit U16List(std::span<const uint8_t> raw) : raw_(raw) {}
  size_t size() const { return raw_.size() / 2; }
  bool empty() const { return raw_.empty(); }
  uint16_t operator[](size_t i) const { return static_cast<uint16_t>(raw_[2 * i] << 8 | raw_[2 * i + 1]); }
  bool contains(uint16_t v) const;
  std::span<const uint8_t> raw() const { return raw_; }

 private:
  std::span<const uint8_t> raw_;
};

struct KeyShareEntry {
  uint16_t group = 0;
  std::span<const uint8_t> keyExchange;
};

struct PskIdentity {
  std::span<const uint8_t> identity;
  uint32_t obfuscatedTicketAge = 0;
};

// ClientHello: the fields and extensions this server reads. An optional is
// empty when the extension was absent.
struct ClientHello {
  std::span<const uint8_t> message;  // the whole message, header included
  uint16_t legacyVersion = 0;
  std::span<const uint8_t> random;
  std::span<const uint8_t> sessionId;
  U16List cipherSuites;
  std::span<const uint8_t> compressionMethods;

  std::optional<std::span<const uint8_t>> serverName;  // the host_name entry
  bool statusRequest = false;
  std::optional<U16List> supportedGroups;
  std::optional<std::span<const uint8_t>> ecPointFormats;
  std::optional<U16List> signatureAlgorithms;
  std::optional<U16List> signatureAlgorithmsCert;
  std::optional<std::span<const uint8_t>> alpn;  // the protocol_name_list as sent
  std::vector<std::span<const uint8_t>> alpnProtocols;
  bool signedCertificateTimestamp = false;
  bool extendedMasterSecret = false;
  std::optional<std::span<const uint8_t>> sessionTicket;
  std::optional<std::span<const uint8_t>> renegotiationInfo;
  std::optional<U16List> supportedVersions;
  std::optional<std::span<const uint8_t>> cookie;
  std::optional<std::span<const uint8_t>> pskModes;
  std::optional<std::vector<KeyShareEntry>> keyShares;
  bool earlyData = false;
  bool quicTransportParameters = false;
  std::vector<PskIdentity> pskIdentities;
  std::vector<std::span<const uint8_t>> pskBinders;
  // bindersSize: the bytes of the binders list at the end of the message,
  // length prefix included; the binders are computed over the message
  // without them (RFC 8446 4.2.11.2).
  size_t bindersSize = 0;
};

// decodeClientHello: decodes a whole ClientHello message (type and length
// header included). nullopt when it does not decode: a field or extension
// that is malformed or too short, trailing bytes, an extension type that
// occurs twice, or a pre_shared_key that is not the last extension.
std::optional<ClientHello> decodeClientHello(std::span<const uint8_t> message);

// clientHelloChanged: a second ClientHello (after a HelloRetryRequest)
// differs from the first in a field that may not change (RFC 8446 4.1.2).
bool clientHelloChanged(const ClientHello& first, const ClientHello& second);

}  // namespace lantrel::tls
