// HPACK header table entries, the static table (RFC 7541 Appendix A) and the
// dynamic table (section 4) with its size accounting and eviction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace lantrel::hpack {

// entryOverhead: octets added to name and value length for an entry's size
// (RFC 7541 section 4.1); the same count bounds header lists (RFC 9113).
inline constexpr size_t entryOverhead = 32;

inline size_t entrySize(std::string_view name, std::string_view value) {
  return name.size() + value.size() + entryOverhead;
}

struct Entry {
  std::string name;
  std::string value;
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
class DynamicTable {
 public:
  explicit DynamicTable(uint32_t maxSize) : maxSize_(maxSize) {}

  size_t count() const { return entries_.size(); }
  // size: the sum of the entries' sizes.
  size_t size() const { return size_; }
  uint32_t maxSize() const { return maxSize_; }
  // at: the i-th newest entry (0-based); i < count().
  const Entry& at(size_t i) const { return entries_[i]; }

  // add: inserts an entry, evicting the oldest until it fits; an entry
  // larger than maxSize empties the table and is not kept. name and value
  // may refer into an entry that is evicted by the insertion.
  void add(std::string_view name, std::string_view value);
  // setMaxSize: changes the limit and evicts down to it.
  void setMaxSize(uint32_t maxSize);

 private:
  void evictTo(size_t limit);

  std::deque<Entry> entries_;
  size_t size_ = 0;
  uint32_t maxSize_;
};

}  // namespace lantrel::hpack
