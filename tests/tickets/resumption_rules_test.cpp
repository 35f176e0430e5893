// Resumption on its own: the TLS 1.2 resumption rules and tickets, and
// the TLS 1.3 ticket message, driven with decoded ClientHellos and the ring's
// injected clock.
#include <gtest/gtest.h>

#include "tickets/resumption_fixture.h"
#include "tls/hello_builder.h"
#include "transport/byte_reader.h"
#include "transport/tls/resumption.h"

namespace lantrel::tls::test {
namespace {

constexpr uint16_t ecdsaAes128 = 0xc02b;
constexpr uint16_t rsaAes128 = 0xc02f;

SessionState tls12Session(uint64_t created, bool ems, uint16_t suite = ecdsaAes128) {
  SessionState s;
  s.version = ticketVersionTls12;
  s.cipherSuite = suite;
  s.created = created;
  // The secret is masterSecretSize bytes of 0x4d, a fixed pattern the resumed master secret is
  // compared with.
  s.secret = SessionSecret(std::vector<uint8_t>(masterSecretSize, 0x4d));
  s.extendedMasterSecret = ems;
  return s;
}

// tls12Hello: an encoded TLS 1.2 ClientHello (kept alive by the caller).
std::vector<uint8_t> tls12Hello(bool ems, std::vector<uint16_t> suites) {
  // A legacy version of TLS 1.2 with no supported_versions and no key shares makes this a TLS 1.2
  // ClientHello.
  HelloShape shape;
  shape.legacyVersion = versionTls12;
  shape.versions.reset();
  shape.suites = std::move(suites);
  shape.shareGroups.clear();
  // extended_master_secret has an empty body; its presence alone signals support.
  if (ems) shape.extra.push_back({static_cast<uint16_t>(ExtensionType::extendedMasterSecret), {}});
  return encodeHello(shape, {});
}

TEST(Resumption, Tls12ResumptionRules) {
  struct Case {
    const char* name;
    SessionState session;
    bool clientEms;
    std::vector<uint16_t> clientSuites;
    bool suiteFits;
    int64_t ageSeconds;       // time passed since the session was created
    bool resumes;
    std::string failure;      // the handshake ends with this (no alert)
  };
  TicketWorld world;
  const uint64_t t0 = world.nowSeconds();
  // A TLS 1.2 state relabelled as TLS 1.3 with 0x1302; the client offers 0x1302 too, so only the
  // version can refuse it.
  SessionState tls13 = tls12Session(t0, false);
  tls13.version = ticketVersionTls13;
  tls13.cipherSuite = 0x1302;
  // Age 604800 resumes and 604801 does not; a client that adds EMS silently gets a full handshake,
  // while one that drops it ends the handshake without an alert.
  const std::vector<Case> cases = {
      {"same suite, no extended master secret", tls12Session(t0, false), false, {ecdsaAes128}, true, 3600, true, ""},
      {"same suite, extended master secret", tls12Session(t0, true), true, {rsaAes128, ecdsaAes128}, true, 0, true, ""},
      {"exactly 7 days old", tls12Session(t0, true), true, {ecdsaAes128}, true, 604800, true, ""},
      {"older than 7 days", tls12Session(t0, true), true, {ecdsaAes128}, true, 604801, false, ""},
      {"client no longer offers the suite", tls12Session(t0, false), false, {rsaAes128}, true, 0, false, ""},
      {"suite no longer fits the connection", tls12Session(t0, false), false, {ecdsaAes128}, false, 0, false, ""},
      {"TLS 1.3 session", tls13, false, {ecdsaAes128, 0x1302}, true, 0, false, ""},
      {"session without EMS, client with it", tls12Session(t0, false), true, {ecdsaAes128}, true, 0, false, ""},
      {"session with EMS, client without it", tls12Session(t0, true), false, {ecdsaAes128}, true, 0, false,
       "tls: session supported extended_master_secret but client does not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh world and ring; every world starts at the same fixed second, so the
    // outer t0 equals this world's start.
    TicketWorld w;
    Resumption tickets(w.ring());
    // snapshotKeys creates the ring's key, so the seal below has a key to use.
    ASSERT_TRUE(tickets.snapshotKeys());
    auto ticket = w.ring().current().seal(c.session);
    ASSERT_TRUE(ticket);
    // The clock moves after sealing, so the ticket's age when resume12 reads it is exactly
    // ageSeconds.
    w.advance(seconds(c.ageSeconds));
    const std::vector<uint8_t> message = tls12Hello(c.clientEms, c.clientSuites);
    auto hello = decodeClientHello(message);
    ASSERT_TRUE(hello);
    // The callback gives the same answer for every suite, standing in for whether the session's
    // suite still fits the connection.
    ResumeDecision12 r = tickets.resume12(*ticket, *hello, [&](uint16_t) { return c.suiteFits; });
    EXPECT_EQ(r.session.has_value(), c.resumes);
    EXPECT_EQ(r.failure ? r.failure->message : "", c.failure);
    if (r.failure) {
      // A failure here carries no alert; the handshake just ends with the message.
      EXPECT_FALSE(r.failure->alert);
    }
    if (r.session) {
      EXPECT_EQ(r.session->cipherSuite, c.session.cipherSuite);
      EXPECT_EQ(r.session->extendedMasterSecret, c.session.extendedMasterSecret);
      EXPECT_EQ(r.session->created, c.session.created);
      // The resumed master secret must be the same bytes that were sealed.
      EXPECT_TRUE(std::ranges::equal(r.session->masterSecret.bytes(), c.session.secret.bytes()));
    }
  }
}

TEST(Resumption, Tls12TicketKeepsTheCreationTimeOfAResumedSession) {
  TicketWorld world;
  Resumption tickets(world.ring());
  ASSERT_TRUE(tickets.snapshotKeys());
  const Secret master(std::vector<uint8_t>(masterSecretSize, 0x21));
  // A creation time five days (5 * 86400 s) before now.
  const uint64_t firstCreated = world.nowSeconds() - 5 * 86400;

  struct Case {
    std::optional<uint64_t> created;
    uint64_t expected;
  };
  // No creation time stamps the ticket with now; a given time, as for a resumed session, is kept
  // unchanged.
  for (const Case& c : {Case{std::nullopt, world.nowSeconds()}, Case{firstCreated, firstCreated}}) {
    auto message = tickets.ticket12(rsaAes128, master, true, c.created);
    ASSERT_TRUE(message);
    // NewSessionTicket (RFC 5077 3.3): lifetime hint, then the ticket.
    ByteReader r(*message), body, ticket;
    uint8_t type = 0;
    uint32_t hint = 1;
    ASSERT_TRUE(r.u8(type) && r.u24Prefixed(body) && r.empty() && body.u32(hint) && body.u16Prefixed(ticket) &&
                body.empty());
    EXPECT_EQ(type, 4);
    // The TLS 1.2 ticket carries a lifetime hint of 0; hint starts at 1 so that reading 0 proves
    // it was written.
    EXPECT_EQ(hint, 0u);
    auto state = world.ring().current().open(ticket.rest());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->version, ticketVersionTls12);
    EXPECT_EQ(state->cipherSuite, rsaAes128);
    EXPECT_EQ(state->created, c.expected);
    EXPECT_TRUE(state->extendedMasterSecret);
    EXPECT_TRUE(std::ranges::equal(state->secret.bytes(), master.bytes()));
  }
}

TEST(Resumption, SnapshotErrorsCarryTheKeyMessage) {
  TicketWorld world;
  // The random source fails before snapshotKeys, so making the first key fails and the error
  // message carries the key prefix.
  world.failRandom(true);
  Resumption tickets(world.ring());
  Result<void> r = tickets.snapshotKeys();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("unable to generate random session ticket key: ", 0), 0u) << r.error().message;
}

}  // namespace
}  // namespace lantrel::tls::test
