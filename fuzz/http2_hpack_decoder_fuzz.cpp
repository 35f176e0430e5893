// HPACK decoding: the first octet picks where the block is split into two
// fragments; the rest is the block. A block decodes the same whole and in
// fragments, the table stays within its limit, and whatever decodes can be
// encoded by our encoder and decoded back to the same fields.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transport/http2/hpack_decoder.h"
#include "transport/http2/hpack_encoder.h"
#include "transport/http2/hpack_huffman.h"

using namespace lantrel::hpack;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Collect : FieldSink {
  Fields fields;
  void onField(std::string_view n, std::string_view v) override { fields.emplace_back(n, v); }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> block(data + 1, size - 1);
  const size_t cut = block.empty() ? 0 : data[0] % (block.size() + 1);

  Decoder whole(4096, 65536);
  Collect a;
  const Status sa = whole.decodeBlock(block, a);
  check(whole.table().size() <= whole.table().maxSize() && whole.table().maxSize() <= 4096);

  Decoder split(4096, 65536);
  Collect b;
  Status sb = split.decodeFragment(block.first(cut), false, b);
  if (sb == Status::ok) sb = split.decodeFragment(block.subspan(cut), true, b);
  check((sa == Status::ok) == (sb == Status::ok));
  if (sa != Status::ok) return 0;
  check(a.fields == b.fields);

  // Round trip through our encoder.
  Encoder enc;
  std::vector<FieldRef> refs;
  for (const auto& [n, v] : a.fields) refs.push_back({n, v});
  std::vector<uint8_t> again;
  enc.encode(refs, again);
  Decoder back(4096, 65536);
  Collect c;
  check(back.decodeBlock(again, c) == Status::ok);
  check(c.fields == a.fields);

  // Huffman: any input that decodes re-encodes to the same string.
  std::string text;
  if (huffmanDecode(block, text, 65536) == Status::ok) {
    std::vector<uint8_t> coded;
    huffmanEncode(text, coded);
    std::string twice;
    check(huffmanDecode(coded, twice, 65536) == Status::ok && twice == text);
  }
  return 0;
}
