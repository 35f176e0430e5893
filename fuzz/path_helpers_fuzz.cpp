// Path helpers: canonical paths are fixed points, cleaned paths hold no dot
// segments or empty elements, and encoding round-trips through decoding.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "publish/path_helpers.h"
#include "transport/http_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lantrel;
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string c = canonicalPath(in);
  if (c.empty() || c[0] != '/' || canonicalPath(c) != c) std::abort();
  std::string clean = lexicalClean(c);
  if (clean.find("//") != std::string::npos || clean.find("/./") != std::string::npos ||
      clean.find("/../") != std::string::npos || (clean.size() > 1 && clean.back() == '/'))
    std::abort();
  std::string enc = pathEncode(in);
  for (unsigned char ch : enc)
    if (!isPathSafe(ch) && ch != '%') std::abort();
  auto dec = percentDecode(enc);
  if (!dec || *dec != in) std::abort();
  std::string esc = escapeHtml(in);
  if (esc.find_first_of("<>\"'") != std::string::npos) std::abort();
  return 0;
}
