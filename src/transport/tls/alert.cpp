/*
 * Turns TLS alert numbers into the texts that connection failures carry, and picks the level at
 * which an alert is sent. alertText maps each listed description to a fixed phrase. alertMessage
 * adds "tls: ", and localAlertMessage or remoteAlertMessage add "local error: " or "remote error:
 * " on top. An alert this side sends for handshake failure therefore reads "local error: tls:
 * handshake failure".
 */
#include "transport/tls/alert.h"

namespace lantrel::tls {

std::string alertText(uint8_t alert) {
  switch (alert) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 21: return "decryption failed";
    case 22: return "record overflow";
    case 30: return "decompression failure";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 60: return "export restriction";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 100: return "no renegotiation";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 111: return "certificate unobtainable";
    case 112: return "unrecognized name";
    case 113: return "bad certificate status response";
    case 114: return "bad certificate hash value";
    case 115: return "unknown PSK identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    case 121: return "encrypted client hello required";
    // An unlisted number keeps its decimal value: 255 gives "alert(255)". The uint8_t is promoted
    // to an integer, so to_string prints digits, not a character.
    default: return "alert(" + std::to_string(alert) + ")";
  }
}

std::string alertMessage(uint8_t alert) { return "tls: " + alertText(alert); }

std::string localAlertMessage(AlertDescription alert) {
  // The enum is turned into its wire number, so sent and received alerts share one table.
  return "local error: " + alertMessage(static_cast<uint8_t>(alert));
}

std::string remoteAlertMessage(uint8_t alert) { return "remote error: " + alertMessage(alert); }

AlertLevel alertLevelFor(AlertDescription alert) {
  // Only close_notify and no_renegotiation go out as warnings; every other description,
  // user_canceled included, is sent as fatal.
  return alert == AlertDescription::closeNotify || alert == AlertDescription::noRenegotiation ? AlertLevel::warning
                                                                                                : AlertLevel::fatal;
}

}  // namespace lantrel::tls
