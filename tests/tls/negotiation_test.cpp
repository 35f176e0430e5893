// The server's choices: version, suite, group, ALPN and signature scheme.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "tls/hello_builder.h"
#include "transport/tls/negotiation.h"

namespace lantrel::tls {
namespace {

using test::HelloShape;

// Keeps the encoded bytes together with the hello decoded from them.
struct Decoded {
  std::vector<uint8_t> bytes;
  ClientHello hello;
};

// Encodes a hello of the given shape and shares and decodes it back, so each test runs the
// negotiation functions on what the parser really yields.
Decoded decode(const HelloShape& shape, std::vector<std::pair<uint16_t, std::vector<uint8_t>>> shares = {}) {
  Decoded d;
  d.bytes = test::encodeHello(shape, shares);
  d.hello = *decodeClientHello(d.bytes);
  return d;
}

// Two raw bytes per entry, big-endian: {0x13, 0x01} becomes 0x1301.
U16List list(const std::vector<uint8_t>& raw) { return U16List(raw); }

TEST(Negotiation, Version) {
  struct Case {
    std::optional<std::vector<uint16_t>> versions;
    uint16_t legacy;
    bool tls12;
    std::variant<uint16_t, std::string> want;
  };
  // With versions set, supported_versions decides, and in the client's order. In the second case
  // 0x7a7a is skipped and 0x0303 comes first among known versions. Without the extension, the
  // legacy version and everything below it count as offered. So 0x0303 without TLS 1.2 enabled
  // fails, and the message lists 303 302 301 in hex without a prefix.
  const Case cases[] = {
      {std::vector<uint16_t>{0x0304, 0x0303}, 0x0303, false, uint16_t{0x0304}},
      {std::vector<uint16_t>{0x7a7a, 0x0303, 0x0304}, 0x0303, true, uint16_t{0x0303}},  // the client's order
      {std::vector<uint16_t>{0x0302, 0x0301}, 0x0303, true, "[302 301]"},
      {std::nullopt, 0x0303, false, "[303 302 301]"},
      {std::nullopt, 0x0303, true, uint16_t{0x0303}},
      {std::nullopt, 0x0304, false, uint16_t{0x0304}},
      {std::nullopt, 0x0302, true, "[302 301]"},
  };
  for (const Case& c : cases) {
    HelloShape shape;
    shape.versions = c.versions;
    shape.legacyVersion = c.legacy;
    auto d = decode(shape);
    auto r = chooseVersion(d.hello, c.tls12);
    if (auto* v = std::get_if<uint16_t>(&c.want)) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *v);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "tls: client offered only unsupported versions: " + std::get<std::string>(c.want));
    }
  }
}

TEST(Negotiation, SuiteFollowsTheClientsHardware) {
  struct Case {
    std::vector<uint8_t> suites;
    bool aesHardware;
    uint16_t want;
  };
  // With AES hardware an AES-GCM suite wins, without it ChaCha20. A client whose first known suite
  // is ChaCha20 (0xcca9) gets 0x1303 even with hardware, and one whose first is a TLS 1.2 AES-GCM
  // suite gets 0x1301.
  const Case cases[] = {
      {{0x13, 0x01, 0x13, 0x02, 0x13, 0x03}, true, 0x1301},
      {{0x13, 0x01, 0x13, 0x02, 0x13, 0x03}, false, 0x1303},
      {{0xcc, 0xa9, 0x13, 0x01, 0x13, 0x03}, true, 0x1303},  // ChaCha20 first in the client's list
      {{0xc0, 0x2b, 0x13, 0x03, 0x13, 0x01}, true, 0x1301},  // AES-GCM (TLS 1.2) first
      {{0x00, 0x9c, 0x13, 0x01, 0x13, 0x03}, true, 0x1303},  // known, never chosen, not AES-GCM
      {{0x0a, 0x0a, 0x13, 0x02, 0x13, 0x03}, true, 0x1302},  // unknown first entries are skipped
      {{0x13, 0x02}, false, 0x1302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(chooseSuite13(list(c.suites), c.aesHardware), c.want);
  }
  // A list with no TLS 1.3 suite yields no choice.
  EXPECT_FALSE(chooseSuite13(list({0xc0, 0x2b}), true));
}

TEST(Negotiation, GroupPrefersASentShare) {
  HelloShape shape;
  shape.groups = std::vector<uint16_t>{0x6399, 0x001d};
  // 0x6399 has no share but x25519 does, so the group with a share is taken without a retry.
  auto d = decode(shape, {{0x001d, std::vector<uint8_t>(32, 1)}});
  auto c = chooseGroup13(d.hello);
  ASSERT_TRUE(std::holds_alternative<GroupChoice>(c));
  EXPECT_EQ(std::get<GroupChoice>(c).group, NamedGroup::x25519);
  EXPECT_TRUE(std::get<GroupChoice>(c).share);

  shape.groups = std::vector<uint16_t>{0x0018};
  // Only secp384r1 is offered and no share is sent, so the choice carries no share.
  d = decode(shape);
  c = chooseGroup13(d.hello);
  ASSERT_TRUE(std::holds_alternative<GroupChoice>(c));
  EXPECT_EQ(std::get<GroupChoice>(c).group, NamedGroup::secp384r1);
  EXPECT_FALSE(std::get<GroupChoice>(c).share);  // a HelloRetryRequest

  shape.groups = std::vector<uint16_t>{0x0017};
  // A share for x25519 when only secp256r1 is listed is an illegal_parameter failure, not a retry.
  d = decode(shape, {{0x001d, std::vector<uint8_t>(32, 1)}});
  c = chooseGroup13(d.hello);
  ASSERT_TRUE(std::holds_alternative<Failure>(c));
  EXPECT_EQ(std::get<Failure>(c).message, "tls: client sent key share for group it does not support");
  EXPECT_EQ(std::get<Failure>(c).alert, AlertDescription::illegalParameter);

  shape.groups = std::vector<uint16_t>{0x001e, 0x0100};
  // 0x001e and 0x0100 are not server groups, so nothing overlaps and the alert is
  // handshake_failure.
  d = decode(shape, {{0x001e, std::vector<uint8_t>(56, 1)}});
  c = chooseGroup13(d.hello);
  ASSERT_TRUE(std::holds_alternative<Failure>(c));
  EXPECT_EQ(std::get<Failure>(c).message, "tls: no ECDHE curve supported by both client and server");
  EXPECT_EQ(std::get<Failure>(c).alert, AlertDescription::handshakeFailure);
}

// The hybrid groups rank first, X25519MLKEM768 ahead of the Kyber draft;
// the share rules apply to them unchanged.
TEST(Negotiation, HybridGroupsInServerOrder) {
  const std::vector<NamedGroup> order(serverGroups13().begin(), serverGroups13().end());
  EXPECT_EQ(order, (std::vector<NamedGroup>{NamedGroup::x25519MlKem768, NamedGroup::x25519Kyber768Draft00,
                                            NamedGroup::x25519, NamedGroup::secp256r1, NamedGroup::secp384r1,
                                            NamedGroup::secp521r1}));
  struct Case {
    const char* name;
    std::vector<uint16_t> groups;
    std::vector<uint16_t> shares;
    uint16_t want;
    bool withShare;
  };
  // Shares decide before rank: a ranked-lower group with a share beats X25519MLKEM768 without one.
  // Only with no usable share does the top-ranked offered group (0x11ec) come back with no share.
  // 0x2a2a is not a server group and is ignored.
  const Case cases[] = {
      {"a browser's offer", {0x2a2a, 0x11ec, 0x001d, 0x0017, 0x0018}, {0x2a2a, 0x11ec, 0x001d}, 0x11ec, true},
      {"both hybrids with shares", {0x6399, 0x11ec, 0x001d}, {0x6399, 0x11ec, 0x001d}, 0x11ec, true},
      {"a Kyber share beats X25519MLKEM768 without one", {0x11ec, 0x6399}, {0x6399}, 0x6399, true},
      {"an x25519 share beats X25519MLKEM768 without one", {0x11ec, 0x001d}, {0x001d}, 0x001d, true},
      {"no share: a retry for X25519MLKEM768", {0x0017, 0x6399, 0x11ec}, {}, 0x11ec, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloShape shape;
    shape.groups = c.groups;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> shares;
    // Shares are filler bytes, 32 long for x25519 and 1216 otherwise; only which groups carry
    // shares matters here.
    for (uint16_t g : c.shares) shares.emplace_back(g, std::vector<uint8_t>(g == 0x001d ? 32 : 1216, 1));
    auto d = decode(shape, shares);
    auto choice = chooseGroup13(d.hello);
    ASSERT_TRUE(std::holds_alternative<GroupChoice>(choice));
    EXPECT_EQ(static_cast<uint16_t>(std::get<GroupChoice>(choice).group), c.want);
    EXPECT_EQ(std::get<GroupChoice>(choice).share.has_value(), c.withShare);
  }
  // TLS 1.2 has no use for either hybrid.
  HelloShape shape;
  shape.groups = std::vector<uint16_t>{0x11ec, 0x6399, 0x0018};
  // The TLS 1.2 chooser passes over both hybrids to secp384r1; with only hybrids offered, ECDHE is
  // not usable at all.
  EXPECT_EQ(chooseGroup12(decode(shape).hello), NamedGroup::secp384r1);
  shape.groups = std::vector<uint16_t>{0x11ec, 0x6399};
  EXPECT_FALSE(ecdheUsable12(decode(shape).hello));
}

TEST(Negotiation, Alpn) {
  struct Case {
    std::optional<std::vector<std::string>> offered;
    std::string want;  // a protocol, or the failure message
  };
  // The server's preference wins: h2 is chosen though the client lists http/1.1 first. No
  // extension gives an empty string, not a failure. A failure lists every offered protocol inside
  // brackets.
  const Case cases[] = {
      {std::vector<std::string>{"http/1.1", "h2"}, "h2"},
      {std::vector<std::string>{"http/1.1"}, "http/1.1"},
      {std::nullopt, ""},
      {std::vector<std::string>{"spdy/3"}, "tls: client requested unsupported application protocols ([spdy/3])"},
      {std::vector<std::string>{"spdy/3", "h3"},
       "tls: client requested unsupported application protocols ([spdy/3 h3])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    HelloShape shape;
    shape.alpn = c.offered;
    auto d = decode(shape);
    auto r = chooseAlpn(d.hello);
    if (auto* f = std::get_if<Failure>(&r)) {
      EXPECT_EQ(f->message, c.want);
      EXPECT_EQ(f->alert, AlertDescription::noApplicationProtocol);
    } else {
      EXPECT_EQ(std::get<std::string>(r), c.want);
    }
  }
}

TEST(Negotiation, SignatureScheme) {
  // Builds a KeyPair with only type, curve NID and RSA modulus size set; everything else stays
  // default.
  auto key = [](KeyType type, int nid, size_t modulus) {
    KeyPair k;
    k.keyType = type;
    k.curveNid = nid;
    k.rsaModulusBytes = modulus;
    return k;
  };
  struct Case {
    const char* name;
    KeyPair key;
    uint16_t version;
    std::optional<std::vector<uint8_t>> offered;
    std::variant<uint16_t, std::string> want;
  };
  const std::string noOverlap = "tls: peer doesn't support any of the certificate's signature algorithms";
  std::vector<Case> cases;
  // P-256 skips 0x0804, an RSA-PSS scheme, and takes 0x0403, the first the key can make in the
  // client's order.
  cases.push_back({"P-256 in the client's order", key(KeyType::ecdsa, NID_X9_62_prime256v1, 0), 0x0304,
                   std::vector<uint8_t>{0x08, 0x04, 0x04, 0x03}, uint16_t{0x0403}});
  cases.push_back({"P-384 takes only its own hash", key(KeyType::ecdsa, NID_secp384r1, 0), 0x0304,
                   std::vector<uint8_t>{0x04, 0x03}, noOverlap});
  cases.push_back({"P-224", key(KeyType::ecdsa, NID_secp224r1, 0), 0x0304, std::vector<uint8_t>{0x04, 0x03},
                   "tls: unsupported certificate curve (P-224)"});
  cases.push_back({"RSA 2048 prefers the client's first", key(KeyType::rsa, 0, 256), 0x0304,
                   std::vector<uint8_t>{0x08, 0x06, 0x08, 0x04}, uint16_t{0x0806}});
  cases.push_back({"RSA PKCS #1 is not for TLS 1.3", key(KeyType::rsa, 0, 256), 0x0304,
                   std::vector<uint8_t>{0x04, 0x01}, noOverlap});
  // A 96-byte modulus rules out 0x0806 and 0x0805, leaving 0x0804.
  cases.push_back({"RSA of 96 bytes loses SHA-384 and SHA-512 PSS", key(KeyType::rsa, 0, 96), 0x0304,
                   std::vector<uint8_t>{0x08, 0x06, 0x08, 0x05, 0x08, 0x04}, uint16_t{0x0804}});
  cases.push_back({"RSA of 64 bytes", key(KeyType::rsa, 0, 64), 0x0304, std::vector<uint8_t>{0x08, 0x04},
                   "tls: certificate RSA key size too small for supported signature algorithms"});
  cases.push_back({"Ed25519", key(KeyType::ed25519, 0, 0), 0x0304, std::vector<uint8_t>{0x04, 0x03, 0x08, 0x07},
                   uint16_t{0x0807}});
  // Without signature_algorithms TLS 1.2 falls back to ECDSA with SHA-1 (0x0203); Ed25519 has no
  // such fallback and fails.
  cases.push_back({"TLS 1.2 without the extension: ECDSA signs with SHA-1", key(KeyType::ecdsa, NID_X9_62_prime256v1, 0),
                   0x0303, std::nullopt, uint16_t{0x0203}});
  cases.push_back({"TLS 1.2 without the extension: Ed25519 cannot", key(KeyType::ed25519, 0, 0), 0x0303,
                   std::nullopt, noOverlap});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<U16List> offered;
    if (c.offered) offered = U16List(*c.offered);
    auto r = chooseSignatureScheme(c.key, c.version, offered);
    if (auto* want = std::get_if<uint16_t>(&c.want)) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(static_cast<uint16_t>(*r), *want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, std::get<std::string>(c.want));
    }
  }
}

}  // namespace
}  // namespace lantrel::tls
