/*
 * Maps raw handshake type bytes, as read off the wire, to the enumerated message kinds. One
 * function decides whether a byte is a kind this endpoint decodes, and the other gives a printable
 * name. Both cast the byte to HandshakeType before switching, so every value from 0 to 255 is
 * accepted, and one naming no listed kind falls to the default branch.
 */
#include "transport/tls/tls_types.h"

namespace lantrel::tls {

bool isHandledHandshakeType(uint8_t type) {
  switch (static_cast<HandshakeType>(type)) {
    case HandshakeType::helloRequest:
    case HandshakeType::clientHello:
    case HandshakeType::serverHello:
    case HandshakeType::newSessionTicket:
    case HandshakeType::endOfEarlyData:
    case HandshakeType::encryptedExtensions:
    case HandshakeType::certificate:
    case HandshakeType::serverKeyExchange:
    case HandshakeType::certificateRequest:
    case HandshakeType::serverHelloDone:
    case HandshakeType::certificateVerify:
    case HandshakeType::clientKeyExchange:
    case HandshakeType::finished:
    case HandshakeType::certificateStatus:
    case HandshakeType::keyUpdate:
      return true;
    // messageHash (254) lands here and is refused, though handshakeTypeName still names it; gaps
    // such as 3 or 6 are refused too.
    default:
      return false;
  }
}

std::string handshakeTypeName(uint8_t type) {
  switch (static_cast<HandshakeType>(type)) {
    case HandshakeType::helloRequest: return "hello_request";
    case HandshakeType::clientHello: return "client_hello";
    case HandshakeType::serverHello: return "server_hello";
    case HandshakeType::newSessionTicket: return "new_session_ticket";
    case HandshakeType::endOfEarlyData: return "end_of_early_data";
    case HandshakeType::encryptedExtensions: return "encrypted_extensions";
    case HandshakeType::certificate: return "certificate";
    case HandshakeType::serverKeyExchange: return "server_key_exchange";
    case HandshakeType::certificateRequest: return "certificate_request";
    case HandshakeType::serverHelloDone: return "server_hello_done";
    case HandshakeType::certificateVerify: return "certificate_verify";
    case HandshakeType::clientKeyExchange: return "client_key_exchange";
    case HandshakeType::finished: return "finished";
    case HandshakeType::certificateStatus: return "certificate_status";
    case HandshakeType::keyUpdate: return "key_update";
    case HandshakeType::messageHash: return "message_hash";
    // The byte prints as a number, not a character: 7 gives "unknown(7)".
    default: return "unknown(" + std::to_string(type) + ")";
  }
}

}  // namespace lantrel::tls
