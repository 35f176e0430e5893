// The request-head parser on the head a browser sends for a page, parsed
// whole as it usually arrives, with the parser's storage reused as the
// connection loop reuses it.
#include <benchmark/benchmark.h>

#include <string>

#include "transport/byte_reader.h"
#include "transport/http1/request_head.h"

namespace {

// A complete head that ends in the blank line, so one parse call sees the whole head and is
// expected to finish with Status::done.
const std::string browserHead =
    "GET /docs/guide/index.html?lang=en HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: https://www.example.com/docs/\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
    "\r\n";

void BM_ParseBrowserHead(benchmark::State& state) {
  // The parser and the byte view are made once, outside the loop, so only reset and parse are
  // timed, as a connection loop that keeps one parser would run them.
  lantrel::RequestHeadParser parser;
  auto bytes = lantrel::asBytes(browserHead);
  for (auto _ : state) {
    // Resetting before each parse makes every iteration start from an empty parser rather than
    // from the state the previous parse left.
    parser.reset();
    auto status = parser.parse(bytes);
    benchmark::DoNotOptimize(status);
    // Any status other than done marks the run as failed rather than timing a parse that stopped
    // short.
    if (status != lantrel::RequestHeadParser::Status::done) state.SkipWithError("not parsed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * browserHead.size()));
}
BENCHMARK(BM_ParseBrowserHead);

void BM_ParseMinimalHead(benchmark::State& state) {
  // The smallest head here: a request line, one Host field and the blank line.
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  lantrel::RequestHeadParser parser;
  auto bytes = lantrel::asBytes(head);
  for (auto _ : state) {
    parser.reset();
    benchmark::DoNotOptimize(parser.parse(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_ParseMinimalHead);

}  // namespace
