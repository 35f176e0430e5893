#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "transport/byte_reader.h"
#include "transport/tcp_stream.h"

namespace lantrel {
namespace {

using asio::ip::tcp;

struct Pair {
  asio::io_context ctx;
  tcp::socket client{ctx};
  std::unique_ptr<TcpStream> server;
  Pair() {
    tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acc.local_endpoint());
    server = std::make_unique<TcpStream>(acc.accept());
  }
};

TEST(TcpStream, DeadlineStopsAPendingReadAndKeepsTheStreamUsable) {
  Pair p;
  std::vector<std::string> seen;
  asio::co_spawn(
      p.ctx,
      [&]() -> asio::awaitable<void> {
        uint8_t buf[16];
        // A read already waiting is stopped when the deadline moves into the past.
        asio::steady_timer t(p.ctx);
        asio::co_spawn(
            p.ctx,
            [&]() -> asio::awaitable<void> {
              t.expires_after(std::chrono::milliseconds(20));
              co_await t.async_wait(asio::use_awaitable);
              p.server->setReadDeadline(ByteStream::Clock::now());
            },
            asio::detached);
        auto r = co_await p.server->readSome(buf);
        seen.push_back(r ? "data" : r.error().message);
        // Data that arrives meanwhile is kept for the next read.
        asio::write(p.client, asio::buffer("abc", 3));
        auto again = co_await p.server->readSome(buf);
        seen.push_back(again ? "still " + again.error().message : again.error().message);
        p.server->setReadDeadline(ByteStream::noDeadline);
        auto r2 = co_await p.server->readSome(buf);
        seen.push_back(r2 ? std::string(reinterpret_cast<char*>(buf), *r2) : r2.error().message);
        // A future deadline fires on its own.
        p.server->setReadDeadline(ByteStream::Clock::now() + std::chrono::milliseconds(10));
        auto r3 = co_await p.server->readSome(buf);
        seen.push_back(r3 ? "data" : r3.error().message);
        p.server->setReadDeadline(ByteStream::noDeadline);
        p.client.close();
        auto r4 = co_await p.server->readSome(buf);
        seen.push_back(r4 && *r4 == 0 ? "eof" : "not eof");
      },
      asio::detached);
  p.ctx.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"i/o timeout", "i/o timeout", "abc", "i/o timeout", "eof"}));
}

// Once the peer's FIN has been read, every later read ends at once. Asio
// would otherwise queue the next read behind a readiness edge that never
// comes, and a connection waiting for its next request would hang.
TEST(TcpStream, EndOfStreamStaysEnded) {
  Pair p;
  std::vector<std::string> seen;
  asio::co_spawn(
      p.ctx,
      [&]() -> asio::awaitable<void> {
        asio::write(p.client, asio::buffer("x", 1));
        p.client.shutdown(tcp::socket::shutdown_send);
        // A guard, not a timing assertion: a hung read ends as a timeout.
        p.server->setReadDeadline(ByteStream::Clock::now() + std::chrono::seconds(5));
        uint8_t buf[16];
        for (int i = 0; i < 4; ++i) {
          auto r = co_await p.server->readSome(buf);
          seen.push_back(!r ? r.error().message : *r == 0 ? "eof" : std::string(reinterpret_cast<char*>(buf), *r));
        }
        p.server->setReadDeadline(ByteStream::noDeadline);
      },
      asio::detached);
  p.ctx.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "eof", "eof", "eof"}));
}

TEST(TcpStream, AddressesAndClose) {
  Pair p;
  EXPECT_EQ(p.server->remoteAddress(), "127.0.0.1:" + std::to_string(p.client.local_endpoint().port()));
  std::vector<std::string> seen;
  asio::co_spawn(
      p.ctx,
      [&]() -> asio::awaitable<void> {
        auto w = co_await p.server->write(asBytes("hello"));
        seen.push_back(w ? "written" : w.error().message);
        auto c1 = co_await p.server->close();
        auto c2 = co_await p.server->close();
        seen.push_back(c1 ? "closed" : c1.error().message);
        seen.push_back(c2 ? "closed" : "second close fails");
      },
      asio::detached);
  p.ctx.run();
  char buf[8];
  size_t n = p.client.read_some(asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_EQ(seen, (std::vector<std::string>{"written", "closed", "second close fails"}));
}

}  // namespace
}  // namespace lantrel
