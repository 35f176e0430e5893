// Heap allocations of the HTTP/1.1 request path: a warm keep-alive
// connection serving files through the FilePublisher. The binary counts
// allocations (support/allocation_counter.h); only the server's thread
// counts.

#include <gtest/gtest.h>

#include <string>

#include "http1_fixture.h"
#include "publish/file_publisher.h"
#include "support/allocation_counter.h"
#include "support/test_files.h"

namespace lantrel::test {
namespace {

// ServerThread: the FilePublisher, noting the thread it runs on.
class ServerThread : public Handler {
 public:
  explicit ServerThread(std::string root) : publisher_(std::move(root)) {}
  asio::awaitable<void> handle(ReplyWriter& w, Request& r) override {
    AllocationCounter::countThisThread();
    return publisher_.handle(w, r);
  }

 private:
  FilePublisher publisher_;
};

// The bound leaves room for nothing per request: a handful of allocations
// over a thousand requests is what a pool growing once more may take.
constexpr long allocationBound = 8;

TEST(Http1Allocations, WarmKeepAliveRequestsAllocateNothing) {
  TempDir dir;
  dir.write("page.txt", std::string(1024, 'a'));
  dir.write("photo", std::string("\x89PNG\r\n\x1a\n") + std::string(3000, 'b'));
  dir.write("big.txt", std::string(100000, 'c'));
  ServerThread handler(dir.path());
  Http1Server server(handler);
  Client client(server.port());

  const std::string requests[] = {
      "GET /page.txt HTTP/1.1\r\nHost: localhost\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n",
      // No extension: the type is sniffed from the file's first bytes.
      "GET /photo HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n",
      "HEAD /page.txt HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET /big.txt HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET /missing.txt HTTP/1.1\r\nHost: localhost\r\n\r\n",
  };
  auto readHead = [&] {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      std::string b = client.readExactly(1);
      if (b.empty()) break;
      head += b;
    }
    return head;
  };
  auto round = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::string& req = requests[i % std::size(requests)];
      client.send(req);
      // A HEAD reply announces a length but carries no body.
      std::string reply = req.starts_with("HEAD") ? readHead() : client.readReply();
      ASSERT_TRUE(reply.starts_with("HTTP/1.1 ")) << reply;
    }
  };
  // Warm up: the type table is loaded, the pools and buffers are filled.
  round(60);
  AllocationCounter::start();
  round(1000);
  const long allocations = AllocationCounter::stop();
  EXPECT_LE(allocations, allocationBound) << "allocations over 1,000 warm requests";
}

}  // namespace
}  // namespace lantrel::test
