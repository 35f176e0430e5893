// ClientHello decoding and the second-ClientHello comparison.
#include <gtest/gtest.h>

#include <functional>

#include "tls/hello_builder.h"
#include "transport/byte_reader.h"
#include "transport/tls/client_hello.h"

namespace lantrel::tls {
namespace {

using test::Extension;
using test::HelloSpec;

std::vector<uint8_t> helloBytes(const HelloSpec& spec) {
  return test::encodeHello(spec, {{0x001d, std::vector<uint8_t>(32, 9)}});
}

TEST(ClientHello, DecodesFieldsAndExtensions) {
  HelloSpec spec;
  spec.alpn = std::vector<std::string>{"h2", "http/1.1"};
  spec.extra = {{23, {}}, {45, {1, 1}}, {0xff01, {0}}, {5, {1, 0, 0, 0, 0}}, {0x1234, {9, 9}}};
  auto bytes = helloBytes(spec);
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
  EXPECT_TRUE(ch->renegotiationInfo && ch->renegotiationInfo->empty());
  EXPECT_FALSE(ch->earlyData);
}

TEST(ClientHello, RefusesMalformedHellos) {
  struct Case {
    const char* name;
    std::function<void(HelloSpec&)> change;
  };
  const Case cases[] = {
      {"repeated extension", [](HelloSpec& s) { s.extra = {{0x1234, {}}, {0x1234, {}}}; }},
      {"repeated known extension", [](HelloSpec& s) { s.extra = {{43, {2, 3, 4}}}; }},
      {"pre_shared_key not last",
       [](HelloSpec& s) {
         s.extra = {{41, {0, 7, 0, 1, 'x', 0, 0, 0, 0, 0, 33, 32}}, {23, {}}};
         s.extra[0].second.resize(s.extra[0].second.size() + 32, 0);
       }},
      {"server name with a trailing dot", [](HelloSpec& s) { s.serverName = "localhost."; }},
      {"empty suite list", [](HelloSpec& s) { s.suites.clear(); }},
      {"no compression methods", [](HelloSpec& s) { s.compression.clear(); }},
      {"session id of 33 bytes", [](HelloSpec& s) { s.sessionId.resize(33); }},
      {"empty ALPN name", [](HelloSpec& s) { s.alpn = std::vector<std::string>{""}; }},
      {"odd supported_groups", [](HelloSpec& s) { s.extra = {{10, {0, 1, 0}}}, s.groups.reset(); }},
      {"early_data with content", [](HelloSpec& s) { s.extra = {{42, {0}}}; }},
      {"supported_versions with trailing bytes", [](HelloSpec& s) { s.versions.reset(), s.extra = {{43, {2, 3, 4, 0}}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloSpec spec;
    c.change(spec);
    EXPECT_FALSE(decodeClientHello(helloBytes(spec)));
  }
}

TEST(ClientHello, EveryTruncationFails) {
  HelloSpec spec;
  spec.alpn = std::vector<std::string>{"h2"};
  const auto full = helloBytes(spec);
  // Cut the body short and fix the outer length: only a cut right after the
  // compression methods (a hello without extensions) may still decode.
  const size_t noExtensions = 4 + 2 + 32 + 1 + 32 + 2 + 6 + 2;
  for (size_t n = 0; n < full.size() - 4; ++n) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(4 + n));
    cut[1] = static_cast<uint8_t>(n >> 16);
    cut[2] = static_cast<uint8_t>(n >> 8);
    cut[3] = static_cast<uint8_t>(n);
    EXPECT_EQ(decodeClientHello(cut).has_value(), 4 + n == noExtensions) << n;
  }
  // Trailing bytes after the extensions.
  std::vector<uint8_t> longer = full;
  longer.push_back(0);
  longer[3] += 1;
  EXPECT_FALSE(decodeClientHello(longer));
}

TEST(ClientHello, SecondHelloComparison) {
  HelloSpec base;
  base.alpn = std::vector<std::string>{"h2"};
  const auto first = helloBytes(base);
  auto a = decodeClientHello(first);
  ASSERT_TRUE(a);
  struct Case {
    const char* name;
    std::function<void(HelloSpec&)> change;
    bool changed;
  };
  const Case cases[] = {
      {"same", [](HelloSpec&) {}, false},
      {"random", [](HelloSpec& s) { s.random[0] ^= 1; }, true},
      {"session id", [](HelloSpec& s) { s.sessionId.pop_back(); }, true},
      {"suites", [](HelloSpec& s) { s.suites = {0x1301}; }, true},
      {"legacy version", [](HelloSpec& s) { s.legacyVersion = 0x0301; }, true},
      {"server name", [](HelloSpec& s) { s.serverName = "example"; }, true},
      {"groups", [](HelloSpec& s) { s.groups = std::vector<uint16_t>{0x17}; }, true},
      {"signature algorithms order", [](HelloSpec& s) { std::swap((*s.sigAlgs)[0], (*s.sigAlgs)[1]); }, true},
      {"ALPN", [](HelloSpec& s) { s.alpn->push_back("http/1.1"); }, true},
      {"status_request added", [](HelloSpec& s) { s.extra = {{5, {1, 0, 0, 0, 0}}}; }, true},
      {"cookie added", [](HelloSpec& s) { s.extra = {{44, {0, 1, 7}}}; }, true},
      {"extended master secret may change", [](HelloSpec& s) { s.extra = {{23, {}}}; }, false},
      {"unknown extension may change", [](HelloSpec& s) { s.extra = {{0x4444, {1}}}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloSpec spec = base;
    c.change(spec);
    const auto second = helloBytes(spec);
    auto b = decodeClientHello(second);
    ASSERT_TRUE(b);
    EXPECT_EQ(clientHelloChanged(*a, *b), c.changed);
  }
}

}  // namespace
}  // namespace lantrel::tls
