// Outcomes of the HPACK decoding layers.
#pragma once

#include <cstdint>
#include <string_view>

namespace lantrel::hpack {

// Status: ok, needMore (the input ends inside a unit: call again with more),
// or one of the decoding failures. Every failure is a COMPRESSION_ERROR of
// the connection; the reasons exist for tests and log texts.
enum class Status : uint8_t {
  ok,
  needMore,
  integerOverflow,
  badIndex,
  badHuffman,
  stringTooLong,
  sizeUpdateTooLarge,
  sizeUpdateNotAtStart,
  truncated,
};

// statusText: a short description of a status ("bad index").
std::string_view statusText(Status s);

}  // namespace lantrel::hpack
