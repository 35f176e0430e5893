// The TLS 1.3 states of the server handshake (RFC 8446 2, 4).
#include <algorithm>
#include <array>

#include "transport/tls/handshake_messages.h"
#include "transport/tls/hybrid_key_share.h"
#include "transport/tls/negotiation.h"
#include "transport/tls/server_handshake.h"

namespace lantrel::tls {

namespace {

Failure internalError(const std::string& message) {
  return Failure::withAlert(AlertDescription::internalError, message);
}

}  // namespace

Wait ServerHandshake::startTls13(const ClientHello& hello) {
  if (!hello.supportedVersions)
    return fail(Failure::withAlert(AlertDescription::illegalParameter,
                                   "tls: client used the legacy version field to negotiate TLS 1.3"));
  // The fallback signalling suite needs no check: TLS 1.3 is our highest version.
  if (hello.compressionMethods.size() != 1 || hello.compressionMethods[0] != 0)
    return fail(Failure::withAlert(AlertDescription::illegalParameter,
                                   "tls: TLS 1.3 client supports illegal compression methods"));
  if (hello.renegotiationInfo && !hello.renegotiationInfo->empty())
    return fail(Failure::withAlert(AlertDescription::handshakeFailure,
                                   "tls: initial handshake had non-empty renegotiation extension"));
  // 0-RTT is never accepted.
  if (hello.earlyData)
    return fail(Failure::withAlert(AlertDescription::unsupportedExtension, "tls: client sent unexpected early data"));

  std::optional<uint16_t> suite = chooseSuite13(hello.cipherSuites, config_.aesHardware);
  if (!suite)
    return fail(Failure::withAlert(AlertDescription::handshakeFailure,
                                   "tls: no cipher suite supported by both client and server"));
  suite_ = findSuite13(*suite);
  transcript_ = Transcript(suite_->hash);

  auto choice = chooseGroup13(hello);
  if (auto* f = std::get_if<Failure>(&choice)) return fail(std::move(*f));
  const GroupChoice& group = std::get<GroupChoice>(choice);
  group_ = group.group;
  if (group.share) return continueTls13(hello);

  // No usable share: one HelloRetryRequest for the chosen group. The first
  // ClientHello enters the transcript as its hash (RFC 8446 4.4.1), and is
  // kept to check the second one against.
  firstHello_.assign(hello.message.begin(), hello.message.end());
  transcript_.add(messageHash(suite_->hash, hello.message));
  std::vector<uint8_t> retry = encodeHelloRetryRequest(hello.sessionId, suite_->id, static_cast<uint16_t>(group_));
  transcript_.add(retry);
  records_.writeHandshake(retry);
  negotiated_.helloRetry = true;
  state_ = State::writeHelloRetryChangeCipherSpec;
  message_.reset();
  return Wait::flush;
}

Wait ServerHandshake::doHelloRetryChangeCipherSpec() {
  // Its own write, right after the HelloRetryRequest (RFC 8446 D.4).
  records_.writeChangeCipherSpec();
  changeCipherSpecSent_ = true;
  state_ = State::readSecondClientHello;
  return Wait::flush;
}

Wait ServerHandshake::doSecondClientHello() {
  if (message_->type != static_cast<uint8_t>(HandshakeType::clientHello))
    return unexpectedMessage(HandshakeType::clientHello);
  std::optional<ClientHello> second = decodeClientHello(message_->bytes);
  if (!second) return fail(Failure::local(AlertDescription::unexpectedMessage));
  std::optional<ClientHello> first = decodeClientHello(firstHello_);
  if (!first) return fail(Failure::local(AlertDescription::internalError));

  if (!second->keyShares || second->keyShares->size() != 1)
    return fail(Failure::withAlert(AlertDescription::illegalParameter,
                                   "tls: client didn't send one key share in second ClientHello"));
  if ((*second->keyShares)[0].group != static_cast<uint16_t>(group_))
    return fail(Failure::withAlert(AlertDescription::illegalParameter,
                                   "tls: client sent unexpected key share in second ClientHello"));
  if (second->earlyData)
    return fail(Failure::withAlert(AlertDescription::illegalParameter,
                                   "tls: client indicated early data in second ClientHello"));
  if (clientHelloChanged(*first, *second))
    return fail(Failure::withAlert(AlertDescription::illegalParameter,
                                   "tls: client illegally modified second ClientHello"));
  return continueTls13(*second);
}

Wait ServerHandshake::continueTls13(const ClientHello& hello) {
  std::span<const uint8_t> share;
  for (const KeyShareEntry& e : *hello.keyShares)
    if (e.group == static_cast<uint16_t>(group_)) {
      share = e.keyExchange;
      break;
    }
  if (auto f = keyExchange13(share)) return fail(std::move(*f));

  auto alpn = chooseAlpn(hello);
  if (auto* f = std::get_if<Failure>(&alpn)) return fail(std::move(*f));
  negotiated_.alpn = std::get<std::string>(alpn);
  if (hello.quicTransportParameters)
    return fail(Failure::withAlert(AlertDescription::unsupportedExtension,
                                   "tls: client sent an unexpected quic_transport_parameters extension"));

  if (config_.tickets) {
    Resumption13 r = config_.tickets->resume13(hello, *suite_, transcript_);
    if (r.failure) return fail(std::move(*r.failure));
    psk_ = std::move(r.psk);
  }
  transcript_.add(hello.message);
  return sendServerFlight13(hello);
}

std::optional<Failure> ServerHandshake::keyExchange13(std::span<const uint8_t> clientShare) {
  if (isHybridGroup(group_)) return hybridKeyExchange(group_, clientShare, serverShare_, sharedSecret_);
  Result<KeyShare> mine = KeyShare::generate(group_);
  if (!mine) return internalError(mine.error().message);
  Result<Secret> shared = mine->agree(clientShare);
  if (!shared) return Failure::withAlert(AlertDescription::illegalParameter, "tls: invalid client key share");
  serverShare_.assign(mine->publicKey().begin(), mine->publicKey().end());
  sharedSecret_ = std::move(*shared);
  return std::nullopt;
}

Wait ServerHandshake::sendServerFlight13(const ClientHello& hello) {
  // The ClientHello precedes a key change, so it must end its record
  // (RFC 8446 5.1).
  if (records_.handshakeInputPending()) return fail(Failure::local(AlertDescription::unexpectedMessage));

  std::optional<SignatureScheme> scheme;
  if (!psk_) {
    if (!hello.signatureAlgorithms) return fail(Failure::local(AlertDescription::missingExtension));
    Result<SignatureScheme> s = chooseSignatureScheme(*config_.keyPair, versionTls13, hello.signatureAlgorithms);
    if (!s) return fail(Failure::withAlert(AlertDescription::handshakeFailure, s.error().message));
    scheme = *s;
  }

  std::array<uint8_t, 32> random;
  if (auto r = randomBytes(random); !r) return fail(internalError(r.error().message));

  const HashKind hash = suite_->hash;
  ServerHelloFields fields;
  fields.random = random;
  fields.sessionId = hello.sessionId;
  fields.suite = suite_->id;
  fields.group = static_cast<uint16_t>(group_);
  fields.keyShare = serverShare_;
  if (psk_) fields.selectedIdentity = psk_->identityIndex;
  std::vector<uint8_t> serverHello = encodeServerHello(fields);
  records_.writeHandshake(serverHello);
  transcript_.add(serverHello);
  // Middlebox compatibility (RFC 8446 D.4), unless the HelloRetryRequest
  // already had one.
  if (!changeCipherSpecSent_) {
    records_.writeChangeCipherSpec();
    changeCipherSpecSent_ = true;
  }

  HandshakeSecret handshake =
      makeHandshakeSecret(makeEarlySecret(hash, psk_ ? psk_->psk.bytes() : std::span<const uint8_t>()),
                          sharedSecret_.bytes());
  sharedSecret_.wipe();
  if (psk_) psk_->psk.wipe();
  const HashValue helloHash = transcript_.current();
  clientHandshakeSecret_ = deriveSecret(hash, handshake.secret, "c hs traffic", helloHash);
  const Secret serverHandshake = deriveSecret(hash, handshake.secret, "s hs traffic", helloHash);
  if (!records_.installWriteKeys(*suite_, serverHandshake) ||
      !records_.installReadKeys(*suite_, clientHandshakeSecret_))
    return fail(Failure::local(AlertDescription::internalError));

  std::vector<uint8_t> msg = encodeEncryptedExtensions(negotiated_.alpn);
  records_.writeHandshake(msg);
  transcript_.add(msg);
  if (!psk_) {
    msg = encodeCertificate(config_.keyPair->chain);
    records_.writeHandshake(msg);
    transcript_.add(msg);
    Result<std::vector<uint8_t>> signature =
        signMessage(config_.keyPair->privateKey.get(), *scheme, certificateVerifyInput(transcript_.current()));
    if (!signature) return fail(internalError(signature.error().message));
    msg = encodeCertificateVerify(*scheme, *signature);
    records_.writeHandshake(msg);
    transcript_.add(msg);
  }
  msg = encodeFinished(finishedVerifyData(hash, serverHandshake, transcript_.current()).bytes());
  records_.writeHandshake(msg);
  transcript_.add(msg);

  MasterSecret master = makeMasterSecret(std::move(handshake));
  const HashValue finishedHash = transcript_.current();
  clientApplicationSecret_ = deriveSecret(hash, master.secret, "c ap traffic", finishedHash);
  const Secret serverApplication = deriveSecret(hash, master.secret, "s ap traffic", finishedHash);
  expectedClientFinished_ = finishedVerifyData(hash, clientHandshakeSecret_, finishedHash);
  if (!records_.installWriteKeys(*suite_, serverApplication))
    return fail(Failure::local(AlertDescription::internalError));

  // No client certificates are asked for, so the client's Finished is known
  // now and the ticket can go out in this flight.
  const bool pskDheKe = hello.pskModes && std::ranges::find(*hello.pskModes, static_cast<uint8_t>(PskMode::pskDheKe)) !=
                                              hello.pskModes->end();
  if (config_.tickets && pskDheKe) {
    Transcript withFinished = transcript_.clone();
    withFinished.add(encodeFinished(expectedClientFinished_.bytes()));
    const Secret resumption = deriveSecret(hash, master.secret, "res master", withFinished.current());
    Result<std::vector<uint8_t>> ticket = config_.tickets->ticket13(*suite_, resumption);
    if (!ticket) return fail(internalError(ticket.error().message));
    if (!ticket->empty()) records_.writeHandshake(*ticket);
  }

  negotiated_.cipherSuite = suite_->id;
  negotiated_.group = static_cast<uint16_t>(group_);
  negotiated_.resumed = psk_.has_value();
  if (hello.serverName)
    negotiated_.serverName.assign(reinterpret_cast<const char*>(hello.serverName->data()), hello.serverName->size());
  state_ = State::readClientFinished;
  message_.reset();
  return Wait::flush;
}

Wait ServerHandshake::doClientFinished() {
  if (message_->type != static_cast<uint8_t>(HandshakeType::finished)) return unexpectedMessage(HandshakeType::finished);
  if (!constantTimeEqual(message_->body, expectedClientFinished_.bytes()))
    return fail(Failure::withAlert(AlertDescription::decryptError, "tls: invalid client finished hash"));
  if (records_.handshakeInputPending()) return fail(Failure::local(AlertDescription::unexpectedMessage));
  if (!records_.installReadKeys(*suite_, clientApplicationSecret_))
    return fail(Failure::local(AlertDescription::internalError));
  clientHandshakeSecret_.wipe();
  clientApplicationSecret_.wipe();
  records_.setHandshakeComplete();
  state_ = State::done;
  message_.reset();
  return Wait::done;
}

}  // namespace lantrel::tls
