#include "transport/http2/hpack_huffman.h"

#include <array>

namespace lantrel::hpack {

namespace {

constexpr unsigned eos = 256;

// Code lengths of symbols 0..255 and EOS, from RFC 7541 Appendix B. The
// code is canonical: within one length, codes increase with the symbol, and
// each length starts where the previous one ended, shifted left. The codes
// themselves are therefore derived from the lengths below.
constexpr uint8_t codeLengths[257] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,  // 0-15
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,  // 16-31
    6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,   // ' ' - '/'
    5,  5,  5,  6,  6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10,  // '0' - '?'
    13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,   // '@' - 'O'
    7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,   // 'P' - '_'
    15, 5,  6,  5,  6,  5,  6,  6,  6,  5,  7,  7,  6,  6,  6,  5,   // '`' - 'o'
    6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28,  // 'p' - 127
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,  // 128-143
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,  // 144-159
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,  // 160-175
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,  // 176-191
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,  // 192-207
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,  // 208-223
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,  // 224-239
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,  // 240-255
    30,                                                              // EOS
};

struct CodeTable {
  std::array<HuffmanCode, 257> codes{};
  constexpr CodeTable() {
    uint32_t code = 0;
    unsigned prevLength = 0;
    for (unsigned len = 1; len <= 30; ++len) {
      for (unsigned s = 0; s < 257; ++s) {
        if (codeLengths[s] != len) continue;
        if (prevLength != 0) code = (code + 1) << (len - prevLength);
        prevLength = len;
        codes[s] = HuffmanCode{code, static_cast<uint8_t>(len)};
      }
    }
  }
};
constexpr CodeTable codeTable;
static_assert(codeTable.codes['/'].bits == 0x18 && codeTable.codes['/'].length == 6);
static_assert(codeTable.codes[0].bits == 0x1ff8);
static_assert(codeTable.codes[eos].bits == 0x3fffffff);

// Decoding walks the code tree four bits at a time. States are the tree's
// internal nodes; as every code is at least five bits long, a step emits at
// most one symbol.
struct Step {
  uint8_t next = 0;
  uint8_t symbol = 0;
  bool emits = false;
  bool fails = false;  // the nibble completes EOS
};

struct DecodeTable {
  std::array<std::array<Step, 16>, 256> steps{};
  // accepting: the state may end the input: it lies on the all-ones path
  // at most 7 bits below the root (padding made of EOS's leading bits).
  std::array<bool, 256> accepting{};

  DecodeTable() {
    // Build the tree: children[n][bit] > 0 is an internal node, <= 0 a leaf
    // holding -symbol.
    std::array<std::array<int, 2>, 256> children{};
    std::array<uint8_t, 256> depth{};
    std::array<bool, 256> allOnes{};
    int nodes = 1;
    allOnes[0] = true;
    for (auto& c : children) c = {-1000, -1000};
    for (unsigned s = 0; s < 257; ++s) {
      const HuffmanCode c = codeTable.codes[s];
      int n = 0;
      for (int i = c.length - 1; i > 0; --i) {
        int bit = (c.bits >> i) & 1;
        if (children[n][bit] == -1000) {
          int child = nodes++;
          children[n][bit] = child;
          depth[child] = static_cast<uint8_t>(depth[n] + 1);
          allOnes[child] = allOnes[n] && bit == 1;
        }
        n = children[n][bit];
      }
      children[n][c.bits & 1] = -static_cast<int>(s);
    }
    for (int n = 0; n < nodes; ++n) {
      accepting[n] = allOnes[n] && depth[n] <= 7;
      for (unsigned nibble = 0; nibble < 16; ++nibble) {
        Step st;
        int cur = n;
        for (int i = 3; i >= 0 && !st.fails; --i) {
          int child = children[cur][(nibble >> i) & 1];
          if (child > 0) {
            cur = child;
            continue;
          }
          unsigned sym = static_cast<unsigned>(-child);
          if (sym == eos) st.fails = true;
          st.emits = true;
          st.symbol = static_cast<uint8_t>(sym);
          cur = 0;
        }
        st.next = static_cast<uint8_t>(cur);
        steps[n][nibble] = st;
      }
    }
  }
};

const DecodeTable& decodeTable() {
  static const DecodeTable table;
  return table;
}

}  // namespace

HuffmanCode huffmanCode(unsigned symbol) {
  return codeTable.codes[symbol];
}

size_t huffmanEncodedLength(std::string_view s) {
  size_t bits = 0;
  for (unsigned char c : s) bits += codeTable.codes[c].length;
  return (bits + 7) / 8;
}

void huffmanEncode(std::string_view s, std::vector<uint8_t>& out) {
  uint64_t acc = 0;  // pending bits, right-aligned
  unsigned count = 0;
  for (unsigned char c : s) {
    const HuffmanCode code = codeTable.codes[c];
    acc = (acc << code.length) | code.bits;
    count += code.length;
    while (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(acc >> count));
    }
  }
  if (count > 0) out.push_back(static_cast<uint8_t>((acc << (8 - count)) | (0xffu >> count)));
}

Status huffmanDecode(std::span<const uint8_t> in, std::string& out, size_t maxLength) {
  const DecodeTable& t = decodeTable();
  uint8_t state = 0;
  size_t room = maxLength >= out.size() ? maxLength - out.size() : 0;
  for (uint8_t b : in) {
    for (unsigned nibble : {unsigned(b >> 4), unsigned(b & 0xf)}) {
      const Step& st = t.steps[state][nibble];
      if (st.fails) return Status::badHuffman;
      if (st.emits) {
        if (room == 0) return Status::stringTooLong;
        --room;
        out.push_back(static_cast<char>(st.symbol));
      }
      state = st.next;
    }
  }
  return t.accepting[state] ? Status::ok : Status::badHuffman;
}

}  // namespace lantrel::hpack
