/*
 * Reads If-Match and If-None-Match values as lists of entity tags. readTagList walks the list
 * through scanEntityTag, skipping blanks and empty comma elements. The two outcome functions only
 * ask whether the walk stopped at a "*" element.
 */
#include "publish/entity_tags.h"

#include <cstdint>

namespace lantrel {

namespace {

bool isListSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimList(std::string_view s) {
  while (!s.empty() && isListSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isListSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Everything except controls, space, the double quote and 0x7F.
bool isEtagChar(uint8_t c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

enum class ListEnd { star, exhausted, malformed };

// readTagList: reads a list of entity tags up to a "*" element, its end, or
// a malformed element. None of the tags can match, so only where the list
// stops matters.
ListEnd readTagList(std::string_view value) {
  for (;;) {
    value = trimList(value);
    if (value.empty()) return ListEnd::exhausted;
    if (value.front() == ',') {
      value.remove_prefix(1);
      continue;
    }
    // Any element that starts with "*" counts as the star, whatever follows it.
    if (value.front() == '*') return ListEnd::star;
    auto scan = scanEntityTag(value);
    if (!scan) return ListEnd::malformed;
    value = scan->rest;
  }
}

}  // namespace

std::optional<EntityTagScan> scanEntityTag(std::string_view text) {
  text = trimList(text);
  const std::string_view start = text;
  if (text.starts_with("W/")) text.remove_prefix(2);
  // A lone quote is too short to be a tag.
  if (text.size() < 2 || text.front() != '"') return std::nullopt;
  for (size_t i = 1; i < text.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c == '"') {
      // Counts the "W/" prefix, if any, back in. For W/"ab", the prefix is 2 and the closing quote
      // is at i=3, so the length is 2+3+1=6.
      size_t tagLength = static_cast<size_t>(text.data() - start.data()) + i + 1;
      return EntityTagScan{start.substr(0, tagLength), start.substr(tagLength)};
    }
    if (!isEtagChar(c)) return std::nullopt;
  }
  // An unclosed quote is no tag.
  return std::nullopt;
}

Outcome ifMatchOutcome(std::string_view value) {
  if (value.empty()) return Outcome::none;
  return readTagList(value) == ListEnd::star ? Outcome::isTrue : Outcome::isFalse;
}

Outcome ifNoneMatchOutcome(std::string_view value) {
  if (value.empty()) return Outcome::none;
  return readTagList(value) == ListEnd::star ? Outcome::isFalse : Outcome::isTrue;
}

}  // namespace lantrel
