// End to end over TLS 1.3 with ALPN "h2": the TLS connection entry, this
// layer and the real dispatcher and file publisher over a small tree, with
// curl, nghttp and h2load as clients.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "publish/dispatcher.h"
#include "publish/file_publisher.h"
#include "support/test_files.h"
#include "transport/http2/serve.h"
#include "transport/keypair/key_pair.h"
#include "transport/tls/connection_entry.h"

namespace lantrel {
namespace {

// Runs a loopback TLS server on its own thread. acceptLoop hands each socket to serve, which
// completes the TLS handshake, drops connections that did not negotiate "h2", and passes the rest
// to the HTTP/2 layer with the shared dispatcher. h2_ counts the connections handed on; the test
// thread reads it, so it is atomic.
class TlsH2Server {
 public:
  TlsH2Server(const KeyPair& key, const std::string& root)
      : key_(key),
        publisher_(root),
        dispatcher_(publisher_),
        acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ctx_, acceptLoop(), asio::detached);
    // acceptLoop is spawned before the thread starts, so run() already has work and does not
    // return at once.
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~TlsH2Server() {
    // Closing on the io_context thread makes the pending accept finish with an error, which ends
    // acceptLoop. join then waits for run() to return, and that happens only once every spawned
    // connection coroutine has finished too.
    asio::post(ctx_, [this] { acceptor_.close(); });
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int h2Connections() const { return h2_.load(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      // Any accept error stops accepting, including the one caused by closing the acceptor.
      if (ec) co_return;
      asio::co_spawn(ctx_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    auto conn = co_await tls::tlsConnectionEntry(std::move(s), key_);
    // A failed handshake just drops the connection.
    if (!conn) co_return;
    if (conn->tlsState().alpn != "h2") {
      (void)co_await conn->close();
      co_return;
    }
    ++h2_;
    co_await serveHttp2(*conn, conn->tlsState(), dispatcher_);
  }

  // Members are initialised in declaration order: publisher_ before dispatcher_, which is built on
  // it, and ctx_ before acceptor_, which is opened on it. key_ is a reference, so the key pair
  // must outlive the server.
  const KeyPair& key_;
  FilePublisher publisher_;
  Dispatcher dispatcher_;
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> h2_{0};
};

TEST(TlsPeers, CurlNghttpAndH2loadFetchFilesRangesAndListings) {
  // The test is skipped, not failed, when any client tool is missing.
  if (test::shell("command -v curl >/dev/null && command -v nghttp >/dev/null && command -v h2load >/dev/null") != 0)
    GTEST_SKIP() << "curl or nghttp2-client is not installed";
  test::TempDir dir;
  ASSERT_TRUE(test::makeLocalhostCert(dir.file("cert.pem"), dir.file("key.pem")));
  auto key = loadKeyPair(dir.file("cert.pem"), dir.file("key.pem"));
  ASSERT_TRUE(key) << key.error().message;
  std::string big;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) big.push_back(static_cast<char>('a' + i % 26));
  dir.write("root/big.txt", big);
  dir.write("root/docs/a.txt", "alpha\n");
  dir.write("root/docs/b.txt", "beta\n");
  TlsH2Server server(*key, dir.file("root"));
  // --resolve pins localhost to loopback, so curl reaches this server while still naming
  // localhost, the name the test certificate is made for.
  const std::string base = "https://localhost:" + std::to_string(server.port());
  const std::string resolve = " --resolve localhost:" + std::to_string(server.port()) + ":127.0.0.1";
  auto run = [&](const std::string& cmd) {
    // The exit status is ignored: each check reads stdout from the out file, and err is kept for
    // failure messages.
    test::shell(cmd + " > " + dir.file("out") + " 2> " + dir.file("err"));
    return test::readFile(dir.file("out"));
  };

  // curl: a whole file, a range, and the headers of a listing.
  EXPECT_EQ(run("curl -sk --http2" + resolve + " " + base + "/big.txt"), big);
  // The end of -r is inclusive: 3-9 asks for offsets 3 through 9, which is seven bytes.
  EXPECT_EQ(run("curl -sk --http2" + resolve + " -r 3-9 " + base + "/big.txt"), big.substr(3, 7));
  std::string head = run("curl -sk --http2" + resolve + " -D - -o /dev/null " + base + "/docs/");
  EXPECT_NE(head.find("HTTP/2 200"), std::string::npos) << head;
  EXPECT_NE(head.find("content-type: text/html; charset=utf-8"), std::string::npos) << head;
  std::string listing = run("curl -sk --http2" + resolve + " " + base + "/docs/");
  EXPECT_NE(listing.find("a.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("b.txt"), std::string::npos) << listing;
  // Without the trailing slash, the directory answers with a 301 instead of a listing.
  std::string redirect = run("curl -sk --http2" + resolve + " -D - -o /dev/null " + base + "/docs");
  EXPECT_NE(redirect.find("HTTP/2 301"), std::string::npos) << redirect;

  // nghttp: several files on one connection.
  std::string stats = run("nghttp -ns " + base + "/docs/a.txt " + base + "/docs/b.txt " + base + "/big.txt");
  // -n discards the bodies and -s prints statistics, so this only checks that the largest file's
  // path appears in the report.
  EXPECT_NE(stats.find("/big.txt"), std::string::npos) << stats << test::readFile(dir.file("err"));
  EXPECT_EQ(run("nghttp " + base + "/docs/a.txt"), "alpha\n");

  // h2load: many concurrent streams per connection.
  std::string report = run("h2load -n 2000 -c 2 -m 100 " + base + "/docs/a.txt");
  // h2load sends 2000 requests over 2 connections, with up to 100 streams in flight on each.
  EXPECT_NE(report.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << report;
  // The five curl runs each open their own connection, so at least five must have negotiated h2
  // even before nghttp and h2load are counted.
  EXPECT_GE(server.h2Connections(), 5);
}

}  // namespace
}  // namespace lantrel
