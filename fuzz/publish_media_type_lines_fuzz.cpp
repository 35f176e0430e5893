// The media-type file line parsers and type validation: globs2 entries are
// literal extensions, mime.types extensions are single fields, validated
// type values validate to themselves, and lower-casing is idempotent and
// keeps UTF-8 well-formed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "publish/media_type_lines.h"
#include "publish/unicode_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lantrel;
  std::string_view line(reinterpret_cast<const char*>(data), size);

  if (auto g = parseGlobs2Line(line)) {
    if (g->extension.size() < 2 || g->extension.front() != '.') std::abort();
    if (g->extension.find_first_of("?*[:") != std::string_view::npos) std::abort();
    if (g->type.find(':') != std::string_view::npos) std::abort();
  }

  if (auto m = parseMimeTypesLine(line)) {
    if (m->type.empty() || m->type.front() == '#') std::abort();
    for (std::string_view e : m->extensions) {
      if (e.empty() || e.front() == '#') std::abort();
      auto fields = splitUnicodeFields(e);
      if (fields.size() != 1 || fields[0] != e) std::abort();
    }
  }

  if (auto v = mediaTypeValue(line)) {
    auto again = mediaTypeValue(*v);
    if (!again || *again != *v) std::abort();
  }

  std::string lower = unicodeLower(line);
  if (unicodeLower(lower) != lower) std::abort();
  if (isValidUtf8(line) && !isValidUtf8(lower)) std::abort();
  return 0;
}
