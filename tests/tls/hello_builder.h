// Builders of ClientHello messages and records for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/tls/tls_types.h"

namespace lantrel::tls::test {

using Extension = std::pair<uint16_t, std::vector<uint8_t>>;

// HelloShape: the fields of a ClientHello. Extensions are written in this
// order: server_name, supported_versions, supported_groups,
// signature_algorithms, ALPN, key_share, then `extra`.
struct HelloShape {
  uint16_t legacyVersion = versionTls12;
  std::vector<uint8_t> random = std::vector<uint8_t>(32, 0x42);
  std::vector<uint8_t> sessionId = std::vector<uint8_t>(32, 0x17);
  std::vector<uint16_t> suites = {0x1301, 0x1302, 0x1303};
  std::vector<uint8_t> compression = {0};
  std::optional<std::string> serverName = "localhost";
  std::optional<std::vector<uint16_t>> versions = std::vector<uint16_t>{versionTls13};
  std::optional<std::vector<uint16_t>> groups = std::vector<uint16_t>{0x001d};
  std::optional<std::vector<uint16_t>> sigAlgs =
      std::vector<uint16_t>{0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0807};
  std::optional<std::vector<std::string>> alpn;
  // keyShares: explicit shares; when empty and shareGroups is set, fresh
  // shares are made for those groups.
  std::optional<std::vector<std::pair<uint16_t, std::vector<uint8_t>>>> keyShares;
  std::vector<uint16_t> shareGroups = {0x001d};
  std::vector<Extension> extra;
};

// encodeHello: the whole ClientHello message with the given shares.
std::vector<uint8_t> encodeHello(const HelloShape& shape,
                                 const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& shares);

// record: one TLS record (header and content).
std::vector<uint8_t> record(uint8_t type, std::span<const uint8_t> content, uint16_t version = versionTls12);

// ParsedAlert: an alert record found on the wire.
struct WireRecord {
  uint8_t type = 0;
  uint16_t version = 0;
  std::vector<uint8_t> content;
};
// parseRecords: splits raw bytes into records (a trailing partial record is dropped).
std::vector<WireRecord> parseRecords(std::span<const uint8_t> bytes);

// hex: "0a0b..." for diagnostics; unhex: the reverse, ignoring other characters.
std::string hex(std::span<const uint8_t> bytes);
std::vector<uint8_t> unhex(std::string_view text);

}  // namespace lantrel::tls::test
