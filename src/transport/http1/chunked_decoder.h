// ChunkedDecoder: the chunked transfer coding of a request body (RFC 9112
// section 7.1) as a codec over buffered bytes: no I/O, no Asio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "transport/header_map.h"
#include "transport/http1/header_lines.h"

namespace lantrel {

// inputBufferSize: the read-ahead buffer of a connection. A chunk-size line
// (with its line end) must be shorter, and the trailer block must fit in it,
// so framing can never make the server buffer more.
inline constexpr size_t inputBufferSize = 4096;

// chunkExcessLimit: how far the framing overhead may run ahead of the data.
// Each chunk may carry 16 bytes of overhead plus twice its data for free;
// past this excess, tiny chunks or long extensions are an amplification
// attack and the body fails.
inline constexpr int64_t chunkExcessLimit = 16 * 1024;

class ChunkedDecoder {
 public:
  enum class Status { data, needMore, end, error };
  struct Step {
    Status status;
    size_t consumed;                    // bytes of the input used (framing and data)
    std::span<const uint8_t> data;      // for Status::data: body bytes, within the input
  };

  // decode: reads framing and data from in, the bytes buffered so far
  // (which the caller keeps from the first unconsumed byte on). Returns:
  //   data: up to maxData body bytes (a span into in); consumed includes
  //         them and any framing before them;
  //   needMore: consumed framing bytes may be dropped, the rest of in must
  //         be offered again with more bytes after it;
  //   end: the last chunk and the trailer block were read (trailers() holds
  //        every trailer field received); consumed includes them;
  //   error: error() is the message; the decoder stays failed.
  Step decode(std::span<const uint8_t> in, size_t maxData);

  // inData / dataLeft: whether the decoder is inside a chunk's data and how
  // much of it is left, so the caller may read body bytes straight into its
  // destination and report them with tookData.
  bool inData() const { return state_ == State::data; }
  uint64_t dataLeft() const { return left_; }
  void tookData(size_t n);

  // atEndOfInput: the message for the stream ending before the body does.
  std::string_view atEndOfInput(size_t buffered) const;

  bool failed() const { return state_ == State::failed; }
  std::string_view error() const { return error_; }
  HeaderMap& trailers() { return trailers_; }

 private:
  enum class State { sizeLine, data, dataEnd, trailerStart, trailerBlock, done, failed };
  Step fail(std::string_view message, size_t consumed);

  State state_ = State::sizeLine;
  uint64_t left_ = 0;
  int64_t excess_ = 0;
  std::string_view error_;
  HeaderLines lines_;
  HeaderMap trailers_;
};

}  // namespace lantrel
