// HPACK and the frame parser on the blocks and frames a connection of this
// server sees: browser request blocks in, file reply blocks out.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "transport/http2/frame.h"
#include "transport/http2/header_block.h"
#include "transport/http2/hpack_decoder.h"
#include "transport/http2/hpack_encoder.h"
#include "transport/http2/hpack_huffman.h"

namespace {

using namespace lantrel;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The pseudo-header fields come first, as HTTP/2 requires, followed by the regular fields a
// browser sends for a page.
const Fields browserRequest = {
    {":method", "GET"},
    {":scheme", "https"},
    {":authority", "www.example.com"},
    {":path", "/docs/guide/index.html?lang=en"},
    {"user-agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
    {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"},
    {"accept-language", "en-US,en;q=0.5"},
    {"accept-encoding", "gzip, deflate, br"},
    {"referer", "https://www.example.com/docs/"},
    {"sec-fetch-dest", "document"},
    {"sec-fetch-mode", "navigate"},
    {"sec-fetch-site", "same-origin"},
    {"if-modified-since", "Sat, 01 Jan 2000 00:00:00 GMT"},
};

const Fields fileReply = {
    {":status", "200"},
    {"accept-ranges", "bytes"},
    {"last-modified", "Tue, 15 Dec 2026 09:00:00 GMT"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-length", "18734"},
    {"date", "Tue, 15 Dec 2026 09:29:43 GMT"},
};

std::vector<hpack::FieldRef> refs(const Fields& f) {
  std::vector<hpack::FieldRef> out;
  for (const auto& [n, v] : f) out.push_back({n, v});
  return out;
}

// Sums the lengths of the values, so the decoded output has a use that DoNotOptimize can hold
// without storing the fields.
struct Count : hpack::FieldSink {
  size_t n = 0;
  void onField(std::string_view, std::string_view v) override { n += v.size(); }
};

// A reply block on a connection whose table already holds the common
// fields (the steady state), and on a fresh connection.
void BM_HpackEncodeReply(benchmark::State& state) {
  // With warm = 1 the encoder survives across iterations, so after the first block its dynamic
  // table already holds these fields; with 0 it is replaced each iteration, every block starts
  // from an empty table, and the replacement is timed too.
  const bool warm = state.range(0) != 0;
  auto fields = refs(fileReply);
  hpack::Encoder enc;
  std::vector<uint8_t> out;
  for (auto _ : state) {
    if (!warm) enc = hpack::Encoder();
    // Clearing out means the octets counter reports the size of one block, the last one encoded.
    out.clear();
    enc.encode(fields, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["octets"] = static_cast<double>(out.size());
}
BENCHMARK(BM_HpackEncodeReply)->Arg(0)->Arg(1)->ArgName("warm");

// A browser's first request block (literals, Huffman) and a repeated one
// (indexed fields).
void BM_HpackDecodeRequest(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  hpack::Encoder client;
  std::vector<uint8_t> first, again;
  // Encoding the same fields twice with one encoder gives a first block that fills the client's
  // table and a second block that refers back to it.
  client.encode(refs(browserRequest), first);
  client.encode(refs(browserRequest), again);
  hpack::Decoder dec;
  Count sink;
  // The warm decoder must decode the first block once, so that its table matches the client's
  // before the second block is decoded.
  if (warm && dec.decodeBlock(first, sink) != hpack::Status::ok) state.SkipWithError("decode");
  const std::vector<uint8_t>& block = warm ? again : first;
  for (auto _ : state) {
    // The cold case uses a fresh decoder every time, so the first block is always decoded against
    // an empty table, as on a new connection.
    if (!warm) dec = hpack::Decoder();
    if (dec.decodeBlock(block, sink) != hpack::Status::ok) state.SkipWithError("decode");
  }
  benchmark::DoNotOptimize(sink.n);
  // Throughput is counted in encoded octets, not decoded text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
  state.counters["octets"] = static_cast<double>(block.size());
}
BENCHMARK(BM_HpackDecodeRequest)->Arg(0)->Arg(1)->ArgName("warm");

// The same blocks through the header-block rules (field checks, budget).
void BM_HeaderBlockRequest(benchmark::State& state) {
  hpack::Encoder client;
  std::vector<uint8_t> first, again;
  client.encode(refs(browserRequest), first);
  client.encode(refs(browserRequest), again);
  hpack::Decoder dec;
  // The reader wraps the same decoder; the first block is fed once before timing so the table is
  // primed, as in the warm decode case.
  http2::HeaderBlockReader reader(dec);
  reader.begin();
  if (reader.feed(first, true, false) != http2::BlockStatus::complete) state.SkipWithError("block");
  for (auto _ : state) {
    // begin comes before each feed so that every iteration reads a new block.
    reader.begin();
    if (reader.feed(again, true, false) != http2::BlockStatus::complete) state.SkipWithError("block");
    benchmark::DoNotOptimize(reader.fields().data());
  }
}
BENCHMARK(BM_HeaderBlockRequest);

void BM_HuffmanDecode(benchmark::State& state) {
  std::string text;
  // Only the values are joined into the text; the names are left out.
  for (const auto& [n, v] : browserRequest) text += v;
  std::vector<uint8_t> coded;
  hpack::huffmanEncode(text, coded);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (hpack::huffmanDecode(coded, out, 1 << 20) != hpack::Status::ok) state.SkipWithError("huffman");
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is counted on the coded input octets, not on the decoded text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * coded.size()));
}
BENCHMARK(BM_HuffmanDecode);

// Frames as an uploading client sends them: DATA of 16 KiB with the odd
// WINDOW_UPDATE, PING and HEADERS in between.
void BM_FrameParse(benchmark::State& state) {
  std::vector<uint8_t> wire;
  std::vector<uint8_t> chunk(16384, 'x');
  hpack::Encoder client;
  std::vector<uint8_t> block;
  client.encode(refs(browserRequest), block);
  // Each of 64 rounds appends DATA, WINDOW_UPDATE, PING and HEADERS; the stream ids 1, 3, ... 127
  // are odd, as client-initiated streams are, and the WINDOW_UPDATE on stream 0 applies to the
  // connection.
  for (uint32_t i = 0; i < 64; ++i) {
    http2::appendData(wire, 2 * i + 1, chunk, false);
    http2::appendWindowUpdate(wire, 0, 16384);
    http2::appendPing(wire, false, {});
    http2::appendHeaderBlock(wire, 2 * i + 1, block, true, 16384);
  }
  size_t frames = 0;
  for (auto _ : state) {
    std::span<const uint8_t> in(wire);
    // The loop stops when fewer bytes than a frame header remain; every frame here was built
    // whole, so in ends empty.
    while (in.size() >= http2::frameHeaderLength) {
      http2::FrameHeader h = http2::parseFrameHeader(in.first<http2::frameHeaderLength>());
      // The payload is the h.length bytes that follow the 9-byte header.
      http2::ParsedFrame p = http2::parseFrame(h, in.subspan(http2::frameHeaderLength, h.length));
      benchmark::DoNotOptimize(p);
      in = in.subspan(http2::frameHeaderLength + h.length);
      // frames keeps counting across all iterations, so SetItemsProcessed receives the total for
      // the run.
      ++frames;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_FrameParse);

}  // namespace
