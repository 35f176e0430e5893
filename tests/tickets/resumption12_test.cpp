// TLS 1.2 resumption by ticket: libssl and gnutls-cli resuming against the
// in-process server, the creation time carried into each new ticket, the
// extended-master-secret rules, and tickets that must be ignored.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "tickets/resumption_fixture.h"
#include "tls/tls_fixture.h"
#include "transport/byte_reader.h"

namespace lantrel::tls::test {
namespace {

constexpr std::string_view greeting = "hello from lantrel\n";

// A parsed message overwrites the lifetime hint, so the default of 1 only matters if the message
// is not read.
struct Ticket12 {
  uint32_t lifetimeHint = 1;
  std::vector<uint8_t> ticket;
};

// parseTicket12: a whole TLS 1.2 NewSessionTicket message (RFC 5077 3.3).
std::optional<Ticket12> parseTicket12(std::span<const uint8_t> message) {
  Ticket12 t;
  ByteReader r(message), body, ticket;
  uint8_t type = 0;
  // Each empty() check forbids trailing bytes: r.empty() after the 24-bit body, body.empty() after
  // the 16-bit ticket field.
  if (!r.u8(type) || type != 4 || !r.u24Prefixed(body) || !r.empty() || !body.u32(t.lifetimeHint) ||
      !body.u16Prefixed(ticket) || !body.empty())
    return std::nullopt;
  t.ticket.assign(ticket.rest().begin(), ticket.rest().end());
  return t;
}

// onlyTicket: the one ticket a connection received, opened with the ring.
std::optional<SessionState> onlyTicket(const SslSession& s, TicketKeyRing& ring, std::vector<uint8_t>* raw = nullptr) {
  // No ticket, two or more, or a nonzero lifetime hint all give nullopt; otherwise the result is
  // what the ring's current key opens from the ticket bytes.
  auto tickets = s.tickets();
  if (tickets.size() != 1) return std::nullopt;
  auto t = parseTicket12(tickets[0]);
  if (!t || t->lifetimeHint != 0) return std::nullopt;
  if (raw) *raw = t->ticket;
  return ring.current().open(t->ticket);
}

// Pins the client to TLS 1.2 with one cipher list; extended master secret is on unless asked
// otherwise.
SslOptions tls12(std::string cipherList, bool ems = true) {
  SslOptions o;
  o.version = TLS1_2_VERSION;
  o.cipherList = std::move(cipherList);
  o.extendedMasterSecret = ems;
  return o;
}

TEST(ResumeDecision12, LibsslResumesAndTheCreationTimeCarriesOver) {
  // Four suites, each with and without extended master secret, give eight runs, each with a fresh
  // world and server so connection counts start at zero.
  for (const char* suite : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-AES256-SHA",
                            "ECDHE-ECDSA-AES256-GCM-SHA384"}) {
    for (bool ems : {true, false}) {
      SCOPED_TRACE(std::string(suite) + (ems ? " with" : " without") + " extended master secret");
      TicketWorld world;
      TicketServer server(testKey(KeyKind::ecdsaP256).pair, world.ring());
      SslSession full = runSslClient(server.port(), tls12(suite, ems));
      ASSERT_TRUE(full.connected) << full.error;
      EXPECT_FALSE(full.reused);
      EXPECT_EQ(full.data, greeting);
      EXPECT_EQ(full.count(HandshakeType::certificate), 1u);
      auto first = onlyTicket(full, world.ring());
      ASSERT_TRUE(first);
      EXPECT_EQ(first->version, 0x0303);
      // The world's clock has not moved yet, so the creation time is the moment of the full
      // handshake.
      EXPECT_EQ(first->created, world.nowSeconds());
      EXPECT_EQ(first->secret.size(), 48u);
      EXPECT_EQ(first->extendedMasterSecret, ems);

      // Two resumptions, hours apart: each issues a new ticket that keeps
      // the creation time of the full handshake.
      SessionPtr session = full.session;
      for (int i = 0; i < 2; ++i) {
        // Five hours per pass: the second resumption comes ten hours after the full handshake.
        world.advance(hours(5));
        SslOptions o = tls12(suite, ems);
        o.resume = session;
        SslSession again = runSslClient(server.port(), o);
        ASSERT_TRUE(again.connected) << again.error;
        EXPECT_TRUE(again.reused);
        EXPECT_EQ(again.data, greeting);
        EXPECT_EQ(again.count(HandshakeType::certificate), 0u);
        EXPECT_EQ(again.count(HandshakeType::serverKeyExchange), 0u);
        auto next = onlyTicket(again, world.ring());
        ASSERT_TRUE(next);
        // Still the full handshake's time, not the resumption's, and the same secret: a resumption
        // carries the session state over rather than making a new one.
        EXPECT_EQ(next->created, first->created);
        EXPECT_TRUE(next->secret == first->secret);
        // The next pass resumes from the newest session, so it presents the ticket the previous
        // resumption issued.
        session = again.session;
      }
      // One full connection and two resumed ones, in that order.
      server.waitForConnections(3);
      auto n = server.negotiated();
      ASSERT_EQ(n.size(), 3u);
      EXPECT_FALSE(n[0].resumed);
      EXPECT_TRUE(n[1].resumed);
      EXPECT_TRUE(n[2].resumed);
    }
  }
}

TEST(ResumeDecision12, SessionsEndSevenDaysAfterTheFullHandshake) {
  TicketWorld world;
  TicketServer server(testKey(KeyKind::ecdsaP256).pair, world.ring());
  const SslOptions o = tls12("ECDHE-ECDSA-AES128-GCM-SHA256");
  SslSession full = runSslClient(server.port(), o);
  ASSERT_TRUE(full.connected) << full.error;
  // Resumed after 6 days: still the same session, so after one more day
  // and a second it is over, although its newest ticket is a day old.
  world.advance(6 * oneDay);
  SslOptions resume = o;
  resume.resume = full.session;
  SslSession sixDays = runSslClient(server.port(), resume);
  ASSERT_TRUE(sixDays.connected) << sixDays.error;
  EXPECT_TRUE(sixDays.reused);
  // Now seven days and one second past the full handshake: one second over the limit.
  world.advance(oneDay + seconds(1));
  resume.resume = sixDays.session;
  SslSession late = runSslClient(server.port(), resume);
  ASSERT_TRUE(late.connected) << late.error;
  // Connected but not reused: a session that is too old gives a full handshake, not a failure.
  EXPECT_FALSE(late.reused);
  EXPECT_EQ(late.count(HandshakeType::certificate), 1u);
}

TEST(ResumeDecision12, ExtendedMasterSecretMustAgree) {
  TicketWorld world;
  TicketServer server(testKey(KeyKind::ecdsaP256).pair, world.ring());
  // A session without it and a client with it: a full handshake.
  SslSession without = runSslClient(server.port(), tls12("ECDHE-ECDSA-AES128-GCM-SHA256", false));
  ASSERT_TRUE(without.connected) << without.error;
  SslOptions o = tls12("ECDHE-ECDSA-AES128-GCM-SHA256", true);
  o.resume = without.session;
  SslSession upgraded = runSslClient(server.port(), o);
  ASSERT_TRUE(upgraded.connected) << upgraded.error;
  // The server declines the session and sends its certificate again.
  EXPECT_FALSE(upgraded.reused);
  EXPECT_EQ(upgraded.count(HandshakeType::certificate), 1u);

  // A session with it and a client without it: the handshake ends, with
  // no alert.
  std::vector<uint8_t> ticket;
  // The ticket comes from the upgraded connection, whose session was made with extended master
  // secret.
  ASSERT_TRUE(onlyTicket(upgraded, world.ring(), &ticket));
  HelloShape s;
  s.versions.reset();
  s.suites = {0xc02b};
  s.shareGroups.clear();
  // The hello's extra extensions carry the ticket alone.
  s.extra = {{static_cast<uint16_t>(ExtensionType::sessionTicket), ticket}};
  LogCapture log;
  int fd = connectTcp(server.port());
  const std::string address = clientAddress(fd);
  // Content type 22 (handshake) in a record marked with the TLS 1.0 version.
  sendAll(fd, record(22, encodeHello(s, {}), versionTls10));
  ::shutdown(fd, SHUT_WR);
  // Nothing comes back at all: no handshake message and no alert record.
  EXPECT_TRUE(readAll(fd).empty());
  ::close(fd);
  // The connection without extended master secret, the upgraded one and this hand-made one.
  server.waitForConnections(3);
  // The peer address is read on the client side, so it matches the address the server logs for
  // this connection.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"http: TLS handshake error from " + address +
                                                     ": tls: session supported extended_master_secret but client "
                                                     "does not"});
}

TEST(ResumeDecision12, TicketsThatDoNotSuitGiveAFullHandshake) {
  TicketWorld world;
  TicketServer server(testKey(KeyKind::ecdsaP256).pair, world.ring());
  SslSession full = runSslClient(server.port(), tls12("ECDHE-ECDSA-AES128-GCM-SHA256"));
  ASSERT_TRUE(full.connected) << full.error;
  std::vector<uint8_t> ticket12;
  ASSERT_TRUE(onlyTicket(full, world.ring(), &ticket12));
  // Default options give the TLS 1.3 connection whose ticket becomes the first case.
  SslSession full13 = runSslClient(server.port(), {});
  ASSERT_TRUE(full13.connected) << full13.error;
  const auto tickets13 = full13.tickets();
  ASSERT_EQ(tickets13.size(), 1u);
  // The TLS 1.3 ticket: the NewSessionTicket's ticket field.
  ByteReader r(tickets13[0]), body, nonce, t13;
  uint8_t type;
  uint32_t lifetime, ageAdd;
  ASSERT_TRUE(r.u8(type) && r.u24Prefixed(body) && body.u32(lifetime) && body.u32(ageAdd) &&
              body.u8Prefixed(nonce) && body.u16Prefixed(t13));
  const std::vector<uint8_t> ticket13(t13.rest().begin(), t13.rest().end());
  std::vector<uint8_t> tampered = ticket12;
  // One bit changed at byte 20; the server must still fall back to a full handshake.
  tampered[20] ^= 1;
  TicketWorld otherProcess;
  // The same session state sealed under another world's ring: well formed, but under a key this
  // server's ring does not hold.
  auto foreign = otherProcess.ring().snapshot()->seal(*world.ring().current().open(ticket12));
  ASSERT_TRUE(foreign);

  struct Case {
    const char* name;
    std::vector<uint8_t> ticket;
    std::vector<uint16_t> suites;
  };
  const std::vector<Case> cases = {
      {"a TLS 1.3 ticket", ticket13, {0xc02b}},
      {"a tampered ticket", tampered, {0xc02b}},
      {"a ticket of another process", *foreign, {0xc02b}},
      {"a suite the client no longer offers", ticket12, {0xcca9}},
  };
  // The two connections above are already counted; each case adds one.
  size_t connections = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelloShape s;
    s.versions.reset();
    s.suites = c.suites;
    s.shareGroups.clear();
    // Besides the ticket, every case sends an empty extension of type 23.
    s.extra = {{static_cast<uint16_t>(ExtensionType::sessionTicket), c.ticket}, {23, {}}};
    int fd = connectTcp(server.port());
    sendAll(fd, record(22, encodeHello(s, {}), versionTls10));
    ::shutdown(fd, SHUT_WR);
    std::vector<uint8_t> handshake;
    for (const WireRecord& rec : parseRecords(readAll(fd)))
      if (rec.type == 22) handshake.insert(handshake.end(), rec.content.begin(), rec.content.end());
    ::close(fd);
    // Waiting for each connection to end keeps the server's count in step before the next case
    // starts.
    server.waitForConnections(++connections);
    // A full flight: ServerHello with an empty session ID, then the Certificate.
    ByteReader in(handshake), sh, sessionId;
    uint8_t t = 0;
    uint16_t version = 0;
    std::span<const uint8_t> random;
    // The ServerHello is read only up to its session ID; the next message starts right after its
    // 24-bit-prefixed body, whatever follows the session ID inside it.
    ASSERT_TRUE(in.u8(t) && in.u24Prefixed(sh) && sh.u16(version) && sh.bytes(32, random) && sh.u8Prefixed(sessionId));
    EXPECT_EQ(t, 2);
    EXPECT_TRUE(sessionId.empty());
    ByteReader cert;
    ASSERT_TRUE(in.u8(t) && in.u24Prefixed(cert));
    EXPECT_EQ(t, 11);
  }
}

TEST(ResumeDecision12, GnutlsCliResumes) {
  TicketWorld world;
  TicketServer server(testKey(KeyKind::rsa2048).pair, world.ring());
  // With --resume, gnutls-cli connects twice and resumes on the second connection; the priority
  // string leaves TLS 1.2 as the only version.
  ProcessOutput out =
      runCommand({"gnutls-cli", "--insecure", "--resume", "--port", std::to_string(server.port()), "--sni-hostname",
                  "localhost", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2", "127.0.0.1"},
                 30000);
  EXPECT_NE(out.out.find("This is a resumed session"), std::string::npos) << out.out;
  server.waitForConnections(2);
  // Two connections: the full handshake, then the resumed one.
  auto n = server.negotiated();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_FALSE(n[0].resumed);
  EXPECT_TRUE(n[1].resumed);
  // The resumed connection negotiated TLS 1.2.
  EXPECT_EQ(n[1].version, versionTls12);
}

}  // namespace
}  // namespace lantrel::tls::test
