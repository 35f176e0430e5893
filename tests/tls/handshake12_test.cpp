// The TLS 1.2 handshake against libssl in process and gnutls-cli as a
// process, and its refusals from crafted ClientHellos: the alert on the
// wire and the reason in the log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "tls/tls_fixture.h"
#include "transport/byte_reader.h"
#include "transport/tls/crypto.h"

namespace lantrel::tls::test {
namespace {

// tls12: a libssl client limited to TLS 1.2.
SslClientOptions tls12(std::string cipherList = "", std::string groups = "", std::vector<std::string> alpn = {}) {
  SslClientOptions o;
  o.version = TLS1_2_VERSION;
  o.cipherList = std::move(cipherList);
  o.groups = std::move(groups);
  o.alpn = std::move(alpn);
  return o;
}

struct SuiteCase {
  const char* openssl;  // libssl's name
  uint16_t id;
  KeyKind key;
};

// Each suite gets one server and two connections, the first with extended master secret and the
// second without. negotiated() therefore grows to 1 and then 2 entries, and n.back() is always the
// connection just made.
TEST(Handshake12, LibsslCompletesEverySuiteWithAndWithoutExtendedMasterSecret) {
  // Ten rows: each ECDHE suite with AES-GCM, ChaCha20-Poly1305 or AES-CBC-SHA, once for an ECDSA
  // key and once for an RSA key. The key kind has to match the suite's authentication.
  const std::vector<SuiteCase> suites = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", 0xc02b, KeyKind::ecdsaP256},
      {"ECDHE-RSA-AES128-GCM-SHA256", 0xc02f, KeyKind::rsa2048},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", 0xc02c, KeyKind::ecdsaP256},
      {"ECDHE-RSA-AES256-GCM-SHA384", 0xc030, KeyKind::rsa2048},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", 0xcca9, KeyKind::ecdsaP256},
      {"ECDHE-RSA-CHACHA20-POLY1305", 0xcca8, KeyKind::rsa2048},
      {"ECDHE-ECDSA-AES128-SHA", 0xc009, KeyKind::ecdsaP256},
      {"ECDHE-RSA-AES128-SHA", 0xc013, KeyKind::rsa2048},
      {"ECDHE-ECDSA-AES256-SHA", 0xc00a, KeyKind::ecdsaP256},
      {"ECDHE-RSA-AES256-SHA", 0xc014, KeyKind::rsa2048},
  };
  // This is the TLS 1.3 downgrade sentinel. A server able to speak 1.3 that settles on 1.2 ends
  // ServerHello.random with these eight bytes, and the check on serverRandom below expects them.
  const std::string downgrade = "DOWNGRD\x01";
  for (const SuiteCase& s : suites) {
    // Key and server are set up once per suite, outside the extended-master-secret loop, so both
    // connections go to the same server.
    const TestKey& key = testKey(s.key);
    TestServer server(key.pair, echoApp);
    // Counts the connections made to this server so far; it sets both the waitForConnections
    // target and the expected size of negotiated().
    size_t connections = 0;
    for (bool ems : {true, false}) {
      SCOPED_TRACE(std::string(s.openssl) + (ems ? " with" : " without") + " extended master secret");
      SslClientOptions c = tls12(s.openssl);
      c.extendedMasterSecret = ems;
      c.trustedCert = key.certPath;  // the chain and the ServerKeyExchange signature must check out
      // More than one record each way, so sequence numbers advance.
      const std::string message(40000, static_cast<char>('a' + connections));
      // The 40000-byte message is larger than the 16384-byte TLS record limit, so it takes at
      // least three records each way. It is filled with 'a' on the first connection and 'b' on the
      // second, so an echo from the wrong connection cannot match.
      SslResult r = runSslClient(server.port(), c, message);
      ASSERT_TRUE(r.connected) << r.error;
      EXPECT_EQ(r.version, "TLSv1.2");
      // r.cipher is libssl's name for the suite, so it must equal the exact name the client was
      // limited to.
      EXPECT_EQ(r.cipher, s.openssl);
      EXPECT_EQ(r.extendedMasterSecret, ems);
      // EXPECT_TRUE on == instead of EXPECT_EQ keeps a 40000-byte mismatch out of the failure
      // text; only the echoed size is printed.
      EXPECT_TRUE(r.echoed == message) << r.echoed.size() << " bytes echoed";
      EXPECT_EQ(std::string(r.serverRandom.end() - 8, r.serverRandom.end()), downgrade);
      // Pre-increment waits for 1 after the first connection and 2 after the second, which matches
      // the ASSERT on n.size() that follows.
      server.waitForConnections(++connections);
      auto n = server.negotiated();
      ASSERT_EQ(n.size(), connections);
      EXPECT_EQ(n.back().version, versionTls12);
      // The server reports the IANA code point, which must be the row's id for the name the client
      // asked for.
      EXPECT_EQ(n.back().cipherSuite, s.id);
      // Each run uses a fresh client with nothing to resume, so neither connection may be a
      // resumption.
      EXPECT_FALSE(n.back().resumed);
    }
  }
}

// Each case starts a server whose aesHardware flag affects its own suite order. The choice is
// checked from both sides: the client's cipher and ALPN, and the server's recorded group, ALPN and
// SNI name.
TEST(Handshake12, ServerOrderCurveInClientOrderAlpnAndEd25519) {
  struct Case {
    const char* name;
    KeyKind key;
    SslClientOptions client;
    // Passed to TestServer; the cases show it decides whether AES-GCM or ChaCha20 ranks first when
    // the client offers both.
    bool aesHardware;
    std::string cipher;
    // The group code point the server must record, as the case names pair them: 0x001d x25519,
    // 0x0017 P-256, 0x0018 P-384, 0x0019 P-521.
    uint16_t group;
    // Empty when the client offers no ALPN; both ends must then report an empty protocol.
    std::string alpn;
  };
  // libssl wants the curve of an ECDSA certificate among its groups, so the
  // P-256 cases list it last.
  const std::vector<Case> cases = {
      {"AES-GCM preferred by the client and the host", KeyKind::rsa2048,
       tls12("ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256", "X25519"), true,
       "ECDHE-RSA-AES128-GCM-SHA256", 0x001d, ""},
      {"ChaCha20 first without AES hardware", KeyKind::rsa2048,
       tls12("ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305", "X25519"), false,
       "ECDHE-RSA-CHACHA20-POLY1305", 0x001d, ""},
      {"ChaCha20 first when the client lists it first", KeyKind::ecdsaP256,
       tls12("ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256", "X25519:P-256"), true,
       "ECDHE-ECDSA-CHACHA20-POLY1305", 0x001d, ""},
      {"CBC only when nothing better is offered", KeyKind::ecdsaP256,
       tls12("ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA", "X25519:P-256"), true, "ECDHE-ECDSA-AES128-SHA", 0x001d, ""},
      {"the client's curve order: P-384 before x25519", KeyKind::ecdsaP256,
       tls12("ECDHE-ECDSA-AES128-GCM-SHA256", "P-384:X25519:P-256"), true, "ECDHE-ECDSA-AES128-GCM-SHA256", 0x0018, ""},
      {"P-521", KeyKind::rsa2048, tls12("ECDHE-RSA-AES128-GCM-SHA256", "P-521"), true, "ECDHE-RSA-AES128-GCM-SHA256",
       0x0019, ""},
      {"P-256 and ALPN h2", KeyKind::ecdsaP256,
       tls12("ECDHE-ECDSA-AES128-GCM-SHA256", "P-256", {"http/1.1", "h2"}), true, "ECDHE-ECDSA-AES128-GCM-SHA256",
       0x0017, "h2"},
      {"Ed25519 certificate", KeyKind::ed25519, tls12("ECDHE-ECDSA-AES128-GCM-SHA256", "X25519"), true,
       "ECDHE-ECDSA-AES128-GCM-SHA256", 0x001d, ""},
      {"ECDSA P-384 certificate with ecdsa_sha1 only", KeyKind::ecdsaP384,
       [] {
         // @SECLEVEL=0 lets libssl accept SHA-1 signatures. With sigalgs cut to ECDSA+SHA1, the
         // server must sign its ServerKeyExchange with ecdsa_sha1 using the P-384 key.
         SslClientOptions c = tls12("ECDHE-ECDSA-AES128-GCM-SHA256:@SECLEVEL=0");
         c.sigalgs = "ECDSA+SHA1";
         return c;
       }(),
       true, "ECDHE-ECDSA-AES128-GCM-SHA256", 0x001d, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestKey& key = testKey(c.key);
    // A new server per case, because aesHardware is fixed when the server is built.
    TestServer server(key.pair, echoApp, c.aesHardware);
    SslClientOptions o = c.client;
    // Trusting only this certificate makes the client verify the chain and the ServerKeyExchange
    // signature made with the matching key.
    o.trustedCert = key.certPath;
    SslResult r = runSslClient(server.port(), o, "ping");
    ASSERT_TRUE(r.connected) << r.error;
    EXPECT_EQ(r.cipher, c.cipher);
    EXPECT_EQ(r.alpn, c.alpn);
    EXPECT_EQ(r.echoed, "ping");
    server.waitForConnections(1);
    auto n = server.negotiated();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].group, c.group);
    EXPECT_EQ(n[0].alpn, c.alpn);
    // No case sets a server name in its options, so localhost has to come from runSslClient
    // itself.
    EXPECT_EQ(n[0].serverName, "localhost");
  }
}

// Data sent before the renegotiation attempt still echoes. The client's second ClientHello is
// answered with an unexpected_message alert, so r.connected stays true, r.renegotiated stays false
// and r.error carries libssl's alert text.
TEST(Handshake12, RenegotiationIsRefused) {
  TestServer server(testKey(KeyKind::ecdsaP256).pair, echoApp);
  SslClientOptions c = tls12();
  c.renegotiate = true;
  SslResult r = runSslClient(server.port(), c, "before");
  ASSERT_TRUE(r.connected) << r.error;
  EXPECT_EQ(r.echoed, "before");
  EXPECT_FALSE(r.renegotiated);
  EXPECT_NE(r.error.find("unexpected message"), std::string::npos) << r.error;
  server.waitForConnections(1);
  // notes() holds exactly one line for the connection, naming the client_hello that arrived
  // instead of what the server waited for.
  EXPECT_EQ(server.notes().all(),
            std::vector<std::string>{
                "read: tls: received unexpected handshake message of type client_hello when waiting for hello_request"});
}

// Runs the gnutls-cli binary once per key kind, with versions limited to 1.2 by the priority
// string. --insecure skips certificate checks, so only the handshake and the greeting are tested.
TEST(Handshake12, GnutlsCommandLineClient) {
  for (KeyKind kind : {KeyKind::rsa2048, KeyKind::ecdsaP256}) {
    TestServer server(testKey(kind).pair, greetApp);
    ProcessOutput out = runCommand({"gnutls-cli", "--insecure", "--port", std::to_string(server.port()),
                                    "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2", "--sni-hostname", "localhost",
                                    "127.0.0.1"},
                                   30000);
    // greetApp's greeting in stdout shows application data flowed after the handshake; the next
    // check finds the version gnutls-cli printed.
    EXPECT_NE(out.out.find("hello from lantrel"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("TLS1.2"), std::string::npos) << out.out;
    server.waitForConnections(1);
  }
}

// --- Refusals from crafted ClientHellos.

// hello12: a TLS 1.2 ClientHello offering the ECDSA and RSA AES-GCM suites
// and x25519, with the given change.
std::vector<uint8_t> hello12(std::function<void(HelloShape&)> change) {
  // Starts from HelloShape's defaults and removes what would make it a 1.3 hello: no
  // supported_versions, legacy version 1.2, no key shares. change runs last, so a case can
  // override any of these.
  HelloShape s;
  s.versions.reset();
  s.legacyVersion = versionTls12;
  s.suites = {0xc02b, 0xc02f};
  s.shareGroups.clear();
  s.sigAlgs = std::vector<uint16_t>{0x0403, 0x0804, 0x0401, 0x0807};
  change(s);
  // The hello goes inside a handshake record (type 22) stamped TLS 1.0. encodeHello gets no
  // shares, since 1.2 has no key_share.
  return record(22, encodeHello(s, {}), versionTls10);
}

Extension extension(uint16_t type, std::vector<uint8_t> data) { return {type, std::move(data)}; }

// One crafted input: the key the server is built with, the raw bytes sent, and the alert
// description and logged reason that must come back.
struct Refusal {
  const char* name;
  KeyKind key;
  std::vector<uint8_t> bytes;
  AlertDescription alert;
  std::string reason;
};

// Each case gets a fresh server and TCP connection. The client half-closes after sending, so the
// server sees EOF instead of waiting, and readAll returns all the server wrote before closing.
TEST(Handshake12, RefusalsShowTheAlertAndTheLoggedReason) {
  using A = AlertDescription;
  const std::vector<Refusal> cases = {
      {"no null compression", KeyKind::ecdsaP256, hello12([](HelloShape& s) { s.compression = {1}; }),
       A::handshakeFailure, "tls: client does not support uncompressed connections"},
      {"non-empty renegotiation_info", KeyKind::ecdsaP256,
       hello12([](HelloShape& s) { s.extra = {extension(0xff01, {1, 0})}; }), A::handshakeFailure,
       "tls: initial handshake had non-empty renegotiation extension"},
      {"ALPN spdy/3 only", KeyKind::ecdsaP256,
       hello12([](HelloShape& s) { s.alpn = std::vector<std::string>{"spdy/3"}; }), A::noApplicationProtocol,
       "tls: client requested unsupported application protocols ([spdy/3])"},
      {"only ECDSA suites for an RSA key", KeyKind::rsa2048, hello12([](HelloShape& s) { s.suites = {0xc02b, 0xcca9}; }),
       A::handshakeFailure, "tls: no cipher suite supported by both client and server"},
      {"only suites never selected", KeyKind::rsa2048,
       hello12([](HelloShape& s) { s.suites = {0x009c, 0x002f, 0xc027, 0x000a}; }), A::handshakeFailure,
       "tls: no cipher suite supported by both client and server"},
      {"no supported_groups", KeyKind::ecdsaP256, hello12([](HelloShape& s) { s.groups.reset(); }),
       A::handshakeFailure, "tls: no cipher suite supported by both client and server"},
      {"no usable curve", KeyKind::ecdsaP256,
       hello12([](HelloShape& s) { s.groups = std::vector<uint16_t>{0x001e, 0x6399, 0x11ec, 0x0100}; }),
       A::handshakeFailure,
       "tls: no cipher suite supported by both client and server"},
      {"no uncompressed point format", KeyKind::ecdsaP256,
       hello12([](HelloShape& s) { s.extra = {extension(11, {1, 1})}; }), A::handshakeFailure,
       "tls: no cipher suite supported by both client and server"},
      {"fallback signal", KeyKind::ecdsaP256, hello12([](HelloShape& s) { s.suites = {0xc02b, 0x5600}; }),
       A::inappropriateFallback, "tls: client using inappropriate protocol fallback"},
      {"Ed25519 key and no signature_algorithms", KeyKind::ed25519, hello12([](HelloShape& s) { s.sigAlgs.reset(); }),
       A::handshakeFailure, "tls: peer doesn't support any of the certificate's signature algorithms"},
      {"ClientKeyExchange with a point off the curve", KeyKind::ecdsaP256,
       [] {
         // Only P-256 is offered, so the server's key exchange uses P-256 and the point sent below
         // is judged on that curve.
         std::vector<uint8_t> bytes = hello12([](HelloShape& s) { s.groups = std::vector<uint16_t>{0x0017}; });
         // Handshake type 16 with a 3-byte body length of 66: a one-byte point length of 65, then
         // the uncompressed-point format byte 4.
         std::vector<uint8_t> cke = {16, 0, 0, 66, 65, 4};
         // Pads to 4 + 66 = 70 bytes; the 64 coordinate bytes, all 3, give a point that is not on
         // the curve.
         cke.resize(70, 3);
         std::vector<uint8_t> rec = record(22, cke);
         // Appended after the hello in one write; the server only reaches it after sending its own
         // flight.
         bytes.insert(bytes.end(), rec.begin(), rec.end());
         return bytes;
       }(),
       A::handshakeFailure, "tls: invalid ClientKeyExchange message"},
      {"ClientKeyExchange with trailing bytes", KeyKind::ecdsaP256,
       [] {
         std::vector<uint8_t> bytes = hello12([](HelloShape&) {});
         // Body length 3: a point length of 1, the one point byte 9, then one leftover 9 that must
         // be rejected.
         std::vector<uint8_t> rec = record(22, std::vector<uint8_t>{16, 0, 0, 3, 1, 9, 9});
         bytes.insert(bytes.end(), rec.begin(), rec.end());
         return bytes;
       }(),
       A::handshakeFailure, "tls: invalid ClientKeyExchange message"},
      {"Finished in place of ClientKeyExchange", KeyKind::ecdsaP256,
       [] {
         std::vector<uint8_t> bytes = hello12([](HelloShape&) {});
         // Type 20 with a 12-byte zero body, the size of TLS 1.2 verify_data, sent where the
         // server waits for ClientKeyExchange.
         std::vector<uint8_t> rec = record(22, std::vector<uint8_t>{20, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
         bytes.insert(bytes.end(), rec.begin(), rec.end());
         return bytes;
       }(),
       A::unexpectedMessage,
       "tls: received unexpected handshake message of type finished when waiting for client_key_exchange"},
  };
  // LogCapture collects across all cases, so logged counts them and each case must add exactly one
  // line.
  LogCapture log;
  size_t logged = 0;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(testKey(c.key).pair, echoApp);
    int fd = connectTcp(server.port());
    // Taken before sending, because the log line quotes the client's address as the server saw it.
    const std::string address = clientAddress(fd);
    sendAll(fd, c.bytes);
    ::shutdown(fd, SHUT_WR);
    const std::vector<uint8_t> reply = readAll(fd);
    ::close(fd);
    // Whatever the server sent before (a plaintext flight), it ends with
    // the alert.
    std::vector<WireRecord> records = parseRecords(reply);
    // ASSERT, because back() below needs at least one record.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().type, 21);
    // Every refusal here is sent with record version 1.2, including those raised before any
    // ServerHello.
    EXPECT_EQ(records.back().version, versionTls12);
    // Alert content is level 2 (fatal) then the description; comparing hex gives readable byte
    // diffs.
    EXPECT_EQ(hex(records.back().content), hex(std::vector<uint8_t>{2, static_cast<uint8_t>(c.alert)}));
    server.waitForConnections(1);
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), ++logged);
    // The reason follows a fixed "http: TLS handshake error from" prefix and the client address.
    EXPECT_EQ(lines.back(), "http: TLS handshake error from " + address + ": " + c.reason);
  }
}

// The plaintext flight of a full handshake, read from the wire.
TEST(Handshake12, FlightWithoutSignatureAlgorithmsSignsWithEcdsaSha1) {
  TestServer server(testKey(KeyKind::ecdsaP256).pair, echoApp);
  int fd = connectTcp(server.port());
  // No signature_algorithms, P-384 listed before x25519, and extensions 11 (uncompressed point
  // format only), 0xff01 (empty renegotiation_info), 23 (extended_master_secret) and 35
  // (session_ticket).
  sendAll(fd, hello12([](HelloShape& s) {
            s.sigAlgs.reset();
            s.groups = std::vector<uint16_t>{0x0018, 0x001d};
            s.extra = {extension(11, {1, 0}), extension(0xff01, {0}), extension(23, {}), extension(35, {})};
          }));
  ::shutdown(fd, SHUT_WR);
  const std::vector<uint8_t> reply = readAll(fd);
  ::close(fd);
  server.waitForConnections(1);

  // One write: every handshake record comes before anything else.
  std::vector<uint8_t> handshake;
  // Joins the content of every handshake record so that messages spanning or sharing records parse
  // as one stream.
  for (const WireRecord& r : parseRecords(reply))
    if (r.type == 22) handshake.insert(handshake.end(), r.content.begin(), r.content.end());
  ByteReader in(handshake);
  std::vector<uint8_t> types;
  std::span<const uint8_t> serverHello, keyExchange;
  while (!in.empty()) {
    uint8_t type = 0;
    ByteReader body;
    // Each handshake message is a type byte and a 24-bit length-prefixed body; the ASSERT ends the
    // test on a truncated stream.
    ASSERT_TRUE(in.u8(type) && in.u24Prefixed(body));
    types.push_back(type);
    std::span<const uint8_t> all;
    // Keeps the whole body as a span into handshake, which outlives serverHello and keyExchange.
    body.bytes(body.size(), all);
    if (type == 2) serverHello = all;
    if (type == 12) keyExchange = all;
  }
  // ServerHello, Certificate, ServerKeyExchange, ServerHelloDone, in that order and with no
  // CertificateRequest.
  EXPECT_EQ(types, (std::vector<uint8_t>{2, 11, 12, 14}));

  // ServerHello: TLS 1.2, empty session ID, the suite, null compression,
  // then renegotiation_info, extended_master_secret, session_ticket (only
  // when tickets are on: not in this server) and ec_point_formats.
  ByteReader sh(serverHello);
  uint16_t version = 0, suite = 0;
  std::span<const uint8_t> random;
  ByteReader sessionId, exts;
  // Starts at 9, so seeing 0 proves the byte was really read.
  uint8_t compression = 9;
  // sh.empty() at the end makes any byte after the extensions a failure.
  ASSERT_TRUE(sh.u16(version) && sh.bytes(32, random) && sh.u8Prefixed(sessionId) && sh.u16(suite) &&
              sh.u8(compression) && sh.u16Prefixed(exts) && sh.empty());
  EXPECT_EQ(version, versionTls12);
  EXPECT_TRUE(sessionId.empty());
  EXPECT_EQ(suite, 0xc02b);
  EXPECT_EQ(compression, 0);
  std::vector<std::pair<uint16_t, std::string>> seen;
  while (!exts.empty()) {
    uint16_t type = 0;
    ByteReader data;
    ASSERT_TRUE(exts.u16(type) && exts.u16Prefixed(data));
    std::span<const uint8_t> d;
    data.bytes(data.size(), d);
    seen.emplace_back(type, hex(d));
  }
  // The order is checked too: renegotiation_info with an empty renegotiated_connection, an empty
  // extended_master_secret, then point formats with only uncompressed. session_ticket is absent
  // although the client sent it.
  EXPECT_EQ(seen, (std::vector<std::pair<uint16_t, std::string>>{{0xff01, "00"}, {23, ""}, {11, "0100"}}));

  // ServerKeyExchange: named curve P-384 (the client's first), then ecdsa_sha1.
  ByteReader ske(keyExchange);
  uint8_t curveType = 0;
  uint16_t group = 0, scheme = 0;
  ByteReader point, signature;
  ASSERT_TRUE(ske.u8(curveType) && ske.u16(group) && ske.u8Prefixed(point) && ske.u16(scheme) &&
              ske.u16Prefixed(signature) && ske.empty());
  // 3 is named_curve, the only curve type followed by a two-byte group.
  EXPECT_EQ(curveType, 3);
  EXPECT_EQ(group, 0x0018);
  // 97 bytes is an uncompressed P-384 point: one format byte plus two 48-byte coordinates,
  // matching the group above.
  EXPECT_EQ(point.size(), 97u);
  // ecdsa_sha1 with a P-256 key, since the client sent no signature_algorithms to choose from.
  EXPECT_EQ(scheme, 0x0203);
}

}  // namespace
}  // namespace lantrel::tls::test
