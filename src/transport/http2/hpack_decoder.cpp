#include "transport/http2/hpack_decoder.h"

#include "transport/http2/hpack_integer.h"
#include "transport/http2/hpack_string.h"

namespace lantrel::hpack {

namespace {
// Scratch buffers grown by one large block are given back when the block
// ends, so an idle connection keeps only its table.
constexpr size_t keepScratch = 4096;

void trim(std::string& s) {
  if (s.capacity() > keepScratch) std::string().swap(s);
}
}  // namespace

Decoder::Decoder(uint32_t maxTableSize, size_t maxStringLength)
    : table_(maxTableSize), maxTableSize_(maxTableSize), maxStringLength_(maxStringLength) {}

Status Decoder::decodeFragment(std::span<const uint8_t> fragment, bool endOfBlock, FieldSink& sink) {
  if (failed_ != Status::ok) return failed_;
  std::span<const uint8_t> input = fragment;
  const bool buffered = !pending_.empty();
  if (buffered) {
    pending_.insert(pending_.end(), fragment.begin(), fragment.end());
    // Re-parsing a long literal after every small fragment would cost time
    // quadratic in its length; wait until enough octets are there.
    if (pending_.size() < pendingNeed_ && !endOfBlock) return Status::ok;
    input = pending_;
  }
  ByteReader r(input);
  while (!r.empty()) {
    size_t needed = 0;
    Status s = decodeOne(r, sink, needed);
    if (s == Status::ok) continue;
    if (s != Status::needMore) return fail(s);
    if (endOfBlock) return fail(Status::truncated);
    std::span<const uint8_t> tail = r.rest();
    if (buffered) {
      pending_.erase(pending_.begin(), pending_.end() - static_cast<std::ptrdiff_t>(tail.size()));
    } else {
      pending_.assign(tail.begin(), tail.end());
    }
    pendingNeed_ = needed;
    return Status::ok;
  }
  pending_.clear();
  pendingNeed_ = 0;
  if (endOfBlock) endBlock();
  return Status::ok;
}

void Decoder::endBlock() {
  fieldSeen_ = false;
  if (pending_.capacity() > keepScratch) std::vector<uint8_t>().swap(pending_);
  trim(name_);
  trim(value_);
}

Status Decoder::decodeOne(ByteReader& r, FieldSink& sink, size_t& needed) {
  const ByteReader start = r;
  // On needMore, report the octets needed from the representation's start
  // and leave r there.
  auto more = [&](const ByteReader& at, size_t n) {
    needed = start.size() - at.size() + n;
    r = start;
    return Status::needMore;
  };
  auto lookup = [&](uint32_t index, std::string_view& name, std::string_view& value) {
    if (index == 0) return false;
    if (index <= staticTableSize) {
      const StaticEntry& e = staticEntry(index);
      name = e.name;
      value = e.value;
      return true;
    }
    size_t d = index - staticTableSize - 1;
    if (d >= table_.count()) return false;
    name = table_.at(d).name;
    value = table_.at(d).value;
    return true;
  };

  const uint8_t first = r.rest()[0];
  uint32_t index = 0;
  size_t n = 0;

  if (first & 0x80) {  // indexed field (section 6.1)
    if (Status s = decodeInteger(r, 7, index, n); s != Status::ok) return s == Status::needMore ? more(r, n) : s;
    std::string_view name, value;
    if (!lookup(index, name, value)) return Status::badIndex;
    fieldSeen_ = true;
    sink.onField(name, value);
    return Status::ok;
  }

  if ((first & 0xe0) == 0x20) {  // dynamic table size update (section 6.3)
    uint32_t size = 0;
    if (Status s = decodeInteger(r, 5, size, n); s != Status::ok) return s == Status::needMore ? more(r, n) : s;
    // Updates must come first in a block (section 4.2).
    if (fieldSeen_) return Status::sizeUpdateNotAtStart;
    if (size > maxTableSize_) return Status::sizeUpdateTooLarge;
    table_.setMaxSize(size);
    return Status::ok;
  }

  // Literals: with incremental indexing (01, 6-bit index), without indexing
  // (0000) and never indexed (0001), both with a 4-bit index.
  const bool indexing = (first & 0xc0) == 0x40;
  if (Status s = decodeInteger(r, indexing ? 6 : 4, index, n); s != Status::ok)
    return s == Status::needMore ? more(r, n) : s;
  std::string_view name;
  if (index == 0) {
    ByteReader at = r;
    if (Status s = decodeString(r, maxStringLength_, name_, n); s != Status::ok)
      return s == Status::needMore ? more(at, n) : s;
    name = name_;
  } else {
    std::string_view ignored;
    if (!lookup(index, name, ignored)) return Status::badIndex;
  }
  ByteReader at = r;
  if (Status s = decodeString(r, maxStringLength_, value_, n); s != Status::ok)
    return s == Status::needMore ? more(at, n) : s;
  fieldSeen_ = true;
  sink.onField(name, value_);
  if (indexing) table_.add(name, value_);
  return Status::ok;
}

}  // namespace lantrel::hpack
