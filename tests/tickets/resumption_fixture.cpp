#include "tickets/resumption_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "tls/tls_fixture.h"
#include "transport/byte_reader.h"
#include "transport/byte_writer.h"
#include "transport/tls/connection_entry.h"
#include "transport/tls/crypto.h"

namespace lantrel::tls::test {

TicketWorld::TicketWorld()
    : now_(1'800'000'000),
      ring_([this] { return now(); },
            [this](std::span<uint8_t> out) { return !failRandom_.load() && secureRandom(out); }) {}

std::chrono::system_clock::time_point TicketWorld::now() const {
  return std::chrono::system_clock::time_point(seconds(now_.load()));
}

TicketServer::TicketServer(const KeyPair& key, TicketKeyRing& ring) : key_(key), ring_(ring), acceptor_(ctx_) {
  if (!initCrypto()) throw std::runtime_error("libcrypto lacks an algorithm");
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ctx_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { ctx_.run(); });
}

TicketServer::~TicketServer() {
  ctx_.stop();
  thread_.join();
}

asio::awaitable<void> TicketServer::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(ctx_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TicketServer::serve(asio::ip::tcp::socket socket) {
  std::unique_ptr<TlsConnection> conn = co_await tlsConnectionEntry(std::move(socket), key_, ring_);
  if (conn) {
    {
      std::lock_guard lock(mu_);
      negotiated_.push_back(conn->negotiated());
    }
    static constexpr std::string_view greeting = "hello from lantrel\n";
    (void)co_await conn->write(asBytes(greeting));
    (void)co_await conn->close();
  }
  {
    std::lock_guard lock(mu_);
    ++ended_;
  }
  cv_.notify_all();
}

void TicketServer::waitForConnections(size_t n) {
  std::unique_lock lock(mu_);
  // A guard against a hung server, not a timing assertion.
  if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_ >= n; }))
    throw std::runtime_error("server connections did not end");
}

std::vector<Negotiated> TicketServer::negotiated() const {
  std::lock_guard lock(mu_);
  return negotiated_;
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
  if (writeP || contentType != SSL3_RT_HANDSHAKE || arg == nullptr) return;
  auto* bytes = static_cast<const uint8_t*>(buf);
  static_cast<SslSession*>(arg)->received.emplace_back(bytes, bytes + len);
}

std::string sslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "handshake failed" : out;
}

}  // namespace

SslSession runSslClient(uint16_t port, const SslOptions& o) {
  SslSession result;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), o.version);
  SSL_CTX_set_max_proto_version(ctx.get(), o.version);
  if (!o.ciphersuites.empty()) SSL_CTX_set_ciphersuites(ctx.get(), o.ciphersuites.c_str());
  if (!o.cipherList.empty()) SSL_CTX_set_cipher_list(ctx.get(), o.cipherList.c_str());
  if (!o.groups.empty()) SSL_CTX_set1_groups_list(ctx.get(), o.groups.c_str());
  if (!o.extendedMasterSecret) SSL_CTX_set_options(ctx.get(), SSL_OP_NO_EXTENDED_MASTER_SECRET);
  SSL_CTX_set_msg_callback(ctx.get(), recordMessage);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_msg_callback_arg(ssl.get(), &result);
  const int fd = connectTcp(port);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  result.clientPort = ntohs(sa.sin_port);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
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
    if (SSL_SESSION* s = SSL_get1_session(ssl.get())) result.session = SessionPtr(s, SSL_SESSION_free);
    SSL_shutdown(ssl.get());
  } else {
    result.error = sslErrors();
  }
  ERR_clear_error();
  SSL_set_msg_callback_arg(ssl.get(), nullptr);
  ssl.reset();
  ::close(fd);
  return result;
}

Extension pskModesExtension(std::vector<uint8_t> modes) {
  std::vector<uint8_t> data;
  ByteWriter w(data);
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
      list.u32(0);  // obfuscated_ticket_age: not examined
    }
  }
  {
    auto list = w.u16Prefixed();
    for (size_t i = 0; i < binders; ++i) list.u8Prefixed().bytes(std::vector<uint8_t>(32, 0x5a));
  }
  return {static_cast<uint16_t>(ExtensionType::preSharedKey), data};
}

std::string clientAddress(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace lantrel::tls::test
