// Failure injection: every call to the random source and to libcrypto that
// a handshake makes is counted, then each is failed in turn. The handshake
// must then end with an error of its own (never an abort, never a
// handshake that completes on bad keys), and the next handshake on the
// same server state must succeed. A libssl client drives the server
// handshake over memory buffers on this thread, so the injector sees only
// the server's calls.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tls/tls_fixture.h"
#include "transport/tls/crypto_faults.h"
#include "transport/tls/server_handshake.h"
#include "transport/tls/resumption.h"
#include "transport/tls/ticket_key_ring.h"

namespace lantrel::tls::test {
namespace {

// FailOne: counts the calls and fails the one at index failAt.
class FailOne final : public FaultInjector {
 public:
  explicit FailOne(size_t failAt = std::numeric_limits<size_t>::max()) : failAt_(failAt) {}
  bool fail(CryptoCall) override { return calls_++ == failAt_; }
  size_t calls() const { return calls_; }

 private:
  size_t failAt_;
  size_t calls_ = 0;
};

struct Outcome {
  bool ok = false;
  bool resumed = false;
  std::string failure;  // the server's error when !ok
};

struct Scenario {
  const char* name;
  int version;              // TLS1_3_VERSION or TLS1_2_VERSION
  const char* cipher;       // the TLS 1.2 suite offered
  bool resume;              // offer the session of an earlier handshake
};

SSL_CTX* clientContext(const Scenario& s) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, s.version);
  SSL_CTX_set_max_proto_version(ctx, s.version);
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256");
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set_cipher_list(ctx, s.cipher);
  return ctx;
}

// handshake: one libssl handshake against a fresh ServerHandshake. With
// `resume` the client offers that session; `next` receives its session.
Outcome handshake(SSL_CTX* ctx, const HandshakeConfig& config, SSL_SESSION* resume, SSL_SESSION** next) {
  SSL* ssl = SSL_new(ctx);
  BIO* toClient = BIO_new(BIO_s_mem());
  BIO* fromClient = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, toClient, fromClient);
  SSL_set_connect_state(ssl);
  if (resume) SSL_set_session(ssl, resume);
  RecordLayer records;
  ServerHandshake hs(records, config);
  Outcome out;
  std::vector<uint8_t> buf(65536);
  for (bool finished = false; !finished;) {
    SSL_do_handshake(ssl);
    for (;;) {
      const int n = BIO_read(fromClient, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      auto space = records.inputSpace(records.inputBuffered() + static_cast<size_t>(n));
      std::memcpy(space.data(), buf.data(), static_cast<size_t>(n));
      records.inputReceived(static_cast<size_t>(n));
    }
    for (bool waiting = false; !waiting && !finished;) {
      switch (hs.advance()) {
        case Wait::readMessage: {
          ReadEvent ev = records.read();
          if (ev.kind == ReadEvent::Kind::handshakeMessage) {
            hs.receive(ev.message);
          } else if (ev.kind == ReadEvent::Kind::needMore) {
            waiting = true;
          } else {
            out.failure = "record layer: unexpected event";
            finished = true;
          }
          break;
        }
        case Wait::flush: {
          // As the connection does: a record that could not be sealed
          // ends the handshake at its flush.
          auto bytes = records.output();
          if (records.writeError()) {
            out.failure = records.writeError()->message;
            finished = true;
            break;
          }
          BIO_write(toClient, bytes.data(), static_cast<int>(bytes.size()));
          records.outputWritten();
          break;
        }
        case Wait::done:
          out.ok = true;
          finished = true;
          break;
        case Wait::error:
          out.failure = hs.failure().message;
          finished = true;
          break;
      }
    }
  }
  if (out.ok) {
    // The client takes the server's last flight (and a TLS 1.3 ticket).
    SSL_do_handshake(ssl);
    char byte;
    (void)SSL_read(ssl, &byte, 1);
    out.resumed = SSL_session_reused(ssl) == 1;
    if (next) *next = SSL_get1_session(ssl);
  }
  SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(ssl);
  return out;
}

TEST(CryptoFaults, EachFailedCallEndsTheHandshakeAndTheNextOneSucceeds) {
  ASSERT_TRUE(initCrypto());
  const Scenario scenarios[] = {
      {"TLS 1.3 full", TLS1_3_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", false},
      {"TLS 1.3 resumed", TLS1_3_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"TLS 1.2 full, AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", false},
      {"TLS 1.2 full, AES-CBC", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
      {"TLS 1.2 resumed", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    SSL_CTX* ctx = clientContext(s);
    TicketKeyRing ring;
    HandshakeConfig config;
    config.keyPair = &testKey(KeyKind::ecdsaP256).pair;
    config.aesHardware = aesHardware();
    SSL_SESSION* session = nullptr;
    if (s.resume) {
      Resumption tickets(ring);
      config.tickets = &tickets;
      ASSERT_TRUE(handshake(ctx, config, nullptr, &session).ok);
      ASSERT_NE(session, nullptr);
    }
    auto run = [&](FaultInjector* injector) {
      Resumption tickets(ring);
      config.tickets = &tickets;
      if (!injector) return handshake(ctx, config, session, nullptr);
      ScopedFaultInjector scope(*injector);
      return handshake(ctx, config, session, nullptr);
    };

    FailOne counter;
    const Outcome clean = run(&counter);
    ASSERT_TRUE(clean.ok) << clean.failure;
    EXPECT_EQ(clean.resumed, s.resume);
    // Key generation, agreement and signing, or the ticket's PSK, plus
    // the hashes, HMACs and cipher keys of the key schedule.
    EXPECT_GE(counter.calls(), 10u);

    for (size_t i = 0; i < counter.calls(); ++i) {
      SCOPED_TRACE("failing call " + std::to_string(i) + " of " + std::to_string(counter.calls()));
      FailOne failing(i);
      const Outcome failed = run(&failing);
      EXPECT_FALSE(failed.ok);
      EXPECT_EQ(failed.failure.rfind("tls: ", 0), 0u) << failed.failure;
      const Outcome after = run(nullptr);
      EXPECT_TRUE(after.ok) << after.failure;
      EXPECT_EQ(after.resumed, s.resume);
    }
    if (session) SSL_SESSION_free(session);
    SSL_CTX_free(ctx);
  }
}

}  // namespace
}  // namespace lantrel::tls::test
