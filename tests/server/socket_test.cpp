// The listening socket, accepted-connection options, the accept loop's
// back-off and the server core run in-process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <thread>

#include "server/accept_loop.h"
#include "server/server.h"
#include "support/test_files.h"
#include "transport/log.h"
#include "transport/tls/listener.h"
#include "transport/worker_turn.h"

namespace lantrel {
namespace {

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int connectLoopback(uint16_t port) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return c;
}

TEST(Listener, SocketOptions) {
  auto fd = openListener(":0");
  ASSERT_TRUE(fd) << fd.error().message;
  EXPECT_EQ(intOption(*fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_TRUE(::fcntl(*fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  // One dual-stack socket on this host: IPv4 clients reach it too.
  EXPECT_EQ(intOption(*fd, SOL_SOCKET, SO_DOMAIN), AF_INET6);
  EXPECT_EQ(intOption(*fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_EQ(listenerAddressText(*fd), "[::]:" + std::to_string(boundPort(*fd)));

  int client = connectLoopback(boundPort(*fd));
  int accepted = -1;
  for (int i = 0; i < 100 && accepted < 0; ++i) {
    accepted = ::accept4(*fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) ::usleep(10000);
  }
  ASSERT_GE(accepted, 0);
  // Set on the listener, inherited by what it accepts.
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(intOption(accepted, IPPROTO_TCP, TCP_KEEPCNT), 9);
  ::close(accepted);
  ::close(client);
  ::close(*fd);
}

TEST(Listener, Errors) {
  auto first = openListener(":0");
  ASSERT_TRUE(first);
  std::string addr = ":" + std::to_string(boundPort(*first));
  auto second = openListener(addr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "listen tcp " + addr + ": bind: address already in use");
  ::close(*first);
  EXPECT_FALSE(openListener("443"));
  EXPECT_FALSE(openListener(":99999"));
  auto v4 = openListener("127.0.0.1:0");
  ASSERT_TRUE(v4);
  EXPECT_EQ(intOption(*v4, SOL_SOCKET, SO_DOMAIN), AF_INET);
  ::close(*v4);
}

TEST(Listener, Backlog) {
  struct {
    std::optional<std::string_view> text;
    bool oldKernel;
    int want;
  } cases[] = {
      {std::nullopt, false, 128}, {"4096\n", false, 4096}, {"  511 junk\n", false, 511}, {"0\n", false, 128},
      {"abc\n", false, 128},      {"", false, 128},        {"16777215\n", false, 128},  {"16777214\n", false, 16777214},
      {"70000\n", true, 65535},   {"70000\n", false, 70000}, {"-5\n", false, 128},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "unreadable");
    EXPECT_EQ(parseSomaxconn(c.text, c.oldKernel), c.want);
  }
}

TEST(AcceptLoop, DelaysAndTemporaryErrors) {
  using std::chrono::milliseconds;
  std::vector<std::string> delays;
  milliseconds d(0);
  for (int i = 0; i < 10; ++i) delays.push_back(formatDuration(d = nextAcceptDelay(d)));
  EXPECT_EQ(delays, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s",
                                              "1s"}));
  for (int e : {ECONNRESET, ECONNABORTED, EINTR, EMFILE, ENFILE, EAGAIN, ETIMEDOUT})
    EXPECT_TRUE(isTemporaryAcceptError(e)) << e;
  for (int e : {EBADF, EINVAL, ENOTSOCK, ENOMEM}) EXPECT_FALSE(isTemporaryAcceptError(e)) << e;
}

// Running out of file descriptors makes the loop back off and log, not end:
// the loop runs in a child process with a tiny descriptor limit.
TEST(AcceptLoop, BacksOffWhenDescriptorsRunOut) {
  auto fd = openListener(":0");
  ASSERT_TRUE(fd);
  const uint16_t port = boundPort(*fd);
  const std::string text = listenerAddressText(*fd);
  int logPipe[2];
  ASSERT_EQ(::pipe(logPipe), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(logPipe[0]);
    setLogFd(logPipe[1]);
    asio::io_context ctx(1);
    asio::ip::tcp::acceptor acceptor(ctx, asio::ip::tcp::v6(), *fd);
    // Warm the reactor and timer paths first: the sanitizers' type checks
    // need a spare descriptor the first time they meet a type.
    asio::steady_timer warm(ctx, std::chrono::milliseconds(1));
    warm.async_wait([](std::error_code) {});
    ctx.run();
    ctx.restart();
    // Allow the descriptors open now and fill every free slot below the
    // limit, so the first accept fails for want of a descriptor.
    int highest = 0;
    for (int i = 0; i < 1024; ++i)
      if (::fcntl(i, F_GETFD) != -1) highest = i;
    rlimit lim{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    while (::dup(0) >= 0) {
    }
    asio::co_spawn(ctx, acceptLoop(acceptor, text, [](int, std::string) {}), [](std::exception_ptr, Error e) {
      logLine("ended: " + e.message);
      ::_exit(3);
    });
    ctx.run();
    ::_exit(4);
  }
  ::close(logPipe[1]);
  int client = connectLoopback(port);
  // Read until the back-off has doubled a few times (5+10+20+40 ms).
  std::string log;
  char buf[4096];
  while (log.find("retrying in 80ms") == std::string::npos) {
    ssize_t n = ::read(logPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(logPipe[0]);
  ::close(client);
  ::close(*fd);
  const std::string prefix = "http: Accept error: accept tcp " + text + ": accept4: too many open files; retrying in ";
  std::vector<std::string> messages;
  for (size_t pos = 0; pos < log.size();) {
    size_t nl = log.find('\n', pos);
    messages.push_back(log.substr(pos + 20, nl - pos - 20));
    pos = nl + 1;
  }
  ASSERT_GE(messages.size(), 5u) << log;
  EXPECT_EQ(messages[0], prefix + "5ms");
  EXPECT_EQ(messages[1], prefix + "10ms");
  EXPECT_EQ(messages[2], prefix + "20ms");
  EXPECT_EQ(messages[3], prefix + "40ms");
  EXPECT_EQ(messages[4], prefix + "80ms");
}

TEST(Runtime, HandsConnectionsRoundRobin) {
  Runtime runtime(3);
  std::vector<size_t> order;
  for (int i = 0; i < 7; ++i) order.push_back(runtime.next());
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 0, 1, 2, 0}));
}

TEST(Server, RunsInProcessAndStops) {
  test::TempDir dir;
  ASSERT_TRUE(test::makeLocalhostCert(dir.file("cert.pem"), dir.file("key.pem")));
  Server server(Settings{":0", dir.path(), dir.file("cert.pem"), dir.file("key.pem")}, 2);
  ASSERT_TRUE(server.open());
  ASSERT_NE(server.port(), 0);
  Error result;
  std::thread t([&] { result = server.serve(); });
  // Accepted and served on a worker: plain HTTP sent to the TLS port gets
  // the fixed answer, and the connection is closed.
  int client = connectLoopback(server.port());
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[256];
  ssize_t n;
  while ((n = ::read(client, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(reply, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  ::close(client);
  server.stop();
  t.join();
  EXPECT_FALSE(result.message.empty());
}

// Workers that outnumber the cores they may run on hand the core over
// between passes; a worker with a core of its own never yields. The process
// is confined to one core here, which the server's threads inherit.
TEST(Server, WorkersSharingACoreTakeTurns) {
  test::TempDir dir;
  ASSERT_TRUE(test::makeLocalhostCert(dir.file("cert.pem"), dir.file("key.pem")));
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  for (unsigned workers : {1u, 2u}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(turns::shouldEnable(workers), workers > 1);
    Server server(Settings{":0", dir.path(), dir.file("cert.pem"), dir.file("key.pem")}, workers);
    ASSERT_TRUE(server.open());
    unsigned long before = turns::taken();
    std::thread t([&] { (void)server.serve(); });
    // One connection for each worker, each read and answered.
    for (unsigned i = 0; i < workers; ++i) {
      int client = connectLoopback(server.port());
      const std::string request = "GET / HTTP/1.0\r\n\r\n";
      ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
      char buf[256];
      while (::read(client, buf, sizeof buf) > 0) {
      }
      ::close(client);
    }
    server.stop();
    t.join();
    if (workers > 1) EXPECT_GT(turns::taken(), before);
    else EXPECT_EQ(turns::taken(), before);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

// A client that resets right after connecting is still named in the
// handshake-error line: the reset lands before the server accepts, so the
// socket it gets can no longer report its peer, and only accept knows it.
TEST(Server, HandshakeErrorNamesAClientThatHasReset) {
  test::TempDir dir;
  ASSERT_TRUE(test::makeLocalhostCert(dir.file("cert.pem"), dir.file("key.pem")));
  Server server(Settings{":0", dir.path(), dir.file("cert.pem"), dir.file("key.pem")}, 1);
  ASSERT_TRUE(server.open());
  int logPipe[2];
  ASSERT_EQ(::pipe2(logPipe, O_CLOEXEC), 0);
  setLogFd(logPipe[1]);

  std::vector<std::string> wanted;
  for (int i = 0; i < 3; ++i) {
    int client = connectLoopback(server.port());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len), 0);
    wanted.push_back("http: TLS handshake error from 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + ": ");
    linger abort{1, 0};
    ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    ::close(client);
  }
  Error result;
  std::thread t([&] { result = server.serve(); });
  std::string log;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) < wanted.size() &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{logPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(logPipe[0], buf, sizeof buf);
    if (n > 0) log.append(buf, static_cast<size_t>(n));
  }
  server.stop();
  t.join();
  setLogFd(2);
  ::close(logPipe[0]);
  ::close(logPipe[1]);
  EXPECT_EQ(log.find('?'), std::string::npos) << log;
  for (const auto& w : wanted) EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;
}

}  // namespace
}  // namespace lantrel
