// End to end over TLS: the TLS connection entry hands "http/1.1" and
// no-ALPN connections to serveHttp1, with the real dispatcher and file
// publisher over a small tree; curl and openssl s_client are the clients.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <thread>

#include "publish/dispatcher.h"
#include "publish/file_publisher.h"
#include "support/test_files.h"
#include "transport/http1/serve_http1.h"
#include "transport/keypair/key_pair.h"
#include "transport/tls/connection_entry.h"

namespace lantrel {
namespace {

class TlsHttp1Server {
 public:
  TlsHttp1Server(const KeyPair& key, const std::string& root)
      : key_(key), publisher_(root), dispatcher_(publisher_), acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ctx_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~TlsHttp1Server() {
    while (active_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    asio::post(ctx_, [this] { acceptor_.close(); });
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int http1Connections() const { return http1_.load(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++active_;
      asio::co_spawn(ctx_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    auto conn = co_await tls::tlsConnectionEntry(std::move(s), key_);
    if (conn && conn->tlsState().alpn != "h2") {
      ++http1_;
      co_await serveHttp1(*conn, conn->tlsState(), dispatcher_);
    } else if (conn) {
      (void)co_await conn->close();
    }
    --active_;
  }

  const KeyPair& key_;
  FilePublisher publisher_;
  Dispatcher dispatcher_;
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> http1_{0};
  std::atomic<int> active_{0};
};

TEST(Http1TlsPeers, CurlAndOpensslFetchFilesRangesAndListings) {
  if (test::shell("command -v curl >/dev/null && command -v openssl >/dev/null") != 0)
    GTEST_SKIP() << "curl or openssl is not installed";
  test::TempDir dir;
  ASSERT_TRUE(test::makeLocalhostCert(dir.file("cert.pem"), dir.file("key.pem")));
  auto key = loadKeyPair(dir.file("cert.pem"), dir.file("key.pem"));
  ASSERT_TRUE(key) << key.error().message;
  std::string big;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) big.push_back(static_cast<char>('a' + i % 26));
  dir.write("root/big.txt", big);
  dir.write("root/docs/a.txt", "alpha\n");
  dir.write("root/docs/b.txt", "beta\n");
  TlsHttp1Server server(*key, dir.file("root"));
  const std::string port = std::to_string(server.port());
  const std::string base = "https://localhost:" + port;
  const std::string curl = "curl -sk --http1.1 --resolve localhost:" + port + ":127.0.0.1 ";
  auto run = [&](const std::string& cmd) {
    test::shell(cmd + " > " + dir.file("out") + " 2> " + dir.file("err"));
    return test::readFile(dir.file("out"));
  };

  // A whole file, a range, a listing, a redirect and HEAD.
  EXPECT_EQ(run(curl + base + "/big.txt"), big);
  EXPECT_EQ(run(curl + "-r 3-9 " + base + "/big.txt"), big.substr(3, 7));
  std::string head = run(curl + "-D - -o /dev/null " + base + "/docs/");
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << head;
  std::string listing = run(curl + base + "/docs/");
  EXPECT_NE(listing.find("a.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("b.txt"), std::string::npos) << listing;
  std::string redirect = run(curl + "-D - -o /dev/null " + base + "/docs");
  EXPECT_NE(redirect.find("HTTP/1.1 301 Moved Permanently\r\n"), std::string::npos) << redirect;
  std::string headOnly = run(curl + "-I " + base + "/docs/a.txt");
  EXPECT_NE(headOnly.find("Content-Length: 6\r\n"), std::string::npos) << headOnly;

  // Several files on one kept-alive connection.
  int before = server.http1Connections();
  EXPECT_EQ(run(curl + base + "/docs/a.txt " + base + "/docs/b.txt " + base + "/docs/a.txt"), "alpha\nbeta\nalpha\n");
  EXPECT_EQ(server.http1Connections(), before + 1);

  // openssl s_client without ALPN: two pipelined requests, the second
  // closing the connection.
  dir.write("requests",
            "GET /docs/a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
            "GET /docs/b.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string raw = run("openssl s_client -quiet -connect 127.0.0.1:" + port + " -servername localhost < " +
                        dir.file("requests"));
  size_t first = raw.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(first, std::string::npos) << raw << test::readFile(dir.file("err"));
  size_t second = raw.find("HTTP/1.1 200 OK\r\n", first + 1);
  ASSERT_NE(second, std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\n\r\nalpha\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.size() - 5), "beta\n") << raw;
  EXPECT_NE(raw.find("Connection: close\r\n", second), std::string::npos) << raw;

  // A closing reply reaches the client even when the client sent far more
  // than the server read before it closed: the close then resets the
  // connection, and a reply still held back in the socket would be lost.
  // Python's ssl module sends the flood from a second thread while the
  // first reads.
  dir.write("flood.py", R"(import socket, ssl, sys, threading
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
t = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))), server_hostname="localhost")
flood = b"GET /docs/a.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
flood += b"GET /docs/b.txt HTTP/1.1\r\nHost: localhost\r\n\r\n" * 5000
def send():
    try:
        t.sendall(flood)
    except OSError:
        pass
sender = threading.Thread(target=send)
sender.start()
got = b""
try:
    while d := t.recv(65536):
        got += d
except OSError:
    pass
sender.join()
sys.stdout.buffer.write(got)
)");
  if (test::shell("command -v python3 >/dev/null") == 0) {
    for (int i = 0; i < 3; ++i) {
      std::string closing = run("python3 " + dir.file("flood.py") + " " + port);
      EXPECT_TRUE(closing.starts_with("HTTP/1.1 200 OK\r\n")) << closing;
      EXPECT_TRUE(closing.ends_with("\r\n\r\nalpha\n")) << closing;
    }
  }

  // With ALPN "http/1.1", and a malformed request answered with the raw 400.
  dir.write("bad", "GET / HTTP/1.1\r\n\r\n");
  std::string bad = run("openssl s_client -quiet -alpn http/1.1 -connect 127.0.0.1:" + port +
                        " -servername localhost < " + dir.file("bad"));
  EXPECT_EQ(bad,
            "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header");
}

}  // namespace
}  // namespace lantrel
