// The TLS 1.3 handshake against real clients (libssl in process, the
// openssl and gnutls command-line clients), and its refusals: crafted
// ClientHellos checked by the alert on the wire and the reason in the log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>

#include "tls/mini_client.h"
#include "tls/tls_fixture.h"
#include "transport/byte_reader.h"
#include "transport/tls/crypto.h"
#include "transport/tls/handshake_messages.h"
#include "transport/tls/mlkem768.h"

namespace lantrel::tls::test {
namespace {

// The defaults cover most cases: a P-256 ECDSA key, AES hardware, x25519 as the group, no ALPN and
// no HelloRetryRequest. Aggregate initialization fills fields in order, so a case setting group
// must also give every field before it.
struct Interop {
  const char* name;
  KeyKind key = KeyKind::ecdsaP256;
  SslClientOptions options;
  bool aesHardware = true;
  std::string cipher;
  uint16_t group = 0x001d;
  std::string alpn;
  bool retry = false;
};

// Sets no version. ciphersuites is the TLS 1.3 suite list, and empty strings are passed through
// for runSslClient to handle.
SslClientOptions client(std::string suites, std::string groups, std::vector<std::string> alpn = {}) {
  SslClientOptions o;
  o.ciphersuites = std::move(suites);
  o.groups = std::move(groups);
  o.alpn = std::move(alpn);
  return o;
}

// Each case starts a fresh server and checks the client's version, cipher, ALPN and echo, then the
// server's group, retry flag, ALPN and SNI.
TEST(Handshake, LibsslClients) {
  const std::vector<Interop> cases = {
      {"AES-128-GCM", KeyKind::ecdsaP256, client("TLS_AES_128_GCM_SHA256", "X25519"), true, "TLS_AES_128_GCM_SHA256"},
      {"AES-256-GCM", KeyKind::ecdsaP256, client("TLS_AES_256_GCM_SHA384", "X25519"), true, "TLS_AES_256_GCM_SHA384"},
      {"ChaCha20-Poly1305", KeyKind::ecdsaP256, client("TLS_CHACHA20_POLY1305_SHA256", "X25519"), true,
       "TLS_CHACHA20_POLY1305_SHA256"},
      // libssl lists AES-256 first; the server's own order decides.
      {"AES-GCM first with AES hardware", KeyKind::ecdsaP256, client("", "X25519"), true, "TLS_AES_128_GCM_SHA256"},
      {"ChaCha20 first without it", KeyKind::ecdsaP256, client("", "X25519"), false, "TLS_CHACHA20_POLY1305_SHA256"},
      {"P-256", KeyKind::ecdsaP256, client("", "P-256"), true, "TLS_AES_128_GCM_SHA256", 0x0017},
      {"P-384", KeyKind::ecdsaP256, client("", "P-384"), true, "TLS_AES_128_GCM_SHA256", 0x0018},
      {"P-521", KeyKind::ecdsaP256, client("", "P-521"), true, "TLS_AES_128_GCM_SHA256", 0x0019},
      {"forced HelloRetryRequest", KeyKind::ecdsaP256, client("", "X448:P-256"), true, "TLS_AES_128_GCM_SHA256",
       0x0017, "", true},
      {"ECDSA P-384 certificate", KeyKind::ecdsaP384, client("", "X25519"), true, "TLS_AES_128_GCM_SHA256"},
      {"ECDSA P-521 certificate", KeyKind::ecdsaP521, client("", "X25519"), true, "TLS_AES_128_GCM_SHA256"},
      {"RSA 2048 certificate", KeyKind::rsa2048, client("", "X25519"), true, "TLS_AES_128_GCM_SHA256"},
      {"Ed25519 certificate", KeyKind::ed25519, client("", "X25519"), true, "TLS_AES_128_GCM_SHA256"},
      {"ALPN http/1.1 then h2", KeyKind::ecdsaP256, client("", "X25519", {"http/1.1", "h2"}), true,
       "TLS_AES_128_GCM_SHA256", 0x001d, "h2"},
      {"ALPN http/1.1", KeyKind::ecdsaP256, client("", "X25519", {"http/1.1"}), true, "TLS_AES_128_GCM_SHA256",
       0x001d, "http/1.1"},
  };
  for (const Interop& c : cases) {
    SCOPED_TRACE(c.name);
    const TestKey& key = testKey(c.key);
    TestServer server(key.pair, echoApp, c.aesHardware);
    SslClientOptions o = c.options;
    o.trustedCert = key.certPath;  // the chain and the CertificateVerify must check out
    // The payload includes the case name, so an echo from another connection cannot match.
    SslResult r = runSslClient(server.port(), o, "ping over " + std::string(c.name));
    ASSERT_TRUE(r.connected) << r.error;
    EXPECT_EQ(r.version, "TLSv1.3");
    EXPECT_EQ(r.cipher, c.cipher);
    EXPECT_EQ(r.alpn, c.alpn);
    EXPECT_EQ(r.echoed, "ping over " + std::string(c.name));
    server.waitForConnections(1);
    auto n = server.negotiated();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].group, c.group);
    // Only the X448:P-256 case retries: the server takes P-256 rather than X448, so it asks again
    // for a P-256 share.
    EXPECT_EQ(n[0].helloRetry, c.retry);
    EXPECT_EQ(n[0].alpn, c.alpn);
    EXPECT_EQ(n[0].serverName, "localhost");
  }
}

// Suites and groups are left empty, so only the ALPN list, spdy/3 alone, rules out a handshake.
// The client gets a no_application_protocol alert, and the server logs one line.
TEST(Handshake, LibsslClientWithoutCommonProtocolIsRefused) {
  LogCapture log;
  TestServer server(testKey(KeyKind::ecdsaP256).pair, echoApp);
  SslResult r = runSslClient(server.port(), client("", "", {"spdy/3"}), "x");
  EXPECT_FALSE(r.connected);
  EXPECT_NE(r.error.find("no application protocol"), std::string::npos) << r.error;
  server.waitForConnections(1);
  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 1u);
  // Matched with find because the line starts with the client's address, which this test does not
  // read.
  EXPECT_NE(lines[0].find(": tls: client requested unsupported application protocols ([spdy/3])"), std::string::npos)
      << lines[0];
}

// -tls1_3 pins the version, and -ign_eof keeps s_client reading after its input closes so the
// greeting arrives. h2 must be chosen from h2,http/1.1.
TEST(Handshake, OpensslCommandLineClient) {
  TestServer server(testKey(KeyKind::ecdsaP256).pair, greetApp);
  ProcessOutput out = runCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()),
                                  "-tls1_3", "-alpn", "h2,http/1.1", "-servername", "localhost", "-ign_eof"},
                                 30000);
  EXPECT_NE(out.out.find("hello from lantrel"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("TLSv1.3"), std::string::npos);
  EXPECT_NE(out.out.find("ALPN protocol: h2"), std::string::npos);
  server.waitForConnections(1);
}

// gnutls-cli with its default priorities against an RSA key; --insecure skips verification, and
// TLS1.3 in stdout shows the version reached.
TEST(Handshake, GnutlsCommandLineClient) {
  TestServer server(testKey(KeyKind::rsa2048).pair, greetApp);
  ProcessOutput out = runCommand({"gnutls-cli", "--insecure", "--port", std::to_string(server.port()),
                                  "--sni-hostname", "localhost", "--alpn", "http/1.1", "127.0.0.1"},
                                 30000);
  EXPECT_NE(out.out.find("hello from lantrel"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("TLS1.3"), std::string::npos);
  server.waitForConnections(1);
}

// --- Refusals

std::vector<uint8_t> alert(uint16_t version, AlertDescription a) {
  // A fatal alert record: level 2, then the description, under the given record version. Cases
  // pick v10 or v12 to match the version the server uses at the point it refuses.
  return record(21, std::vector<uint8_t>{2, static_cast<uint8_t>(a)}, version);
}

// A valid x25519 public key from a freshly generated share; its private half goes away with k.
std::vector<uint8_t> x25519Share() {
  auto k = KeyShare::generate(NamedGroup::x25519);
  return {k->publicKey().begin(), k->publicKey().end()};
}

// mlkemShare: an X25519MLKEM768 share: a valid ML-KEM-768 encapsulation key
// (coefficient 0 set to firstCoefficient when given), then the x25519 part.
std::vector<uint8_t> mlkemShare(std::vector<uint8_t> x25519, std::optional<uint16_t> firstCoefficient = {}) {
  std::array<uint8_t, 64> seed{};
  // Only ek is used; dk just receives the secret key generateKeyPair writes.
  std::array<uint8_t, mlkem768::publicKeyBytes> ek;
  std::array<uint8_t, mlkem768::secretKeyBytes> dk;
  EXPECT_TRUE(mlkem768::generateKeyPair(seed, ek, dk));
  // ML-KEM packs 12-bit coefficients, two per three bytes, low bits first, so coefficient 0 is
  // ek[0] plus the low nibble of ek[1]. For 3329 (0x0d01), ek[0] becomes 0x01 and that nibble 0xd,
  // while the high nibble, part of coefficient 1, is kept.
  if (firstCoefficient) {
    ek[0] = static_cast<uint8_t>(*firstCoefficient);
    ek[1] = static_cast<uint8_t>((ek[1] & 0xf0) | (*firstCoefficient >> 8));
  }
  // Encapsulation key first, then the x25519 part. With 32 x25519 bytes the share is 1184 + 32 =
  // 1216 bytes, so the 1215 and 1217 cases are one byte off.
  std::vector<uint8_t> share(ek.begin(), ek.end());
  share.insert(share.end(), x25519.begin(), x25519.end());
  return share;
}

// helloRecord: a ClientHello record; without explicit shares, one valid x25519 share.
std::vector<uint8_t> helloRecord(HelloShape shape) {
  // A shape without keyShares gets a single x25519 share; an explicitly empty list stays empty.
  auto shares = shape.keyShares.value_or(std::vector<std::pair<uint16_t, std::vector<uint8_t>>>{{0x001d, x25519Share()}});
  return record(22, encodeHello(shape, shares), versionTls10);
}

// mlkemHello: a ClientHello listing X25519MLKEM768 and x25519, with this
// share for X25519MLKEM768 alone.
std::vector<uint8_t> mlkemHello(std::vector<uint8_t> share) {
  // x25519 is listed without a share, so the X25519MLKEM768 share given is what the server must
  // judge.
  HelloShape s;
  s.groups = {{0x11ec, 0x001d}};
  s.keyShares = {{{0x11ec, std::move(share)}}};
  return helloRecord(s);
}

// bytes is a function, so each case builds its input, fresh key shares included, only when it
// runs. An empty reply means the server writes nothing before closing.
struct Refusal {
  const char* name;
  std::function<std::vector<uint8_t>()> bytes;
  std::vector<uint8_t> reply;  // exactly what the server sends back
  std::string reason;          // what it logs
};

// Applies change to a default HelloShape, so each case states only what it alters.
HelloShape with(std::function<void(HelloShape&)> change) {
  HelloShape s;
  change(s);
  return s;
}

// All cases share one server with a P-384 key and one LogCapture. done counts connections, and
// each case must add exactly one log line, compared word for word.
TEST(Handshake, RefusalsShowTheAlertAndTheLoggedReason) {
  using A = AlertDescription;
  const uint16_t v10 = versionTls10, v12 = versionTls12;
  // Raw-byte cases by arithmetic: the oversized record header declares 0x4801 = 18433 bytes, and
  // the 64 KiB case is type 1 with a 24-bit length of 0x010001 = 65537 and no body. In the client
  // alert case, 48 is the description the reason names.
  const std::vector<Refusal> cases = {
      {"TLS 1.1 and 1.0 only", [] { return helloRecord(with([](HelloShape& s) { s.versions = {{0x0302, 0x0301}}; })); },
       alert(v10, A::protocolVersion), "tls: client offered only unsupported versions: [302 301]"},
      {"TLS 1.3 by the legacy version field",
       [] { return helloRecord(with([](HelloShape& s) { s.versions.reset(), s.legacyVersion = 0x0304; })); },
       alert(v12, A::illegalParameter), "tls: client used the legacy version field to negotiate TLS 1.3"},
      {"compression", [] { return helloRecord(with([](HelloShape& s) { s.compression = {0, 1}; })); },
       alert(v12, A::illegalParameter), "tls: TLS 1.3 client supports illegal compression methods"},
      {"non-empty renegotiation_info",
       [] { return helloRecord(with([](HelloShape& s) { s.extra = {{0xff01, {1, 0}}}; })); },
       alert(v12, A::handshakeFailure), "tls: initial handshake had non-empty renegotiation extension"},
      {"early_data", [] { return helloRecord(with([](HelloShape& s) { s.extra = {{42, {}}}; })); },
       alert(v12, A::unsupportedExtension), "tls: client sent unexpected early data"},
      {"no common suite", [] { return helloRecord(with([](HelloShape& s) { s.suites = {0xc02b, 0x009c}; })); },
       alert(v12, A::handshakeFailure), "tls: no cipher suite supported by both client and server"},
      {"no common group",
       [] {
         // One group the server does not support, with a 56-byte share for it; with nothing in
         // common the server refuses outright.
         return helloRecord(with([](HelloShape& s) {
           s.groups = {{0x001e}};
           s.keyShares = {{{0x001e, std::vector<uint8_t>(56, 5)}}};
         }));
       },
       alert(v12, A::handshakeFailure), "tls: no ECDHE curve supported by both client and server"},
      {"share for a group it does not list",
       [] { return helloRecord(with([](HelloShape& s) { s.groups = {{0x0017}}; })); }, alert(v12, A::illegalParameter),
       "tls: client sent key share for group it does not support"},
      {"hybrid share of 1215 bytes",
       [] {
         // 0x6399 is the group the GroupChoice test calls X25519Kyber768Draft00. A valid share has
         // 1216 bytes, so 1215 fails on length alone.
         return helloRecord(with([](HelloShape& s) {
           s.groups = {{0x6399, 0x001d}};
           s.keyShares = {{{0x6399, std::vector<uint8_t>(1215, 7)}}};
         }));
       },
       alert(v12, A::illegalParameter), "tls: invalid Kyber client key share"},
      {"hybrid share whose Kyber key does not decode",
       [] {
         return helloRecord(with([](HelloShape& s) {
           // A valid x25519 half, then coefficients of 4095 (at or above 3329).
           std::vector<uint8_t> share = x25519Share();
           // Unlike X25519MLKEM768, this hybrid puts the x25519 half first; the 1184 bytes after
           // it are filler up to 1216.
           share.resize(1216, 0xff);
           s.groups = {{0x6399}};
           s.keyShares = {{{0x6399, share}}};
         }));
       },
       alert(v12, A::illegalParameter), "tls: invalid Kyber client key share"},
      {"hybrid share with a low-order x25519 half",
       [] {
         // All zeros: the Kyber half decodes, since zero coefficients are in range, but the
         // leading x25519 half is a low-order point, so the reason is the generic one.
         return helloRecord(with([](HelloShape& s) {
           s.groups = {{0x6399}};
           s.keyShares = {{{0x6399, std::vector<uint8_t>(1216, 0)}}};
         }));
       },
       alert(v12, A::illegalParameter), "tls: invalid client key share"},
      {"X25519MLKEM768 share of 1215 bytes", [] { return mlkemHello(std::vector<uint8_t>(1215, 7)); },
       alert(v12, A::illegalParameter), "tls: invalid ML-KEM client key share"},
      {"X25519MLKEM768 share of 1217 bytes",
       [] {
         // One byte more than the 1216-byte valid share.
         std::vector<uint8_t> share = mlkemShare(x25519Share());
         share.push_back(0);
         return mlkemHello(share);
       },
       alert(v12, A::illegalParameter), "tls: invalid ML-KEM client key share"},
      {"X25519MLKEM768 share whose encapsulation key has a coefficient of 3329",
       [] { return mlkemHello(mlkemShare(x25519Share(), 3329)); }, alert(v12, A::illegalParameter),
       "tls: invalid ML-KEM client key share"},
      {"X25519MLKEM768 share with a low-order x25519 part",
       [] { return mlkemHello(mlkemShare(std::vector<uint8_t>(32, 0))); }, alert(v12, A::illegalParameter),
       "tls: invalid client key share"},
      {"x25519 share of a low-order point",
       [] { return helloRecord(with([](HelloShape& s) { s.keyShares = {{{0x001d, std::vector<uint8_t>(32, 0)}}}; })); },
       alert(v12, A::illegalParameter), "tls: invalid client key share"},
      {"P-256 share off the curve",
       [] {
         return helloRecord(with([](HelloShape& s) {
           // 65 bytes starting with 4 have the uncompressed P-256 length and format, so only the
           // curve check can fail on coordinates of all 3.
           std::vector<uint8_t> point(65, 3);
           point[0] = 4;
           s.groups = {{0x0017}};
           s.keyShares = {{{0x0017, point}}};
         }));
       },
       alert(v12, A::illegalParameter), "tls: invalid client key share"},
      {"ALPN spdy/3 only",
       [] { return helloRecord(with([](HelloShape& s) { s.alpn = std::vector<std::string>{"spdy/3"}; })); },
       alert(v12, A::noApplicationProtocol), "tls: client requested unsupported application protocols ([spdy/3])"},
      {"quic_transport_parameters", [] { return helloRecord(with([](HelloShape& s) { s.extra = {{57, {}}}; })); },
       alert(v12, A::unsupportedExtension), "tls: client sent an unexpected quic_transport_parameters extension"},
      {"no signature_algorithms", [] { return helloRecord(with([](HelloShape& s) { s.sigAlgs.reset(); })); },
       alert(v12, A::missingExtension), "local error: tls: missing extension"},
      {"no signature scheme in common",
       [] { return helloRecord(with([](HelloShape& s) { s.sigAlgs = {{0x0804, 0x0807}}; })); },
       alert(v12, A::handshakeFailure), "tls: peer doesn't support any of the certificate's signature algorithms"},
      {"repeated extension",
       [] { return helloRecord(with([](HelloShape& s) { s.extra = {{0x1234, {}}, {0x1234, {}}}; })); },
       alert(v10, A::unexpectedMessage), "local error: tls: unexpected message"},
      {"Finished instead of ClientHello",
       [] {
         // Handshake type 20 with a 32-byte body, sent as the very first message.
         std::vector<uint8_t> fin = {20, 0, 0, 32};
         fin.resize(36, 1);
         return record(22, fin, versionTls10);
       },
       alert(v10, A::unexpectedMessage),
       "tls: received unexpected handshake message of type finished when waiting for client_hello"},
      {"SSLv2-style record", [] { return std::vector<uint8_t>{0x80, 0x2e, 0x01, 0x03, 0x01, 0, 0}; },
       alert(v10, A::protocolVersion), "tls: unsupported SSLv2 handshake received"},
      {"oversized record", [] { return std::vector<uint8_t>{22, 3, 1, 0x48, 0x01}; }, alert(v10, A::recordOverflow),
       "tls: oversized record received with length 18433"},
      {"message over 64 KiB", [] { return record(22, std::vector<uint8_t>{1, 1, 0, 1}, versionTls10); },
       alert(v10, A::internalError), "tls: handshake message of length 65537 bytes exceeds maximum of 65536 bytes"},
      {"fatal alert from the client", [] { return record(21, std::vector<uint8_t>{2, 48}, versionTls10); }, {},
       "remote error: tls: unknown certificate authority"},
      {"close at once", [] { return std::vector<uint8_t>{}; }, {}, "EOF"},
      {"close inside a record", [] { return std::vector<uint8_t>{22, 3, 1, 0, 40, 1}; }, {}, "unexpected EOF"},
      {"DELETE in plain text", [] { return std::vector<uint8_t>{'D', 'E', 'L', 'E', 'T', 'E', ' ', '/', 'x'}; }, {},
       "tls: first record does not look like a TLS handshake"},
      {"PUT without a slash", [] { return std::vector<uint8_t>{'P', 'U', 'T', ' ', 'x', ' '}; }, {},
       "tls: first record does not look like a TLS handshake"},
  };
  LogCapture log;
  // The no-common-scheme case offers only schemes this P-384 key cannot sign with.
  TestServer server(testKey(KeyKind::ecdsaP384).pair, echoApp);
  size_t done = 0;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTcp(server.port());
    const std::string address = clientAddress(fd);
    // c.bytes() runs here, so shares are generated for each run.
    sendAll(fd, c.bytes());
    ::shutdown(fd, SHUT_WR);
    // An exact byte match: the whole reply must be the one alert, or nothing for the cases with an
    // empty reply.
    EXPECT_EQ(hex(readAll(fd)), hex(c.reply));
    ::close(fd);
    server.waitForConnections(++done);
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), done);
    EXPECT_EQ(lines.back(), "http: TLS handshake error from " + address + ": " + c.reason);
  }
}

// These five plain-text requests get a fixed HTTP/1.0 400 reply instead of an alert, unlike the
// DELETE and PUT refusals above, which get nothing.
TEST(Handshake, PlainHttpGetsTheFixedReply) {
  const std::string reply = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  // Guards the literal: 28 bytes of status line and blank line plus 48 of message text.
  ASSERT_EQ(reply.size(), 76u);
  LogCapture log;
  TestServer server(testKey(KeyKind::ecdsaP256).pair, echoApp);
  size_t done = 0;
  for (std::string request : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS * HTTP/1.1\r\n\r\n",
                              "HEAD / HTTP/1.0\r\n\r\n", "POST /form HTTP/1.1\r\n\r\n", "PUT /x HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(request);
    int fd = connectTcp(server.port());
    const std::string address = clientAddress(fd);
    // No half-close here; readAll still ends because the server closes after its reply.
    sendAll(fd, asBytes(request));
    auto got = readAll(fd);
    EXPECT_EQ(std::string(got.begin(), got.end()), reply);
    ::close(fd);
    server.waitForConnections(++done);
    EXPECT_EQ(log.messages().back(),
              "http: TLS handshake error from " + address + ": client sent an HTTP request to an HTTPS server");
  }
}

// --- HelloRetryRequest

struct Retry {
  // The open connection; the caller sends the second hello on it and closes it.
  int fd;
  std::vector<uint8_t> first;  // the first ClientHello message
};

// startRetry: sends a ClientHello that lists only secp384r1 without a share
// and checks the HelloRetryRequest and change_cipher_spec that come back.
Retry startRetry(uint16_t port, HelloShape shape) {
  // encodeHello gets no shares, so with only secp384r1 listed in the shape the server must ask for
  // one.
  Retry r{connectTcp(port), encodeHello(shape, {})};
  sendAll(r.fd, record(22, r.first, versionTls10));
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  // The HelloRetryRequest and the change_cipher_spec record.
  while (parseRecords(got).size() < 2) {
    // Reads until two whole records parse or the peer closes or fails; the size check below then
    // catches a short reply.
    ssize_t n = ::recv(r.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  auto recs = parseRecords(got);
  EXPECT_EQ(recs.size(), 2u);
  if (recs.size() == 2) {
    EXPECT_EQ(recs[0].type, 22);
    ByteReader m(recs[0].content), body;
    uint8_t type = 0;
    uint16_t legacy = 0;
    std::span<const uint8_t> random;
    // Message type and 24-bit length, then legacy_version and the 32-byte random, which must equal
    // helloRetryRequestRandom.
    EXPECT_TRUE(m.u8(type) && m.u24Prefixed(body) && body.u16(legacy) && body.bytes(32, random));
    EXPECT_TRUE(std::ranges::equal(random, helloRetryRequestRandom));
    // The key_share extension names secp384r1: its last four bytes.
    const auto& c = recs[0].content;
    // last(6) also takes key_share's type (0x0033) and length 2, so it shows key_share is the
    // final extension.
    EXPECT_EQ(hex(std::span(c).last(6)), "003300020018");
    // Record type 20, change_cipher_spec, with its single byte 1.
    EXPECT_EQ(recs[1].type, 20);
    EXPECT_EQ(hex(recs[1].content), "01");
  }
  return r;
}

// Each case runs a fresh HelloRetryRequest exchange on the same server, then sends a second
// ClientHello that breaks one rule. Each one must be answered with illegal_parameter at record
// version 1.2.
TEST(Handshake, SecondClientHelloChecks) {
  using A = AlertDescription;
  HelloShape base;
  base.groups = {{0x0018}};
  // A fresh secp384r1 public key each call: the share the HelloRetryRequest asks for.
  auto p384 = [] {
    auto k = KeyShare::generate(NamedGroup::secp384r1);
    return std::vector<uint8_t>(k->publicKey().begin(), k->publicKey().end());
  };
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> second;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"changed random",
       [&] {
         HelloShape s = base;
         // Flips one bit of the random, which must be identical in both hellos.
         s.random[5] ^= 1;
         return encodeHello(s, {{0x0018, p384()}});
       },
       "tls: client illegally modified second ClientHello"},
      {"changed ALPN",
       [&] {
         HelloShape s = base;
         s.alpn = std::vector<std::string>{"h2"};
         return encodeHello(s, {{0x0018, p384()}});
       },
       "tls: client illegally modified second ClientHello"},
      {"two shares", [&] { return encodeHello(base, {{0x0018, p384()}, {0x001d, x25519Share()}}); },
       "tls: client didn't send one key share in second ClientHello"},
      {"share for another group", [&] { return encodeHello(base, {{0x001d, x25519Share()}}); },
       "tls: client sent unexpected key share in second ClientHello"},
      {"early data",
       [&] {
         HelloShape s = base;
         s.extra = {{42, {}}};
         return encodeHello(s, {{0x0018, p384()}});
       },
       "tls: client indicated early data in second ClientHello"},
  };
  LogCapture log;
  TestServer server(testKey(KeyKind::ecdsaP256).pair, echoApp);
  size_t done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Retry r = startRetry(server.port(), base);
    const std::string address = clientAddress(r.fd);
    // c.second() builds only the message; record wraps it in a handshake record.
    sendAll(r.fd, record(22, c.second()));
    EXPECT_EQ(hex(readAll(r.fd)), hex(alert(versionTls12, A::illegalParameter)));
    ::close(r.fd);
    server.waitForConnections(++done);
    EXPECT_EQ(log.messages().back(), "http: TLS handshake error from " + address + ": " + c.reason);
  }
  // Something other than a ClientHello in its place.
  Retry r = startRetry(server.port(), base);
  // The same 36-byte Finished as in the refusals, now in place of the second ClientHello; it draws
  // unexpected_message instead.
  std::vector<uint8_t> fin = {20, 0, 0, 32};
  fin.resize(36, 1);
  sendAll(r.fd, record(22, fin));
  EXPECT_EQ(hex(readAll(r.fd)), hex(alert(versionTls12, A::unexpectedMessage)));
  ::close(r.fd);
  server.waitForConnections(++done);
  // Matched with find because this connection's address was not read.
  EXPECT_NE(log.messages().back().find(
                ": tls: received unexpected handshake message of type finished when waiting for client_hello"),
            std::string::npos);
}

// Group choice end to end with our own client, which also checks each
// group's share layout and secret by completing the handshake and
// exchanging data under the keys.
TEST(Handshake, GroupChoiceWithOurOwnClient) {
  struct Case {
    const char* name;
    std::vector<uint16_t> groups, shares;
    uint16_t want;
    bool retry;
  };
  // want follows the server's own ranking, not the client's order. With both hybrids listed and
  // shared, 0x6399 first, 0x11ec is still chosen.
  const Case cases[] = {
      {"X25519MLKEM768 alone", {0x11ec}, {0x11ec}, 0x11ec, false},
      {"X25519MLKEM768 as a browser offers it", {0x11ec, 0x001d, 0x0017}, {0x11ec, 0x001d}, 0x11ec, false},
      {"X25519Kyber768Draft00", {0x6399, 0x001d}, {0x6399, 0x001d}, 0x6399, false},
      {"both hybrids: X25519MLKEM768 first", {0x6399, 0x11ec}, {0x6399, 0x11ec}, 0x11ec, false},
      // A share for x25519 wins over a better-ranked hybrid group without one.
      {"Kyber draft listed, x25519 share", {0x6399, 0x001d}, {0x001d}, 0x001d, false},
      {"X25519MLKEM768 listed, x25519 share", {0x11ec, 0x001d}, {0x001d}, 0x001d, false},
      // No share: one HelloRetryRequest names the group, and the handshake
      // completes on the share sent then.
      {"X25519MLKEM768 alone, no share", {0x11ec}, {}, 0x11ec, true},
      {"secp384r1 alone, no share", {0x0018}, {}, 0x0018, true},
  };
  TestServer server(testKey(KeyKind::ecdsaP256).pair, echoApp);
  size_t done = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // MiniClient drives the handshake itself; handshake returns an empty string on success and
    // error text otherwise.
    MiniClient c(server.port());
    HelloShape s;
    s.groups = k.groups;
    // shareGroups picks which listed groups get a key share; an empty list forces a retry.
    s.shareGroups = k.shares;
    // Offered as http/1.1 then h2; h2 is expected in every case.
    s.alpn = std::vector<std::string>{"http/1.1", "h2"};
    ASSERT_EQ(c.handshake(s), "");
    EXPECT_EQ(c.group(), k.want);
    EXPECT_EQ(c.helloRetried(), k.retry);
    EXPECT_EQ(c.alpn(), "h2");
    const std::vector<uint8_t> ping = {'p', 'q'};
    // A record that round-trips through echoApp shows both sides derived the same traffic keys
    // from the chosen group.
    c.sendRecord(ContentType::applicationData, ping);
    auto echo = c.readRecord();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->content, ping);
    ::shutdown(c.fd(), SHUT_WR);
    server.waitForConnections(++done);
    // Half-closing first lets the server finish the connection, so waitForConnections can count it
    // before the group is read.
    EXPECT_EQ(server.negotiated().back().group, k.want);
  }
}

}  // namespace
}  // namespace lantrel::tls::test
