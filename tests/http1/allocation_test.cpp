// Heap allocations of the HTTP/1.1 request path: a warm keep-alive
// connection serving files through the FilePublisher.
//
// The global operator new and delete of this binary are replaced (they
// count, then call malloc and free), so the count holds in the release and
// in the sanitizer builds alike: the sanitizer still sees every block
// through malloc and free. Only allocations on the server's thread count;
// the test's client allocates as it pleases.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "http1_fixture.h"
#include "publish/file_publisher.h"
#include "support/test_files.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::thread::id> countedThread{};
std::atomic<long> allocations{0};

void* allocate(std::size_t size, std::size_t align = 0) {
  if (counting.load(std::memory_order_relaxed) && std::this_thread::get_id() == countedThread.load())
    allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                              : std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace lantrel::test {
namespace {

// ServerThread: the FilePublisher, noting the thread it runs on.
class ServerThread : public Handler {
 public:
  explicit ServerThread(std::string root) : publisher_(std::move(root)) {}
  asio::awaitable<void> handle(ReplyWriter& w, Request& r) override {
    countedThread.store(std::this_thread::get_id());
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
  counting = true;
  round(1000);
  counting = false;
  EXPECT_LE(allocations.load(), allocationBound) << "allocations over 1,000 warm requests";
}

}  // namespace
}  // namespace lantrel::test
