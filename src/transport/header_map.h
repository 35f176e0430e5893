// HeaderMap: header names in canonical form mapped to their ordered values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lantrel {

// canonicalHeaderKey: the first letter and every letter after "-" upper case,
// the rest lower case; a name holding a blank or a byte not allowed in a
// header name is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// isTokenChar: tchar of RFC 9110.
bool isTokenChar(unsigned char c);

// HeaderMap keeps entries in first-insertion order; each entry holds the
// values of one canonical name in the order they were added. Lookups are
// linear: header sets are small and this keeps them allocation-light.
class HeaderMap {
 public:
  struct Entry {
    std::string name;
    std::vector<std::string> values;
  };

  // get: the first value of the header, or "" when absent.
  std::string_view get(std::string_view name) const;
  // values: all values of the header, or nullptr when absent.
  const std::vector<std::string>* values(std::string_view name) const;
  std::vector<std::string>* values(std::string_view name);
  bool has(std::string_view name) const { return values(name) != nullptr; }
  // set: replaces all values with one value.
  void set(std::string_view name, std::string_view value);
  // add: appends a value.
  void add(std::string_view name, std::string_view value);
  // remove: drops the header if present.
  void remove(std::string_view name);
  void clear() { entries_.clear(); }

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // setCanonical/addCanonical: for callers that already hold the canonical
  // name (parsers), skipping the canonicalisation.
  void addCanonical(std::string name, std::string_view value);

 private:
  Entry* findCanonical(std::string_view canonical);
  const Entry* findCanonical(std::string_view canonical) const;

  std::vector<Entry> entries_;
};

}  // namespace lantrel
