// parseHttpDate: an accepted date has a valid fraction, and its whole
// second written as an IMF-fixdate parses back to the same second.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "publish/http_date_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lantrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = parseHttpDate(text);
  if (!t) return 0;
  if (t->nanos >= 1000000000u) std::abort();
  // The shortest accepted form is an asctime date with single blanks.
  if (text.size() < std::string_view("Sun Nov 6 8:49:37 1994").size()) std::abort();
  auto back = parseHttpDate(formatHttpDate(t->seconds));
  if (!back || back->seconds != t->seconds || back->nanos != 0) std::abort();
  return 0;
}
