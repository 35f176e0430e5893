// TLS 1.3 resumption by ticket: libssl and gnutls-cli resuming against the
// in-process server, the ring's clock moved by days, crafted
// pre_shared_key offers that must be skipped or refused, and a random
// source that fails while a ticket key is made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "server/server.h"
#include "support/test_files.h"
#include "tickets/resumption_fixture.h"
#include "tls/mini_client.h"
#include "tls/tls_fixture.h"
#include "transport/byte_reader.h"
#include "transport/tls/crypto.h"

namespace lantrel::tls::test {
namespace {

// TicketServer writes these bytes after a successful handshake, so matching them in
// SslSession::data shows the connection reached application data.
constexpr std::string_view greeting = "hello from lantrel\n";

// Every TicketServer here uses this one key pair, so a Certificate message appears only on a full
// handshake.
const KeyPair& serverKey() { return testKey(KeyKind::ecdsaP256).pair; }

// Only the fields the tests check; ticket_age_add is read during parsing and then dropped.
struct Ticket13 {
  uint32_t lifetime = 0;
  std::vector<uint8_t> nonce, ticket, extensions;
};

// parseTicket13: a whole TLS 1.3 NewSessionTicket message (RFC 8446 4.6.1).
std::optional<Ticket13> parseTicket13(std::span<const uint8_t> message) {
  Ticket13 t;
  ByteReader r(message), body, nonce, ticket, extensions;
  uint8_t type = 0;
  uint32_t ageAdd = 0;
  // Fails unless the type byte is 4 (new_session_ticket), every length prefix fits, and no bytes
  // follow either the message or its body: lifetime and age_add take four bytes each, the nonce
  // has a one-byte length, and the ticket and extensions have two-byte lengths.
  if (!r.u8(type) || type != 4 || !r.u24Prefixed(body) || !r.empty() || !body.u32(t.lifetime) || !body.u32(ageAdd) ||
      !body.u8Prefixed(nonce) || !body.u16Prefixed(ticket) || !body.u16Prefixed(extensions) || !body.empty())
    return std::nullopt;
  // Nothing has been read from the inner readers, so rest() is each whole prefixed field.
  t.nonce.assign(nonce.rest().begin(), nonce.rest().end());
  t.ticket.assign(ticket.rest().begin(), ticket.rest().end());
  t.extensions.assign(extensions.rest().begin(), extensions.rest().end());
  return t;
}

// sessionInTicket: the session state inside the only ticket of a connection.
std::optional<SessionState> sessionInTicket(const SslSession& s, TicketKeyRing& ring) {
  auto tickets = s.tickets();
  // Exactly one ticket is required, so a connection that got several cannot pass by having one of
  // them picked.
  if (tickets.size() != 1) return std::nullopt;
  auto t = parseTicket13(tickets[0]);
  if (!t) return std::nullopt;
  // Opening uses the ring's current snapshot, so the result is empty when none of the current keys
  // sealed the ticket.
  return ring.current().open(t->ticket);
}

TEST(ResumeDecision13, LibsslResumesWithoutCertificateAndGetsOneTicketEachTime) {
  TicketWorld world;
  TicketServer server(serverKey(), world.ring());

  // No session is offered, so this is a full handshake with one Certificate message.
  SslSession full = runSslClient(server.port(), {});
  ASSERT_TRUE(full.connected) << full.error;
  EXPECT_FALSE(full.reused);
  EXPECT_EQ(full.data, greeting);
  EXPECT_EQ(full.count(HandshakeType::certificate), 1u);
  auto tickets = full.tickets();
  ASSERT_EQ(tickets.size(), 1u);
  auto nst = parseTicket13(tickets[0]);
  ASSERT_TRUE(nst);
  // 604800 seconds is 7 * 86400, seven days.
  EXPECT_EQ(nst->lifetime, 604800u);
  EXPECT_TRUE(nst->nonce.empty());
  EXPECT_TRUE(nst->extensions.empty());
  // The ticket opens under the ring's current snapshot, so it was sealed with the ring's own key.
  auto state = world.ring().current().open(nst->ticket);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->version, 0x0304);
  // created comes from the injected clock, not from the wall clock.
  EXPECT_EQ(state->created, world.nowSeconds());
  EXPECT_EQ(state->secret.size(), 32u);

  // A resumption issues a ticket with a fresh creation time.
  world.advance(hours(1));
  // full.session was fetched after reading, so it holds the ticket checked above.
  SslSession again = runSslClient(server.port(), {.resume = full.session});
  ASSERT_TRUE(again.connected) << again.error;
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.data, greeting);
  // With no Certificate or CertificateVerify, the server authenticated through the pre-shared key
  // alone.
  EXPECT_EQ(again.count(HandshakeType::certificate), 0u);
  EXPECT_EQ(again.count(HandshakeType::certificateVerify), 0u);
  auto renewed = sessionInTicket(again, world.ring());
  ASSERT_TRUE(renewed);
  // The new ticket records t0 + 3600, the advanced clock, rather than the first session's creation
  // time.
  EXPECT_EQ(renewed->created, world.nowSeconds());

  // Waiting first ensures the server has recorded both connections; the test expects negotiated()
  // in connection order.
  server.waitForConnections(2);
  auto n = server.negotiated();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_FALSE(n[0].resumed);
  EXPECT_TRUE(n[1].resumed);
}

TEST(ResumeDecision13, BinderCoversTheHelloRetryRequest) {
  // libssl's first share is for a group the server lacks, so every
  // handshake goes through a HelloRetryRequest, and the binder of the
  // second ClientHello covers it.
  TicketWorld world;
  TicketServer server(serverKey(), world.ring());
  SslSession full = runSslClient(server.port(), {.groups = "ffdhe2048:x25519"});
  ASSERT_TRUE(full.connected) << full.error;
  SslSession again = runSslClient(server.port(), {.groups = "ffdhe2048:x25519", .resume = full.session});
  ASSERT_TRUE(again.connected) << again.error;
  EXPECT_TRUE(again.reused);
  server.waitForConnections(2);
  auto n = server.negotiated();
  ASSERT_EQ(n.size(), 2u);
  // The flag confirms that the resumed connection really went through a retry, so reused means the
  // binder check passed over a transcript that includes it.
  EXPECT_TRUE(n[1].helloRetry);
  EXPECT_TRUE(n[1].resumed);
}

TEST(ResumeDecision13, TicketsServeSuitesOfTheSameHash) {
  struct Case {
    const char* issuedUnder;
    const char* offered;
    bool resumes;
  };
  // A ticket serves another suite only when the hashes match: AES-128-GCM and ChaCha20 both use
  // SHA-256, so they swap either way, while a SHA-256 ticket cannot serve a SHA-384-only offer.
  const Case cases[] = {
      {"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256", true},
      {"TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256", true},
      {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", false},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", true},
  };
  // One server and ring serve every case; each case runs its own full handshake first, so it never
  // resumes a ticket from an earlier case.
  TicketWorld world;
  TicketServer server(serverKey(), world.ring());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.issuedUnder) + " then " + c.offered);
    SslSession full = runSslClient(server.port(), {.ciphersuites = c.issuedUnder});
    ASSERT_TRUE(full.connected) << full.error;
    SslSession again = runSslClient(server.port(), {.ciphersuites = c.offered, .resume = full.session});
    ASSERT_TRUE(again.connected) << again.error;
    EXPECT_EQ(again.reused, c.resumes);
    // Each client offers a single suite, so a resumed connection runs under the offered suite, not
    // the one the ticket was issued under.
    EXPECT_EQ(again.cipher, c.offered);
    EXPECT_EQ(again.count(HandshakeType::certificate), c.resumes ? 0u : 1u);
  }
}

TEST(ResumeDecision13, KeysExpireAtTheRotationAfterSevenDays) {
  TicketWorld world;
  TicketServer server(serverKey(), world.ring());
  ASSERT_TRUE(world.ring().snapshot());  // the first key, at t0
  world.advance(hours(23));
  SslSession full = runSslClient(server.port(), {});  // a session under that key, 23 hours old
  ASSERT_TRUE(full.connected) << full.error;

  // 23 hours plus (6 days minus 23 hours) puts the clock at t0 + 6 days.
  world.advance(oneDay * 6 - hours(23));  // t0 + 6 days: the key is 6 days old
  SslSession sixDays = runSslClient(server.port(), {.resume = full.session});
  ASSERT_TRUE(sixDays.connected) << sixDays.error;
  EXPECT_TRUE(sixDays.reused);
  // The ring now holds two keys, the new one and the first one, which still opens the ticket.
  ASSERT_EQ(world.ring().current().keys().size(), 2u);  // that handshake rotated

  // t0 + 7 days + 1 s: the rotation due now drops the first key, though the
  // session itself is only 6 days and an hour old.
  world.advance(oneDay + seconds(1));
  SslSession expired = runSslClient(server.port(), {.resume = full.session});
  ASSERT_TRUE(expired.connected) << expired.error;
  // A ticket that no longer opens falls back to a full handshake rather than failing the
  // connection.
  EXPECT_FALSE(expired.reused);
  EXPECT_EQ(expired.count(HandshakeType::certificate), 1u);
}

TEST(ResumeDecision13, SessionsLastSevenDays) {
  TicketWorld world;
  TicketServer server(serverKey(), world.ring());
  SslSession full = runSslClient(server.port(), {});
  ASSERT_TRUE(full.connected) << full.error;
  // A rotation at 6.5 days keeps the first key in the ring beyond 7 days, so
  // only the session's own age can refuse it.
  world.advance(oneDay * 6 + hours(12));
  ASSERT_TRUE(world.ring().snapshot());
  // The clock is now t0 + 604800 s, exactly seven days after the session was created.
  world.advance(hours(12));

  SslSession sevenDays = runSslClient(server.port(), {.resume = full.session});
  ASSERT_TRUE(sevenDays.connected) << sevenDays.error;
  // The age limit is inclusive: a session exactly seven days old still resumes.
  EXPECT_TRUE(sevenDays.reused);

  // One more second makes the age 604801 s, one past the limit.
  world.advance(seconds(1));
  SslSession tooOld = runSslClient(server.port(), {.resume = full.session});
  ASSERT_TRUE(tooOld.connected) << tooOld.error;
  EXPECT_FALSE(tooOld.reused);
  // Both keys are still in the ring, so the refusal came from the session's age and not from a
  // dropped key.
  EXPECT_EQ(world.ring().current().keys().size(), 2u);
}

// --- Crafted offers

std::vector<uint8_t> x25519Share() {
  // Each call makes a fresh key pair; only its public half goes into the key_share entry.
  auto k = KeyShare::generate(NamedGroup::x25519);
  return {k->publicKey().begin(), k->publicKey().end()};
}

SessionState tls13Session(uint64_t created, uint16_t suite = 0x1301) {
  SessionState s;
  s.version = ticketVersionTls13;
  s.cipherSuite = suite;
  s.created = created;
  // The secret's length follows the suite's hash: 48 bytes for 0x1302 (SHA-384) and 32 bytes
  // otherwise.
  s.secret = SessionSecret(std::vector<uint8_t>(suite == 0x1302 ? 48 : 32, 0x61));
  return s;
}

std::vector<uint8_t> seal(const TicketKeySnapshot& keys, const SessionState& state) {
  auto t = keys.seal(state);
  // Throwing lets seal be called inside the case tables below, where gtest assertions cannot
  // return; gtest reports the exception as a test failure.
  if (!t) throw std::runtime_error(t.error().message);
  return *t;
}

// offerShape: a TLS 1.3 ClientHello for TLS_AES_128_GCM_SHA256 with
// psk_dhe_ke and these identities, each with a binder that is wrong.
HelloShape offerShape(const std::vector<std::vector<uint8_t>>& identities, size_t binders) {
  HelloShape shape;
  // 0x1301 is the only suite offered, so the handshake hash is SHA-256 and a SHA-384 ticket cannot
  // suit it.
  shape.suites = {0x1301};
  shape.extra = {pskModesExtension({1}), preSharedKeyExtension(identities, binders)};
  return shape;
}

TEST(ResumeDecision13, TicketsThatDoNotSuitAreSkipped) {
  // Each identity below must be skipped without its binder being checked:
  // a checked (wrong) binder would end the handshake with decrypt_error.
  TicketWorld world;
  TicketServer server(serverKey(), world.ring());
  auto keys = world.ring().snapshot();
  ASSERT_TRUE(keys);
  const std::vector<uint8_t> valid = seal(*keys, tls13Session(world.nowSeconds()));
  // A second world has its own ring with separately drawn keys, so its tickets act like ones from
  // another process that this server cannot open.
  TicketWorld restarted;
  auto otherKeys = restarted.ring().snapshot();
  ASSERT_TRUE(otherKeys);
  std::vector<uint8_t> tampered = valid;
  // Flipping one bit of the sealed ticket must make it fail to open.
  tampered[30] ^= 0x01;
  SessionState tls12;
  tls12.version = ticketVersionTls12;
  tls12.cipherSuite = 0xc02b;
  tls12.created = world.nowSeconds();
  tls12.secret = SessionSecret(std::vector<uint8_t>(48, 0x33));
  const std::vector<uint8_t> garbage(100, 0x77);

  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> identities;
  };
  const std::vector<Case> cases = {
      {"tampered", {tampered}},
      {"from another process", {seal(*otherKeys, tls13Session(world.nowSeconds()))}},
      {"session more than 7 days old", {seal(*keys, tls13Session(world.nowSeconds() - 604801))}},
      {"TLS 1.2 session", {seal(*keys, tls12)}},
      {"SHA-384 suite in a SHA-256 handshake", {seal(*keys, tls13Session(world.nowSeconds(), 0x1302))}},
      {"too short to be a ticket", {std::vector<uint8_t>(47, 0)}},
      {"sixth identity after five that fail", {garbage, garbage, tampered, garbage, garbage, valid}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MiniClient client(server.port());
    // An empty string means the handshake completed; matching binders to identities leaves only
    // each ticket's usability to decide the outcome.
    EXPECT_EQ(client.handshake(offerShape(c.identities, c.identities.size())), "");
  }
  server.waitForConnections(cases.size());
  // No case resumed, so every offer fell back to a full handshake.
  for (const Negotiated& n : server.negotiated()) EXPECT_FALSE(n.resumed);
}

TEST(ResumeDecision13, BinderRefusalsShowTheAlertAndTheLoggedReason) {
  LogCapture log;
  TicketWorld world;
  TicketServer server(serverKey(), world.ring());
  auto keys = world.ring().snapshot();
  ASSERT_TRUE(keys);
  const std::vector<uint8_t> valid = seal(*keys, tls13Session(world.nowSeconds()));

  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> identities;
    size_t binders;
    AlertDescription alert;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"more identities than binders", {valid, valid}, 1, AlertDescription::illegalParameter,
       "tls: invalid or missing PSK binders"},
      {"more binders than identities", {valid}, 2, AlertDescription::illegalParameter,
       "tls: invalid or missing PSK binders"},
      {"wrong binder", {valid}, 1, AlertDescription::decryptError, "tls: invalid PSK binder"},
      {"wrong binder on the first usable identity", {std::vector<uint8_t>(60, 1), valid, valid}, 3,
       AlertDescription::decryptError, "tls: invalid PSK binder"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HelloShape shape = offerShape(c.identities, c.binders);
    // A raw socket lets the test read the exact alert bytes the server sends.
    const int fd = connectTcp(server.port());
    // Type 22 is a handshake record; the x25519 share fits the server's groups, so no
    // HelloRetryRequest comes between the hello and the alert.
    sendAll(fd, record(22, encodeHello(shape, {{0x001d, x25519Share()}}), versionTls10));
    // Expects exactly one record of type 21 (alert), level 2 (fatal) with the case's description,
    // and then end of stream.
    EXPECT_EQ(hex(readAll(fd)), hex(record(21, std::vector<uint8_t>{2, static_cast<uint8_t>(c.alert)})));
    // clientAddress is taken while fd is still open, as the server logs the peer's address.
    expected.push_back("http: TLS handshake error from " + clientAddress(fd) + ": " + c.reason);
    ::close(fd);
  }
  // Waiting for the connections to finish ensures the server has written its log lines before they
  // are read.
  server.waitForConnections(cases.size());
  const auto messages = log.messages();
  // Each expected line is searched for anywhere, so the order of log lines across connections does
  // not matter.
  for (const std::string& line : expected)
    EXPECT_NE(std::ranges::find(messages, line), messages.end()) << line;
}

// ticketsAfterHandshake: the NewSessionTicket messages a MiniClient receives
// until the server closes.
size_t ticketsAfterHandshake(MiniClient& client) {
  size_t n = 0;
  // readRecord returns nothing once the server closes, which ends the loop.
  while (auto rec = client.readRecord()) {
    // Records that are not handshake records, such as the greeting or alerts, are skipped.
    if (rec->type != static_cast<uint8_t>(ContentType::handshake)) continue;
    ByteReader r(rec->content);
    // One record can carry several handshake messages, each a type byte and a 24-bit length.
    while (!r.empty()) {
      uint8_t type = 0;
      ByteReader body;
      // A message that does not fit in the rest of its record ends the scan of that record.
      if (!r.u8(type) || !r.u24Prefixed(body)) break;
      if (type == static_cast<uint8_t>(HandshakeType::newSessionTicket)) ++n;
    }
  }
  return n;
}

TEST(ResumeDecision13, OnlyPskDheKeClientsGetATicket) {
  TicketWorld world;
  TicketServer server(serverKey(), world.ring());
  auto keys = world.ring().snapshot();
  ASSERT_TRUE(keys);
  const std::vector<uint8_t> valid = seal(*keys, tls13Session(world.nowSeconds()));

  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> modes;
    bool offerTicket;  // a usable ticket with a wrong binder: only looked at with psk_dhe_ke
    size_t tickets;
  };
  const Case cases[] = {
      {"psk_dhe_ke", std::vector<uint8_t>{1}, false, 1},
      {"psk_ke and psk_dhe_ke", std::vector<uint8_t>{0, 1}, false, 1},
      {"psk_ke only", std::vector<uint8_t>{0}, true, 0},
      {"no modes", std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloShape shape;
    if (c.modes) shape.extra.push_back(pskModesExtension(*c.modes));
    if (c.offerTicket) shape.extra.push_back(preSharedKeyExtension({valid}, 1));
    MiniClient client(server.port());
    ASSERT_EQ(client.handshake(shape), "");
    EXPECT_EQ(ticketsAfterHandshake(client), c.tickets);
  }
}

TEST(ResumeDecision13, RandomSourceFailureAbortsOnlyThatConnection) {
  LogCapture log;
  TicketWorld world;
  TicketServer server(serverKey(), world.ring());
  // The ring has no key yet, so the first handshake must make one and the random source fails it.
  world.failRandom(true);
  const int fd = connectTcp(server.port());
  sendAll(fd, record(22, encodeHello(HelloShape{}, {{0x001d, x25519Share()}}), versionTls10));
  EXPECT_TRUE(readAll(fd).empty());  // closed without an alert
  const std::string panicLine =
      "http: panic serving " + clientAddress(fd) + ": unable to generate random session ticket key: ";
  ::close(fd);
  server.waitForConnections(1);
  const auto messages = log.messages();
  ASSERT_FALSE(messages.empty());
  // rfind at position 0 checks that the line starts with the prefix; the error text after it is
  // not fixed.
  EXPECT_EQ(messages[0].rfind(panicLine, 0), 0u) << messages[0];
  EXPECT_GT(messages.size(), 1u);  // the stack trace follows on its own lines
  // The failure takes the panic path, so the handshake-error line is never logged.
  for (const std::string& m : messages) EXPECT_EQ(m.find("TLS handshake error"), std::string::npos) << m;
  EXPECT_TRUE(world.ring().current().keys().empty());  // the ring stays as it was

  // With the source restored the next handshake makes the key, showing that only the earlier
  // connection was aborted.
  world.failRandom(false);
  SslSession next = runSslClient(server.port(), {});
  ASSERT_TRUE(next.connected) << next.error;
  EXPECT_EQ(next.data, greeting);
  EXPECT_EQ(next.tickets().size(), 1u);
}

TEST(ResumeDecision13, GnutlsCliResumes) {
  TicketWorld world;
  TicketServer server(serverKey(), world.ring());
  // --resume makes gnutls-cli connect twice, resuming on the second connection; --insecure skips
  // certificate checks, and the priority string allows only TLS 1.3.
  ProcessOutput out =
      runCommand({"gnutls-cli", "--insecure", "--resume", "--port", std::to_string(server.port()), "--sni-hostname",
                  "localhost", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3", "127.0.0.1"},
                 30000);
  EXPECT_NE(out.out.find("This is a resumed session"), std::string::npos) << out.out;
  server.waitForConnections(2);
  auto n = server.negotiated();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_TRUE(n[1].resumed);
}

TEST(ResumeDecision13, TheServerResumesUnderItsOwnRing) {
  lantrel::test::TempDir dir;
  ASSERT_TRUE(lantrel::test::makeLocalhostCert(dir.file("cert.pem"), dir.file("key.pem")));
  // Port ":0" lets the system choose a free port, which server.port() then reports.
  Server server(Settings{":0", dir.path(), dir.file("cert.pem"), dir.file("key.pem")}, 1);
  ASSERT_TRUE(server.open());
  std::thread t([&] { (void)server.serve(); });
  const std::string request = "HEAD / HTTP/1.0\r\n\r\n";
  SslSession full = runSslClient(server.port(), {.request = request});
  SslSession again = runSslClient(server.port(), {.resume = full.session, .request = request});
  // Stopping and joining before any ASSERT ensures that an early return never destroys a joinable
  // thread, which would terminate the process.
  server.stop();
  t.join();
  ASSERT_TRUE(full.connected) << full.error;
  ASSERT_TRUE(again.connected) << again.error;
  // rfind at position 0 checks that the response starts with an HTTP/1.0 status line.
  EXPECT_EQ(full.data.rfind("HTTP/1.0 ", 0), 0u) << full.data;
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.count(HandshakeType::certificate), 0u);
  EXPECT_EQ(again.data.rfind("HTTP/1.0 ", 0), 0u) << again.data;
}

}  // namespace
}  // namespace lantrel::tls::test
