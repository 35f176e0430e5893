// A read queued after the caller's own read found the socket empty: the
// reactor waits for the next edge without trying the socket first, and
// whatever arrives later (bytes, the end of the stream) still reaches it.
#include "transport/after_eagain_read.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace {
std::atomic<int> recvCalls{0};
}  // namespace

// Every recv of this program is counted: Asio reads a socket with recv(2).
extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  recvCalls.fetch_add(1);
  return ::syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
}

namespace lantrel {
namespace {

using asio::ip::tcp;
constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);

TEST(AfterEagainRead, WaitsWithoutTryingAndSeesWhatArrivesLater) {
  asio::io_context ctx;
  tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ctx);
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
  server.non_blocking(true);

  std::vector<std::string> got;
  std::vector<int> calls;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        char buf[16];
        // The caller's read, then the reactor's wait, as a TLS connection
        // reads when it expects input.
        auto read = [&](std::string then) -> asio::awaitable<std::string> {
          const int before = recvCalls.load();
          std::error_code ec;
          size_t n = server.read_some(asio::buffer(buf), ec);
          if (ec == asio::error::would_block) {
            asio::steady_timer later(ctx, std::chrono::milliseconds(20));
            later.async_wait([&](std::error_code) {
              if (then == "FIN")
                client.shutdown(tcp::socket::shutdown_send);
              else
                asio::write(client, asio::buffer(then));
            });
            std::tie(ec, n) = co_await server.async_read_some(AfterEagainBuffer(buf, sizeof buf), tupled);
          }
          calls.push_back(recvCalls.load() - before);
          co_return ec ? ec == asio::error::eof ? std::string("eof") : ec.message() : std::string(buf, n);
        };
        // Bytes already there: the caller's read takes them.
        asio::write(client, asio::buffer("ab", 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got.push_back(co_await read(""));
        // Nothing there: the caller's EAGAIN and one recv when the bytes
        // have arrived, none in between.
        got.push_back(co_await read("cdef"));
        // The end of the stream arriving during the wait.
        got.push_back(co_await read("FIN"));
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "cdef", "eof"}));
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 2}));
}

}  // namespace
}  // namespace lantrel
