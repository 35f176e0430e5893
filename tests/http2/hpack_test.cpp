// HPACK layer by layer: integers, Huffman, strings, the dynamic table, then
// whole blocks against the examples of RFC 7541 Appendix C.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hex.h"
#include "transport/http2/hpack_decoder.h"
#include "transport/http2/hpack_encoder.h"
#include "transport/http2/hpack_huffman.h"
#include "transport/http2/hpack_integer.h"
#include "transport/http2/hpack_string.h"

namespace lantrel::hpack {
namespace {

using test::hex;
using test::unhex;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Records each field the decoder reports, in order. emplace_back builds owned strings from the
// views, so the recorded text stays valid after onField returns.
struct Collect : FieldSink {
  Fields fields;
  void onField(std::string_view n, std::string_view v) override { fields.emplace_back(n, v); }
};

// Each case is encoded and compared with its hex, then decoded back. For 1337 with a 5-bit prefix,
// the prefix fills to 31 (0x1f) and leaves 1306 = 10·128 + 26. That remainder is sent low group
// first: 0x9a (26 with the continuation bit set), then 0x0a. The last case leaves 0xffffffe0 after
// the prefix, which takes five continuation octets.
TEST(HpackInteger, EncodesAndDecodesTheRfcExamples) {
  struct Case {
    uint32_t value;
    int prefix;
    const char* wire;
  } cases[] = {
      {10, 5, "0a"},                    // C.1.1
      {1337, 5, "1f9a0a"},              // C.1.2
      {42, 8, "2a"},                    // C.1.3
      {31, 5, "1f00"},                  // prefix exactly full
      {0xffffffff, 5, "1fe0ffffff0f"},  // the largest accepted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    std::vector<uint8_t> out;
    encodeInteger(out, 0, c.prefix, c.value);
    EXPECT_EQ(hex(out), c.wire);
    auto wire = unhex(c.wire);
    ByteReader r(wire);
    uint32_t v = 0;
    size_t needed = 0;
    // decodeInteger must succeed and consume exactly the encoded octets, which the empty-reader
    // check then confirms.
    ASSERT_EQ(decodeInteger(r, c.prefix, v, needed), Status::ok);
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(r.empty());
    // Every proper prefix asks for more and leaves the reader in place.
    for (size_t n = 0; n < wire.size(); ++n) {
      // n runs from 0 to one short of the full length, so the empty input is covered too.
      ByteReader p(std::span<const uint8_t>(wire).first(n));
      EXPECT_EQ(decodeInteger(p, c.prefix, v, needed), Status::needMore);
      EXPECT_EQ(p.size(), n);
      // needed must exceed what was supplied, so a caller that waits for needed octets always asks
      // for more than it already has.
      EXPECT_GT(needed, n);
    }
  }
}

// All four use a 5-bit prefix. The first is 0xffffffff plus one. The second carries too large a
// value in its groups. The third spells a small value with more zero-filled continuation octets
// than a 32-bit value needs. The last never ends its continuation, yet overflow is expected rather
// than needMore, so a run that grows too long is refused at once.
TEST(HpackInteger, RefusesOverflowAndEndlessContinuation) {
  for (const char* wire : {"1fe1ffffff0f", "1fffffffff7f", "1f808080808000", "ff8080808080"}) {
    SCOPED_TRACE(wire);
    auto b = unhex(wire);
    ByteReader r(b);
    uint32_t v = 0;
    size_t needed = 0;
    EXPECT_EQ(decodeInteger(r, 5, v, needed), Status::integerOverflow);
  }
}

// The rows sample the table at both ends and in the middle, including symbol 256, the
// end-of-string code of 30 ones.
TEST(HpackHuffman, CodesMatchAppendixBAndFormACompleteCode) {
  struct Row {
    unsigned symbol;
    uint32_t bits;
    uint8_t length;
  } rows[] = {{0, 0x1ff8, 13},      {1, 0x7fffd8, 23},    {10, 0x3ffffffc, 30}, {' ', 0x14, 6},
              {'/', 0x18, 6},       {'0', 0x0, 5},        {'A', 0x21, 6},       {'X', 0xfc, 8},
              {'\\', 0x7fff0, 19},  {'~', 0x1ffd, 13},    {127, 0xffffffc, 28}, {128, 0xfffe6, 20},
              {203, 0x7ffffde, 27}, {249, 0xffffffe, 28}, {255, 0x3ffffee, 26}, {256, 0x3fffffff, 30}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.symbol);
    EXPECT_EQ(huffmanCode(r.symbol).bits, r.bits);
    EXPECT_EQ(huffmanCode(r.symbol).length, r.length);
  }
  uint64_t kraft = 0;
  // A code of length L takes 2^(30−L) of a 2^30 code space, 30 being the longest length. A sum of
  // exactly 2^30 means the 257 lengths fill that space with nothing left over, as a complete
  // prefix code must.
  for (unsigned s = 0; s <= 256; ++s) kraft += uint64_t{1} << (30 - huffmanCode(s).length);
  EXPECT_EQ(kraft, uint64_t{1} << 30);
}

TEST(HpackHuffman, RoundTripsEveryOctet) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  // The fixed seed makes the 200 random inputs, each 0 to 39 octets long, the same on every run.
  std::mt19937 rng(7);
  std::vector<std::string> inputs = {"", all, "www.example.com", "no-cache"};
  for (int i = 0; i < 200; ++i) {
    std::string s(rng() % 40, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    inputs.push_back(s);
  }
  for (const std::string& s : inputs) {
    std::vector<uint8_t> coded;
    huffmanEncode(s, coded);
    // huffmanEncodedLength must predict the encoder's output size exactly, not merely bound it.
    EXPECT_EQ(coded.size(), huffmanEncodedLength(s));
    std::string back;
    // The decode limit is the exact original length, so a string that sits exactly at the limit
    // must still be accepted.
    ASSERT_EQ(huffmanDecode(coded, back, s.size()), Status::ok);
    EXPECT_EQ(back, s);
  }
  // The examples of C.4.1 and C.6.1.
  std::vector<uint8_t> coded;
  huffmanEncode("www.example.com", coded);
  EXPECT_EQ(hex(coded), "f1e3c2e5f23a6ba0ab90f4ff");
  coded.clear();
  huffmanEncode("302", coded);
  EXPECT_EQ(hex(coded), "6402");
}

// Traced with the 5-bit code 00011 of 'a': 0x1f is that code followed by 111, a valid padding of
// three ones. 0x1e leaves 110, a padding that contains a zero. Padding of eight or more ones, or a
// full end-of-string code, is refused even at the very end.
TEST(HpackHuffman, RefusesEosAndBadPadding) {
  struct Case {
    const char* name;
    const char* wire;
    Status want;
  } cases[] = {
      {"a then 3 bits of ones", "1f", Status::ok},
      {"a then padding with a zero", "1e", Status::badHuffman},
      {"eight bits of padding", "ff", Status::badHuffman},
      {"a then eleven bits of padding", "1fff", Status::badHuffman},
      {"EOS coded in full", "fffffffc", Status::badHuffman},
      {"EOS after a symbol", "1ffffffffc", Status::badHuffman},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The limit of 100 is far above these outputs, so only the coding itself decides the status.
    EXPECT_EQ(huffmanDecode(unhex(c.wire), out, 100), c.want);
  }
  std::string out;
  EXPECT_EQ(huffmanDecode(unhex("f1e3c2e5f23a6ba0ab90f4ff"), out, 14), Status::stringTooLong);
}

TEST(HpackString, DecodesRawAndHuffmanAndBoundsTheLength) {
  std::string out;
  size_t needed = 0;
  // 0x0f has the Huffman bit clear and length 15, followed by the raw text.
  auto raw = unhex("0f7777772e6578616d706c652e636f6d");
  ByteReader r(raw);
  ASSERT_EQ(decodeString(r, 100, out, needed), Status::ok);
  EXPECT_EQ(out, "www.example.com");
  // 0x8c has the Huffman bit set and length 12, followed by the same Huffman octets as C.4.1.
  auto huff = unhex("8cf1e3c2e5f23a6ba0ab90f4ff");
  ByteReader h(huff);
  ASSERT_EQ(decodeString(h, 100, out, needed), Status::ok);
  EXPECT_EQ(out, "www.example.com");

  // A short input reports the full length it needs.
  ByteReader part(std::span<const uint8_t>(raw).first(5));
  EXPECT_EQ(decodeString(part, 100, out, needed), Status::needMore);
  // needed counts the length octet plus the 15 octets of text, 16 in all.
  EXPECT_EQ(needed, raw.size());
  EXPECT_EQ(part.size(), 5u);

  ByteReader r2(raw);
  // The raw and Huffman forms both carry 15 characters, so a limit of 14 refuses each of them.
  EXPECT_EQ(decodeString(r2, 14, out, needed), Status::stringTooLong);
  ByteReader h2(huff);
  EXPECT_EQ(decodeString(h2, 14, out, needed), Status::stringTooLong);
  // A Huffman length whose shortest decoding is already too long is refused
  // before its octets arrive.
  auto huge = unhex("ff e0 ff 07");  // Huffman, 131,167 octets announced
  ByteReader hr(huge);
  EXPECT_EQ(decodeString(hr, 100, out, needed), Status::stringTooLong);
}

// An entry's size is its name plus its value plus 32, so "a"/"1" takes 34. With a limit of 100,
// two such entries make 68, and a third would make 102, so the oldest is evicted.
TEST(HpackTable, EvictsOldestAndCountsSizes) {
  DynamicTable t(100);
  t.add("a", "1");  // 34
  t.add("b", "2");  // 34
  EXPECT_EQ(t.size(), 68u);
  t.add("c", "3");  // evicts a
  ASSERT_EQ(t.count(), 2u);
  EXPECT_EQ(t.at(0).name, "c");
  EXPECT_EQ(t.at(1).name, "b");
  // The new entry may name the entry it evicts.
  t.add(t.at(1).name, std::string(30, 'x'));  // 63: evicts b, the entry it names
  ASSERT_EQ(t.count(), 2u);
  EXPECT_EQ(t.at(0).name, "b");
  EXPECT_EQ(t.at(0).value, std::string(30, 'x'));
  EXPECT_EQ(t.at(1).name, "c");
  EXPECT_EQ(t.size(), 97u);
  // 3 + 100 + 32 = 135 exceeds the limit of 100, so the table ends empty and the new entry is not
  // kept.
  t.add("big", std::string(100, 'y'));  // larger than the table: empties it
  EXPECT_EQ(t.count(), 0u);
  EXPECT_EQ(t.size(), 0u);
  t.add("a", "1");
  // Lowering the limit below the 34 of the lone entry evicts it.
  t.setMaxSize(10);
  EXPECT_EQ(t.count(), 0u);
}

TEST(HpackTable, MatchesASimpleModelThroughMovesAndGrowth) {
  // Thousands of insertions of mixed sizes, some naming or repeating an
  // entry of the table itself, and limit changes: the entries must match a
  // plain list kept beside it, however the table moves its text.
  std::mt19937 rng(7);
  DynamicTable t(4096);
  std::vector<std::pair<std::string, std::string>> model;  // newest first
  size_t limit = 4096;
  // fit keeps the newest entries while their running total stays within max, and cuts the list at
  // the first one that would pass it. This is eviction from the oldest end.
  auto fit = [&](size_t max) {
    size_t size = 0;
    for (size_t i = 0; i < model.size(); ++i) {
      size += model[i].first.size() + model[i].second.size() + 32;
      if (size > max) {
        model.resize(i);
        return;
      }
    }
  };
  for (int step = 0; step < 5000; ++step) {
    // Under 2 the step changes the limit; under 10 it draws a value of up to 2,999 octets,
    // otherwise under 40. With a non-empty table, under 20 adds an existing name with that value
    // and 20 to 29 re-adds a whole existing entry. Every other step uses one of 50 fresh names.
    const unsigned pick = rng() % 100;
    if (pick < 2) {
      limit = std::vector<size_t>{0, 100, 1000, 4096}[rng() % 4];
      t.setMaxSize(static_cast<uint32_t>(limit));
      fit(limit);
      continue;
    }
    std::string name = "n" + std::to_string(rng() % 50);
    std::string value(pick < 10 ? rng() % 3000 : rng() % 40, static_cast<char>('a' + step % 26));
    if (pick < 30 && t.count() > 0) {
      const Entry e = t.at(rng() % t.count());
      // Owned copies are taken before the add, so the model's name and value don't depend on the
      // table's storage once the add has run.
      const std::string copiedName(e.name), copiedValue(e.value);
      if (pick < 20)
        t.add(e.name, value);
      else
        t.add(e.name, e.value);
      name = copiedName;
      if (pick >= 20) value = copiedValue;
    } else {
      t.add(name, value);
    }
    // An entry larger than the limit empties the table and is not kept, as in the earlier test.
    if (name.size() + value.size() + 32 > limit) {
      model.clear();
    } else {
      // The existing entries must fit beside the new one: with a limit of 100 and a new entry of
      // 63, they keep at most 37.
      fit(limit - (name.size() + value.size() + 32));
      model.insert(model.begin(), {name, value});
    }
    ASSERT_EQ(t.count(), model.size()) << "step " << step;
    size_t size = 0;
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(t.at(i).name, model[i].first) << "step " << step << " entry " << i;
      ASSERT_EQ(t.at(i).value, model[i].second) << "step " << step << " entry " << i;
      size += model[i].first.size() + model[i].second.size() + 32;
    }
    ASSERT_EQ(t.size(), size);
  }
}

// One header block of a sequence: its wire octets in hex, the fields it decodes to, and the table
// size left afterwards.
struct Example {
  const char* wire;
  Fields fields;
  size_t tableSize;
};

const Fields request1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
// cache-control (13) plus no-cache (8) plus 32 adds 53, taking the table from 57 to 110.
const Fields request2 = {{":method", "GET"},
                         {":scheme", "http"},
                         {":path", "/"},
                         {":authority", "www.example.com"},
                         {"cache-control", "no-cache"}};
const Fields request3 = {{":method", "GET"},
                         {":scheme", "https"},
                         {":path", "/index.html"},
                         {":authority", "www.example.com"},
                         {"custom-key", "custom-value"}};
const Fields response1 = {{":status", "302"},
                          {"cache-control", "private"},
                          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                          {"location", "https://www.example.com"}};
const Fields response2 = {{":status", "307"},
                          {"cache-control", "private"},
                          {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                          {"location", "https://www.example.com"}};
const Fields response3 = {{":status", "200"},
                          {"cache-control", "private"},
                          {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                          {"location", "https://www.example.com"},
                          {"content-encoding", "gzip"},
                          {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};

// The blocks of a sequence run in order through one decoder or encoder, because each relies on the
// table the earlier ones left. tableSize is the table limit the sequence starts with.
struct Sequence {
  const char* name;
  uint32_t tableSize;
  HuffmanPolicy huffman;
  std::vector<Example> examples;
};

// A function-local static builds the sequences once, on first use, and hands out a reference to
// them.
const std::vector<Sequence>& appendixC() {
  static const std::vector<Sequence> seqs = {
      {"C.3 requests without Huffman",
       4096,
       HuffmanPolicy::never,
       {{"828684410f7777772e6578616d706c652e636f6d", request1, 57},
        {"828684be58086e6f2d6361636865", request2, 110},
        {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", request3, 164}}},
      {"C.4 requests with Huffman",
       4096,
       HuffmanPolicy::always,
       {{"828684418cf1e3c2e5f23a6ba0ab90f4ff", request1, 57},
        {"828684be5886a8eb10649cbf", request2, 110},
        {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", request3, 164}}},
      {"C.5 responses without Huffman",
       256,
       HuffmanPolicy::never,
       {{"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d546e1768747470"
         "733a2f2f7777772e6578616d706c652e636f6d",
         response1, 222},
        {"4803333037c1c0bf", response2, 222},
        {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d4153444a4b"
         "48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076657273696f6e3d31",
         response3, 215}}},
      {"C.6 responses with Huffman",
       256,
       HuffmanPolicy::always,
       {{"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97c8e9ae82"
         "ae43d3",
         response1, 222},
        {"4883640effc1c0bf", response2, 222},
        {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd5b3960d5"
         "af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
         response3, 215}}},
  };
  return seqs;
}

// Each case gets a fresh decoder. Only the C.2.1 literal with incremental indexing leaves an
// entry; the other two literals and static index 2 leave the table empty.
TEST(HpackDecoder, DecodesTheSingleRepresentationExamples) {
  struct Case {
    const char* wire;
    Fields fields;
    size_t tableCount;
  } cases[] = {
      {"400a637573746f6d2d6b65790d637573746f6d2d686561646572", {{"custom-key", "custom-header"}}, 1},  // C.2.1
      {"040c2f73616d706c652f70617468", {{":path", "/sample/path"}}, 0},                                // C.2.2
      {"100870617373776f726406736563726574", {{"password", "secret"}}, 0},                             // C.2.3
      {"82", {{":method", "GET"}}, 0},                                                                 // C.2.4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    Decoder d;
    Collect sink;
    ASSERT_EQ(d.decodeBlock(unhex(c.wire), sink), Status::ok);
    EXPECT_EQ(sink.fields, c.fields);
    EXPECT_EQ(d.table().count(), c.tableCount);
  }
}

TEST(HpackDecoder, DecodesAppendixCSequencesWholeAndInFragments) {
  for (const Sequence& seq : appendixC()) {
    SCOPED_TRACE(seq.name);
    Decoder d(seq.tableSize);
    for (const Example& ex : seq.examples) {
      Collect sink;
      ASSERT_EQ(d.decodeBlock(unhex(ex.wire), sink), Status::ok);
      EXPECT_EQ(sink.fields, ex.fields);
      EXPECT_EQ(d.table().size(), ex.tableSize);
    }
    // Split each block at every position: same fields, same table.
    for (size_t which = 0; which < seq.examples.size(); ++which) {
      auto wire = unhex(seq.examples[which].wire);
      for (size_t cut = 0; cut <= wire.size(); ++cut) {
        // A fresh decoder replays the earlier blocks whole, so its table matches the sequence's
        // state just before the block that is split.
        Decoder f(seq.tableSize);
        for (size_t i = 0; i < which; ++i) {
          Collect ignore;
          ASSERT_EQ(f.decodeBlock(unhex(seq.examples[i].wire), ignore), Status::ok);
        }
        Collect sink;
        std::span<const uint8_t> all(wire);
        // Cuts at 0 and at the full length give an empty first or last fragment, which must also
        // succeed. Only the second call ends the block.
        ASSERT_EQ(f.decodeFragment(all.first(cut), false, sink), Status::ok);
        ASSERT_EQ(f.decodeFragment(all.subspan(cut), true, sink), Status::ok);
        EXPECT_EQ(sink.fields, seq.examples[which].fields) << "cut at " << cut;
        EXPECT_EQ(f.table().size(), seq.examples[which].tableSize);
      }
    }
  }
  // Byte by byte through the largest example.
  Decoder d(256);
  Collect sink;
  for (const Example& ex : appendixC()[3].examples) {
    sink.fields.clear();
    auto wire = unhex(ex.wire);
    for (size_t i = 0; i < wire.size(); ++i)
      ASSERT_EQ(d.decodeFragment(std::span<const uint8_t>(wire).subspan(i, 1), i + 1 == wire.size(), sink), Status::ok);
    EXPECT_EQ(sink.fields, ex.fields);
  }
}

// 7f00 is incremental indexing with the 6-bit index 63 + 0 = 63, past the static table. 1f2f is
// never-indexed with 15 + 47 = 62, the first dynamic slot. 3fe11f is a size update of 31 + 97 +
// 31·128 = 4,096, and 3fe21f is one more. 0x41 is a literal naming :authority.
TEST(HpackDecoder, RefusesMalformedBlocks) {
  struct Case {
    const char* name;
    const char* wire;
    Status want;
  } cases[] = {
      {"index 0", "80", Status::badIndex},
      {"index past the empty dynamic table", "be", Status::badIndex},
      {"literal naming a missing index", "7f00 00", Status::badIndex},
      {"never-indexed literal naming a missing index", "1f2f 00", Status::badIndex},
      {"size update to 4,096 at the start", "3fe11f 82", Status::ok},
      {"two size updates at the start", "20 3fe11f 82", Status::ok},
      {"size update to 4,097", "3fe21f", Status::sizeUpdateTooLarge},
      {"size update after a field", "82 20", Status::sizeUpdateNotAtStart},
      {"block ends inside a literal", "410f7777", Status::truncated},
      {"block ends after a name index", "41", Status::truncated},
      {"block ends inside an integer", "ff", Status::truncated},
      {"padding of eight bits", "4181ff", Status::badHuffman},
      {"index overflows", "ff8080808080", Status::integerOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    Collect sink;
    EXPECT_EQ(d.decodeBlock(unhex(c.wire), sink), c.want);
  }
  // Strings are bounded by the decoder's limit, names and values alike.
  Decoder small(4096, 4);
  Collect sink;
  // 0x40 brings a new name whose length is 5 (abcde), one over the limit of 4.
  EXPECT_EQ(small.decodeBlock(unhex("4005616263646501 78"), sink), Status::stringTooLong);
  Decoder small2(4096, 4);
  // 0x41 names :authority with the 5-octet value hello, so the limit catches values as well as
  // names.
  EXPECT_EQ(small2.decodeBlock(unhex("410568656c6c6f"), sink), Status::stringTooLong);
  // A failed decoder stays failed: its table no longer matches the peer's.
  Decoder d;
  EXPECT_EQ(d.decodeBlock(unhex("80"), sink), Status::badIndex);
  // "82" decodes on its own in a fresh decoder, yet this decoder keeps returning its earlier
  // status.
  EXPECT_EQ(d.decodeBlock(unhex("82"), sink), Status::badIndex);
}

TEST(HpackDecoder, SizeUpdateAppliesToTheTable) {
  Decoder d;
  Collect sink;
  ASSERT_EQ(d.decodeBlock(unhex("400a637573746f6d2d6b65790d637573746f6d2d686561646572"), sink), Status::ok);
  EXPECT_EQ(d.table().count(), 1u);
  // 0x20 is a size update to 0, and 0xbe is index 62, the first dynamic slot, which then no longer
  // exists.
  ASSERT_EQ(d.decodeBlock(unhex("20"), sink), Status::ok);  // size 0 evicts all
  EXPECT_EQ(d.table().count(), 0u);
  EXPECT_EQ(d.decodeBlock(unhex("be"), sink), Status::badIndex);
}

// Converts the test's owned pairs into the FieldRef list the encoder takes.
std::vector<FieldRef> refs(const Fields& f) {
  std::vector<FieldRef> out;
  for (const auto& [n, v] : f) out.push_back({n, v});
  return out;
}

TEST(HpackEncoder, ReproducesAppendixC) {
  for (const Sequence& seq : appendixC()) {
    SCOPED_TRACE(seq.name);
    Encoder e(seq.tableSize);
    e.huffman = seq.huffman;
    for (const Example& ex : seq.examples) {
      std::vector<uint8_t> out;
      e.encode(refs(ex.fields), out);
      // The expected wire goes through unhex and back, so both sides are spelled by hex.
      EXPECT_EQ(hex(out), hex(unhex(ex.wire)));
      EXPECT_EQ(e.table().size(), ex.tableSize);
    }
  }
  // The default codes a string with Huffman only where that is shorter:
  // every string of C.4 shrinks, "307" of C.6.2 does not.
  Encoder e;
  std::vector<uint8_t> out;
  e.encode(refs(request1), out);
  EXPECT_EQ(hex(out), "828684418cf1e3c2e5f23a6ba0ab90f4ff");
  Encoder r(256);
  Decoder d(256);
  Collect sink;
  out.clear();
  // Encoding response1 first sets up the C.6 table. "307" then stays raw, because its Huffman form
  // 640eff is also three octets and no shorter than the text.
  r.encode(refs(response1), out);
  ASSERT_EQ(d.decodeBlock(out, sink), Status::ok);
  out.clear();
  r.encode(refs(response2), out);
  EXPECT_EQ(hex(out), "4803333037c1c0bf");
}

TEST(HpackEncoder, SignalsTableSizeChangesAtTheNextBlock) {
  Encoder e;
  Decoder d;
  Collect sink;
  std::vector<uint8_t> out;
  e.encode(refs(request3), out);
  ASSERT_EQ(d.decodeBlock(out, sink), Status::ok);
  // request3 through a fresh encoder indexes two entries: :authority with its value, and
  // custom-key with custom-value. The other fields are whole static entries.
  EXPECT_EQ(e.table().count(), 2u);

  // Shrink, then grow back before the next block: both sizes are announced,
  // the smaller first, and the table was emptied on both sides.
  e.setMaxTableSize(100);
  e.setMaxTableSize(4096);
  out.clear();
  e.encode(refs({{"custom-key", "custom-value"}}), out);
  // 3f45 is a size update of 31 + 69 = 100 and 3fe11f one of 4,096, so the smaller limit is
  // announced first.
  EXPECT_EQ(hex(out).substr(0, 10), "3f453fe11f");
  sink.fields.clear();
  ASSERT_EQ(d.decodeBlock(out, sink), Status::ok);
  EXPECT_EQ(sink.fields, (Fields{{"custom-key", "custom-value"}}));
  EXPECT_EQ(d.table().size(), e.table().size());

  // The peer forbids a table: nothing is indexed any more.
  e.setMaxTableSize(0);
  out.clear();
  e.encode(refs(request3), out);
  // 0x20 is a size update to 0. With no room for any entry, request3 is sent and the table keeps
  // nothing.
  EXPECT_EQ(out[0], 0x20);
  EXPECT_EQ(e.table().count(), 0u);
  sink.fields.clear();
  ASSERT_EQ(d.decodeBlock(out, sink), Status::ok);
  EXPECT_EQ(sink.fields, request3);
  EXPECT_EQ(d.table().count(), 0u);

  // An unchanged size announces nothing.
  e.setMaxTableSize(0);
  out.clear();
  e.encode(refs({{":status", "200"}}), out);
  // 0x88 is static index 8, :status 200, with no size update before it.
  EXPECT_EQ(hex(out), "88");
}

TEST(HpackEncoder, KeepsVaryingLengthsOutOfTheTable) {
  Encoder e;
  std::vector<uint8_t> out;
  e.encode(refs({{":status", "200"}, {"content-length", "1234"}, {"content-type", "text/html"}}), out);
  // Of the three fields only content-type enters the table. :status 200 is a static entry, and
  // content-length is left out.
  ASSERT_EQ(e.table().count(), 1u);
  EXPECT_EQ(e.table().at(0).name, "content-type");
  // The repeated type is now one octet.
  out.clear();
  e.encode(refs({{"content-type", "text/html"}}), out);
  // 0xbe is index 62, the newest dynamic entry.
  EXPECT_EQ(hex(out), "be");
}

}  // namespace
}  // namespace lantrel::hpack
