#include "transport/tls/server_handshake.h"

#include "transport/tls/negotiation.h"

namespace lantrel::tls {

ServerHandshake::ServerHandshake(RecordLayer& records, const HandshakeConfig& config)
    : records_(records), config_(config) {}

ServerHandshake::~ServerHandshake() = default;

Wait ServerHandshake::advance() {
  for (;;) {
    switch (state_) {
      case State::readClientHello:
        if (!message_) return Wait::readMessage;
        return doClientHello();
      case State::writeHelloRetryChangeCipherSpec:
        return doHelloRetryChangeCipherSpec();
      case State::readSecondClientHello:
        if (!message_) return Wait::readMessage;
        return doSecondClientHello();
      case State::readClientFinished:
        if (!message_) return Wait::readMessage;
        return doClientFinished();
      case State::readClientKeyExchange12:
        if (!message_) return Wait::readMessage;
        return doClientKeyExchange12();
      case State::readClientFinished12:
        if (!message_) return Wait::readMessage;
        return doClientFinished12();
      case State::done:
        return Wait::done;
      case State::failed:
        return Wait::error;
    }
  }
}

Wait ServerHandshake::fail(Failure failure) {
  failure_ = std::move(failure);
  state_ = State::failed;
  message_.reset();
  return Wait::error;
}

Wait ServerHandshake::unexpectedMessage(HandshakeType expected) {
  return fail(Failure::withAlert(AlertDescription::unexpectedMessage,
                                 "tls: received unexpected handshake message of type " +
                                     handshakeTypeName(message_->type) + " when waiting for " +
                                     handshakeTypeName(static_cast<uint8_t>(expected))));
}

Wait ServerHandshake::doClientHello() {
  if (message_->type != static_cast<uint8_t>(HandshakeType::clientHello))
    return unexpectedMessage(HandshakeType::clientHello);
  std::optional<ClientHello> hello = decodeClientHello(message_->bytes);
  if (!hello) return fail(Failure::local(AlertDescription::unexpectedMessage));

  if (config_.tickets)
    if (Result<void> r = config_.tickets->snapshotKeys(); !r) return fail(Failure::aborted(r.error().message));

  Result<uint16_t> version = chooseVersion(*hello, true);
  if (!version) return fail(Failure::withAlert(AlertDescription::protocolVersion, version.error().message));
  records_.setVersion(*version);
  negotiated_.version = *version;
  return *version == versionTls13 ? startTls13(*hello) : startTls12(*hello);
}

}  // namespace lantrel::tls
