// The TLS 1.3 states of the server handshake (RFC 8446 2, 4).
#include <algorithm>
#include <array>

#include "transport/tls/handshake_messages.h"
#include "transport/tls/hybrid_key_share.h"
#include "transport/tls/negotiation.h"
#include "transport/tls/server_handshake.h"

namespace lantrel::tls {

namespace {

// Builds a failure that carries an internal_error alert with the given message; keyExchange13 uses
// it when its own key share cannot be generated.
Failure internalError(const std::string& message) {
  return Failure::withAlert(AlertDescription::internalError, message);
}

}  // namespace

// Checks the ClientHello, picks the suite and group, and then takes one of two paths: if the
// client already sent a share for that group it goes on at once through continueTls13; otherwise
// it answers with a single HelloRetryRequest and waits for a second ClientHello.
ServerHandshake::Step ServerHandshake::startTls13(const ClientHello& hello) {
  Tls13& t = tls13();
  // A TLS 1.3 client has to offer the supported_versions extension; without it this path rejects
  // the hello with illegal_parameter.
  if (!hello.supportedVersions)
    return fail(Failure::withAlert(AlertDescription::illegalParameter,
                                   "tls: client used the legacy version field to negotiate TLS 1.3"));
  // The fallback signalling suite needs no check: TLS 1.3 is our highest version.
  if (hello.compressionMethods.size() != 1 || hello.compressionMethods[0] != 0)
    return fail(Failure::withAlert(AlertDescription::illegalParameter,
                                   "tls: TLS 1.3 client supports illegal compression methods"));
  // An initial handshake may carry only an empty renegotiation_info, the same rule the TLS 1.2
  // path applies.
  if (hello.renegotiationInfo && !hello.renegotiationInfo->empty())
    return fail(Failure::withAlert(AlertDescription::handshakeFailure,
                                   "tls: initial handshake had non-empty renegotiation extension"));
  // 0-RTT is never accepted.
  if (hello.earlyData)
    return fail(Failure::withAlert(AlertDescription::unsupportedExtension, "tls: client sent unexpected early data"));

  // Unlike the TLS 1.2 choice, the suite does not depend on the key pair, because in TLS 1.3 the
  // suite does not fix the kind of certificate.
  std::optional<uint16_t> suite = chooseSuite13(hello.cipherSuites, config_.aesHardware);
  if (!suite)
    return fail(Failure::withAlert(AlertDescription::handshakeFailure,
                                   "tls: no cipher suite supported by both client and server"));
  // The transcript hash is fixed by the suite, so the transcript has to be created here, before
  // the first ClientHello or its message_hash goes into it.
  t.suite = findSuite13(*suite);
  t.transcript = Transcript(t.suite->hash);

  // chooseGroup13 either fails or names a group, and its share field says whether the client
  // already sent a key share for that group.
  auto choice = chooseGroup13(hello);
  if (auto* f = std::get_if<Failure>(&choice)) return fail(std::move(*f));
  const GroupChoice& group = std::get<GroupChoice>(choice);
  t.group = group.group;
  if (group.share) return continueTls13(hello);

  // No usable share: one HelloRetryRequest for the chosen group. The first
  // ClientHello enters the transcript as its hash (RFC 8446 4.4.1), and is
  // kept to check the second one against.
  t.firstHello.assign(hello.message.begin(), hello.message.end());
  // On the retry path the first ClientHello is digested with the suite's hash and recorded as a
  // message_hash message in its place.
  Result<HashValue> firstHash = digest(t.suite->hash, hello.message);
  if (!firstHash) return failInternal(firstHash.error());
  t.transcript.add(messageHash(*firstHash));
  // The HelloRetryRequest echoes the client's session ID and names the suite and t.group.
  // doSecondClientHello later checks the second hello's only share against that same t.group.
  std::vector<uint8_t> retry = encodeHelloRetryRequest(hello.sessionId, t.suite->id, static_cast<uint16_t>(t.group));
  t.transcript.add(retry);
  records_.writeHandshake(retry);
  negotiated_.helloRetry = true;
  // The change_cipher_spec is a separate state, so it goes out as its own write after this flush.
  state_ = State::writeHelloRetryChangeCipherSpec;
  message_.reset();
  return Wait::flush;
}

// Setting changeCipherSpecSent keeps doServerHello13 from sending a second change_cipher_spec.
Wait ServerHandshake::doHelloRetryChangeCipherSpec() {
  // Its own write, right after the HelloRetryRequest (RFC 8446 D.4).
  records_.writeChangeCipherSpec();
  tls13().changeCipherSpecSent = true;
  state_ = State::readSecondClientHello;
  return Wait::flush;
}

ServerHandshake::Step ServerHandshake::doSecondClientHello() {
  Tls13& t = tls13();
  if (message_->type != static_cast<uint8_t>(HandshakeType::clientHello))
    return unexpectedMessage(HandshakeType::clientHello);
  // A second hello that cannot be decoded is the client's fault, but the stored first hello was
  // decoded once already, so a failure there is treated as internal_error.
  std::optional<ClientHello> second = decodeClientHello(message_->bytes);
  if (!second) return fail(Failure::local(AlertDescription::unexpectedMessage));
  std::optional<ClientHello> first = decodeClientHello(t.firstHello);
  if (!first) return fail(Failure::local(AlertDescription::internalError));

  // The retry asked for exactly one share in exactly t.group; a missing share, extra shares or a
  // different group are all rejected.
  if (!second->keyShares || second->keyShares->size() != 1)
    return fail(Failure::withAlert(AlertDescription::illegalParameter,
                                   "tls: client didn't send one key share in second ClientHello"));
  if ((*second->keyShares)[0].group != static_cast<uint16_t>(t.group))
    return fail(Failure::withAlert(AlertDescription::illegalParameter,
                                   "tls: client sent unexpected key share in second ClientHello"));
  if (second->earlyData)
    return fail(Failure::withAlert(AlertDescription::illegalParameter,
                                   "tls: client indicated early data in second ClientHello"));
  if (clientHelloChanged(*first, *second))
    return fail(Failure::withAlert(AlertDescription::illegalParameter,
                                   "tls: client illegally modified second ClientHello"));
  // The transcript now holds the message_hash and the HelloRetryRequest, and continueTls13 appends
  // this second hello after them.
  return continueTls13(*second);
}

// Shared by both paths. The first key share whose group equals t.group is the one used for the key
// exchange.
ServerHandshake::Step ServerHandshake::continueTls13(const ClientHello& hello) {
  Tls13& t = tls13();
  std::span<const uint8_t> share;
  for (const KeyShareEntry& e : *hello.keyShares)
    if (e.group == static_cast<uint16_t>(t.group)) {
      share = e.keyExchange;
      break;
    }
  // The key exchange runs before ALPN or resumption is decided, so a bad client share fails the
  // handshake first.
  if (auto f = keyExchange13(share)) return fail(std::move(*f));

  auto alpn = chooseAlpn(hello);
  if (auto* f = std::get_if<Failure>(&alpn)) return fail(std::move(*f));
  negotiated_.alpn = std::get<std::string>(alpn);
  if (hello.quicTransportParameters)
    return fail(Failure::withAlert(AlertDescription::unsupportedExtension,
                                   "tls: client sent an unexpected quic_transport_parameters extension"));

  // resume13 receives the transcript before this ClientHello is added, so it is either empty or
  // holds the message_hash and HelloRetryRequest. On success t.psk holds the key and its identity
  // index.
  if (config_.tickets) {
    ResumeDecision13 r = config_.tickets->resume13(hello, *t.suite, t.transcript);
    if (r.failure) return fail(std::move(*r.failure));
    t.psk = std::move(r.psk);
  }
  t.transcript.add(hello.message);

  // The ClientHello precedes a key change, so it must end its record
  // (RFC 8446 5.1).
  if (records_.handshakeInputPending()) return fail(Failure::local(AlertDescription::unexpectedMessage));
  // Only a certificate handshake signs anything. With a PSK, doEncryptedExtensions13 skips
  // Certificate and CertificateVerify, so no scheme is needed.
  if (!t.psk) {
    if (!hello.signatureAlgorithms) return fail(Failure::local(AlertDescription::missingExtension));
    Result<SignatureScheme> s = chooseSignatureScheme(*config_.keyPair, versionTls13, hello.signatureAlgorithms);
    if (!s) return fail(Failure::withAlert(AlertDescription::handshakeFailure, s.error().message));
    t.scheme = *s;
  }
  // What the server's flight needs from the ClientHello, which is gone by
  // the time advance() returns.
  t.sessionId.assign(hello.sessionId.begin(), hello.sessionId.end());
  // pskDheKe decides in doTicket13 whether a ticket is issued. A client that did not list
  // psk_dhe_ke gets none.
  t.pskDheKe = hello.pskModes && std::ranges::find(*hello.pskModes, static_cast<uint8_t>(PskMode::pskDheKe)) !=
                                     hello.pskModes->end();
  if (hello.serverName)
    negotiated_.serverName.assign(reinterpret_cast<const char*>(hello.serverName->data()), hello.serverName->size());
  state_ = State::writeServerHello13;
  return std::nullopt;
}

// Fills t.serverShare and t.sharedSecret and returns no failure on success. Hybrid groups are
// handed whole to hybridKeyExchange. Other groups generate a fresh key pair, and a client share
// that the agreement rejects yields illegal_parameter.
std::optional<Failure> ServerHandshake::keyExchange13(std::span<const uint8_t> clientShare) {
  Tls13& t = tls13();
  if (isHybridGroup(t.group)) return hybridKeyExchange(t.group, clientShare, t.serverShare, t.sharedSecret);
  Result<KeyShare> mine = KeyShare::generate(t.group);
  if (!mine) return internalError(mine.error().message);
  Result<Secret> shared = mine->agree(clientShare);
  if (!shared) return Failure::withAlert(AlertDescription::illegalParameter, "tls: invalid client key share");
  t.serverShare.assign(mine->publicKey().begin(), mine->publicKey().end());
  t.sharedSecret = std::move(*shared);
  return std::nullopt;
}

// The server's flight: ServerHello, then under the handshake keys
// EncryptedExtensions, Certificate and CertificateVerify (unless resumed),
// Finished, and under the application keys the ticket, all in one write.

ServerHandshake::Step ServerHandshake::doServerHello13() {
  Tls13& t = tls13();
  // A fresh 32-byte random. Unlike startTls12, no downgrade marker is written into its last bytes.
  std::array<uint8_t, 32> random;
  if (auto r = randomBytes(random); !r) return failInternal(r.error());

  ServerHelloFields fields;
  fields.random = random;
  fields.sessionId = t.sessionId;
  fields.suite = t.suite->id;
  fields.group = static_cast<uint16_t>(t.group);
  fields.keyShare = t.serverShare;
  // selectedIdentity is set only when resume13 accepted a PSK, telling the client which of its
  // offered identities was taken.
  if (t.psk) fields.selectedIdentity = t.psk->identityIndex;
  std::vector<uint8_t> serverHello = encodeServerHello(fields);
  records_.writeHandshake(serverHello);
  t.transcript.add(serverHello);
  // Middlebox compatibility (RFC 8446 D.4), unless the HelloRetryRequest
  // already had one.
  if (!t.changeCipherSpecSent) {
    records_.writeChangeCipherSpec();
    t.changeCipherSpecSent = true;
  }

  const HashKind hash = t.suite->hash;
  // The PSK is wiped right after it is consumed and before the result is checked, so it does not
  // outlive a failure either.
  Result<EarlySecret> early = t.psk ? EarlySecret::fromPsk(hash, t.psk->psk.bytes()) : EarlySecret::withoutPsk(hash);
  if (t.psk) t.psk->psk.wipe();
  if (!early) return failInternal(early.error());
  // The ECDHE or hybrid shared secret is likewise wiped immediately after it is mixed into the
  // handshake secret.
  Result<HandshakeSecret> handshake = std::move(*early).handshakeSecret(t.sharedSecret.bytes());
  t.sharedSecret.wipe();
  if (!handshake) return failInternal(handshake.error());
  // Both handshake traffic secrets come from the transcript hash through ServerHello. That is why
  // continueTls13 refused input still pending after the ClientHello: this is where read keys
  // change.
  const Result<HashValue> helloHash = t.transcript.current();
  if (!helloHash) return failInternal(helloHash.error());
  Result<Secret> client = handshake->clientTrafficSecret(*helloHash);
  if (!client) return failInternal(client.error());
  Result<Secret> server = handshake->serverTrafficSecret(*helloHash);
  if (!server) return failInternal(server.error());
  if (!records_.installWriteKeys(*t.suite, *server) || !records_.installReadKeys(*t.suite, *client))
    return keysNotInstalled();
  // handshakeSecret is later turned into the master secret, serverHandshakeSecret keys the
  // server's Finished, and clientHandshakeSecret keys the expected client Finished.
  t.handshakeSecret = std::move(*handshake);
  t.clientHandshakeSecret = std::move(*client);
  t.serverHandshakeSecret = std::move(*server);
  state_ = State::writeEncryptedExtensions13;
  return std::nullopt;
}

ServerHandshake::Step ServerHandshake::doEncryptedExtensions13() {
  Tls13& t = tls13();
  const std::vector<uint8_t> msg = encodeEncryptedExtensions(negotiated_.alpn);
  records_.writeHandshake(msg);
  t.transcript.add(msg);
  // A resumed handshake goes straight to Finished, skipping Certificate and CertificateVerify.
  state_ = t.psk ? State::writeServerFinished13 : State::writeCertificate13;
  return std::nullopt;
}

ServerHandshake::Step ServerHandshake::doCertificate13() {
  Tls13& t = tls13();
  std::vector<uint8_t> msg = encodeCertificate(config_.keyPair->chain);
  records_.writeHandshake(msg);
  t.transcript.add(msg);
  // CertificateVerify signs the transcript hash taken through the Certificate message, so the
  // Certificate has to be added to the transcript first.
  const Result<HashValue> certificateHash = t.transcript.current();
  if (!certificateHash) return failInternal(certificateHash.error());
  Result<std::vector<uint8_t>> signature =
      signMessage(config_.keyPair->privateKey.get(), *t.scheme, certificateVerifyInput(*certificateHash));
  if (!signature) return failInternal(signature.error());
  msg = encodeCertificateVerify(*t.scheme, *signature);
  records_.writeHandshake(msg);
  t.transcript.add(msg);
  state_ = State::writeServerFinished13;
  return std::nullopt;
}

ServerHandshake::Step ServerHandshake::doServerFinished13() {
  Tls13& t = tls13();
  const HashKind hash = t.suite->hash;
  const Result<HashValue> beforeFinished = t.transcript.current();
  if (!beforeFinished) return failInternal(beforeFinished.error());
  // The server's handshake secret is needed only for this Finished and is wiped at once, even if
  // the computation failed.
  const Result<HashValue> verify = finishedVerifyData(hash, t.serverHandshakeSecret, *beforeFinished);
  t.serverHandshakeSecret.wipe();
  if (!verify) return failInternal(verify.error());
  const std::vector<uint8_t> msg = encodeFinished(verify->bytes());
  records_.writeHandshake(msg);
  t.transcript.add(msg);

  // The handshake secret is consumed to make the master secret, and the now-empty optional is
  // reset.
  Result<MasterSecret> master = std::move(*t.handshakeSecret).masterSecret();
  t.handshakeSecret.reset();
  if (!master) return failInternal(master.error());
  // The application secrets and the expected client Finished all use the hash through the server's
  // Finished. Because no client certificate is requested, nothing else comes between the two
  // Finished messages.
  const Result<HashValue> finishedHash = t.transcript.current();
  if (!finishedHash) return failInternal(finishedHash.error());
  Result<Secret> client = master->clientTrafficSecret(*finishedHash);
  if (!client) return failInternal(client.error());
  const Result<Secret> server = master->serverTrafficSecret(*finishedHash);
  if (!server) return failInternal(server.error());
  Result<HashValue> expected = finishedVerifyData(hash, t.clientHandshakeSecret, *finishedHash);
  if (!expected) return failInternal(expected.error());
  // Only the write direction moves to application keys here. Reading stays on the client handshake
  // keys until doClientFinished has verified the client's Finished.
  if (!records_.installWriteKeys(*t.suite, *server)) return keysNotInstalled();
  t.clientApplicationSecret = std::move(*client);
  t.expectedClientFinished = *expected;
  t.masterSecret = std::move(*master);
  state_ = State::writeTicket13;
  return std::nullopt;
}

Wait ServerHandshake::doTicket13() {
  Tls13& t = tls13();
  // No client certificates are asked for, so the client's Finished is known
  // now and the ticket can go out in this flight.
  if (config_.tickets && t.pskDheKe) {
    // The resumption secret needs the hash through the client's Finished, which is predicted from
    // expectedClientFinished. The work is done on a clone so the real transcript does not gain a
    // message the client has not yet sent.
    Result<Transcript> withFinished = t.transcript.clone();
    if (!withFinished) return failInternal(withFinished.error());
    withFinished->add(encodeFinished(t.expectedClientFinished.bytes()));
    const Result<HashValue> clientFinishedHash = withFinished->current();
    if (!clientFinishedHash) return failInternal(clientFinishedHash.error());
    const Result<Secret> resumption = t.masterSecret->resumptionSecret(*clientFinishedHash);
    if (!resumption) return failInternal(resumption.error());
    Result<std::vector<uint8_t>> ticket = config_.tickets->ticket13(*t.suite, *resumption);
    if (!ticket) return failInternal(ticket.error());
    // An empty ticket from ticket13 is skipped rather than written.
    if (!ticket->empty()) records_.writeHandshake(*ticket);
  }
  t.masterSecret.reset();

  negotiated_.cipherSuite = t.suite->id;
  negotiated_.group = static_cast<uint16_t>(t.group);
  // resumed is reported only when a PSK was accepted, and not merely because the client offered
  // one.
  negotiated_.resumed = t.psk.has_value();
  state_ = State::readClientFinished;
  message_.reset();
  return Wait::flush;
}

Wait ServerHandshake::doClientFinished() {
  Tls13& t = tls13();
  if (message_->type != static_cast<uint8_t>(HandshakeType::finished)) return unexpectedMessage(HandshakeType::finished);
  // A mismatch is answered with decrypt_error. The comparison is constant-time, so its timing does
  // not reveal how many leading bytes matched.
  if (!constantTimeEqual(message_->body, t.expectedClientFinished.bytes()))
    return fail(Failure::withAlert(AlertDescription::decryptError, "tls: invalid client finished hash"));
  if (records_.handshakeInputPending()) return fail(Failure::local(AlertDescription::unexpectedMessage));
  // Only after the Finished checks out does the read side switch to application keys; after that
  // both client secrets are wiped.
  if (!records_.installReadKeys(*t.suite, t.clientApplicationSecret))
    return keysNotInstalled();
  t.clientHandshakeSecret.wipe();
  t.clientApplicationSecret.wipe();
  records_.setHandshakeComplete();
  state_ = State::done;
  message_.reset();
  return Wait::done;
}

}  // namespace lantrel::tls
