// The server side of TLS 1.3 and TLS 1.2 handshakes in memory (full and
// resumed by ticket), and full TLS 1.3 handshakes over loopback: an in-process server (ECDSA P-256
// certificate) driven by libssl clients offering x25519. Reports handshakes
// per second and the server thread's CPU time per handshake; and the heap
// the server holds per idle connection after its handshake. libssl offers
// no hybrid group, so groupHandshake drives the same server with the test
// suite's own client, once per key-exchange group, to compare their costs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "tls/mini_client.h"
#include "transport/tls/connection_entry.h"
#include "transport/tls/crypto.h"
#include "transport/tls/resumption.h"
#include "transport/tls/ticket_key_ring.h"

using namespace lantrel;
using namespace lantrel::tls;

namespace {

const KeyPair& keyPair() {
  static KeyPair pair = [] {
    char dir[] = "/tmp/lantrel-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
    const std::string cmd = "openssl req -x509 -nodes -days 1 -subj /CN=localhost -newkey ec -pkeyopt "
                            "ec_paramgen_curve:P-256 -keyout " + key + " -out " + cert + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    auto kp = loadKeyPair(cert, key);
    if (!kp) std::abort();
    std::system(("rm -rf " + std::string(dir)).c_str());
    return std::move(*kp);
  }();
  return pair;
}

// Server: accepts on 127.0.0.1, runs the connection entry, then reads until
// the client goes away.
class Server {
 public:
  Server() : acceptor_(ctx_) {
    (void)initCrypto();
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(1024);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ctx_, accept(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
    pthread_setname_np(thread_.native_handle(), "tls-server");
  }
  ~Server() {
    ctx_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }
  // cpu: user and system CPU seconds the server thread has used so far
  // (asked on that thread, which alone can read its own split).
  std::pair<double, double> cpu() {
    std::promise<std::pair<double, double>> p;
    asio::post(ctx_, [&p] {
      rusage ru{};
      getrusage(RUSAGE_THREAD, &ru);
      auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
      p.set_value({secs(ru.ru_utime), secs(ru.ru_stime)});
    });
    return p.get_future().get();
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::error_code ignored;
      s.set_option(asio::ip::tcp::no_delay(true), ignored);
      asio::co_spawn(ctx_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    auto conn = co_await tlsConnectionEntry(std::move(s), keyPair());
    if (!conn) co_return;
    handshakes_.fetch_add(1);
    uint8_t buf[64];
    for (;;) {
      auto n = co_await conn->readSome(buf);
      if (!n || *n == 0) break;
    }
    (void)co_await conn->close();
  }

  asio::io_context ctx_{1};
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> handshakes_{0};
};

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

SSL_CTX* clientContext(int version = TLS1_3_VERSION) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  // P-256 too: a TLS 1.2 client wants the certificate's curve among its groups.
  SSL_CTX_set1_groups_list(ctx, "X25519:P-256");
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
  return ctx;
}

void fullHandshake(benchmark::State& state) {
  Server server;
  SSL_CTX* ctx = clientContext();
  const auto cpuBefore = server.cpu();
  int64_t done = 0;
  for (auto _ : state) {
    int fd = connectTo(server.port());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    // A one-byte round trip so the server has read the client's Finished.
    SSL_write(ssl, "x", 1);
    SSL_free(ssl);
    ::close(fd);
    ++done;
  }
  while (server.handshakes() < done) std::this_thread::yield();
  const auto cpuAfter = server.cpu();
  state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["server_user_us"] = (cpuAfter.first - cpuBefore.first) * 1e6 / static_cast<double>(done);
  state.counters["server_sys_us"] = (cpuAfter.second - cpuBefore.second) * 1e6 / static_cast<double>(done);
  SSL_CTX_free(ctx);
}

// groupHandshake: full TLS 1.3 handshakes over loopback in which the client
// offers only the group given as the argument (x25519 0x1d, X25519MLKEM768
// 0x11ec, X25519Kyber768Draft00 0x6399), with its share. Only the server
// thread's CPU is counted; the client's key generation and decapsulation
// are not.
void groupHandshake(benchmark::State& state) {
  // The key pair is made on first use; not inside the client's read timeout.
  (void)keyPair();
  Server server;
  const auto group = static_cast<uint16_t>(state.range(0));
  const auto cpuBefore = server.cpu();
  int64_t done = 0;
  for (auto _ : state) {
    test::MiniClient client(server.port());
    test::HelloShape shape;
    shape.groups = std::vector<uint16_t>{group};
    shape.shareGroups = {group};
    shape.suites = {0x1301};
    const std::string failure = client.handshake(shape);
    if (!failure.empty() || client.group() != group) {
      state.SkipWithError(("handshake failed: " + failure).c_str());
      break;
    }
    ++done;
  }
  while (server.handshakes() < done) std::this_thread::yield();
  const auto cpuAfter = server.cpu();
  const double cpu = (cpuAfter.first - cpuBefore.first) + (cpuAfter.second - cpuBefore.second);
  state.counters["server_cpu_us"] = cpu * 1e6 / static_cast<double>(std::max<int64_t>(done, 1));
}

void idleConnectionMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Server server;
    SSL_CTX* ctx = clientContext();
    // Warm up the process's caches before measuring.
    {
      int fd = connectTo(server.port());
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      SSL_connect(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
    while (server.handshakes() < 1) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t before = mallinfo2().uordblks;
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = connectTo(server.port());
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
      SSL_free(ssl);  // the socket stays open: the server's connection idles
      fds.push_back(fd);
    }
    while (server.handshakes() < n + 1) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t after = mallinfo2().uordblks;
    state.counters["heap_bytes_per_idle_connection"] =
        static_cast<double>(after - before) / static_cast<double>(n);
    for (int fd : fds) ::close(fd);
    SSL_CTX_free(ctx);
  }
}

// inMemoryHandshake: the server's handshake without sockets: a libssl
// client over memory buffers, our record layer and handshake driven
// directly. Only the server's side is timed (its thread CPU time).
double threadCpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// handshakeInMemory: one handshake of a libssl client against our server
// handshake over memory buffers; returns the server's CPU seconds, or a
// negative number when the handshake fails. With `resume` the client offers
// that session; `next` receives the session to resume afterwards.
std::string lastFailure;

double handshakeInMemory(SSL_CTX* ctx, const HandshakeConfig& config, SSL_SESSION* resume, SSL_SESSION** next,
                         bool* resumed) {
  static std::vector<uint8_t> buf(65536);
  SSL* ssl = SSL_new(ctx);
  BIO* toClient = BIO_new(BIO_s_mem());
  BIO* fromClient = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, toClient, fromClient);
  SSL_set_connect_state(ssl);
  if (resume) SSL_set_session(ssl, resume);
  double serverCpu = 0;
  double start = threadCpu();
  RecordLayer records;
  ServerHandshake hs(records, config);
  serverCpu += threadCpu() - start;
  bool done = false, failed = false;
  while (!done) {
    SSL_do_handshake(ssl);
    start = threadCpu();
    // Client bytes into the server.
    for (;;) {
      int n = BIO_read(fromClient, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      auto space = records.inputSpace(records.inputBuffered() + static_cast<size_t>(n));
      std::memcpy(space.data(), buf.data(), static_cast<size_t>(n));
      records.inputReceived(static_cast<size_t>(n));
    }
    for (bool waiting = false; !waiting && !done;) {
      switch (hs.advance()) {
        case Wait::readMessage: {
          ReadEvent ev = records.read();
          if (ev.kind == ReadEvent::Kind::handshakeMessage) {
            hs.receive(ev.message);
          } else if (ev.kind == ReadEvent::Kind::needMore) {
            waiting = true;
          } else {
            done = failed = true;
          }
          break;
        }
        case Wait::flush: {
          auto out = records.output();
          BIO_write(toClient, out.data(), static_cast<int>(out.size()));
          records.outputWritten();
          break;
        }
        case Wait::done:
          done = true;
          break;
        case Wait::error:
          done = failed = true;
          lastFailure = hs.failure().message;
          break;
      }
    }
    serverCpu += threadCpu() - start;
  }
  // Let the client take the server's last flight (and a TLS 1.3 ticket).
  SSL_do_handshake(ssl);
  char byte;
  (void)SSL_read(ssl, &byte, 1);
  if (resumed) *resumed = SSL_session_reused(ssl) == 1;
  if (next) *next = SSL_get1_session(ssl);
  // Freed without a closure alert, libssl would mark the session as not
  // resumable; tell it the connection was shut down cleanly.
  SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(ssl);
  return failed ? -1 : serverCpu;
}

// inMemoryHandshake: arguments: the version (13 or 12) and whether the
// client resumes by ticket (0 or 1).
void inMemoryHandshake(benchmark::State& state) {
  (void)initCrypto();
  const bool tls12 = state.range(0) == 12;
  const bool resume = state.range(1) != 0;
  SSL_CTX* ctx = clientContext(tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  TicketKeyRing ring;
  HandshakeConfig config;
  config.keyPair = &keyPair();
  config.aesHardware = aesHardware();
  SSL_SESSION* session = nullptr;
  if (resume) {
    Resumption tickets(ring);
    config.tickets = &tickets;
    if (handshakeInMemory(ctx, config, nullptr, &session, nullptr) < 0 || !session ||
        !SSL_SESSION_has_ticket(session)) {
      state.SkipWithError("first handshake failed");
      return;
    }
  }
  double serverCpu = 0;
  for (auto _ : state) {
    Resumption tickets(ring);
    config.tickets = resume ? &tickets : nullptr;
    bool resumed = false;
    const double cpu = handshakeInMemory(ctx, config, session, nullptr, &resumed);
    if (cpu < 0 || resumed != resume) {
      lastFailure = (cpu < 0 ? "failed: " : "not resumed as asked: ") + lastFailure;
      state.SkipWithError(lastFailure.c_str());
      break;
    }
    serverCpu += cpu;
  }
  state.counters["server_cpu_us"] = serverCpu * 1e6 / static_cast<double>(state.iterations());
  if (session) SSL_SESSION_free(session);
  SSL_CTX_free(ctx);
}

}  // namespace

BENCHMARK(inMemoryHandshake)->ArgsProduct({{13, 12}, {0, 1}})->ArgNames({"tls", "resume"})->Unit(benchmark::kMicrosecond);
BENCHMARK(fullHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(groupHandshake)->Arg(0x001d)->Arg(0x11ec)->Arg(0x6399)->ArgName("group")->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(idleConnectionMemory)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);
