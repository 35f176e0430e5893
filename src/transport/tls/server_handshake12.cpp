// The TLS 1.2 states of the server handshake (RFC 5246 7.3, with ECDHE
// from RFC 8422, extended master secret from RFC 7627 and tickets from
// RFC 5077). Every suite is ECDHE, so a full handshake is always
// ServerHello, Certificate, ServerKeyExchange, ServerHelloDone in one write.
#include <openssl/crypto.h>

#include <algorithm>

#include "transport/tls/handshake_messages.h"
#include "transport/tls/key_schedule.h"
#include "transport/tls/negotiation.h"
#include "transport/tls/server_handshake.h"

namespace lantrel::tls {

namespace {

// The signalling suite of RFC 5746 3.3: secure renegotiation without the
// extension (the client sends it in place of an empty renegotiation_info).
constexpr uint16_t emptyRenegotiationInfoScsv = static_cast<uint16_t>(CipherSuite::emptyRenegotiationInfoScsv);
constexpr uint16_t fallbackScsv = static_cast<uint16_t>(CipherSuite::fallbackScsv);
// The largest key block: two MAC keys, two AES-256 keys (the CBC suites).
constexpr size_t maxKeyBlock12 = 2 * (20 + 32);

Failure handshakeFailure(std::string message) {
  return Failure::withAlert(AlertDescription::handshakeFailure, std::move(message));
}

// schemeFitsSuite: the ServerKeyExchange signature must be of the suite's
// kind: RSA schemes for the RSA suites, ECDSA or Ed25519 for the ECDSA ones.
bool schemeFitsSuite(SignatureScheme scheme, const Suite12& suite) {
  switch (scheme) {
    case SignatureScheme::rsaPkcs1Sha1:
    case SignatureScheme::rsaPkcs1Sha256:
    case SignatureScheme::rsaPkcs1Sha384:
    case SignatureScheme::rsaPkcs1Sha512:
    case SignatureScheme::rsaPssRsaeSha256:
    case SignatureScheme::rsaPssRsaeSha384:
    case SignatureScheme::rsaPssRsaeSha512:
      return !suite.ecdsa;
    case SignatureScheme::ecdsaSha1:
    case SignatureScheme::ecdsaSecp256r1Sha256:
    case SignatureScheme::ecdsaSecp384r1Sha384:
    case SignatureScheme::ecdsaSecp521r1Sha512:
    case SignatureScheme::ed25519:
      return suite.ecdsa;
  }
  return false;
}

}  // namespace

Wait ServerHandshake::startTls12(const ClientHello& hello) {
  Tls12& t = tls12();
  if (std::ranges::find(hello.compressionMethods, uint8_t{0}) == hello.compressionMethods.end())
    return fail(handshakeFailure("tls: client does not support uncompressed connections"));

  // A random whose last 8 bytes tell a TLS 1.3 client that it was
  // downgraded (RFC 8446 4.1.3).
  if (auto r = randomBytes(std::span(t.serverRandom).first(t.serverRandom.size() - downgradeMarkerTls12.size())); !r)
    return fail(Failure::withAlert(AlertDescription::internalError, r.error().message));
  std::ranges::copy(downgradeMarkerTls12, t.serverRandom.end() - downgradeMarkerTls12.size());
  std::ranges::copy(hello.random, t.clientRandom.begin());

  if (hello.renegotiationInfo && !hello.renegotiationInfo->empty())
    return fail(handshakeFailure("tls: initial handshake had non-empty renegotiation extension"));
  t.secureRenegotiation = hello.renegotiationInfo.has_value() || hello.cipherSuites.contains(emptyRenegotiationInfoScsv);
  t.extendedMasterSecret = hello.extendedMasterSecret;
  t.clientTicketExtension = hello.sessionTicket.has_value();

  auto alpn = chooseAlpn(hello);
  if (auto* f = std::get_if<Failure>(&alpn)) return fail(std::move(*f));
  negotiated_.alpn = std::get<std::string>(alpn);
  if (hello.serverName)
    negotiated_.serverName.assign(reinterpret_cast<const char*>(hello.serverName->data()), hello.serverName->size());

  t.ecdheUsable = ecdheUsable12(hello);

  if (config_.tickets && hello.sessionTicket && !hello.sessionTicket->empty()) {
    const KeyPair& key = *config_.keyPair;
    const bool usable = t.ecdheUsable;
    auto fits = [&hello, &key, usable](uint16_t suite) {
      return hello.cipherSuites.contains(suite) && suiteFits12(suite, key, usable);
    };
    ResumeDecision12 r = config_.tickets->resume12(*hello.sessionTicket, hello, fits);
    if (r.failure) return fail(std::move(*r.failure));
    if (r.session) return resumeTls12(hello, std::move(*r.session));
  }

  std::optional<uint16_t> suite =
      chooseSuite12(hello.cipherSuites, *config_.keyPair, t.ecdheUsable, config_.aesHardware);
  if (!suite) return fail(handshakeFailure("tls: no cipher suite supported by both client and server"));

  // RFC 7507: a client that retried with a lower version than it supports
  // while we could have spoken its best one is being downgraded.
  if (hello.cipherSuites.contains(fallbackScsv) && hello.legacyVersion < versionTls13)
    return fail(Failure::withAlert(AlertDescription::inappropriateFallback,
                                   "tls: client using inappropriate protocol fallback"));
  return sendServerFlight12(hello, *suite);
}

ServerHello12Fields ServerHandshake::serverHello12(const ClientHello& hello) {
  Tls12& t = tls12();
  ServerHello12Fields f;
  f.random = t.serverRandom;
  f.suite = t.suite->id;
  f.renegotiationInfo = t.secureRenegotiation;
  f.extendedMasterSecret = t.extendedMasterSecret;
  f.alpn = negotiated_.alpn;
  f.ecPointFormats = t.ecdheUsable && hello.ecPointFormats.has_value();
  // The extension promises a NewSessionTicket (RFC 5077 3.2).
  f.sessionTicket = config_.tickets != nullptr && t.clientTicketExtension;
  return f;
}

Wait ServerHandshake::sendServerFlight12(const ClientHello& hello, uint16_t suite) {
  Tls12& t = tls12();
  t.suite = findSuite12(suite);
  negotiated_.cipherSuite = suite;

  // The curve is the client's choice among ours (ECDHE usable means there is one).
  std::optional<NamedGroup> group = chooseGroup12(hello);
  if (!group) return fail(handshakeFailure("tls: no ECDHE curve supported by both client and server"));
  Result<SignatureScheme> scheme =
      chooseSignatureScheme(*config_.keyPair, versionTls12, hello.signatureAlgorithms);
  if (!scheme) return fail(handshakeFailure(scheme.error().message));
  if (!schemeFitsSuite(*scheme, *t.suite))
    return fail(handshakeFailure("tls: certificate cannot be used with the selected cipher suite"));
  Result<KeyShare> share = KeyShare::generate(*group);
  if (!share) return fail(handshakeFailure(share.error().message));
  t.keyShare = std::move(*share);
  negotiated_.group = static_cast<uint16_t>(*group);

  const std::vector<uint8_t> params = serverKeyExchangeParams(static_cast<uint16_t>(*group), t.keyShare.publicKey());
  // The signature covers both randoms and the parameters (RFC 8422 5.4).
  std::vector<uint8_t> signed_(t.clientRandom.begin(), t.clientRandom.end());
  signed_.insert(signed_.end(), t.serverRandom.begin(), t.serverRandom.end());
  signed_.insert(signed_.end(), params.begin(), params.end());
  Result<std::vector<uint8_t>> signature = signMessage(config_.keyPair->privateKey.get(), *scheme, signed_);
  if (!signature) return fail(handshakeFailure(signature.error().message));

  t.transcript = Transcript(t.suite->prfHash);
  t.transcript.add(hello.message);
  // A full handshake is never cached, so the session ID is empty.
  for (const std::vector<uint8_t>& msg :
       {encodeServerHello12(serverHello12(hello)), encodeCertificate12(config_.keyPair->chain),
        encodeServerKeyExchange(params, *scheme, *signature), encodeServerHelloDone()}) {
    records_.writeHandshake(msg);
    t.transcript.add(msg);
  }
  state_ = State::readClientKeyExchange12;
  message_.reset();
  return Wait::flush;
}

Wait ServerHandshake::doClientKeyExchange12() {
  Tls12& t = tls12();
  if (message_->type != static_cast<uint8_t>(HandshakeType::clientKeyExchange))
    return unexpectedMessage(HandshakeType::clientKeyExchange);
  const Failure invalid = handshakeFailure("tls: invalid ClientKeyExchange message");
  std::optional<std::span<const uint8_t>> point = decodeClientKeyExchange(message_->body);
  if (!point) return fail(invalid);
  Result<Secret> preMaster = t.keyShare.agree(*point);
  if (!preMaster) return fail(invalid);
  t.keyShare = KeyShare();
  t.transcript.add(message_->bytes);

  const HashKind hash = t.suite->prfHash;
  // With extended master secret the session is bound to the whole
  // handshake so far, not only the randoms (RFC 7627 4).
  Result<Secret> master = Error{};
  if (t.extendedMasterSecret) {
    const Result<HashValue> sessionHash = t.transcript.current();
    if (!sessionHash) return failInternal(sessionHash.error());
    master = extendedMasterSecret12(hash, preMaster->bytes(), *sessionHash);
  } else {
    master = masterSecret12(hash, preMaster->bytes(), t.clientRandom, t.serverRandom);
  }
  if (!master) return failInternal(master.error());
  t.masterSecret = std::move(*master);
  // The client's change_cipher_spec comes next; nothing may be buffered
  // before it under the old keys.
  if (records_.handshakeInputPending()) return fail(Failure::local(AlertDescription::unexpectedMessage));
  if (!installKeys12(false)) return keysNotInstalled();
  const Result<HashValue> transcriptHash = t.transcript.current();
  if (!transcriptHash) return failInternal(transcriptHash.error());
  const auto expected = finishedVerifyData12(hash, t.masterSecret, true, *transcriptHash);
  if (!expected) return failInternal(expected.error());
  t.expectedFinished = *expected;
  state_ = State::readClientFinished12;
  message_.reset();
  return Wait::readMessage;
}

Wait ServerHandshake::doClientFinished12() {
  Tls12& t = tls12();
  if (message_->type != static_cast<uint8_t>(HandshakeType::finished)) return unexpectedMessage(HandshakeType::finished);
  const bool resumed = negotiated_.resumed;
  if (!constantTimeEqual(message_->body, t.expectedFinished))
    return fail(handshakeFailure("tls: client's Finished message is incorrect"));
  if (records_.handshakeInputPending()) return fail(Failure::local(AlertDescription::unexpectedMessage));

  if (!resumed) {
    // The server's Finished (and the ticket before it) follow the client's.
    t.transcript.add(message_->bytes);
    if (config_.tickets && t.clientTicketExtension) {
      Result<std::vector<uint8_t>> ticket =
          config_.tickets->ticket12(t.suite->id, t.masterSecret, t.extendedMasterSecret, std::nullopt);
      if (!ticket) return fail(Failure::withAlert(AlertDescription::internalError, ticket.error().message));
      records_.writeHandshake(*ticket);
      t.transcript.add(*ticket);
    }
    records_.writeChangeCipherSpec();
    if (!installKeys12(true)) return keysNotInstalled();
    const Result<HashValue> transcriptHash = t.transcript.current();
    if (!transcriptHash) return failInternal(transcriptHash.error());
    const auto verify = finishedVerifyData12(t.suite->prfHash, t.masterSecret, false, *transcriptHash);
    if (!verify) return failInternal(verify.error());
    records_.writeHandshake(encodeFinished(*verify));
  }
  t.masterSecret.wipe();
  records_.setHandshakeComplete();
  state_ = State::done;
  message_.reset();
  return resumed ? Wait::done : Wait::flush;
}

Wait ServerHandshake::resumeTls12(const ClientHello& hello, Session12 session) {
  Tls12& t = tls12();
  t.suite = findSuite12(session.cipherSuite);
  if (!t.suite) return fail(Failure::local(AlertDescription::internalError));
  negotiated_.cipherSuite = t.suite->id;
  negotiated_.resumed = true;
  t.masterSecret = std::move(session.masterSecret);

  t.transcript = Transcript(t.suite->prfHash);
  t.transcript.add(hello.message);
  // The echoed session ID tells the client that its ticket was taken
  // (RFC 5077 3.4); a new ticket always follows.
  ServerHello12Fields fields = serverHello12(hello);
  fields.sessionId = hello.sessionId;
  fields.sessionTicket = true;
  const std::vector<uint8_t> serverHello = encodeServerHello12(fields);
  records_.writeHandshake(serverHello);
  t.transcript.add(serverHello);
  Result<std::vector<uint8_t>> ticket =
      config_.tickets->ticket12(t.suite->id, t.masterSecret, session.extendedMasterSecret, session.created);
  if (!ticket) return fail(Failure::withAlert(AlertDescription::internalError, ticket.error().message));
  records_.writeHandshake(*ticket);
  t.transcript.add(*ticket);

  records_.writeChangeCipherSpec();
  if (!installKeys12(true)) return keysNotInstalled();
  const HashKind hash = t.suite->prfHash;
  const Result<HashValue> beforeFinished = t.transcript.current();
  if (!beforeFinished) return failInternal(beforeFinished.error());
  const auto verify = finishedVerifyData12(hash, t.masterSecret, false, *beforeFinished);
  if (!verify) return failInternal(verify.error());
  const std::vector<uint8_t> finished = encodeFinished(*verify);
  records_.writeHandshake(finished);
  t.transcript.add(finished);
  const Result<HashValue> afterFinished = t.transcript.current();
  if (!afterFinished) return failInternal(afterFinished.error());
  const auto expected = finishedVerifyData12(hash, t.masterSecret, true, *afterFinished);
  if (!expected) return failInternal(expected.error());
  t.expectedFinished = *expected;
  if (records_.handshakeInputPending()) return fail(Failure::local(AlertDescription::unexpectedMessage));
  if (!installKeys12(false)) return keysNotInstalled();
  state_ = State::readClientFinished12;
  message_.reset();
  return Wait::flush;
}

bool ServerHandshake::installKeys12(bool write) {
  Tls12& t = tls12();
  // The key block (RFC 5246 6.3): client MAC key, server MAC key, client
  // key, server key, client IV, server IV.
  const KeyBlockLayout12 layout = keyBlockLayout(t.suite->cipher);
  std::array<uint8_t, maxKeyBlock12> block{};
  const size_t size = 2 * (layout.macKey + layout.key + layout.fixedIv);
  std::array<uint8_t, 64> seed;
  std::ranges::copy(t.serverRandom, seed.begin());
  std::ranges::copy(t.clientRandom, seed.begin() + 32);
  if (!prf12(t.suite->prfHash, t.masterSecret.bytes(), "key expansion", seed, std::span(block).first(size)))
    return false;

  const std::span<const uint8_t> all(block.data(), size);
  const size_t side = write ? 1 : 0;  // the server writes with the server's keys
  Keys12 keys;
  keys.macKey = all.subspan(side * layout.macKey, layout.macKey);
  keys.key = all.subspan(2 * layout.macKey + side * layout.key, layout.key);
  keys.fixedIv = all.subspan(2 * (layout.macKey + layout.key) + side * layout.fixedIv, layout.fixedIv);
  const bool ok = write ? records_.installWriteKeys12(*t.suite, keys) : records_.installReadKeys12(*t.suite, keys);
  OPENSSL_cleanse(block.data(), block.size());
  return ok;
}

}  // namespace lantrel::tls
