#include "transport/http2/hpack_encoder.h"

#include "transport/http2/hpack_integer.h"

namespace lantrel::hpack {

namespace {

// Fields whose values change from reply to reply gain nothing from the
// table and would only evict entries that are reused.
bool worthIndexing(std::string_view name) {
  return name != "content-length" && name != "content-range";
}

}  // namespace

Encoder::Encoder(uint32_t maxTableSize) : table_(maxTableSize) {}

void Encoder::setMaxTableSize(uint32_t size) {
  if (!updatePending_) {
    if (size == table_.maxSize()) return;
    updatePending_ = true;
    smallestPending_ = size;
  } else if (size < smallestPending_) {
    smallestPending_ = size;
  }
  nextSize_ = size;
}

void Encoder::encode(std::span<const FieldRef> fields, std::vector<uint8_t>& out) {
  if (updatePending_) {
    // A decrease followed by an increase between two blocks must show the
    // smallest size first, so the peer evicts what we evicted.
    if (smallestPending_ < nextSize_) {
      encodeInteger(out, 0x20, 5, smallestPending_);
      table_.setMaxSize(smallestPending_);
    }
    encodeInteger(out, 0x20, 5, nextSize_);
    table_.setMaxSize(nextSize_);
    updatePending_ = false;
  }
  for (const FieldRef& f : fields) encodeField(f, out);
}

void Encoder::encodeField(const FieldRef& f, std::vector<uint8_t>& out) {
  // Prefer the static table, then the newest dynamic entry.
  StaticMatch sm = findStatic(f.name, f.value);
  if (sm.exact != 0) {
    encodeInteger(out, 0x80, 7, sm.exact);
    return;
  }
  uint32_t nameIndex = sm.name;
  for (size_t i = 0; i < table_.count(); ++i) {
    const Entry& e = table_.at(i);
    if (e.name != f.name) continue;
    const uint32_t index = static_cast<uint32_t>(staticTableSize + 1 + i);
    if (e.value == f.value) {
      encodeInteger(out, 0x80, 7, index);
      return;
    }
    if (nameIndex == 0) nameIndex = index;
  }
  const bool index = worthIndexing(f.name) && entrySize(f.name, f.value) <= table_.maxSize();
  if (index)
    encodeInteger(out, 0x40, 6, nameIndex);
  else
    encodeInteger(out, 0x00, 4, nameIndex);
  if (nameIndex == 0) encodeString(out, f.name, huffman);
  encodeString(out, f.value, huffman);
  if (index) table_.add(f.name, f.value);
}

}  // namespace lantrel::hpack
