#include "transport/http2/header_block.h"

#include <algorithm>

#include "transport/http_syntax.h"

namespace lantrel::http2 {

bool validRegularName(std::string_view name) {
  // Field names are lower case in HTTP/2 (RFC 9113 section 8.2.1).
  return isToken(name) && std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

void HeaderBlockReader::begin() {
  fields_.clear();
  text_.clear();
  budget_ = maxHeaderListSize;
  stored_ = 0;
  cut_ = false;
  invalid_ = false;
  sawRegular_ = false;
}

void HeaderBlockReader::release() {
  if (fields_.capacity() > keptFieldCapacity)
    std::vector<HeaderField>().swap(fields_);
  else
    fields_.clear();
  if (text_.capacity() > keptTextCapacity)
    std::string().swap(text_);
  else
    text_.clear();
}

BlockStatus HeaderBlockReader::feed(std::span<const uint8_t> fragment, bool endHeaders, bool continuation) {
  // A fragment can decode to a little more than twice its size through
  // Huffman coding alone; anything longer than twice the budget left is a
  // peer sending far past our advertised limit (and once the budget is
  // spent, any further CONTINUATION is).
  if (fragment.size() > 2 * budget_) return BlockStatus::connectionError;
  if (continuation && invalid_) return BlockStatus::connectionError;
  if (decoder_.decodeFragment(fragment, endHeaders, *this) != hpack::Status::ok) return BlockStatus::compressionError;
  if (!endHeaders) return BlockStatus::needContinuation;
  if (invalid_ || !pseudoHeadersValid()) return BlockStatus::streamError;
  return BlockStatus::complete;
}

void HeaderBlockReader::onField(std::string_view name, std::string_view value) {
  // Every field is decoded (the HPACK table depends on it), but after the
  // first invalid field or the cut nothing more is kept.
  if (invalid_ || cut_) return;
  const bool pseudo = !name.empty() && name[0] == ':';
  if (!isFieldValue(value) || (pseudo && sawRegular_) || (!pseudo && !validRegularName(name))) {
    invalid_ = true;
    return;
  }
  const size_t size = hpack::entrySize(name, value);
  if (size > budget_) {
    cut_ = true;
    budget_ = 0;
    return;
  }
  budget_ -= size;
  stored_ += size;
  if (!pseudo) sawRegular_ = true;
  store(name, value);
}

void HeaderBlockReader::store(std::string_view name, std::string_view value) {
  const size_t need = text_.size() + name.size() + value.size();
  if (need > text_.capacity()) {
    // The stored views move to the larger buffer with their text; both
    // buffers are alive while they are moved.
    std::string bigger;
    bigger.reserve(std::max(need, 2 * text_.capacity()));
    bigger.append(text_);
    for (HeaderField& f : fields_) {
      f.name = {bigger.data() + (f.name.data() - text_.data()), f.name.size()};
      f.value = {bigger.data() + (f.value.data() - text_.data()), f.value.size()};
    }
    text_.swap(bigger);
  }
  const char* at = text_.data() + text_.size();
  text_.append(name);
  text_.append(value);
  fields_.push_back(HeaderField{{at, name.size()}, {at + name.size(), value.size()}});
}

bool HeaderBlockReader::pseudoHeadersValid() const {
  // Only request or response pseudo-header fields, each at most once
  // (RFC 9113 section 8.3).
  unsigned seen = 0;
  bool request = false, response = false;
  for (const HeaderField& f : fields_) {
    if (f.name.empty() || f.name[0] != ':') break;
    unsigned bit;
    if (f.name == ":method")
      bit = 1, request = true;
    else if (f.name == ":scheme")
      bit = 2, request = true;
    else if (f.name == ":authority")
      bit = 4, request = true;
    else if (f.name == ":path")
      bit = 8, request = true;
    else if (f.name == ":status")
      bit = 16, response = true;
    else
      return false;
    if (seen & bit) return false;
    seen |= bit;
  }
  return !(request && response);
}

}  // namespace lantrel::http2
