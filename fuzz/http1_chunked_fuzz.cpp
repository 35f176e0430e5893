// Chunked bodies: decoding the input whole and in small pieces (through a
// buffer that keeps unconsumed bytes) gives the same data, the same end and
// the same error; consumed never passes what was offered.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/http1/chunked_decoder.h"

namespace {

using lantrel::ChunkedDecoder;

std::string run(std::span<const uint8_t> input, size_t piece, size_t maxData) {
  ChunkedDecoder d;
  std::string buffered, out;
  size_t at = 0;
  for (;;) {
    std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(buffered.data()), buffered.size());
    auto step = d.decode(view, maxData);
    if (step.consumed > buffered.size() || step.data.size() > maxData) std::abort();
    std::string data(reinterpret_cast<const char*>(step.data.data()), step.data.size());
    buffered.erase(0, step.consumed);
    switch (step.status) {
      case ChunkedDecoder::Status::data:
        if (data.empty()) std::abort();
        out += data;
        continue;
      case ChunkedDecoder::Status::end: {
        std::string rest = buffered;
        rest.append(reinterpret_cast<const char*>(input.data()) + at, input.size() - at);
        out += "|end|" + rest;
        for (const auto& e : d.trailers().entries())
          for (const auto& v : e.values) out += "|" + e.name + "=" + v;
        return out;
      }
      case ChunkedDecoder::Status::error:
        return out + "|error|" + std::string(d.error());
      case ChunkedDecoder::Status::needMore: {
        // The connection never holds more than its buffer of framing.
        if (buffered.size() > lantrel::inputBufferSize) std::abort();
        if (at == input.size()) return out + "|eof|" + std::string(d.atEndOfInput(buffered.size()));
        size_t n = std::min(piece, input.size() - at);
        buffered.append(reinterpret_cast<const char*>(input.data()) + at, n);
        at += n;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::string whole = run(in, size ? size : 1, size_t{1} << 20);
  size_t piece = size ? 1 + data[0] % 11 : 1;
  size_t maxData = size ? 1 + data[0] % 5 : 1;
  if (run(in, piece, maxData) != whole) std::abort();
  return 0;
}
