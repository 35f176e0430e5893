// Publishing hot paths: content sniffing, Range and date parsing, extension
// lookup, and a directory listing of 10,000 entries through the publisher.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "publish/byte_ranges.h"
#include "publish/extension_table.h"
#include "publish/file_publisher.h"
#include "publish/http_date_parse.h"
#include "transport/byte_reader.h"
#include "transport/sniff.h"

namespace lantrel {
namespace {

void BM_SniffType(benchmark::State& state, std::string data) {
  for (auto _ : state) benchmark::DoNotOptimize(sniffType(asBytes(data)));
}
// Plain text runs through every signature and then scans all 512 bytes.
BENCHMARK_CAPTURE(BM_SniffType, text512, std::string(512, 'a'));
// Markup after leading spaces, followed by filler bytes.
BENCHMARK_CAPTURE(BM_SniffType, html, std::string("  <!DOCTYPE html><html><head>") + std::string(480, 'x'));
BENCHMARK_CAPTURE(BM_SniffType, png, std::string("\x89PNG\r\n\x1A\n", 8) + std::string(504, '\0'));
// 512 zero bytes.
BENCHMARK_CAPTURE(BM_SniffType, binary, std::string(512, '\0'));

void BM_ParseRangeHeader(benchmark::State& state, std::string text) {
  for (auto _ : state) benchmark::DoNotOptimize(parseRangeHeader(text, 1 << 30));
}
BENCHMARK_CAPTURE(BM_ParseRangeHeader, single, std::string("bytes=0-499"));
BENCHMARK_CAPTURE(BM_ParseRangeHeader, suffix, std::string("bytes=-500"));
// Eight ranges that mix closed, open-ended and suffix forms, out of order, with 7-8 lying inside
// 0-9.
BENCHMARK_CAPTURE(BM_ParseRangeHeader, eight, std::string("bytes=0-9, 20-29, 100-199, 1000-1999, 5000-, -10, 300-310, 7-8"));

void BM_ParseHttpDate(benchmark::State& state, std::string text) {
  for (auto _ : state) benchmark::DoNotOptimize(parseHttpDate(text));
}
BENCHMARK_CAPTURE(BM_ParseHttpDate, imfFixdate, std::string("Sun, 06 Nov 1994 08:49:37 GMT"));
BENCHMARK_CAPTURE(BM_ParseHttpDate, rfc850, std::string("Sunday, 06-Nov-94 08:49:37 GMT"));
BENCHMARK_CAPTURE(BM_ParseHttpDate, rfc850Zone, std::string("Sunday, 06-Nov-94 08:49:37 PST"));
BENCHMARK_CAPTURE(BM_ParseHttpDate, asctime, std::string("Sun Nov  6 08:49:37 1994"));
// Text in none of the date forms, which times how quickly a value is rejected.
BENCHMARK_CAPTURE(BM_ParseHttpDate, invalid, std::string("yesterday at noon"));

void BM_ExtensionType(benchmark::State& state, std::string ext) {
  (void)extensionType(".css");  // load the table outside the loop
  for (auto _ : state) benchmark::DoNotOptimize(extensionType(ext));
}
BENCHMARK_CAPTURE(BM_ExtensionType, exact, std::string(".css"));
// The upper-case spelling of a known extension, which takes the case-folding path.
BENCHMARK_CAPTURE(BM_ExtensionType, folded, std::string(".CSS"));
BENCHMARK_CAPTURE(BM_ExtensionType, missing, std::string(".nosuchext"));

// A writer that counts the body and keeps nothing.
class DiscardWriter : public ReplyWriter {
 public:
  HeaderMap& headers() override { return headers_; }
  void writeStatus(int code) override {
    // Only the first status is kept; a later call cannot change it.
    if (status == 0) status = code;
  }
  asio::awaitable<Result<size_t>> write(std::span<const uint8_t> data) override {
    // A write before any status counts as a 200 reply.
    if (status == 0) status = 200;
    bytes += data.size();
    co_return data.size();
  }
  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  using ReplyWriter::write;

  int status = 0;
  size_t bytes = 0;

 private:
  HeaderMap headers_;
};

// Builds a temporary tree holding one directory of range(0) empty files, then times one GET of
// that directory through FilePublisher per iteration.
void BM_DirectoryListing(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/lantrel-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::filesystem::create_directory(root + "/big");
  for (int i = 0; i < entries; ++i) {
    // Names in no particular order, some needing encoding and escaping.
    std::string name = std::to_string((i * 7919) % entries) + (i % 10 == 0 ? " <file>&.txt" : ".html");
    int fd = ::open((root + "/big/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ::close(fd);
  }
  FilePublisher publisher(root);
  size_t bytes = 0;
  for (auto _ : state) {
    // A new request, writer and io_context are made each iteration, so their setup is timed along
    // with the listing.
    Request r;
    r.method = "GET";
    r.url.path = "/big/";
    DiscardWriter w;
    asio::io_context ctx;
    // Any exception from handle aborts the run rather than timing a failed listing.
    asio::co_spawn(ctx, publisher.handle(w, r), [](std::exception_ptr e) {
      if (e) std::abort();
    });
    ctx.run();
    // The listing must come back with status 200.
    if (w.status != 200) std::abort();
    // Only the body size of the last iteration is kept, for the body_bytes counter.
    bytes = w.bytes;
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * entries);
  // The temporary tree is deleted after all iterations have run.
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_DirectoryListing)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lantrel
