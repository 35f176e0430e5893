// Request heads: the parse fed whole and fed in pieces (split points taken
// from the input itself) agree; consumed never passes the input; a parsed
// head parses again from exactly its consumed bytes; nothing reaches the
// headers that could break a line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/http1/request_head.h"

namespace {

using lantrel::RequestHeadParser;

std::string summary(lantrel::RequestHead& h) {
  std::string s = h.method + "\n" + h.target + "\n" + h.protocol + "\n" + h.host + "\n" + h.url.path + "\n" +
                  h.url.rawPath + "\n" + h.url.rawQuery + "\n" + std::to_string(h.contentLength) + (h.close ? "c" : "") +
                  (h.chunked ? "k" : "");
  for (const auto& e : h.headers.entries())
    for (const auto& v : e.values) s += "\n" + e.name + ": " + v;
  for (const auto& e : h.trailers.entries()) s += "\nT " + e.name;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  RequestHeadParser whole;
  whole.reset();
  auto st = whole.parse(in);
  if (st == RequestHeadParser::Status::done) {
    if (whole.consumed() == 0 || whole.consumed() > size) std::abort();
    for (const auto& e : whole.head().headers.entries()) {
      if (e.name == "Host") std::abort();
      for (const auto& v : e.values)
        for (char c : v)
          if (c == '\r' || c == '\n' || c == '\0') std::abort();
    }
    RequestHeadParser again;
    again.reset();
    if (again.parse(in.first(whole.consumed())) != RequestHeadParser::Status::done ||
        again.consumed() != whole.consumed() || summary(again.head()) != summary(whole.head()))
      std::abort();
  }
  // Incremental feeding: step sizes come from the first input byte.
  size_t step = size ? 1 + data[0] % 13 : 1;
  RequestHeadParser pieces;
  pieces.reset();
  auto ps = RequestHeadParser::Status::needMore;
  size_t fed = 0;
  while (ps == RequestHeadParser::Status::needMore && fed < size) {
    fed = std::min(size, fed + step);
    ps = pieces.parse(in.first(fed));
  }
  if (ps != st) std::abort();
  if (st == RequestHeadParser::Status::done &&
      (pieces.consumed() != whole.consumed() || summary(pieces.head()) != summary(whole.head())))
    std::abort();
  if (st == RequestHeadParser::Status::error && pieces.failure() != whole.failure()) std::abort();
  return 0;
}
