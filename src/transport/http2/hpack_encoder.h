// HPACK header block encoding with a dynamic table bounded by the peer's
// SETTINGS_HEADER_TABLE_SIZE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "transport/http2/hpack_string.h"
#include "transport/http2/hpack_table.h"

namespace lantrel::hpack {

// FieldRef: one field to encode; the views must stay valid during encode.
struct FieldRef {
  std::string_view name;  // lower case
  std::string_view value;
};

class Encoder {
 public:
  // maxTableSize: the table size both ends start from (4,096 in HTTP/2).
  explicit Encoder(uint32_t maxTableSize = 4096);

  // setMaxTableSize: a new limit for the table (the peer's setting, already
  // capped by the caller). It takes effect at the start of the next block,
  // which then begins with the table size update(s) of RFC 7541 section 4.2.
  void setMaxTableSize(uint32_t size);

  // encode: appends one complete header block for fields.
  void encode(std::span<const FieldRef> fields, std::vector<uint8_t>& out);

  // huffman: when strings are Huffman-coded; by default where it is shorter.
  HuffmanPolicy huffman = HuffmanPolicy::shorter;

  const DynamicTable& table() const { return table_; }

 private:
  void encodeField(const FieldRef& f, std::vector<uint8_t>& out);

  DynamicTable table_;
  bool updatePending_ = false;
  uint32_t smallestPending_ = 0;  // the smallest limit since the last block
  uint32_t nextSize_ = 0;
};

}  // namespace lantrel::hpack
