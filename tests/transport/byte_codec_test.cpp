/*
 * Checks that ByteWriter fills in nested length prefixes by the time its child writers go out of
 * scope, that ByteReader splits those prefixes back into child readers, and that short input or an
 * overlong body fails.
 */
#include <gtest/gtest.h>

#include "transport/byte_reader.h"
#include "transport/byte_writer.h"

namespace lantrel {
namespace {

TEST(ByteCodec, WriterPatchesNestedPrefixesAndReaderReadsThemBack) {
  std::vector<uint8_t> out;
  {
    ByteWriter w(out);
    w.u8(0x16);
    {
      auto body = w.u24Prefixed();
      body.u16(0x0303);
      body.u8Prefixed().bytes("abc");
      auto list = body.u16Prefixed();
      list.u32(0xdeadbeef);
    }
    EXPECT_TRUE(w.ok());
  }
  // The u24 prefix of 12 counts the whole body: 2 version bytes, then 1 prefix byte and 3 text
  // bytes, then 2 prefix bytes and 4 word bytes.
  const std::vector<uint8_t> want = {0x16, 0, 0, 12, 0x03, 0x03, 3, 'a', 'b', 'c', 0, 4, 0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(out, want);

  ByteReader r(out), body, text, list;
  uint8_t type;
  uint16_t version;
  uint32_t word;
  ASSERT_TRUE(r.u8(type) && r.u24Prefixed(body) && r.empty());
  ASSERT_TRUE(body.u16(version) && body.u8Prefixed(text) && body.u16Prefixed(list) && body.empty());
  ASSERT_TRUE(list.u32(word) && list.empty());
  EXPECT_EQ(word, 0xdeadbeefu);
  EXPECT_EQ(asText(text.rest()), "abc");
}

TEST(ByteCodec, EveryTruncationFailsWithoutMovingTheReader) {
  const std::vector<uint8_t> msg = {0, 5, 1, 2, 3, 4, 5, 9};
  // The u16 prefix announces 5 bytes, so a whole message needs 7; every shorter cut must fail and
  // leave all n bytes unread.
  for (size_t n = 0; n < 7; ++n) {
    SCOPED_TRACE(n);
    ByteReader r(std::span<const uint8_t>(msg).first(n)), child;
    EXPECT_FALSE(r.u16Prefixed(child));
    EXPECT_EQ(r.size(), n);
  }
}

TEST(ByteCodec, OverlongBodyMarksWriterFailed) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  {
    auto c = w.u8Prefixed();
    // 256 bytes is one more than a one-byte prefix can hold.
    c.bytes(std::string(256, 'x'));
  }
  EXPECT_FALSE(w.ok());
}

}  // namespace
}  // namespace lantrel
