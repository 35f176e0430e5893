// HPACK header table entries, the static table (RFC 7541 Appendix A) and the
// dynamic table (section 4) with its size accounting and eviction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lantrel::hpack {

// entryOverhead: octets added to name and value length for an entry's size
// (RFC 7541 section 4.1); the same count bounds header lists (RFC 9113).
inline constexpr size_t entryOverhead = 32;

inline size_t entrySize(std::string_view name, std::string_view value) {
  return name.size() + value.size() + entryOverhead;
}

// Entry: a dynamic table entry; the views stay valid until the table is
// next changed.
struct Entry {
  std::string_view name;
  std::string_view value;
};

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};

// staticTableSize: entries of the static table, indexed 1 to 61.
inline constexpr uint32_t staticTableSize = 61;

// staticEntry: the entry at index 1..staticTableSize.
const StaticEntry& staticEntry(uint32_t index);

// StaticMatch: the static index holding name and value (exact), and the
// first index holding the name; 0 when none.
struct StaticMatch {
  uint32_t exact = 0;
  uint32_t name = 0;
};
StaticMatch findStatic(std::string_view name, std::string_view value);

// DynamicTable: newest entry first; index 0 here is HPACK index 62.
//
// Names and values sit one after another in one text buffer, oldest first,
// and the entries in a ring; eviction only moves the start. When the text
// reaches the buffer's end it is moved back to the front, or into a buffer
// twice its size when more than half would be in use, so a table that has
// reached its working size inserts and evicts without allocating, and holds
// at most about twice its limit.
class DynamicTable {
 public:
  explicit DynamicTable(uint32_t maxSize) : maxSize_(maxSize) {}

  size_t count() const { return count_; }
  // size: the sum of the entries' sizes.
  size_t size() const { return size_; }
  uint32_t maxSize() const { return maxSize_; }
  // at: the i-th newest entry (0-based); i < count().
  Entry at(size_t i) const {
    const Slot& s = slots_[(head_ + i) & (slots_.size() - 1)];
    const char* p = text_.data() + s.at;
    return {{p, s.nameLength}, {p + s.nameLength, s.valueLength}};
  }

  // add: inserts an entry, evicting the oldest until it fits; an entry
  // larger than maxSize empties the table and is not kept. name and value
  // may refer into an entry that is evicted by the insertion.
  void add(std::string_view name, std::string_view value);
  // setMaxSize: changes the limit and evicts down to it.
  void setMaxSize(uint32_t maxSize);

 private:
  struct Slot {
    uint32_t at;  // offset in text_
    uint32_t nameLength;
    uint32_t valueLength;
  };
  void evictTo(size_t limit);
  // room: makes octets free after the text, moving or growing it.
  void room(size_t octets);
  bool inText(std::string_view s) const;

  std::vector<char> text_;  // entries' text in [begin_, end_)
  size_t begin_ = 0;
  size_t end_ = 0;
  std::vector<Slot> slots_;  // a ring, a power of two long; newest at head_
  size_t head_ = 0;
  size_t count_ = 0;
  size_t size_ = 0;
  uint32_t maxSize_;
  std::string aliased_;  // a name or value taken from the table, while it is re-added
};

}  // namespace lantrel::hpack
