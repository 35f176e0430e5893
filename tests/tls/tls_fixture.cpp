/*
 * Implements the TLS test helpers: certificate keys made once per process by the openssl tool and
 * cached by kind, an in-process asio server on its own thread, log redirection to a temporary
 * file, blocking socket helpers, a libssl client and a child-process runner. TestServer binds and
 * listens before it spawns acceptLoop and starts its thread, so port() is usable as soon as
 * construction returns. Each accepted socket gets its own serve coroutine, which records handshake
 * outcomes and counts ended connections under mu_; waitForConnections waits on cv_ for that count.
 * runSslClient drives one blocking libssl session against that port through connectTcp.
 */
#include "tls/tls_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/byte_reader.h"
#include "transport/log.h"
#include "transport/tls/connection_entry.h"
#include "transport/tls/crypto.h"
#include "transport/tls/resumption.h"

namespace lantrel::tls::test {

namespace {

// Maps a kind to openssl req key-generation arguments; an out-of-range enum value gets an empty
// string, so no key option is passed.
const char* keyArgs(KeyKind kind) {
  switch (kind) {
    case KeyKind::ecdsaP256: return "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
    case KeyKind::ecdsaP384: return "-newkey ec -pkeyopt ec_paramgen_curve:P-384";
    case KeyKind::ecdsaP521: return "-newkey ec -pkeyopt ec_paramgen_curve:P-521";
    case KeyKind::rsa2048: return "-newkey rsa:2048";
    case KeyKind::ed25519: return "-newkey ed25519";
    case KeyKind::ecdsaP224: return "-newkey ec -pkeyopt ec_paramgen_curve:P-224";
    case KeyKind::rsa512: return "-newkey rsa:512";
  }
  return "";
}

// A function-local static, so the directory is made on first use and lasts for the process,
// keeping the cached key files on disk.
lantrel::test::TempDir& keyDir() {
  static lantrel::test::TempDir dir;
  return dir;
}

}  // namespace

// Builds each kind at most once, under mu, so concurrent tests do not race. The map holds
// unique_ptrs, so returned references stay valid as other kinds are added. If openssl or
// loadKeyPair fails, the exception leaves the slot null and a later call tries again.
const TestKey& testKey(KeyKind kind) {
  static std::mutex mu;
  static std::map<KeyKind, std::unique_ptr<TestKey>> keys;
  std::lock_guard lock(mu);
  auto& slot = keys[kind];
  if (!slot) {
    // The file name comes from the enum's integer value, e.g. rsa2048 (value 3) gives k3.crt and
    // k3.key.
    const std::string name = "k" + std::to_string(static_cast<int>(kind));
    auto key = std::make_unique<TestKey>();
    key->certPath = keyDir().file(name + ".crt");
    key->keyPath = keyDir().file(name + ".key");
    // The subjectAltName of localhost lets host-name checks with the default serverName pass;
    // stderr is discarded, so a failure reports only the command.
    const std::string cmd = std::string("openssl req -x509 -nodes -days 2 -subj /CN=localhost ") +
                            "-addext subjectAltName=DNS:localhost " + keyArgs(kind) + " -keyout " + key->keyPath +
                            " -out " + key->certPath + " 2>/dev/null";
    if (lantrel::test::shell(cmd) != 0) throw std::runtime_error("openssl req failed: " + cmd);
    auto pair = loadKeyPair(key->certPath, key->keyPath);
    if (!pair) throw std::runtime_error("key pair: " + pair.error().message);
    key->pair = std::move(*pair);
    slot = std::move(key);
  }
  return *slot;
}

void Notes::add(std::string note) {
  std::lock_guard lock(mu_);
  notes_.push_back(std::move(note));
}

std::vector<std::string> Notes::all() const {
  std::lock_guard lock(mu_);
  return notes_;
}

// Binding port 0 on loopback lets the kernel choose a free port, which is read back into port_.
// acceptor_ is built from ctx_, which is declared before it.
TestServer::TestServer(const KeyPair& key, App app, bool aesHardware, TicketKeyRing* ring)
    : key_(key), app_(std::move(app)), aesHardware_(aesHardware), ring_(ring), acceptor_(ctx_) {
  if (!initCrypto()) throw std::runtime_error("libcrypto lacks an algorithm");
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ctx_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { ctx_.run(); });
}

// stop() makes run() return even while an accept is pending, so join cannot hang on the endless
// accept loop.
TestServer::~TestServer() {
  ctx_.stop();
  thread_.join();
}

// Ends only when an accept fails. Each serve is spawned detached, so accepting goes on while
// earlier connections run.
asio::awaitable<void> TestServer::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::ip::tcp::no_delay nodelay(true);
    std::error_code ignored;
    socket.set_option(nodelay, ignored);
    asio::co_spawn(ctx_, serve(std::move(socket)), asio::detached);
  }
}

// Each connection gets its own Resumption over the shared ring, held in this coroutine frame for
// the connection's life; without a ring config.tickets stays unset.
asio::awaitable<void> TestServer::serve(asio::ip::tcp::socket socket) {
  std::optional<Resumption> tickets;
  HandshakeConfig config;
  config.keyPair = &key_;
  config.aesHardware = aesHardware_;
  if (ring_) config.tickets = &tickets.emplace(*ring_);
  std::unique_ptr<TlsConnection> conn = co_await tlsConnectionEntry(std::move(socket), config);
  // A failed handshake skips the app and negotiated_ but still counts as ended, so
  // waitForConnections counts every accepted connection.
  if (conn) {
    {
      std::lock_guard lock(mu_);
      negotiated_.push_back(conn->negotiated());
    }
    co_await app_(*conn, notes_);
    (void)co_await conn->close();
  }
  {
    std::lock_guard lock(mu_);
    ++ended_;
  }
  cv_.notify_all();
}

// The count is cumulative since construction: after two sequential clients, waitForConnections(2)
// returns once both have ended.
void TestServer::waitForConnections(size_t n) {
  std::unique_lock lock(mu_);
  // A guard against a hung server, not a timing assertion.
  if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_ >= n; }))
    throw std::runtime_error("server connections did not end");
}

std::vector<Negotiated> TestServer::negotiated() const {
  std::lock_guard lock(mu_);
  return negotiated_;
}

// Writes each chunk back whole before reading again; the note records why the loop stopped: an
// error or a zero-byte read.
asio::awaitable<void> echoApp(TlsConnection& conn, Notes& notes) {
  uint8_t buf[8192];
  for (;;) {
    Result<size_t> n = co_await conn.readSome(buf);
    if (!n) {
      notes.add("read: " + n.error().message);
      co_return;
    }
    if (*n == 0) {
      notes.add("read: end of stream");
      co_return;
    }
    if (auto w = co_await conn.write({buf, *n}); !w) {
      notes.add("write: " + w.error().message);
      co_return;
    }
  }
}

asio::awaitable<void> greetApp(TlsConnection& conn, Notes& notes) {
  static constexpr std::string_view greeting = "hello from lantrel\n";
  if (auto w = co_await conn.write(asBytes(greeting)); !w) notes.add("write: " + w.error().message);
}

// setLogFd redirects the log; the destructor points it back at fd 2 before closing, so logging
// never targets a closed descriptor.
LogCapture::LogCapture() : path_(dir_.file("log")) {
  fd_ = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  setLogFd(fd_);
}

LogCapture::~LogCapture() {
  setLogFd(2);
  ::close(fd_);
}

// Lines under 20 characters are kept whole, and a final newline adds no empty entry, because the
// loop stops when at reaches the end.
std::vector<std::string> LogCapture::messages() const {
  std::string text = lantrel::test::readFile(path_);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // "YYYY/MM/DD HH:MM:SS " precedes every message.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    at = end + 1;
  }
  return out;
}

// The client's local address is the peer address the server sees; the host is fixed because
// connectTcp always uses loopback.
std::string clientAddress(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

// The 20-second SO_RCVTIMEO makes a blocked recv fail instead of waiting forever.
int connectTcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect failed");
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A close (0) and an error or timeout (-1) both end the loop alike; the caller gets whatever
// arrived.
std::vector<uint8_t> readAll(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// MSG_NOSIGNAL turns a reset peer into an error return rather than SIGPIPE; partial sends loop,
// and errors end the loop silently.
void sendAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

// Drains the thread's error queue, so a second call returns an empty string.
std::string sslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Setting min and max to the same value pins the session to exactly one protocol version.
SslResult runSslClient(uint16_t port, const SslClientOptions& o, const std::string& message) {
  SslResult result;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, o.version);
  SSL_CTX_set_max_proto_version(ctx, o.version);
  // Renegotiation needs libssl's legacy switch on the client side too.
  if (o.renegotiate) SSL_CTX_set_options(ctx, SSL_OP_LEGACY_SERVER_CONNECT);
  if (!o.ciphersuites.empty()) SSL_CTX_set_ciphersuites(ctx, o.ciphersuites.c_str());
  if (!o.cipherList.empty()) SSL_CTX_set_cipher_list(ctx, o.cipherList.c_str());
  if (!o.groups.empty()) SSL_CTX_set1_groups_list(ctx, o.groups.c_str());
  if (!o.sigalgs.empty()) SSL_CTX_set1_sigalgs_list(ctx, o.sigalgs.c_str());
  if (!o.extendedMasterSecret) SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET);
  // ALPN wire form: each name is prefixed by its one-byte length, e.g. {"h2","http/1.1"} becomes
  // 2,'h','2',8 followed by the eight letters.
  if (!o.alpn.empty()) {
    std::vector<uint8_t> wire;
    for (const auto& p : o.alpn) {
      wire.push_back(static_cast<uint8_t>(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    SSL_CTX_set_alpn_protos(ctx, wire.data(), static_cast<unsigned>(wire.size()));
  }
  // Without trustedCert, libssl's default mode does not verify the server; SSL_set1_host below
  // adds the host-name check.
  if (!o.trustedCert.empty()) {
    SSL_CTX_load_verify_locations(ctx, o.trustedCert.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  SSL* ssl = SSL_new(ctx);
  int fd = connectTcp(port);
  SSL_set_fd(ssl, fd);
  if (!o.serverName.empty()) {
    SSL_set_tlsext_host_name(ssl, o.serverName.c_str());
    if (!o.trustedCert.empty()) SSL_set1_host(ssl, o.serverName.c_str());
  }
  if (SSL_connect(ssl) == 1) {
    result.connected = true;
    result.version = SSL_get_version(ssl);
    result.cipher = SSL_get_cipher_name(ssl);
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    // When no protocol was selected, len is 0 and alpn stays empty.
    result.alpn.assign(reinterpret_cast<const char*>(proto), len);
    result.extendedMasterSecret = SSL_get_extms_support(ssl) == 1;
    result.serverRandom.resize(32);
    SSL_get_server_random(ssl, result.serverRandom.data(), result.serverRandom.size());
    // Reads until at least the message's length has come back or a read fails.
    if (SSL_write(ssl, message.data(), static_cast<int>(message.size())) == static_cast<int>(message.size())) {
      char buf[4096];
      while (result.echoed.size() < message.size()) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        result.echoed.append(buf, static_cast<size_t>(n));
      }
    }
    // The renegotiation path skips SSL_shutdown because the alert has already ended the session.
    if (o.renegotiate) {
      // The server refuses: the new ClientHello gets a fatal alert.
      result.renegotiated = SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1;
      result.error = sslErrors();
    } else {
      SSL_shutdown(ssl);
    }
  } else {
    result.error = sslErrors();
  }
  // Clears leftover errors so they do not surface in this thread's next sslErrors call.
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return result;
}

// dup2 clears close-on-exec on fds 0-2, so the child keeps them while the other pipe ends close at
// exec. The parent holds in[1] until after waitpid, so the child sees no stdin end-of-file. A
// failed exec exits with 127.
ProcessOutput runCommand(const std::vector<std::string>& argv, int timeoutMs) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ProcessOutput result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // A poll timeout or error loops back to recompute the time left, so an expired deadline
    // reaches the kill branch.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(in[1]);
  ::close(out[0]);
  // A child killed by a signal, including the timeout's SIGKILL, reports -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace lantrel::tls::test
