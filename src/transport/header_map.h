// HeaderMap: header names in canonical form mapped to their ordered values.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lantrel {

// canonicalHeaderKey: the first letter and every letter after "-" upper case,
// the rest lower case; a name holding a blank or a byte not allowed in a
// header name is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// HeaderMap keeps entries in first-insertion order; each entry holds the
// values of one canonical name in the order they were added. Lookups are
// linear: header sets are small and this keeps them allocation-light.
class HeaderMap {
 public:
  struct Entry {
    std::string name;
    std::vector<std::string> values;
  };

  HeaderMap() = default;
  // Copies take the entries only (never a freeze); assignment reuses this
  // map's storage.
  HeaderMap(const HeaderMap& other) : entries_(other.entries().begin(), other.entries().end()), size_(other.size_) {}
  HeaderMap& operator=(const HeaderMap& other);
  HeaderMap(HeaderMap&& other) noexcept {
    other.thaw();
    entries_ = std::move(other.entries_);
    size_ = other.size_;
    other.entries_.clear();
    other.size_ = 0;
  }
  HeaderMap& operator=(HeaderMap&& other) noexcept {
    if (this != &other) {
      thaw();
      other.thaw();
      entries_ = std::move(other.entries_);
      size_ = other.size_;
      other.entries_.clear();
      other.size_ = 0;
    }
    return *this;
  }

  // get: the first value of the header, or "" when absent.
  std::string_view get(std::string_view name) const;
  // values: all values of the header, or nullptr when absent.
  const std::vector<std::string>* values(std::string_view name) const;
  std::vector<std::string>* values(std::string_view name);  // may change: thaws
  bool has(std::string_view name) const { return values(name) != nullptr; }
  // canonicalValues: values() for a name already in canonical form, without
  // folding it again.
  const std::vector<std::string>* canonicalValues(std::string_view canonical) const {
    const Entry* e = findCanonical(canonical);
    return e ? &e->values : nullptr;
  }
  std::vector<std::string>* canonicalValues(std::string_view canonical) {
    thaw();
    Entry* e = findCanonical(canonical);
    return e ? &e->values : nullptr;
  }
  // set: replaces all values with one value.
  void set(std::string_view name, std::string_view value);
  // add: appends a value.
  void add(std::string_view name, std::string_view value);
  // remove: drops the header if present.
  void remove(std::string_view name);
  // clear: drops every header. The dropped entries' storage is kept for
  // later additions, so a map refilled for every request of a connection
  // stops allocating once it has seen its largest set.
  void clear();

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  std::span<const Entry> entries() const { return {entries_.data(), size_}; }

  // setCanonical/addCanonical: for callers that already hold the canonical
  // name (parsers), skipping the canonicalisation.
  void addCanonical(std::string_view name, std::string_view value);

  // freezeInto: from now on this map stands for a copy of itself in
  // *target: the first change made to it (any mutable access, a clear, an
  // assignment, being moved from) first copies it there. A reply writer
  // commits its headers so, and copies nothing when the handler leaves them
  // alone afterwards, as handlers do.
  void freezeInto(HeaderMap* target) { frozenInto_ = target; }
  // frozenInto: the freeze target while nothing has changed since.
  const HeaderMap* frozenInto() const { return frozenInto_; }
  // unfreeze: drops the freeze without copying.
  void unfreeze() { frozenInto_ = nullptr; }

  // Storage: the entries behind a map with their strings' storage, so an
  // empty map's storage can serve another map. takeStorage leaves this map
  // empty and holding none; adoptStorage gives an empty map that holds none
  // the storage s (false, and nothing taken, when it holds some).
  using Storage = std::vector<Entry>;
  Storage takeStorage() {
    thaw();
    Storage s;
    s.swap(entries_);
    size_ = 0;
    return s;
  }
  bool adoptStorage(Storage& s) {
    if (entries_.capacity() != 0 || size_ != 0) return false;
    thaw();
    entries_.swap(s);
    return true;
  }

 private:
  void thaw() {
    if (!frozenInto_) return;
    HeaderMap* target = frozenInto_;
    frozenInto_ = nullptr;
    *target = *this;
  }
  const Entry* lookup(std::string_view name) const;

  Entry* findCanonical(std::string_view canonical);
  const Entry* findCanonical(std::string_view canonical) const;

  // newEntry: an entry named canonical at the end, from the spare storage
  // when there is some; its values are left for the caller to fill.
  Entry& newEntry(std::string_view canonical);

  // The first size_ entries are the map; the ones after them are cleared or
  // removed entries whose storage waits for reuse. A map refilled for every
  // request thus clears in constant time and moves nothing.
  std::vector<Entry> entries_;
  size_t size_ = 0;
  HeaderMap* frozenInto_ = nullptr;
};

}  // namespace lantrel
