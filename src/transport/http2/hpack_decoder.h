// HPACK header block decoding (RFC 7541 sections 3 and 6) with the dynamic
// table. A block may arrive in fragments (HEADERS then CONTINUATION frames);
// fields are delivered one by one as soon as they are complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/byte_reader.h"
#include "transport/http2/hpack_status.h"
#include "transport/http2/hpack_table.h"

namespace lantrel::hpack {

// FieldSink: receives decoded fields in order.
class FieldSink {
 public:
  virtual ~FieldSink() = default;
  // onField: one decoded field; the views are valid only during the call.
  virtual void onField(std::string_view name, std::string_view value) = 0;
};

class Decoder {
 public:
  // maxTableSize: the largest dynamic table size the peer may ask for (our
  // SETTINGS_HEADER_TABLE_SIZE). maxStringLength: the longest name or value
  // accepted, decoded.
  explicit Decoder(uint32_t maxTableSize = 4096, size_t maxStringLength = 1048896);

  // decodeFragment: decodes the representations completed by fragment and
  // hands their fields to sink. An incomplete representation at the end is
  // kept until the next fragment; endOfBlock marks the block's last one.
  // Returns ok, or the failure; after a failure the decoder is unusable (the
  // connection must end, as the tables no longer agree).
  Status decodeFragment(std::span<const uint8_t> fragment, bool endOfBlock, FieldSink& sink);

  // decodeBlock: decodes a whole block.
  Status decodeBlock(std::span<const uint8_t> block, FieldSink& sink) { return decodeFragment(block, true, sink); }

  const DynamicTable& table() const { return table_; }

 private:
  Status decodeOne(ByteReader& r, FieldSink& sink, size_t& needed);
  Status fail(Status s) { return failed_ = s; }
  void endBlock();

  DynamicTable table_;
  uint32_t maxTableSize_;
  size_t maxStringLength_;
  Status failed_ = Status::ok;
  bool fieldSeen_ = false;        // a field was decoded in the current block
  std::vector<uint8_t> pending_;  // an incomplete representation
  size_t pendingNeed_ = 0;        // octets it takes at least
  std::string name_;
  std::string value_;
};

}  // namespace lantrel::hpack
