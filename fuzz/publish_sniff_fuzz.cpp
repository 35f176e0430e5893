// sniffType: never empty, looks at no byte past the first 512, and answers
// "application/octet-stream" only for data holding a binary control byte.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "transport/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lantrel;
  std::span<const uint8_t> in(data, size);
  std::string_view type = sniffType(in);
  if (type.empty()) std::abort();

  std::span<const uint8_t> head = in.first(size < sniffBytes ? size : sniffBytes);
  if (sniffType(head) != type) std::abort();
  // Bytes past the sniffed window change nothing.
  std::vector<uint8_t> longer(head.begin(), head.end());
  longer.resize(sniffBytes + 8, 0x00);
  if (size >= sniffBytes && sniffType(longer) != type) std::abort();

  bool binary = false;
  for (uint8_t b : head)
    binary = binary || b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
  if (type == "application/octet-stream" && !binary) std::abort();
  return 0;
}
