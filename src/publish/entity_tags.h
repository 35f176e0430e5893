// Entity tags (RFC 9110 section 8.8.3) and the If-Match / If-None-Match list
// tests. The server creates no entity tags, so a tag named in a request never
// matches; the syntax still decides how far a list is read. Pure functions.
#pragma once

#include <optional>
#include <string_view>

namespace lantrel {

// Outcome: the result of one request-header test: none (the header is absent
// or unusable and imposes nothing), true or false.
enum class Outcome { none, isTrue, isFalse };

// EntityTagScan: a scanned tag (weak marker and quotes included) and the
// text after its closing quote; views into the scanned text.
struct EntityTagScan {
  std::string_view tag;
  std::string_view rest;
};

// scanEntityTag: the entity tag at the front of text after trimming blanks,
// tabs, CR and LF from both ends: an optional "W/", a double quote, etagc
// bytes (0x21, 0x23..0x7E, 0x80..0xFF) and a closing quote. nullopt when
// the front is not such a tag.
std::optional<EntityTagScan> scanEntityTag(std::string_view text);

// ifMatchOutcome: none for an empty value; true when a "*" element comes
// before the list ends and before any malformed element; false otherwise.
Outcome ifMatchOutcome(std::string_view value);

// ifNoneMatchOutcome: none for an empty value; false when a "*" element is
// reached; true at the end of the list or at a malformed element.
Outcome ifNoneMatchOutcome(std::string_view value);

}  // namespace lantrel
