// scanEntityTag: a scanned tag is quoted, holds only etagc bytes, is
// followed directly by the rest, and scans to itself alone; the If-Match and
// If-None-Match list tests agree on where a list stops.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "publish/entity_tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lantrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = scanEntityTag(text)) {
    std::string_view tag = s->tag;
    std::string_view inner = tag.starts_with("W/") ? tag.substr(2) : tag;
    if (inner.size() < 2 || inner.front() != '"' || inner.back() != '"') std::abort();
    for (unsigned char c : inner.substr(1, inner.size() - 2))
      if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) std::abort();
    if (tag.data() + tag.size() != s->rest.data()) std::abort();
    if (tag.data() < text.data() || s->rest.data() + s->rest.size() > text.data() + text.size()) std::abort();
    auto alone = scanEntityTag(tag);
    if (!alone || alone->tag != tag || !alone->rest.empty()) std::abort();
  }
  Outcome m = ifMatchOutcome(text), n = ifNoneMatchOutcome(text);
  if (text.empty() != (m == Outcome::none) || text.empty() != (n == Outcome::none)) std::abort();
  if (!text.empty() && (m == Outcome::isTrue) != (n == Outcome::isFalse)) std::abort();
  return 0;
}
