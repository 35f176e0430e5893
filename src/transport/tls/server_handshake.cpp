/*
 * Runs the server side of the handshake as a state machine: advance() dispatches on state_ to one
 * function per state until a state returns a Wait. Read states hold back until receive() supplies
 * a message. Every failure goes through fail(), which records the Failure and parks the machine in
 * the failed state.
 */
#include "transport/tls/server_handshake.h"

#include "transport/tls/negotiation.h"

namespace lantrel::tls {

ServerHandshake::ServerHandshake(RecordLayer& records, const HandshakeConfig& config)
    : records_(records), config_(config) {}

ServerHandshake::~ServerHandshake() = default;

Wait ServerHandshake::advance() {
  // An empty Step runs the next state in the same call, so the write states of one flight chain
  // without returning; a Wait ends the loop.
  for (;;) {
    Step step;
    switch (state_) {
      case State::readClientHello:
        // Until receive() sets message_, advance() returns readMessage again without changing
        // state.
        if (!message_) return Wait::readMessage;
        step = doClientHello();
        break;
      case State::writeHelloRetryChangeCipherSpec:
        step = doHelloRetryChangeCipherSpec();
        break;
      case State::readSecondClientHello:
        if (!message_) return Wait::readMessage;
        step = doSecondClientHello();
        break;
      case State::writeServerHello13:
        step = doServerHello13();
        break;
      case State::writeEncryptedExtensions13:
        step = doEncryptedExtensions13();
        break;
      case State::writeCertificate13:
        step = doCertificate13();
        break;
      case State::writeServerFinished13:
        step = doServerFinished13();
        break;
      case State::writeTicket13:
        step = doTicket13();
        break;
      case State::readClientFinished:
        if (!message_) return Wait::readMessage;
        step = doClientFinished();
        break;
      case State::readClientKeyExchange12:
        if (!message_) return Wait::readMessage;
        step = doClientKeyExchange12();
        break;
      case State::readClientFinished12:
        if (!message_) return Wait::readMessage;
        step = doClientFinished12();
        break;
      case State::done:
        return Wait::done;
      case State::failed:
        return Wait::error;
    }
    if (step) return *step;
  }
}

Wait ServerHandshake::fail(Failure failure) {
  failure_ = std::move(failure);
  state_ = State::failed;
  // Dropping the message means a failed handshake keeps no reference to the caller's buffer; every
  // later advance() returns error.
  message_.reset();
  return Wait::error;
}

Wait ServerHandshake::failInternal(const Error& error) {
  return fail(Failure::withAlert(AlertDescription::internalError, error.message));
}

Wait ServerHandshake::keysNotInstalled() {
  return fail(Failure::withAlert(AlertDescription::internalError, "tls: cannot install traffic keys"));
}

Wait ServerHandshake::unexpectedMessage(HandshakeType expected) {
  // message_ must still be set here, since the alert text names the type actually received.
  return fail(Failure::withAlert(AlertDescription::unexpectedMessage,
                                 "tls: received unexpected handshake message of type " +
                                     handshakeTypeName(message_->type) + " when waiting for " +
                                     handshakeTypeName(static_cast<uint8_t>(expected))));
}

ServerHandshake::Step ServerHandshake::doClientHello() {
  if (message_->type != static_cast<uint8_t>(HandshakeType::clientHello))
    return unexpectedMessage(HandshakeType::clientHello);
  std::optional<ClientHello> hello = decodeClientHello(message_->bytes);
  if (!hello) return fail(Failure::local(AlertDescription::unexpectedMessage));

  // Ticket keys are snapshotted once, before any version-specific work, so resumption checks and
  // issued tickets use the same keys; a snapshot error ends the handshake as aborted.
  if (config_.tickets)
    if (Result<void> r = config_.tickets->snapshotKeys(); !r) return fail(Failure::aborted(r.error().message));

  Result<uint16_t> version = chooseVersion(*hello, true);
  if (!version) return fail(Failure::withAlert(AlertDescription::protocolVersion, version.error().message));
  // The record layer learns the version before either start function queues records; version_ then
  // holds the matching state that tls13() or tls12() reads with std::get.
  records_.setVersion(*version);
  negotiated_.version = *version;
  if (*version == versionTls13) {
    version_.emplace<Tls13>();
    return startTls13(*hello);
  }
  version_.emplace<Tls12>();
  return startTls12(*hello);
}

}  // namespace lantrel::tls
