/*
 * Supplies the resumption tests with a key ring on a test-driven clock, a libssl client that
 * records what the server sends, and builders for crafted pre-shared-key extensions. TicketWorld
 * hands its ring two lambdas, one reading the atomic seconds counter and one drawing random bytes
 * unless failRandom is set. runSslClient installs recordMessage as libssl's message callback,
 * which appends each incoming handshake message to the SslSession that the callback argument
 * points at. count and tickets then filter those messages by their first byte, the handshake type.
 * pskModesExtension and preSharedKeyExtension encode the extension bodies and pair them with their
 * extension type.
 */
#include "tickets/resumption_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <stdexcept>

#include "tls/tls_fixture.h"
#include "transport/byte_reader.h"
#include "transport/byte_writer.h"
#include "transport/tls/crypto.h"

namespace lantrel::tls::test {

// The ring is declared after now_ and failRandom_, so both are set before the ring's lambdas can
// run. The lambdas capture this, so a TicketWorld has to stay where it was built while its ring is
// in use.
TicketWorld::TicketWorld()
    : now_(1'800'000'000),
      ring_([this] { return now(); },
            [this](std::span<uint8_t> out) { return !failRandom_.load() && secureRandom(out); }) {}

std::chrono::system_clock::time_point TicketWorld::now() const {
  // now_ holds whole seconds, so the clock moves only in whole-second steps, as advance does.
  return std::chrono::system_clock::time_point(seconds(now_.load()));
}

size_t SslSession::count(HandshakeType type) const {
  size_t n = 0;
  for (const auto& m : received)
    if (!m.empty() && m[0] == static_cast<uint8_t>(type)) ++n;
  return n;
}

std::vector<std::vector<uint8_t>> SslSession::tickets() const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& m : received)
    if (!m.empty() && m[0] == static_cast<uint8_t>(HandshakeType::newSessionTicket)) out.push_back(m);
  return out;
}

namespace {

void recordMessage(int writeP, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
  // Outgoing messages, non-handshake records, and calls made after the argument is cleared at the
  // end of runSslClient are ignored.
  if (writeP || contentType != SSL3_RT_HANDSHAKE || arg == nullptr) return;
  auto* bytes = static_cast<const uint8_t*>(buf);
  static_cast<SslSession*>(arg)->received.emplace_back(bytes, bytes + len);
}

}  // namespace

SslSession runSslClient(uint16_t port, const SslOptions& o) {
  SslSession result;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // Setting the minimum and maximum to the same value pins the connection to one protocol version,
  // TLS 1.3 unless the options say otherwise.
  SSL_CTX_set_min_proto_version(ctx.get(), o.version);
  SSL_CTX_set_max_proto_version(ctx.get(), o.version);
  if (!o.ciphersuites.empty()) SSL_CTX_set_ciphersuites(ctx.get(), o.ciphersuites.c_str());
  if (!o.cipherList.empty()) SSL_CTX_set_cipher_list(ctx.get(), o.cipherList.c_str());
  if (!o.groups.empty()) SSL_CTX_set1_groups_list(ctx.get(), o.groups.c_str());
  if (!o.extendedMasterSecret) SSL_CTX_set_options(ctx.get(), SSL_OP_NO_EXTENDED_MASTER_SECRET);
  SSL_CTX_set_msg_callback(ctx.get(), recordMessage);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // result is a local of this function, so the callback argument is cleared again before the SSL
  // object is freed.
  SSL_set_msg_callback_arg(ssl.get(), &result);
  const int fd = connectTcp(port);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The local port lets a test match this connection against the client address the server logs.
  result.clientPort = ntohs(sa.sin_port);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  // The session's stored ticket is offered for resumption; whether it was accepted shows only in
  // SSL_session_reused.
  if (o.resume) SSL_set_session(ssl.get(), o.resume.get());

  if (SSL_connect(ssl.get()) == 1) {
    result.connected = true;
    result.reused = SSL_session_reused(ssl.get()) == 1;
    result.cipher = SSL_get_cipher_name(ssl.get());
    if (!o.request.empty()) SSL_write(ssl.get(), o.request.data(), static_cast<int>(o.request.size()));
    // Reading processes the TLS 1.3 ticket, which follows the handshake.
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) result.data.append(buf, static_cast<size_t>(n));
    // The session is fetched after the read loop, so it carries the newest ticket; get1 takes a
    // reference, which SessionPtr releases.
    if (SSL_SESSION* s = SSL_get1_session(ssl.get())) result.session = SessionPtr(s, SSL_SESSION_free);
    SSL_shutdown(ssl.get());
  } else {
    result.error = sslErrors();
    if (result.error.empty()) result.error = "handshake failed";
  }
  // Clearing the error queue keeps this connection's errors out of the next call on the same
  // thread.
  ERR_clear_error();
  SSL_set_msg_callback_arg(ssl.get(), nullptr);
  ssl.reset();
  ::close(fd);
  return result;
}

Extension pskModesExtension(std::vector<uint8_t> modes) {
  std::vector<uint8_t> data;
  ByteWriter w(data);
  // psk_key_exchange_modes is a list with a one-byte length holding one byte per mode.
  w.u8Prefixed().bytes(modes);
  return {static_cast<uint16_t>(ExtensionType::pskKeyExchangeModes), data};
}

Extension preSharedKeyExtension(const std::vector<std::vector<uint8_t>>& identities, size_t binders) {
  std::vector<uint8_t> data;
  ByteWriter w(data);
  {
    auto list = w.u16Prefixed();
    for (const auto& id : identities) {
      list.u16Prefixed().bytes(id);
      // Each identity is a two-byte-length ticket followed by a four-byte age, so an identity
      // costs its length plus six bytes.
      list.u32(0);  // obfuscated_ticket_age: not examined
    }
  }
  {
    auto list = w.u16Prefixed();
    // Each binder is 32 bytes, the length of a SHA-256 HMAC, so it is well formed but never the
    // right value.
    for (size_t i = 0; i < binders; ++i) list.u8Prefixed().bytes(std::vector<uint8_t>(32, 0x5a));
  }
  return {static_cast<uint16_t>(ExtensionType::preSharedKey), data};
}

}  // namespace lantrel::tls::test
