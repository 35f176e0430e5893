#include "transport/header_map.h"

#include <algorithm>

#include "transport/http_syntax.h"

namespace lantrel {

namespace {

// needsChange: whether canonicalHeaderKey would change name. One pass: every
// lookup with a literal name comes through here.
bool needsChange(std::string_view name) {
  bool upper = true, change = false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;  // invalid names stay as received
    change |= upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z');
    upper = c == '-';
  }
  return change;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!needsChange(name)) return out;
  bool upper = true;
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (upper && c >= 'a' && c <= 'z') ch = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') ch = static_cast<char>(c - 'A' + 'a');
    upper = ch == '-';
  }
  return out;
}

HeaderMap::Entry* HeaderMap::findCanonical(std::string_view canonical) {
  for (size_t i = 0; i < size_; ++i)
    if (entries_[i].name == canonical) return &entries_[i];
  return nullptr;
}

const HeaderMap::Entry* HeaderMap::findCanonical(std::string_view canonical) const {
  return const_cast<HeaderMap*>(this)->findCanonical(canonical);
}

std::string_view HeaderMap::get(std::string_view name) const {
  const auto* v = values(name);
  if (!v || v->empty()) return {};
  return v->front();
}

namespace {

// withCanonical: calls f with the canonical form of name, built on the stack
// for names of ordinary length.
template <typename F>
void withCanonical(std::string_view name, F&& f) {
  if (!needsChange(name)) {
    f(name);
    return;
  }
  char buf[64];
  if (name.size() > sizeof buf) {
    std::string key = canonicalHeaderKey(name);
    f(std::string_view(key));
    return;
  }
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    char ch = name[i];
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    else if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    buf[i] = ch;
    upper = ch == '-';
  }
  f(std::string_view(buf, name.size()));
}

}  // namespace

const HeaderMap::Entry* HeaderMap::lookup(std::string_view name) const {
  const Entry* found = nullptr;
  withCanonical(name, [&](std::string_view key) { found = findCanonical(key); });
  return found;
}

const std::vector<std::string>* HeaderMap::values(std::string_view name) const {
  const Entry* e = lookup(name);
  return e ? &e->values : nullptr;
}

std::vector<std::string>* HeaderMap::values(std::string_view name) {
  thaw();
  Entry* e = const_cast<Entry*>(lookup(name));
  return e ? &e->values : nullptr;
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  if (this == &other) return *this;
  clear();
  for (const Entry& e : other.entries()) newEntry(e.name).values = e.values;
  return *this;
}

// The entries stay where they are, so the next fill takes them back in
// their order: a map refilled with the same fields finds each name and value
// in the string that held it before, already large enough.
void HeaderMap::clear() {
  thaw();
  size_ = 0;
}

HeaderMap::Entry& HeaderMap::newEntry(std::string_view canonical) {
  if (size_ == entries_.size()) {
    entries_.push_back(Entry{std::string(canonical), {}});
    return entries_[size_++];
  }
  // The old values stay until the caller replaces them, so their strings'
  // storage is reused too.
  Entry& e = entries_[size_++];
  e.name.assign(canonical);
  return e;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  thaw();
  withCanonical(name, [&](std::string_view key) {
    Entry* e = findCanonical(key);
    if (!e) e = &newEntry(key);
    e->values.resize(1);
    e->values[0].assign(value);
  });
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  thaw();
  withCanonical(name, [&](std::string_view key) {
    if (Entry* e = findCanonical(key)) {
      e->values.emplace_back(value);
      return;
    }
    Entry& e = newEntry(key);
    e.values.resize(1);
    e.values[0].assign(value);
  });
}

void HeaderMap::addCanonical(std::string_view name, std::string_view value) {
  thaw();
  if (Entry* e = findCanonical(name)) {
    e->values.emplace_back(value);
    return;
  }
  Entry& e = newEntry(name);
  e.values.resize(1);
  e.values[0].assign(value);
}

void HeaderMap::remove(std::string_view name) {
  thaw();
  withCanonical(name, [&](std::string_view key) {
    const auto live = entries_.begin() + static_cast<std::ptrdiff_t>(size_);
    auto it = std::find_if(entries_.begin(), live, [&](const Entry& e) { return e.name == key; });
    if (it == live) return;
    // The removed entry goes behind the live ones, the others keep their order.
    std::rotate(it, it + 1, live);
    --size_;
  });
}

}  // namespace lantrel
