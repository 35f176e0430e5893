// ClientHello decoding and the second-ClientHello comparison.
#include <gtest/gtest.h>

#include <functional>

#include "tls/hello_builder.h"
#include "transport/byte_reader.h"
#include "transport/tls/client_hello.h"

namespace lantrel::tls {
namespace {

using test::Extension;
using test::HelloShape;

// Each hello here carries one key share, group 0x001d with 32 bytes of value 9, so every decoded
// keyShares list holds exactly one entry.
std::vector<uint8_t> helloBytes(const HelloShape& shape) {
  return test::encodeHello(shape, {{0x001d, std::vector<uint8_t>(32, 9)}});
}

TEST(ClientHello, DecodesFieldsAndExtensions) {
  HelloShape shape;
  shape.alpn = std::vector<std::string>{"h2", "http/1.1"};
  // Extensions 23, 45, 0xff01 and 5 are extended_master_secret, psk_key_exchange_modes (one mode),
  // renegotiation_info and status_request; 0x1234 means nothing to the decoder, and decoding must
  // still succeed.
  shape.extra = {{23, {}}, {45, {1, 1}}, {0xff01, {0}}, {5, {1, 0, 0, 0, 0}}, {0x1234, {9, 9}}};
  auto bytes = helloBytes(shape);
  auto ch = decodeClientHello(bytes);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->legacyVersion, 0x0303);
  EXPECT_EQ(ch->sessionId.size(), 32u);
  EXPECT_EQ(ch->cipherSuites.size(), 3u);
  EXPECT_EQ(ch->cipherSuites[2], 0x1303);
  EXPECT_EQ(asText(*ch->serverName), "localhost");
  EXPECT_EQ(ch->alpnProtocols.size(), 2u);
  EXPECT_EQ(asText(ch->alpnProtocols[1]), "http/1.1");
  ASSERT_TRUE(ch->keyShares);
  ASSERT_EQ(ch->keyShares->size(), 1u);
  EXPECT_EQ((*ch->keyShares)[0].group, 0x001d);
  EXPECT_TRUE(ch->supportedVersions->contains(0x0304));
  EXPECT_TRUE(ch->extendedMasterSecret);
  EXPECT_TRUE(ch->statusRequest);
  EXPECT_EQ(ch->pskModes->size(), 1u);
  // The renegotiation_info body {0} is a one-byte length of zero, so the decoded value is present
  // but empty.
  EXPECT_TRUE(ch->renegotiationInfo && ch->renegotiationInfo->empty());
  EXPECT_FALSE(ch->earlyData);
}

TEST(ClientHello, RefusesMalformedHellos) {
  struct Case {
    const char* name;
    std::function<void(HelloShape&)> change;
  };
  // The repeated-known case adds 43 while the shape still writes its own supported_versions; the
  // cases for 10 and 43 further down reset the shape's own field first, so that the malformed
  // body, not a repeat, is what fails.
  const Case cases[] = {
      {"repeated extension", [](HelloShape& s) { s.extra = {{0x1234, {}}, {0x1234, {}}}; }},
      {"repeated known extension", [](HelloShape& s) { s.extra = {{43, {2, 3, 4}}}; }},
      {"pre_shared_key not last",
       [](HelloShape& s) {
         // A well-formed pre_shared_key body: a 7-byte identity list (identity 'x' plus a 4-byte
         // age) and a 33-byte binder list whose one 32-byte binder the next line appends, so only
         // the trailing extension 23 makes it invalid.
         s.extra = {{41, {0, 7, 0, 1, 'x', 0, 0, 0, 0, 0, 33, 32}}, {23, {}}};
         s.extra[0].second.resize(s.extra[0].second.size() + 32, 0);
       }},
      {"server name with a trailing dot", [](HelloShape& s) { s.serverName = "localhost."; }},
      {"empty suite list", [](HelloShape& s) { s.suites.clear(); }},
      {"no compression methods", [](HelloShape& s) { s.compression.clear(); }},
      {"session id of 33 bytes", [](HelloShape& s) { s.sessionId.resize(33); }},
      {"empty ALPN name", [](HelloShape& s) { s.alpn = std::vector<std::string>{""}; }},
      {"odd supported_groups", [](HelloShape& s) { s.extra = {{10, {0, 1, 0}}}, s.groups.reset(); }},
      {"early_data with content", [](HelloShape& s) { s.extra = {{42, {0}}}; }},
      {"supported_versions with trailing bytes", [](HelloShape& s) { s.versions.reset(), s.extra = {{43, {2, 3, 4, 0}}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh default shape per case means each failure comes from that case's single change.
    HelloShape shape;
    c.change(shape);
    EXPECT_FALSE(decodeClientHello(helloBytes(shape)));
  }
}

TEST(ClientHello, EveryTruncationFails) {
  HelloShape shape;
  shape.alpn = std::vector<std::string>{"h2"};
  const auto full = helloBytes(shape);
  // Cut the body short and fix the outer length: only a cut right after the
  // compression methods (a hello without extensions) may still decode.
  const size_t noExtensions = 4 + 2 + 32 + 1 + 32 + 2 + 6 + 2;
  for (size_t n = 0; n < full.size() - 4; ++n) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(4 + n));
    // Bytes 1..3 hold the 24-bit big-endian body length; for n = 77 they become 0x00 0x00 0x4d and
    // the total is 81.
    cut[1] = static_cast<uint8_t>(n >> 16);
    cut[2] = static_cast<uint8_t>(n >> 8);
    cut[3] = static_cast<uint8_t>(n);
    EXPECT_EQ(decodeClientHello(cut).has_value(), 4 + n == noExtensions) << n;
  }
  // Trailing bytes after the extensions.
  std::vector<uint8_t> longer = full;
  longer.push_back(0);
  // Raising the length's low byte keeps the outer length consistent, so only the byte past the
  // extensions is wrong.
  longer[3] += 1;
  EXPECT_FALSE(decodeClientHello(longer));
}

TEST(ClientHello, SecondHelloComparison) {
  HelloShape base;
  base.alpn = std::vector<std::string>{"h2"};
  const auto first = helloBytes(base);
  auto a = decodeClientHello(first);
  ASSERT_TRUE(a);
  struct Case {
    const char* name;
    std::function<void(HelloShape&)> change;
    bool changed;
  };
  // Only extension 23 and an unrecognised extension may differ without clientHelloChanged
  // reporting it; field changes, a reordered signature algorithm list and an added status_request
  // or cookie all count.
  const Case cases[] = {
      {"same", [](HelloShape&) {}, false},
      {"random", [](HelloShape& s) { s.random[0] ^= 1; }, true},
      {"session id", [](HelloShape& s) { s.sessionId.pop_back(); }, true},
      {"suites", [](HelloShape& s) { s.suites = {0x1301}; }, true},
      {"legacy version", [](HelloShape& s) { s.legacyVersion = 0x0301; }, true},
      {"server name", [](HelloShape& s) { s.serverName = "example"; }, true},
      {"groups", [](HelloShape& s) { s.groups = std::vector<uint16_t>{0x17}; }, true},
      {"signature algorithms order", [](HelloShape& s) { std::swap((*s.sigAlgs)[0], (*s.sigAlgs)[1]); }, true},
      {"ALPN", [](HelloShape& s) { s.alpn->push_back("http/1.1"); }, true},
      {"status_request added", [](HelloShape& s) { s.extra = {{5, {1, 0, 0, 0, 0}}}; }, true},
      {"cookie added", [](HelloShape& s) { s.extra = {{44, {0, 1, 7}}}; }, true},
      {"extended master secret may change", [](HelloShape& s) { s.extra = {{23, {}}}; }, false},
      {"unknown extension may change", [](HelloShape& s) { s.extra = {{0x4444, {1}}}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from base each time keeps its one-entry ALPN list, so the ALPN case grows it to
    // two.
    HelloShape shape = base;
    c.change(shape);
    const auto second = helloBytes(shape);
    auto b = decodeClientHello(second);
    ASSERT_TRUE(b);
    EXPECT_EQ(clientHelloChanged(*a, *b), c.changed);
  }
}

}  // namespace
}  // namespace lantrel::tls
