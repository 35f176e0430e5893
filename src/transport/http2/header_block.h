// The header-block rules of the connection: a HEADERS frame and its
// CONTINUATION frames are decoded as one block, field by field, against a
// running budget, and each field is checked as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/http2/hpack_decoder.h"

namespace lantrel::http2 {

// maxHeaderListSize: our SETTINGS_MAX_HEADER_LIST_SIZE and the budget of one
// block: 1 MiB plus ten fields' worth of per-field overhead, counted as in
// RFC 9113 (name + value + 32 per field) after decoding. The same number
// bounds one decoded string.
inline constexpr size_t maxHeaderListSize = 1048576 + 10 * hpack::entryOverhead;

// HeaderField: one stored field; the views point into the reader's text
// buffer and stay valid until the next begin() or release().
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// BlockStatus: the outcome of feeding one fragment.
enum class BlockStatus : uint8_t {
  needContinuation,  // END_HEADERS not seen yet
  complete,          // the block is valid; fields() and truncated() are final
  streamError,       // invalid field or pseudo-header fields: stream PROTOCOL_ERROR
  connectionError,   // fragment too long for the budget, or CONTINUATION after an invalid field: PROTOCOL_ERROR
  compressionError,  // HPACK failure: connection COMPRESSION_ERROR
};

class HeaderBlockReader : private hpack::FieldSink {
 public:
  explicit HeaderBlockReader(hpack::Decoder& decoder) : decoder_(decoder) {}

  // begin: starts a new block, dropping the fields of the previous one.
  void begin();
  // release: drops the fields once they have been used. The list and the
  // text keep a modest capacity for the next block; huge ones are freed.
  void release();

  // feed: decodes one fragment. continuation is true for CONTINUATION
  // frames (false for the HEADERS frame that opens the block).
  BlockStatus feed(std::span<const uint8_t> fragment, bool endHeaders, bool continuation);

  // fields: the stored fields in arrival order (pseudo-header fields first).
  std::span<const HeaderField> fields() const { return fields_; }
  // truncated: the block passed the budget; later fields were not stored.
  bool truncated() const { return cut_; }
  // storedSize: the stored fields counted as the budget counts them.
  size_t storedSize() const { return stored_; }
  // hasPseudo: a pseudo-header field was stored.
  bool hasPseudo() const { return !fields_.empty() && !fields_.front().name.empty() && fields_.front().name[0] == ':'; }

 private:
  void onField(std::string_view name, std::string_view value) override;
  void store(std::string_view name, std::string_view value);
  bool pseudoHeadersValid() const;

  static constexpr size_t keptFieldCapacity = 64;
  // keptTextCapacity: the text kept between blocks; an ordinary request's
  // fields fit, so a warm connection decodes without allocating.
  static constexpr size_t keptTextCapacity = 4096;

  hpack::Decoder& decoder_;
  std::vector<HeaderField> fields_;
  // text_: the names and values of fields_, one after another. The decoder's
  // views last only for one call and point into its scratch strings or its
  // table, whose entries a later field of the block may evict, so each
  // field is copied once, here, into storage kept from block to block.
  std::string text_;
  size_t budget_ = maxHeaderListSize;
  size_t stored_ = 0;
  bool cut_ = false;
  bool invalid_ = false;
  bool sawRegular_ = false;
};

// validRegularName: a regular field name: a token without upper-case
// letters. Values are checked by isFieldValue of the HTTP syntax helpers.
bool validRegularName(std::string_view name);

}  // namespace lantrel::http2
