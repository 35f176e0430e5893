/*
 * Builds a TLS ClientHello handshake message from a HelloShape and a caller-supplied key-share
 * list, and wraps content in record headers, for tests. The same file splits a byte stream back
 * into records and converts bytes to and from lowercase hex for diagnostics. Writers are nested:
 * each length-prefixed writer opened from its parent is scoped to end before the next sibling
 * field is written or the buffer is returned.
 */
#include "tls/hello_builder.h"

#include "transport/byte_reader.h"
#include "transport/byte_writer.h"

namespace lantrel::tls::test {

std::vector<uint8_t> encodeHello(const HelloShape& s,
                                 const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& shares) {
  std::vector<uint8_t> out;
  {
    // The enclosing block ends this writer before out is returned.
    ByteWriter w(out);
    // Handshake type 1 is client_hello; the body follows behind a 24-bit length.
    w.u8(1);
    auto body = w.u24Prefixed();
    body.u16(s.legacyVersion);
    body.bytes(s.random);
    body.u8Prefixed().bytes(s.sessionId);
    {
      // Scoped so the cipher-suite list ends before the compression field is written.
      auto suites = body.u16Prefixed();
      for (uint16_t v : s.suites) suites.u16(v);
    }
    body.u8Prefixed().bytes(s.compression);
    auto exts = body.u16Prefixed();
    if (s.serverName) {
      exts.u16(0);
      auto ext = exts.u16Prefixed();
      auto list = ext.u16Prefixed();
      // Name type 0 is host_name; the name follows with its own 16-bit length.
      list.u8(0);
      list.u16Prefixed().bytes(*s.serverName);
    }
    if (s.versions) {
      exts.u16(43);
      auto ext = exts.u16Prefixed();
      // In a ClientHello, supported_versions (43) carries a one-byte list length, unlike the other
      // lists here.
      auto list = ext.u8Prefixed();
      for (uint16_t v : *s.versions) list.u16(v);
    }
    if (s.groups) {
      exts.u16(10);
      auto ext = exts.u16Prefixed();
      auto list = ext.u16Prefixed();
      for (uint16_t v : *s.groups) list.u16(v);
    }
    if (s.sigAlgs) {
      exts.u16(13);
      auto ext = exts.u16Prefixed();
      auto list = ext.u16Prefixed();
      for (uint16_t v : *s.sigAlgs) list.u16(v);
    }
    if (s.alpn) {
      exts.u16(16);
      auto ext = exts.u16Prefixed();
      auto list = ext.u16Prefixed();
      for (const auto& p : *s.alpn) list.u8Prefixed().bytes(p);
    }
    {
      // key_share (51) is written whether or not the shares list is empty; an empty list gives a
      // zero list length.
      exts.u16(51);
      auto ext = exts.u16Prefixed();
      auto list = ext.u16Prefixed();
      for (const auto& [group, key] : shares) {
        list.u16(group);
        list.u16Prefixed().bytes(key);
      }
    }
    // Extra extensions come last, after key_share, and are not checked against the types already
    // written.
    for (const auto& [type, data] : s.extra) {
      exts.u16(type);
      exts.u16Prefixed().bytes(data);
    }
  }
  return out;
}

// Five-byte header: type, version high and low byte, content length high and low byte. For
// example, type 22, version 0x0303 and three content bytes give 16 03 03 00 03 followed by the
// content.
std::vector<uint8_t> record(uint8_t type, std::span<const uint8_t> content, uint16_t version) {
  std::vector<uint8_t> out = {type, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version),
                              static_cast<uint8_t>(content.size() >> 8), static_cast<uint8_t>(content.size())};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<WireRecord> parseRecords(std::span<const uint8_t> bytes) {
  std::vector<WireRecord> out;
  ByteReader r(bytes);
  for (;;) {
    WireRecord rec;
    ByteReader body;
    // Stops at the first header or body that does not fit in the remaining bytes, so a trailing
    // partial record is dropped.
    if (!r.u8(rec.type) || !r.u16(rec.version) || !r.u16Prefixed(body)) break;
    rec.content.assign(body.rest().begin(), body.rest().end());
    out.push_back(std::move(rec));
  }
  return out;
}

std::string hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out;
  // Holds the high nibble of a pending byte, or -1 when none is pending; a final unpaired digit is
  // dropped.
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

}  // namespace lantrel::tls::test
