// Alerts and the failures that end a TLS connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "transport/result.h"
#include "transport/tls/tls_types.h"

namespace lantrel::tls {

// alertText: the fixed text of an alert ("close notify", "bad record MAC"),
// or "alert(N)" for a number without one.
std::string alertText(uint8_t alert);

// alertMessage: "tls: " followed by the alert's text.
std::string alertMessage(uint8_t alert);

// localAlertMessage: the failure of an alert this side sent:
// "local error: tls: handshake failure".
std::string localAlertMessage(AlertDescription alert);

// remoteAlertMessage: the failure of a fatal alert the peer sent:
// "remote error: tls: bad certificate".
std::string remoteAlertMessage(uint8_t alert);

// alertLevelFor: warning for close_notify and no_renegotiation, fatal otherwise.
AlertLevel alertLevelFor(AlertDescription alert);

// Failure: what ends a connection: the alert to send, if any, and the message
// that the connection then fails with.
struct Failure {
  std::optional<AlertDescription> alert;
  std::string message;
  // panic: not a protocol failure but an abort of the connection (the random
  // source failed while making a session-ticket key); logged as a panic.
  bool panic = false;

  // local: the alert is the whole failure; the message is its local-alert form.
  static Failure local(AlertDescription a) { return {a, localAlertMessage(a)}; }
  // withAlert: an alert with a message of its own.
  static Failure withAlert(AlertDescription a, std::string m) { return {a, std::move(m)}; }
  // silent: a failure that sends no alert.
  static Failure silent(std::string m) { return {std::nullopt, std::move(m)}; }

  // aborted: a panic with its message; no alert.
  static Failure aborted(std::string m) { return {std::nullopt, std::move(m), true}; }
  Error error() const { return Error{message}; }
};

}  // namespace lantrel::tls
