// The header-block rules: per-field checks, pseudo-header fields, the
// running budget with its cut, and the fragment checks.
#include "transport/http2/header_block.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "transport/http2/hpack_encoder.h"
#include "transport/http2/hpack_integer.h"
#include "transport/http2/hpack_string.h"

namespace lantrel::http2 {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A block of literals without indexing, names and values sent raw, so any
// bytes can be carried.
std::vector<uint8_t> literalBlock(const Fields& fields) {
  std::vector<uint8_t> out;
  for (const auto& [n, v] : fields) {
    out.push_back(0x00);
    hpack::encodeString(out, n, hpack::HuffmanPolicy::never);
    hpack::encodeString(out, v, hpack::HuffmanPolicy::never);
  }
  return out;
}

Fields stored(const HeaderBlockReader& r) {
  Fields out;
  for (const auto& f : r.fields()) out.emplace_back(f.name, f.value);
  return out;
}

const Fields get = {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}};

Fields with(Fields base, const Fields& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

TEST(HeaderBlock, AcceptsAValidRequestAndKeepsOrder) {
  hpack::Decoder d;
  HeaderBlockReader r(d);
  r.begin();
  Fields f = with(get, {{"accept", "*/*"}, {"x-tab", "a\tb"}, {"x-obs", "caf\xc3\xa9"}, {"cookie", "a=1"}});
  EXPECT_EQ(r.feed(literalBlock(f), true, false), BlockStatus::complete);
  EXPECT_EQ(stored(r), f);
  EXPECT_FALSE(r.truncated());
}

TEST(HeaderBlock, RefusesInvalidFieldsAndPseudoHeaders) {
  struct Case {
    const char* name;
    Fields fields;
    BlockStatus want;
  } cases[] = {
      {"value with CR", with(get, {{"x", "a\rb"}}), BlockStatus::streamError},
      {"value with LF", with(get, {{"x", "a\nb"}}), BlockStatus::streamError},
      {"value with NUL", with(get, {{"x", std::string("a\0b", 3)}}), BlockStatus::streamError},
      {"value with DEL", with(get, {{"x", "a\x7f"}}), BlockStatus::streamError},
      {"pseudo value with LF", {{":method", "GET\n"}, {":scheme", "https"}, {":path", "/"}}, BlockStatus::streamError},
      {"upper-case name", with(get, {{"Accept", "*/*"}}), BlockStatus::streamError},
      {"empty name", with(get, {{"", "x"}}), BlockStatus::streamError},
      {"name with a blank", with(get, {{"x y", "1"}}), BlockStatus::streamError},
      {"name with a colon inside", with(get, {{"x:y", "1"}}), BlockStatus::streamError},
      {"pseudo after regular", {{":method", "GET"}, {"accept", "*/*"}, {":path", "/"}}, BlockStatus::streamError},
      {"unknown pseudo", with(get, {{":protocol", "websocket"}}), BlockStatus::streamError},
      {"pseudo name in upper case", {{":Method", "GET"}}, BlockStatus::streamError},
      {"path twice", {{":method", "GET"}, {":path", "/"}, {":path", "/a"}}, BlockStatus::streamError},
      {"request and response pseudo", {{":status", "200"}, {":method", "GET"}}, BlockStatus::streamError},
      {"response pseudo alone", {{":status", "200"}, {"x", "1"}}, BlockStatus::complete},
      {"no pseudo at all", {{"x", "1"}}, BlockStatus::complete},
      {"empty block", {}, BlockStatus::complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hpack::Decoder d;
    HeaderBlockReader r(d);
    r.begin();
    EXPECT_EQ(r.feed(literalBlock(c.fields), true, false), c.want);
  }
}

TEST(HeaderBlock, ChecksEachFragment) {
  hpack::Decoder d;
  HeaderBlockReader r(d);
  auto block = literalBlock(with(get, {{"x", "1"}}));
  std::span<const uint8_t> all(block);
  // Split over HEADERS and two CONTINUATIONs, with a field cut in two.
  r.begin();
  EXPECT_EQ(r.feed(all.first(10), false, false), BlockStatus::needContinuation);
  EXPECT_EQ(r.feed(all.subspan(10, 5), false, true), BlockStatus::needContinuation);
  EXPECT_EQ(r.feed(all.subspan(15), true, true), BlockStatus::complete);
  EXPECT_EQ(stored(r), with(get, {{"x", "1"}}));

  // An invalid field followed by a CONTINUATION ends the connection.
  r.begin();
  EXPECT_EQ(r.feed(literalBlock({{"X", "1"}}), false, false), BlockStatus::needContinuation);
  EXPECT_EQ(r.feed({}, true, true), BlockStatus::connectionError);

  // A broken HPACK block is a compression error.
  hpack::Decoder d2;
  HeaderBlockReader r2(d2);
  r2.begin();
  EXPECT_EQ(r2.feed(std::vector<uint8_t>{0x80}, true, false), BlockStatus::compressionError);
  r2.begin();
  EXPECT_EQ(r2.feed(std::vector<uint8_t>{0x41}, true, false), BlockStatus::compressionError);
}

TEST(HeaderBlock, FieldsOutliveTheTableEntriesTheyCameFrom) {
  hpack::Decoder d;
  HeaderBlockReader r(d);
  // x-a enters the table and is referenced; x-b, entered after, evicts it
  // (two entries of 2,500 octets do not fit in 4,096). The stored fields
  // keep their text while the reader's storage grows over three fragments.
  const std::string a(2500, 'a'), b(2500, 'b');
  std::vector<uint8_t> block = literalBlock(get);
  block.push_back(0x40);
  hpack::encodeString(block, "x-a", hpack::HuffmanPolicy::never);
  hpack::encodeString(block, a, hpack::HuffmanPolicy::never);
  const size_t first = block.size();
  block.push_back(0xbe);
  block.push_back(0x40);
  hpack::encodeString(block, "x-b", hpack::HuffmanPolicy::never);
  hpack::encodeString(block, b, hpack::HuffmanPolicy::always);
  const size_t second = block.size();
  block.push_back(0xbe);
  std::span<const uint8_t> all(block);
  r.begin();
  EXPECT_EQ(r.feed(all.first(first), false, false), BlockStatus::needContinuation);
  EXPECT_EQ(r.feed(all.subspan(first, second - first), false, true), BlockStatus::needContinuation);
  EXPECT_EQ(r.feed(all.subspan(second), true, true), BlockStatus::complete);
  EXPECT_EQ(d.table().count(), 1u);
  EXPECT_EQ(stored(r), with(get, {{"x-a", a}, {"x-a", a}, {"x-b", b}, {"x-b", b}}));

  // The next block starts from empty storage.
  r.release();
  r.begin();
  EXPECT_EQ(r.feed(std::vector<uint8_t>{0x82, 0xbe}, true, false), BlockStatus::complete);
  EXPECT_EQ(stored(r), (Fields{{":method", "GET"}, {"x-b", b}}));
}

TEST(HeaderBlock, CutsAtTheBudgetAndKeepsDecoding) {
  hpack::Decoder d;
  HeaderBlockReader r(d);
  // Fill the budget exactly, then one more small field: the list is cut but
  // the block stays complete (answered with 431 by the stream layer).
  size_t used = 0;
  for (const auto& [n, v] : get) used += n.size() + v.size() + 32;
  const size_t room = maxHeaderListSize - used;
  Fields f = with(get, {{"x-big", std::string(room - 32 - 5, 'a')}});
  auto block = literalBlock(f);
  // The last field goes into the dynamic table: later blocks refer to it.
  block.push_back(0x40);
  hpack::encodeString(block, "x-after", hpack::HuffmanPolicy::never);
  hpack::encodeString(block, "1", hpack::HuffmanPolicy::never);
  r.begin();
  EXPECT_EQ(r.feed(block, true, false), BlockStatus::complete);
  EXPECT_TRUE(r.truncated());
  EXPECT_EQ(r.fields().size(), 5u);
  EXPECT_EQ(r.fields().back().name, "x-big");

  r.begin();
  EXPECT_EQ(r.feed(std::vector<uint8_t>{0x82, 0xbe}, true, false), BlockStatus::complete);
  EXPECT_EQ(stored(r), (Fields{{":method", "GET"}, {"x-after", "1"}}));
  EXPECT_FALSE(r.truncated());
}

TEST(HeaderBlock, AContinuationAfterTheCutEndsTheConnection) {
  hpack::Decoder d;
  HeaderBlockReader r(d);
  // One literal added to the table, then indexed over and over: a small
  // fragment that decodes past the budget.
  std::vector<uint8_t> block{0x40};
  hpack::encodeString(block, "x-big", hpack::HuffmanPolicy::never);
  hpack::encodeString(block, std::string(3000, 'v'), hpack::HuffmanPolicy::never);
  block.insert(block.end(), 400, 0xbe);
  r.begin();
  EXPECT_EQ(r.feed(block, false, false), BlockStatus::needContinuation);
  EXPECT_TRUE(r.truncated());
  // Nothing left of the budget: an empty CONTINUATION passes, a byte does not.
  EXPECT_EQ(r.feed({}, false, true), BlockStatus::needContinuation);
  EXPECT_EQ(r.feed(std::vector<uint8_t>{0xbe}, true, true), BlockStatus::connectionError);

  // A fragment more than twice the budget left is refused before decoding.
  hpack::Decoder d2;
  HeaderBlockReader r2(d2);
  r2.begin();
  std::vector<uint8_t> half(maxHeaderListSize, 0x82);
  EXPECT_EQ(r2.feed(half, false, false), BlockStatus::needContinuation);  // 42 per field: cut
  EXPECT_TRUE(r2.truncated());
  EXPECT_EQ(r2.feed(std::vector<uint8_t>{0x82}, true, true), BlockStatus::connectionError);
}

}  // namespace
}  // namespace lantrel::http2
