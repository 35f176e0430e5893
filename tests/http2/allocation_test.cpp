// Heap allocations of the HTTP/2 request path: a warm connection serving
// files through the FilePublisher, many streams at a time. The binary
// counts allocations (support/allocation_counter.h); only the server's
// thread counts.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "h2_harness.h"
#include "publish/file_publisher.h"
#include "support/allocation_counter.h"
#include "support/test_files.h"

namespace lantrel::test {
namespace {

using namespace lantrel::http2;

// The bound leaves room for nothing per request: a handful of allocations
// over a thousand requests is what a pool or queue growing once more may
// take. Decoded fields longer than a string's inline buffer (the
// user-agent below) are held in the header block reader's kept text, and
// the HPACK table keeps its entries in one buffer of its own, so the new
// path indexed with each request costs nothing either.
constexpr long requests = 1000;
constexpr long allocationBound = 8;

TEST(Http2Allocations, WarmConnectionRequestsAllocateNothing) {
  TempDir dir;
  dir.write("page.txt", std::string(1024, 'a'));
  // No extension: the type is sniffed from the file's first bytes.
  dir.write("photo", std::string("\x89PNG\r\n\x1a\n") + std::string(3000, 'b'));
  FilePublisher publisher(dir.path());
  H2Harness h([&](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    AllocationCounter::countThisThread();
    co_await publisher.handle(w, r);
  });
  // Stream windows large enough for the biggest reply, and the connection
  // window opened once, so the client never has to return credit.
  h.handshake(true, {{SettingId::initialWindowSize, 1 << 20}});
  std::vector<uint8_t> update;
  appendWindowUpdate(update, 0, 0x7fffffff - protocolInitialWindow);
  h.send(update);

  struct Case {
    const char* method;
    const char* path;
    const char* status;
  };
  // Replies complete within the reply buffer. A reply that has to wait for
  // the client's window keeps its handler's coroutine frames alive, and
  // with many of those at once Asio's small per-thread frame cache spills.
  const Case cases[] = {
      {"GET", "/page.txt", "200"},
      {"GET", "/photo", "200"},
      {"HEAD", "/page.txt", "200"},
      {"GET", "/missing.txt", "404"},
  };
  uint32_t next = 1;
  // round: n requests in batches of up to width open at once, like a
  // browser or h2load; the cases shift by shift from one batch to the next.
  auto round = [&](int n, int width, int shift) {
    for (int done = 0, b = 0; done < n; ++b) {
      const int batch = std::min(width, n - done);
      std::vector<std::pair<uint32_t, const Case*>> open;
      for (int i = 0; i < batch; ++i) {
        const Case& c = cases[(i + b * shift) % std::size(cases)];
        // Every path is new, as with a client fetching many files that
        // indexes each: the HPACK decoder's table takes an entry and
        // evicts old ones with every request.
        char query[32];
        std::snprintf(query, sizeof query, "?request=%06u", next);
        Fields f = H2Harness::get(std::string(c.path) + query, c.method);
        f.emplace_back("user-agent", "allocation-test/1.0");
        f.emplace_back("accept", "*/*");
        f.emplace_back("accept-encoding", "gzip, deflate");
        h.sendHeaders(next, f, true);
        open.emplace_back(next, &c);
        next += 2;
      }
      for (auto& [id, c] : open) {
        auto r = h.readResponse(id);
        ASSERT_EQ(r.status(), c->status) << c->path;
      }
      done += batch;
    }
  };
  // Warm up. Batches of 8 can hold up to 16 exchange records at once (a
  // batch, and the one before until its last write is done), so bursts of
  // 16 come first, each record serving every case, to leave no record new
  // or cold for the count; then the load itself: the type table is loaded,
  // the pools, queues and buffers have grown to what it needs.
  round(8 * 16, 16, 1);
  round(1000, 8, 0);
  AllocationCounter::start();
  round(requests, 8, 0);
  const long allocations = AllocationCounter::stop();
  EXPECT_LE(allocations, allocationBound) << "allocations over 1,000 warm requests";
}

}  // namespace
}  // namespace lantrel::test
