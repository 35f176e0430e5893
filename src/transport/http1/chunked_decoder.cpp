/*
 * Decodes a chunked request body as a state machine over buffered bytes: decode moves through
 * sizeLine, data and dataEnd for each chunk, then trailerStart and trailerBlock after the last
 * one. Framing states loop within one call, and decode returns when it yields body bytes, runs
 * short of input, ends or fails. consumed tells the caller how many bytes to drop before offering
 * the rest again. A caller that reads body bytes straight into its own destination reports them
 * through tookData instead.
 */
#include "transport/http1/chunked_decoder.h"

#include <algorithm>
#include <cstring>

namespace lantrel {

namespace {

// Returns -1 for any byte that is not a hex digit, which the size parser refuses.
int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The chunk size is read into 64 bits: more than 16 digits cannot fit.
constexpr size_t maxSizeDigits = 16;

}  // namespace

// Once failed, every later decode returns error at once. consumed stays at the last good position,
// so the caller never drops the bad framing as if it were read.
ChunkedDecoder::Step ChunkedDecoder::fail(std::string_view message, size_t consumed) {
  state_ = State::failed;
  error_ = message;
  return {Status::error, consumed, {}};
}

// n must not exceed left_. When the chunk is exhausted, the CRLF after its data is expected next.
void ChunkedDecoder::tookData(size_t n) {
  left_ -= n;
  if (left_ == 0) state_ = State::dataEnd;
}

// In trailerStart, fewer than two buffered bytes means the stream ended before the trailer's first
// line could be checked.
std::string_view ChunkedDecoder::atEndOfInput(size_t buffered) const {
  switch (state_) {
    case State::trailerStart:
      return buffered < 2 ? "http: unexpected EOF reading trailer" : "http: suspiciously long trailer after chunked body";
    case State::trailerBlock: return "http: suspiciously long trailer after chunked body";
    case State::failed: return error_;
    default: return "unexpected EOF";
  }
}

ChunkedDecoder::Step ChunkedDecoder::decode(std::span<const uint8_t> in, size_t maxData) {
  size_t pos = 0;
  for (;;) {
    switch (state_) {
      case State::sizeLine: {
        // The LF is searched for only within one input buffer from pos. A window that is full and
        // holds no LF fails instead of making the caller buffer more.
        std::span<const uint8_t> window = in.subspan(pos, std::min(in.size() - pos, inputBufferSize));
        const void* p = std::memchr(window.data(), '\n', window.size());
        if (!p) {
          if (window.size() >= inputBufferSize) return fail("header line too long", pos);
          return {Status::needMore, pos, {}};
        }
        size_t len = static_cast<size_t>(static_cast<const uint8_t*>(p) - window.data()) + 1;
        if (len >= inputBufferSize) return fail("header line too long", pos);
        std::span<const uint8_t> line = window.first(len);
        // Worked example: "5\r\n" has len 3 and adds 5. The allowance of 16 + 2*5 = 26 then brings
        // the excess back to 0.
        excess_ += static_cast<int64_t>(len) + 2;  // the line and the CRLF after the data
        // Trailing white space and the line end go; an extension after ";"
        // is ignored. Nothing may stand between the digits and the ";".
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
          line = line.first(line.size() - 1);
        if (const void* semi = std::memchr(line.data(), ';', line.size()))
          line = line.first(static_cast<size_t>(static_cast<const uint8_t*>(semi) - line.data()));
        if (line.empty()) return fail("empty hex number for chunk length", pos);
        uint64_t n = 0;
        for (size_t i = 0; i < line.size(); ++i) {
          int d = hexValue(line[i]);
          if (d < 0) return fail("invalid byte in chunk length", pos);
          // Checked after the digit itself, so a 17th hex digit fails even when the leading ones
          // are zeros.
          if (i == maxSizeDigits) return fail("http chunk length too large", pos);
          n = (n << 4) | static_cast<uint64_t>(d);
        }
        pos += len;
        // Overhead accounting: a sender streaming one byte per chunk stays
        // within the allowance, one padding chunks with extensions does not.
        uint64_t allowance = 16 + 2 * std::min<uint64_t>(n, uint64_t{1} << 60);
        excess_ = allowance >= static_cast<uint64_t>(excess_) ? 0 : excess_ - static_cast<int64_t>(allowance);
        if (excess_ > chunkExcessLimit) return fail("chunked encoding contains too much non-data", pos);
        if (n == 0) {
          state_ = State::trailerStart;
        } else {
          left_ = n;
          state_ = State::data;
        }
        continue;
      }
      case State::data: {
        // k is the least of what remains of the chunk, the input after pos, and maxData. It is 0
        // when the input is exhausted or maxData is 0.
        size_t k = static_cast<size_t>(std::min<uint64_t>({left_, in.size() - pos, maxData}));
        if (k == 0) return {Status::needMore, pos, {}};
        std::span<const uint8_t> data = in.subspan(pos, k);
        tookData(k);
        return {Status::data, pos + k, data};
      }
      case State::dataEnd:
        if (in.size() - pos < 2) return {Status::needMore, pos, {}};
        // The data of every chunk must be followed by exactly CRLF.
        if (in[pos] != '\r' || in[pos + 1] != '\n') return fail("malformed chunked encoding", pos);
        pos += 2;
        state_ = State::sizeLine;
        continue;
      case State::trailerStart:
        if (in.size() - pos < 2) return {Status::needMore, pos, {}};
        // A CRLF right after the last chunk's line means there are no trailers.
        if (in[pos] == '\r' && in[pos + 1] == '\n') {
          state_ = State::done;
          return {Status::end, pos + 2, {}};
        }
        state_ = State::trailerBlock;
        trailers_.clear();
        continue;
      case State::trailerBlock: {
        // The block must end, with CRLF CRLF, within one input buffer from
        // its start: trailers cannot make the server buffer more than that.
        std::span<const uint8_t> window = in.subspan(pos, std::min(in.size() - pos, inputBufferSize));
        static constexpr uint8_t crlfcrlf[] = {'\r', '\n', '\r', '\n'};
        auto it = std::search(window.begin(), window.end(), std::begin(crlfcrlf), std::end(crlfcrlf));
        if (it == window.end()) {
          if (window.size() >= inputBufferSize) return fail("http: suspiciously long trailer after chunked body", pos);
          return {Status::needMore, pos, {}};
        }
        size_t blockEnd = static_cast<size_t>(it - window.begin()) + 4;
        // The parser starts at offset 0 of the window, so lines_.end() counts from pos.
        lines_.reset(0);
        // The block holds an empty line, so the parse ends within it.
        if (lines_.parse(window.first(blockEnd), trailers_) != HeaderLines::Status::done)
          return fail("http: malformed trailer line", pos);
        state_ = State::done;
        return {Status::end, pos + lines_.end(), {}};
      }
      case State::done: return {Status::end, pos, {}};
      case State::failed: return {Status::error, pos, {}};
    }
  }
}

}  // namespace lantrel
