// The pure codecs: request heads and chunked bodies give the same result
// whatever way their bytes are split, and report errors as early as the
// offending line is complete.
#include <gtest/gtest.h>

#include <random>

#include "transport/byte_reader.h"
#include "transport/http1/chunked_decoder.h"
#include "transport/http1/request_head.h"

namespace lantrel {
namespace {

// Flattens a parsed head into one string, so two parses compare with one EXPECT_EQ; each value of
// a field appears as its own bracketed entry.
std::string describe(RequestHead& h) {
  std::string out = h.method + " " + h.target + " " + h.protocol + " host=" + h.host + " path=" + h.url.path +
                    " cl=" + std::to_string(h.contentLength) + (h.close ? " close" : "") + (h.chunked ? " chunked" : "");
  for (const auto& e : h.headers.entries())
    for (const auto& v : e.values) out += " [" + e.name + ": " + v + "]";
  return out;
}

TEST(RequestHeadParser, SameResultForEverySplit) {
  const std::string head =
      "POST /a%20b?q HTTP/1.1\r\nHost: example.com\r\nX-Folded: a\r\n\tb\r\nTransfer-Encoding: chunked\r\n"
      "Trailer: X-T\r\nConnection: close\r\n\r\nBODY";
  RequestHeadParser whole;
  whole.reset();
  ASSERT_EQ(whole.parse(asBytes(head)), RequestHeadParser::Status::done);
  // The four bytes "BODY" after the blank line are left unconsumed, hence head.size() - 4.
  EXPECT_EQ(whole.consumed(), head.size() - 4);
  std::string want = describe(whole.head());
  // The URL path is decoded ("/a%20b" gives "/a b") while target stays raw; the folded X-Folded
  // joins as "a b"; chunked coding gives cl=-1.
  EXPECT_EQ(want,
            "POST /a%20b?q HTTP/1.1 host=example.com path=/a b cl=-1 close chunked [X-Folded: a b] "
            "[Transfer-Encoding: chunked] [Trailer: X-T] [Connection: close]");
  // Fed one byte more at a time, as a connection might deliver it.
  RequestHeadParser p;
  p.reset();
  size_t k = 0;
  RequestHeadParser::Status st = RequestHeadParser::Status::needMore;
  while (st == RequestHeadParser::Status::needMore && k < head.size()) {
    // Each call gets the whole prefix again in a new string, as a growing connection buffer that
    // may move would deliver it.
    std::string copy = head.substr(0, ++k);  // a fresh buffer each time
    st = p.parse(asBytes(copy));
  }
  ASSERT_EQ(st, RequestHeadParser::Status::done);
  // done must come exactly when the blank line's final LF arrives, neither earlier nor later.
  EXPECT_EQ(k, head.size() - 4);
  EXPECT_EQ(describe(p.head()), want);
  // The parser is reusable.
  p.reset();
  ASSERT_EQ(p.parse(asBytes("GET / HTTP/1.0\r\n\r\n")), RequestHeadParser::Status::done);
  // reset leaves no trace of the previous head: no host, and HTTP/1.0 without keep-alive gives
  // close with cl=0.
  EXPECT_EQ(describe(p.head()), "GET / HTTP/1.0 host= path=/ cl=0 close");
}

TEST(RequestHeadParser, ErrorsAsSoonAsTheLineIsComplete) {
  const struct {
    std::string bytes;
    HeadFailure failure;
  } cases[] = {
      {"GET / HTTP/1.10\r\n", HeadFailure::malformed},
      {"GET / HTTP/1.1\r\n X: folded first\r\n", HeadFailure::malformed},
      {"GET / HTTP/1.1\r\nNo-Colon\r\nX", HeadFailure::malformed},
      {"GET / HTTP/1.1\r\nBad\x01Name: v\r\nX", HeadFailure::malformed},
  };
  // Each case ends right after its bad line, or with one byte ("X") of the next line, which shows
  // that the line before was not folded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    RequestHeadParser p;
    p.reset();
    EXPECT_EQ(p.parse(asBytes(c.bytes)), RequestHeadParser::Status::error);
    EXPECT_EQ(p.failure(), c.failure);
  }
  // A field may still be folded until the next line starts.
  RequestHeadParser p;
  p.reset();
  // Without a byte of the next line a fold could still follow "No-Colon", so the parser waits
  // instead of failing.
  EXPECT_EQ(p.parse(asBytes("GET / HTTP/1.1\r\nNo-Colon\r\n")), RequestHeadParser::Status::needMore);
}

// decodeAll: runs the decoder over input delivered in pieces of the given
// sizes (cycled), with a buffer that keeps unconsumed bytes, as the
// connection does.
std::string decodeAll(const std::string& input, const std::vector<size_t>& pieces, std::string& trailers) {
  ChunkedDecoder d;
  std::string buffered, out;
  size_t at = 0, piece = 0;
  for (;;) {
    auto step = d.decode(asBytes(buffered), 64);
    std::string data(asText(step.data));
    // Consumed bytes are dropped and the rest stay buffered, so a step may be retried later with a
    // longer buffer.
    buffered.erase(0, step.consumed);
    switch (step.status) {
      case ChunkedDecoder::Status::data:
        out += data;
        continue;
      case ChunkedDecoder::Status::end:
        for (const auto& e : d.trailers().entries()) trailers += e.name + "=" + e.values.at(0) + ";";
        // The remainder after the last chunk, still buffered plus not yet fed, follows "|end|", so
        // every split must leave the same bytes, e.g. "NEXT".
        return out + "|end|" + buffered + input.substr(at);
      case ChunkedDecoder::Status::error:
        return out + "|error: " + std::string(d.error());
      case ChunkedDecoder::Status::needMore:
        // When all input has been fed and the decoder still needs more, its end-of-input message,
        // given the leftover count, goes into the result.
        if (at == input.size()) return out + "|eof: " + std::string(d.atEndOfInput(buffered.size()));
        // Sizes cycle through the list and are clipped to what remains: pieces {3, 5} on 10 bytes
        // feed 3, 5, then 2.
        size_t n = std::min(pieces[piece++ % pieces.size()], input.size() - at);
        buffered += input.substr(at, n);
        at += n;
    }
  }
}

TEST(ChunkedDecoder, SameResultForEverySplit) {
  const std::string inputs[] = {
      "5;a=b\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\nX-A: 1\r\nX-B: two\r\n words\r\n\r\nNEXT",
      "3\r\nabc\r\n0\r\n\r\nNEXT",
      "3\r\nabcX\r\n",
      "3\r\nab",
  };
  std::mt19937 rng(7);
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    std::string wantTrailers;
    // The reference result feeds the whole input as one piece.
    std::string want = decodeAll(input, {input.size()}, wantTrailers);
    for (int round = 0; round < 50; ++round) {
      std::vector<size_t> pieces;
      // Eight sizes from 1 to 7; the fixed seed repeats the same rounds on every run.
      for (int i = 0; i < 8; ++i) pieces.push_back(1 + rng() % 7);
      // Round 0 feeds one byte at a time.
      if (round == 0) pieces = {1};
      std::string trailers;
      EXPECT_EQ(decodeAll(input, pieces, trailers), want);
      EXPECT_EQ(trailers, wantTrailers);
    }
  }
  std::string t;
  EXPECT_EQ(decodeAll(inputs[0], {1}, t), "hello0123456789abcdef|end|NEXT");
  EXPECT_EQ(t, "X-A=1;X-B=two words;");
  // The byte after the 3-byte chunk must start its CRLF, so "abc" is delivered and then "X" fails.
  EXPECT_EQ(decodeAll(inputs[2], {1}, t), "abc|error: malformed chunked encoding");
  // Input ends inside a chunk: the two bytes read are delivered before the end-of-input error.
  EXPECT_EQ(decodeAll(inputs[3], {1}, t), "ab|eof: unexpected EOF");
}

}  // namespace
}  // namespace lantrel
