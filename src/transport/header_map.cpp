#include "transport/header_map.h"

#include <algorithm>

#include "transport/http_syntax.h"

namespace lantrel {

namespace {

bool needsChange(std::string_view name) {
  bool upper = true;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;  // invalid names stay as received
  }
  for (unsigned char c : name) {
    if (upper && c >= 'a' && c <= 'z') return true;
    if (!upper && c >= 'A' && c <= 'Z') return true;
    upper = c == '-';
  }
  return false;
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
  for (auto& e : entries_)
    if (e.name == canonical) return &e;
  return nullptr;
}

const HeaderMap::Entry* HeaderMap::findCanonical(std::string_view canonical) const {
  for (const auto& e : entries_)
    if (e.name == canonical) return &e;
  return nullptr;
}

std::string_view HeaderMap::get(std::string_view name) const {
  const auto* v = values(name);
  if (!v || v->empty()) return {};
  return v->front();
}

const std::vector<std::string>* HeaderMap::values(std::string_view name) const {
  return const_cast<HeaderMap*>(this)->values(name);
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

std::vector<std::string>* HeaderMap::values(std::string_view name) {
  Entry* found = nullptr;
  withCanonical(name, [&](std::string_view key) { found = findCanonical(key); });
  return found ? &found->values : nullptr;
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  if (this == &other) return *this;
  clear();
  for (const auto& e : other.entries_) newEntry(e.name).values = e.values;
  return *this;
}

void HeaderMap::clear() {
  // Stacked last first, so the next fill takes them back in their order: a
  // map refilled with the same fields finds each name and value in the
  // string that held it before, already large enough.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) spare_.push_back(std::move(*it));
  entries_.clear();
}

HeaderMap::Entry& HeaderMap::newEntry(std::string_view canonical) {
  if (spare_.empty()) {
    entries_.push_back(Entry{std::string(canonical), {}});
    return entries_.back();
  }
  // The old values stay until the caller replaces them, so their strings'
  // storage is reused too.
  entries_.push_back(std::move(spare_.back()));
  spare_.pop_back();
  Entry& e = entries_.back();
  e.name.assign(canonical);
  return e;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  withCanonical(name, [&](std::string_view key) {
    Entry* e = findCanonical(key);
    if (!e) e = &newEntry(key);
    e->values.resize(1);
    e->values[0].assign(value);
  });
}

void HeaderMap::add(std::string_view name, std::string_view value) {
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
  if (Entry* e = findCanonical(name)) {
    e->values.emplace_back(value);
    return;
  }
  Entry& e = newEntry(name);
  e.values.resize(1);
  e.values[0].assign(value);
}

void HeaderMap::remove(std::string_view name) {
  withCanonical(name, [&](std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == key; });
    if (it == entries_.end()) return;
    spare_.push_back(std::move(*it));
    entries_.erase(it);
  });
}

}  // namespace lantrel
