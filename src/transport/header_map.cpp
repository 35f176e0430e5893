#include "transport/header_map.h"

#include <algorithm>

namespace lantrel {

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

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
  const Entry* e = needsChange(name) ? findCanonical(canonicalHeaderKey(name)) : findCanonical(name);
  return e ? &e->values : nullptr;
}

std::vector<std::string>* HeaderMap::values(std::string_view name) {
  Entry* e = needsChange(name) ? findCanonical(canonicalHeaderKey(name)) : findCanonical(name);
  return e ? &e->values : nullptr;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  std::string key = canonicalHeaderKey(name);
  if (Entry* e = findCanonical(key)) {
    e->values.assign(1, std::string(value));
    return;
  }
  entries_.push_back(Entry{std::move(key), {std::string(value)}});
}

void HeaderMap::add(std::string_view name, std::string_view value) { addCanonical(canonicalHeaderKey(name), value); }

void HeaderMap::addCanonical(std::string name, std::string_view value) {
  if (Entry* e = findCanonical(name)) {
    e->values.emplace_back(value);
    return;
  }
  entries_.push_back(Entry{std::move(name), {std::string(value)}});
}

void HeaderMap::remove(std::string_view name) {
  std::string key = canonicalHeaderKey(name);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == key; });
  if (it != entries_.end()) entries_.erase(it);
}

}  // namespace lantrel
