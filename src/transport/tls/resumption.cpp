#include "transport/tls/resumption.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "transport/byte_writer.h"
#include "transport/tls/key_schedule.h"

namespace lantrel::tls {

namespace {

bool offersPskDheKe(const ClientHello& hello) {
  return hello.pskModes &&
         std::ranges::find(*hello.pskModes, static_cast<uint8_t>(PskMode::pskDheKe)) != hello.pskModes->end();
}

Failure internalError(const std::string& message) {
  return Failure::withAlert(AlertDescription::internalError, message);
}

// sessionTicketMessage: the NewSessionTicket handshake message around its fields.
Result<std::vector<uint8_t>> sessionTicketMessage(std::span<const uint8_t> fields) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u8(static_cast<uint8_t>(HandshakeType::newSessionTicket));
  w.u24Prefixed().bytes(fields);
  if (!w.ok()) return Error{"tls: session ticket too large"};
  return out;
}

}  // namespace

Result<HashValue> pskBinder(HashKind hash, std::span<const uint8_t> psk, const HashValue& transcriptHash) {
  Result<EarlySecret> early = EarlySecret::fromPsk(hash, psk);
  if (!early) return early.error();
  Result<Secret> binderKey = early->binderKey();
  if (!binderKey) return binderKey.error();
  return finishedVerifyData(hash, *binderKey, transcriptHash);
}

uint64_t Resumption::nowSeconds() const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ring_.now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

Result<void> Resumption::snapshotKeys() {
  Result<TicketKeySnapshot> s = ring_.snapshot();
  if (!s) return s.error();
  snapshot_ = std::move(*s);
  return {};
}

ResumeDecision13 Resumption::resume13(const ClientHello& hello, const Suite13& suite, const Transcript& transcript) {
  // psk_ke alone would give up forward secrecy: such clients get full
  // handshakes (and no tickets).
  if (!offersPskDheKe(hello)) return {};
  if (hello.pskIdentities.size() != hello.pskBinders.size())
    return {std::nullopt,
            Failure::withAlert(AlertDescription::illegalParameter, "tls: invalid or missing PSK binders")};

  const auto now = ring_.now();
  const size_t tried = std::min(hello.pskIdentities.size(), maxPskIdentitiesTried);
  for (size_t i = 0; i < tried; ++i) {
    std::optional<SessionState> session = snapshot_.open(hello.pskIdentities[i].identity);
    if (!session || session->version != ticketVersionTls13 || !sessionWithinLifetime(*session, now)) continue;
    // A PSK may be used with any suite of the same hash (RFC 8446 4.2.11).
    const Suite13* sessionSuite = findSuite13(session->cipherSuite);
    if (!sessionSuite || sessionSuite->hash != suite.hash) continue;

    // The binder covers the ClientHello up to the binders, after whatever a
    // HelloRetryRequest put into the transcript; it proves the client holds
    // the PSK and ties the ticket to this handshake (RFC 8446 4.2.11.2).
    // Only the first usable identity is checked: a wrong binder ends the
    // handshake rather than letting a client probe the others.
    Result<Transcript> t = transcript.valid() ? transcript.clone() : Transcript(suite.hash);
    if (!t) return {std::nullopt, internalError(t.error().message)};
    t->add(hello.message.first(hello.message.size() - std::min(hello.bindersSize, hello.message.size())));
    Result<HashValue> partialHello = t->current();
    if (!partialHello) return {std::nullopt, internalError(partialHello.error().message)};
    Result<HashValue> expected = pskBinder(suite.hash, session->secret.bytes(), *partialHello);
    if (!expected) return {std::nullopt, internalError(expected.error().message)};
    if (!constantTimeEqual(hello.pskBinders[i], expected->bytes()))
      return {std::nullopt, Failure::withAlert(AlertDescription::decryptError, "tls: invalid PSK binder")};
    return {AcceptedPsk{static_cast<uint16_t>(i), Secret(session->secret.bytes())}, std::nullopt};
  }
  return {};
}

Result<std::vector<uint8_t>> Resumption::ticket13(const Suite13& suite, const Secret& resumptionMasterSecret) {
  // The ticket nonce is empty: one ticket per connection needs no other.
  Result<Secret> psk = resumptionPsk(suite.hash, resumptionMasterSecret, {});
  if (!psk) return psk.error();
  SessionState state;
  state.version = ticketVersionTls13;
  state.cipherSuite = suite.id;
  state.created = nowSeconds();
  state.secret = SessionSecret(psk->bytes());
  Result<std::vector<uint8_t>> ticket = snapshot_.seal(state);
  if (!ticket) return ticket.error();

  // ticket_age_add hides the ticket's age from observers of the resumption
  // (RFC 8446 4.6.1).
  std::array<uint8_t, 4> ageAdd{};
  if (Result<void> r = randomBytes(ageAdd); !r) return r.error();

  std::vector<uint8_t> fields;
  ByteWriter w(fields);
  w.u32(ticketLifetime13);
  w.bytes(ageAdd);
  w.u8Prefixed();  // ticket_nonce: empty
  w.u16Prefixed().bytes(*ticket);
  w.u16Prefixed();  // no extensions: early data is never accepted
  if (!w.ok()) return Error{"tls: session ticket too large"};
  return sessionTicketMessage(fields);
}

ResumeDecision12 Resumption::resume12(std::span<const uint8_t> ticket, const ClientHello& hello,
                                          const std::function<bool(uint16_t)>& suiteFits) {
  std::optional<SessionState> session = snapshot_.open(ticket);
  if (!session || session->version != ticketVersionTls12 || !sessionWithinLifetime(*session, ring_.now()))
    return {};
  if (!hello.cipherSuites.contains(session->cipherSuite) || !suiteFits || !suiteFits(session->cipherSuite)) return {};
  // RFC 7627 5.3: a session without the extended master secret may not be
  // resumed by a client that now uses it; the reverse means the client
  // dropped a protection it had, so the handshake ends (no alert).
  if (!session->extendedMasterSecret && hello.extendedMasterSecret) return {};
  if (session->extendedMasterSecret && !hello.extendedMasterSecret)
    return {std::nullopt, Failure::silent("tls: session supported extended_master_secret but client does not")};

  Session12 s;
  s.cipherSuite = session->cipherSuite;
  s.masterSecret = Secret(session->secret.bytes());
  s.extendedMasterSecret = session->extendedMasterSecret;
  s.created = session->created;
  return {std::move(s), std::nullopt};
}

Result<std::vector<uint8_t>> Resumption::ticket12(uint16_t cipherSuite, const Secret& masterSecret,
                                                      bool extendedMasterSecret, std::optional<uint64_t> created) {
  SessionState state;
  state.version = ticketVersionTls12;
  state.cipherSuite = cipherSuite;
  // A resumed session keeps its first creation time, so resuming cannot
  // stretch it past its lifetime.
  state.created = created ? *created : nowSeconds();
  state.secret = SessionSecret(masterSecret.bytes());
  state.extendedMasterSecret = extendedMasterSecret;
  Result<std::vector<uint8_t>> ticket = snapshot_.seal(state);
  if (!ticket) return ticket.error();

  std::vector<uint8_t> fields;
  ByteWriter w(fields);
  w.u32(ticketLifetimeHint12);
  w.u16Prefixed().bytes(*ticket);
  if (!w.ok()) return Error{"tls: session ticket too large"};
  return sessionTicketMessage(fields);
}

}  // namespace lantrel::tls
