// Session tickets: the session-state codec, sealing and opening, and the key
// ring with an injected clock and random source.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "transport/byte_reader.h"
#include "transport/tls/session_ticket.h"
#include "transport/tls/ticket_key_ring.h"

namespace lantrel::tls {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;
constexpr auto day = hours(24);

std::vector<uint8_t> fill(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

SessionState tls13State(size_t pskSize = 32) {
  SessionState s;
  s.version = ticketVersionTls13;
  s.cipherSuite = 0x1301;
  s.created = 1'800'000'000;
  s.secret = SessionSecret(fill(pskSize, 0xa0));
  return s;
}

SessionState tls12State(bool ems) {
  SessionState s;
  s.version = ticketVersionTls12;
  s.cipherSuite = 0xc02f;
  s.created = 1'700'000'123;
  s.secret = SessionSecret(fill(masterSecretSize, 0x30));
  s.extendedMasterSecret = ems;
  return s;
}

// A clock that tests move by hand, and a random source that counts its
// calls, gives distinct bytes each time and fails on request.
struct FakeWorld {
  Clock::time_point now = Clock::time_point(seconds(1'800'000'000));
  int randomCalls = 0;
  bool failRandom = false;
  uint8_t next = 1;
  std::latch* gate = nullptr;  // when set, every clock read waits for the others

  TicketKeyRing ring() {
    return TicketKeyRing([this] {
                           if (gate) gate->arrive_and_wait();
                           return now;
                         },
                         [this](std::span<uint8_t> out) {
                           ++randomCalls;
                           if (failRandom) return false;
                           for (auto& b : out) b = next++;
                           return true;
                         });
  }
};

TEST(SessionState, LayoutIsExact) {
  SessionState s = tls12State(true);
  auto bytes = encodeSessionState(s);
  ASSERT_TRUE(bytes);
  std::vector<uint8_t> want = {0x03, 0x03, 0x01, 0xc0, 0x2f, 0x00, 0x00, 0x00, 0x00, 0x65, 0x53, 0xf1, 0x7b, 48};
  auto secret = fill(48, 0x30);
  want.insert(want.end(), secret.begin(), secret.end());
  for (uint8_t b : {0, 0, 0, /*ems*/ 1, /*early data*/ 0, 0, 0, 0, 0, 0, 0}) want.push_back(b);
  EXPECT_EQ(*bytes, want);
}

TEST(SessionState, RoundTripAndEveryTruncationFails) {
  const SessionState cases[] = {tls13State(32), tls13State(48), tls12State(false), tls12State(true)};
  for (const SessionState& s : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << s.version << " secret " << std::dec << s.secret.size());
    auto bytes = encodeSessionState(s);
    ASSERT_TRUE(bytes);
    auto back = decodeSessionState(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    for (size_t n = 0; n < bytes->size(); ++n) {
      EXPECT_FALSE(decodeSessionState(std::span(*bytes).first(n))) << "prefix " << n;
    }
    auto longer = *bytes;
    longer.push_back(0);
    EXPECT_FALSE(decodeSessionState(longer)) << "trailing byte";
  }
}

TEST(SessionState, RejectsWhatThisServerNeverWrites) {
  const auto good = *encodeSessionState(tls12State(false));
  // Offsets in a TLS 1.2 state: version 0, role 2, secret length 13, extra
  // 62..64, ems 65, early data 66, certificates 67..69, chains 70..72.
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"version 0x0302", 1, 0x02}, {"role client", 2, 2},         {"ems 2", 65, 2},
      {"early data", 66, 1},       {"secret length 47", 13, 47},  {"extra length 1", 64, 1},
      {"certs length 1", 69, 1},   {"chains length 1", 72, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = good;
    bad[c.at] = c.value;
    EXPECT_FALSE(decodeSessionState(bad));
  }
  // A TLS 1.3 session with the TLS 1.2-only flag, and PSKs of other sizes.
  auto ems13 = *encodeSessionState(tls13State(32));
  ems13[2 + 1 + 2 + 8 + 1 + 32 + 3] = 1;
  EXPECT_FALSE(decodeSessionState(ems13));
  for (size_t n : {0, 31, 33, 47, 49}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(encodeSessionState(tls13State(n)));
  }
}

TEST(SessionState, LifetimeIsSevenDaysFromCreation) {
  SessionState s = tls13State();
  auto created = Clock::time_point(seconds(s.created));
  EXPECT_TRUE(sessionWithinLifetime(s, created));
  EXPECT_TRUE(sessionWithinLifetime(s, created + 7 * day));
  EXPECT_FALSE(sessionWithinLifetime(s, created + 7 * day + seconds(1)));
  EXPECT_FALSE(sessionWithinLifetime(s, created - seconds(1)));
}

TEST(Ticket, SealThenOpenUnderEveryKeyOfTheRing) {
  FakeWorld w;
  auto ring = w.ring();
  ASSERT_TRUE(ring.snapshot());
  w.now += day;
  ASSERT_TRUE(ring.snapshot());
  w.now += day;
  auto snap = ring.snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->keys().size(), 3u);

  const SessionState states[] = {tls13State(32), tls13State(48), tls12State(true)};
  for (size_t k = 0; k < snap->keys().size(); ++k) {
    for (const SessionState& s : states) {
      SCOPED_TRACE(testing::Message() << "key " << k << " secret " << s.secret.size());
      auto ticket = sealTicket(s, snap->keys()[k], [](std::span<uint8_t> out) { return secureRandom(out); });
      ASSERT_TRUE(ticket);
      EXPECT_EQ(ticket->size(), ticketOverhead + encodeSessionState(s)->size());
      auto opened = snap->open(*ticket);
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, s);
    }
  }
  // seal uses the newest key: only a ring holding it opens the ticket.
  auto ticket = snap->seal(tls13State());
  ASSERT_TRUE(ticket);
  EXPECT_TRUE(openTicket(*ticket, snap->keys().first(1)));
  EXPECT_FALSE(openTicket(*ticket, snap->keys().subspan(1)));
}

TEST(Ticket, TwoSealsOfOneStateDiffer) {
  TicketKeyRing ring;
  auto snap = ring.snapshot();
  ASSERT_TRUE(snap);
  auto a = snap->seal(tls13State());
  auto b = snap->seal(tls13State());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh IV: equal sessions are not linkable by their tickets
}

TEST(Ticket, TamperedByteAnywhereFails) {
  TicketKeyRing ring;
  auto snap = ring.snapshot();
  ASSERT_TRUE(snap);
  auto ticket = snap->seal(tls12State(false));
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(snap->open(*ticket));
  for (size_t i = 0; i < ticket->size(); ++i) {
    for (uint8_t flip : {0x01, 0x80}) {
      auto bad = *ticket;
      bad[i] ^= flip;
      EXPECT_FALSE(snap->open(bad)) << "byte " << i << " flip " << int(flip);
    }
  }
  for (size_t n = 0; n < ticket->size(); ++n) {
    EXPECT_FALSE(snap->open(std::span(*ticket).first(n))) << "prefix " << n;
  }
  EXPECT_FALSE(snap->open({}));
}

TEST(Ticket, ValidMacOverAPlaintextThatDoesNotParseFails) {
  FakeWorld w;
  auto ring = w.ring();
  auto snap = ring.snapshot();
  ASSERT_TRUE(snap);
  // 48 bytes exactly: an empty plaintext with a good MAC.
  std::vector<uint8_t> ticket(ticketOverhead);
  unsigned int len = 0;
  ASSERT_TRUE(HMAC(EVP_sha256(), snap->keys()[0].hmacKey.data(), ticketKeySize, ticket.data(), ticketIvSize,
                   ticket.data() + ticketIvSize, &len));
  EXPECT_FALSE(snap->open(ticket));
}

TEST(Ticket, TicketOfAnotherProcessFails) {
  // Two rings stand for the server before and after a restart: each makes
  // its own keys from the secure random source.
  TicketKeyRing before, after;
  auto a = before.snapshot();
  auto b = after.snapshot();
  ASSERT_TRUE(a && b);
  auto ticket = a->seal(tls13State());
  ASSERT_TRUE(ticket);
  EXPECT_TRUE(a->open(*ticket));
  EXPECT_FALSE(b->open(*ticket));
}

TEST(TicketKeyRing, KeyIsDerivedFromSha512OfTheRandomBytes) {
  FakeWorld w;
  auto key = makeTicketKey([&](std::span<uint8_t> out) {
    EXPECT_EQ(out.size(), 32u);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
    return true;
  }, w.now);
  ASSERT_TRUE(key);
  uint8_t seed[32], digest[64];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(seed, sizeof seed, digest, &len, EVP_sha512(), nullptr), 1);
  EXPECT_EQ(0, std::memcmp(key->aesKey.data(), digest + 16, 16));
  EXPECT_EQ(0, std::memcmp(key->hmacKey.data(), digest + 32, 16));
  EXPECT_EQ(key->created, w.now);
}

TEST(TicketKeyRing, RotatesDailyAndDropsKeysSevenDaysOldOnlyAtRotation) {
  FakeWorld w;
  auto ring = w.ring();
  EXPECT_TRUE(ring.current().keys().empty());  // starts empty

  auto first = ring.snapshot();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->keys().size(), 1u);
  auto ticket = first->seal(tls13State());
  ASSERT_TRUE(ticket);
  int callsAfterFirst = w.randomCalls;

  // Under 24 hours: the same ring, no new key.
  w.now += day - seconds(1);
  auto same = ring.snapshot();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->keys().data(), first->keys().data());
  EXPECT_EQ(w.randomCalls, callsAfterFirst);

  // Six days on, a daily rotation has happened each day; the first key,
  // 6 days old, still opens its ticket.
  for (int d = 1; d <= 6; ++d) {
    w.now = first->keys()[0].created + d * day;
    auto s = ring.snapshot();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->keys().size(), static_cast<size_t>(d + 1));
    EXPECT_EQ(s->keys()[0].created, w.now);  // newest first
  }
  auto sixDays = ring.snapshot();
  ASSERT_TRUE(sixDays);
  EXPECT_TRUE(sixDays->open(*ticket));

  // The next rotation comes when the first key is 7 days old: it is
  // dropped and the ticket no longer opens.
  w.now = first->keys()[0].created + 7 * day;
  auto rotated = ring.snapshot();
  ASSERT_TRUE(rotated);
  EXPECT_FALSE(rotated->open(*ticket));
  EXPECT_EQ(rotated->keys().size(), 7u);
  for (const TicketKey& k : rotated->keys()) EXPECT_LT(w.now - k.created, 7 * day);

  // A snapshot taken earlier is unchanged by the rotation.
  EXPECT_EQ(sixDays->keys().size(), 7u);
  EXPECT_TRUE(sixDays->open(*ticket));
}

TEST(TicketKeyRing, KeyPastSevenDaysStaysUntilTheNextRotation) {
  FakeWorld w;
  auto ring = w.ring();
  auto first = ring.snapshot();
  ASSERT_TRUE(first);
  const auto t0 = w.now;
  auto ticket = first->seal(tls12State(true));
  ASSERT_TRUE(ticket);

  w.now = t0 + 6 * day + hours(12);  // rotation: a second key
  ASSERT_TRUE(ring.snapshot());
  w.now = t0 + 7 * day + hours(1);  // first key past 7 days, newest only 13 hours old
  auto noRotation = ring.snapshot();
  ASSERT_TRUE(noRotation);
  EXPECT_EQ(noRotation->keys().size(), 2u);
  EXPECT_TRUE(noRotation->open(*ticket));

  w.now = t0 + 7 * day + hours(12);  // newest 24 hours old: rotation drops the first key
  auto rotated = ring.snapshot();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->keys().size(), 2u);
  EXPECT_FALSE(rotated->open(*ticket));
}

TEST(TicketKeyRing, RandomFailureLeavesTheRingAsItWas) {
  FakeWorld w;
  auto ring = w.ring();

  // An empty ring stays empty.
  w.failRandom = true;
  auto failed = ring.snapshot();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("unable to generate random session ticket key: ", 0), 0u)
      << failed.error().message;
  EXPECT_TRUE(ring.current().keys().empty());

  w.failRandom = false;
  auto first = ring.snapshot();
  ASSERT_TRUE(first);
  auto ticket = first->seal(tls13State());
  ASSERT_TRUE(ticket);

  // A due rotation that fails keeps the old list; a later one succeeds.
  w.now += day;
  w.failRandom = true;
  EXPECT_FALSE(ring.snapshot());
  EXPECT_EQ(ring.current().keys().data(), first->keys().data());
  EXPECT_TRUE(ring.current().open(*ticket));
  // Sealing draws an IV from the same source: its failure is an error too.
  EXPECT_FALSE(first->seal(tls13State()));

  w.failRandom = false;
  auto rotated = ring.snapshot();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->keys().size(), 2u);
  EXPECT_TRUE(rotated->open(*ticket));
}

TEST(TicketKeyRing, HandshakesRacingIntoARotationMakeOneKey) {
  FakeWorld w;
  auto ring = w.ring();
  auto first = ring.snapshot();
  ASSERT_TRUE(first);
  w.now += day;
  const int callsBefore = w.randomCalls;

  constexpr int threads = 8;
  std::vector<TicketKeySnapshot> seen(threads);
  std::vector<char> ok(threads, 0);
  // All handshakes read the clock before any checks the ring, so several
  // find the rotation due under shared access.
  std::latch gate(threads);
  w.gate = &gate;
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, i] {
        auto s = ring.snapshot();
        if (s) seen[i] = *s;
        ok[i] = s.ok();
      });
    }
  }
  w.gate = nullptr;
  // Whoever takes exclusive access first rotates; the others find it done.
  EXPECT_EQ(w.randomCalls, callsBefore + 1);
  for (int i = 0; i < threads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ok[i]);
    EXPECT_EQ(seen[i].keys().size(), 2u);
    EXPECT_EQ(seen[i].keys().data(), seen[0].keys().data());
  }
  EXPECT_EQ(first->keys().size(), 1u);
}

TEST(TicketKeyRing, EmptySnapshotSealsNothingAndOpensNothing) {
  TicketKeySnapshot empty;
  EXPECT_FALSE(empty.seal(tls13State()));
  std::vector<uint8_t> junk(100, 0);
  EXPECT_FALSE(empty.open(junk));
}

}  // namespace
}  // namespace lantrel::tls
