// The frame codec: header checks, the per-type checks that need no
// connection state, and the exact bytes of the frames we write.
#include "transport/http2/frame.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace lantrel::http2 {
namespace {

using test::hex;
using test::unhex;

std::vector<uint8_t> frameBytes(uint8_t type, uint8_t flags, uint32_t stream, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  appendFrameHeader(out, static_cast<uint32_t>(payload.size()), static_cast<FrameType>(type), flags, stream);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Owned: the frame's bytes with the parse, whose spans point into them.
struct Owned {
  std::vector<uint8_t> bytes;
  ParsedFrame parsed;
  FrameFault fault() const { return parsed.fault; }
};

// The bytes are moved into o before parsing, so the spans point into o.bytes. Returning o moves
// the vector and keeps its buffer, so they stay valid; a copy of an Owned would point at the
// original's bytes.
Owned parse(std::vector<uint8_t> bytes) {
  Owned o{std::move(bytes), {}};
  // The first 9 octets are the header; every input here is at least that long.
  FrameHeader h = parseFrameHeader(std::span<const uint8_t, 9>(o.bytes.data(), 9));
  o.parsed = parseFrame(h, std::span<const uint8_t>(o.bytes).subspan(9));
  return o;
}

// The masking traced: "000010 00 ff 80000003" has flags ff on DATA, kept only as END_STREAM (0x1)
// and PADDED (0x8). The top bit of 80000003 is dropped, leaving stream 3.
TEST(FrameHeader, MasksUndefinedFlagsAndTheReservedBit) {
  auto b = unhex("000010 00 ff 80000003");
  FrameHeader h = parseFrameHeader(std::span<const uint8_t, 9>(b.data(), 9));
  EXPECT_EQ(h.length, 16u);
  EXPECT_EQ(h.type, FrameType::data);
  EXPECT_EQ(h.flags, flag::endStream | flag::padded);
  EXPECT_EQ(h.streamId, 3u);
  // SETTINGS keeps only ACK out of ff; WINDOW_UPDATE below keeps none.
  b = unhex("000000 04 ff 00000000");
  EXPECT_EQ(parseFrameHeader(std::span<const uint8_t, 9>(b.data(), 9)).flags, flag::ack);
  b = unhex("000000 08 ff 00000000");
  EXPECT_EQ(parseFrameHeader(std::span<const uint8_t, 9>(b.data(), 9)).flags, 0);
  b = unhex("ffffff 2a ff 00000001");  // unknown type: flags kept, length as sent
  h = parseFrameHeader(std::span<const uint8_t, 9>(b.data(), 9));
  EXPECT_EQ(h.length, 0xffffffu);
  EXPECT_EQ(h.flags, 0xff);
  EXPECT_EQ(frameTypeName(h.type), "UNKNOWN_FRAME_TYPE_42");
}

// Each case is one frame built from type, flags, stream and payload. For padding, pad length 3
// with 2 octets left is too long, while 2 with 2 left is allowed.
TEST(FrameParse, RefusesWhatTheChecksTableRefuses) {
  struct Case {
    const char* name;
    uint8_t type, flags;
    uint32_t stream;
    const char* payload;
    FrameFault want;
  } cases[] = {
      {"DATA on stream 0", 0, 0, 0, "00", FrameFault::dataOnStreamZero},
      {"DATA pad past the payload", 0, 0x8, 1, "03 6162", FrameFault::dataPadTooLong},
      {"DATA pad exactly the rest", 0, 0x8, 1, "02 6162", FrameFault::none},
      {"DATA padded but empty", 0, 0x8, 1, "", FrameFault::tooShortForFlags},
      {"HEADERS on stream 0", 1, 0x4, 0, "82", FrameFault::headersOnStreamZero},
      {"HEADERS pad past the payload", 1, 0xc, 1, "05 8286", FrameFault::headersPadTooLong},
      {"HEADERS padded but empty", 1, 0xc, 1, "", FrameFault::tooShortForFlags},
      {"HEADERS priority cut short", 1, 0x24, 1, "00000000", FrameFault::tooShortForFlags},
      {"HEADERS pad and priority cut short", 1, 0x2c, 1, "00 000000", FrameFault::tooShortForFlags},
      {"HEADERS depending on itself", 1, 0x24, 3, "00000003 10 82", FrameFault::priorityOnItself},
      {"PRIORITY on stream 0", 2, 0, 0, "0000000110", FrameFault::priorityOnStreamZero},
      {"PRIORITY of 4 octets", 2, 0, 1, "00000003", FrameFault::prioritySize},
      {"PRIORITY of 6 octets", 2, 0, 1, "000000030000", FrameFault::prioritySize},
      {"PRIORITY on itself", 2, 0, 5, "8000000510", FrameFault::priorityOnItself},
      {"PRIORITY on another", 2, 0, 5, "0000000310", FrameFault::none},
      {"RST_STREAM of 3 octets", 3, 0, 1, "000000", FrameFault::rstStreamSize},
      {"RST_STREAM of 5 octets on stream 0", 3, 0, 0, "0000000000", FrameFault::rstStreamSize},
      {"RST_STREAM on stream 0", 3, 0, 0, "00000008", FrameFault::rstStreamOnStreamZero},
      {"SETTINGS on a stream", 4, 0, 1, "", FrameFault::settingsOnStream},
      {"SETTINGS ACK with payload", 4, 1, 0, "000100000000", FrameFault::settingsAckWithPayload},
      {"SETTINGS of 5 octets", 4, 0, 0, "0001000000", FrameFault::settingsSize},
      {"SETTINGS with one id twice", 4, 0, 0, "000100001000 000300000064 000100000000", FrameFault::settingsDuplicate},
      {"SETTINGS with an unknown id twice", 4, 0, 0, "00ff00000001 00ff00000002", FrameFault::settingsDuplicate},
      {"ENABLE_PUSH of 2", 4, 0, 0, "000200000002", FrameFault::settingsEnablePush},
      {"ENABLE_PUSH of 1", 4, 0, 0, "000200000001", FrameFault::none},
      {"MAX_FRAME_SIZE below 16,384", 4, 0, 0, "000500003fff", FrameFault::settingsMaxFrameSize},
      {"MAX_FRAME_SIZE above 2^24-1", 4, 0, 0, "000501000000", FrameFault::settingsMaxFrameSize},
      {"MAX_FRAME_SIZE of 2^24-1", 4, 0, 0, "000500ffffff", FrameFault::none},
      {"INITIAL_WINDOW_SIZE above 2^31-1", 4, 0, 0, "000480000000", FrameFault::settingsInitialWindowSize},
      {"INITIAL_WINDOW_SIZE of 2^31-1", 4, 0, 0, "00047fffffff", FrameFault::none},
      {"PUSH_PROMISE", 5, 0x4, 1, "00000002 82", FrameFault::pushPromise},
      {"PING on a stream", 6, 0, 1, "0102030405060708", FrameFault::pingOnStream},
      {"PING of 7 octets", 6, 0, 0, "01020304050607", FrameFault::pingSize},
      {"PING of 9 octets", 6, 0, 0, "010203040506070809", FrameFault::pingSize},
      {"GOAWAY on a stream", 7, 0, 1, "0000000000000000", FrameFault::goAwayOnStream},
      {"GOAWAY of 7 octets", 7, 0, 0, "00000000000000", FrameFault::goAwaySize},
      {"WINDOW_UPDATE of 3 octets", 8, 0, 0, "000001", FrameFault::windowUpdateSize},
      {"WINDOW_UPDATE of 0 is left to the connection", 8, 0, 1, "00000000", FrameFault::none},
      {"CONTINUATION on stream 0", 9, 0x4, 0, "82", FrameFault::continuationOnStreamZero},
      {"unknown type", 0x20, 0xff, 0, "0102", FrameFault::none},
  };
  // SCOPED_TRACE puts the case name on any failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(frameBytes(c.type, c.flags, c.stream, unhex(c.payload))).fault(), c.want);
  }
  // 101 settings are too many; 100 are fine.
  std::vector<uint8_t> many;
  // Setting ids are 0x1000 plus i, all distinct and unknown, so only the count can be at fault.
  // For i below 256, i >> 8 is 0 and the first octet stays 0x10.
  for (int i = 0; i < 101; ++i) {
    auto s = unhex("1000 00000000");
    s[1] = static_cast<uint8_t>(i);
    s[0] = static_cast<uint8_t>(0x10 + (i >> 8));
    many.insert(many.end(), s.begin(), s.end());
  }
  EXPECT_EQ(parse(frameBytes(4, 0, 0, many)).fault(), FrameFault::settingsTooMany);
  // 600 octets are the first 100 settings of 6 octets each; the 101 above took 606.
  many.resize(600);
  EXPECT_EQ(parse(frameBytes(4, 0, 0, many)).fault(), FrameFault::none);
}

// DATA and HEADERS padding faults differ in scope, connection versus stream, though both carry
// PROTOCOL_ERROR; tooShortForFlags closes instead.
TEST(FrameParse, MapsFaultsToTheirAnswer) {
  struct Case {
    FrameFault f;
    ErrorScope scope;
    ErrorCode code;
  } cases[] = {
      {FrameFault::dataPadTooLong, ErrorScope::connection, ErrorCode::protocolError},
      {FrameFault::headersPadTooLong, ErrorScope::stream, ErrorCode::protocolError},
      {FrameFault::priorityOnItself, ErrorScope::stream, ErrorCode::protocolError},
      {FrameFault::prioritySize, ErrorScope::connection, ErrorCode::frameSizeError},
      {FrameFault::settingsInitialWindowSize, ErrorScope::connection, ErrorCode::flowControlError},
      {FrameFault::settingsTooMany, ErrorScope::connection, ErrorCode::protocolError},
      {FrameFault::pingSize, ErrorScope::connection, ErrorCode::frameSizeError},
      {FrameFault::tooShortForFlags, ErrorScope::close, ErrorCode::protocolError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(faultAction(c.f).scope, c.scope);
    EXPECT_EQ(faultAction(c.f).code, c.code);
  }
}

TEST(FrameParse, ReadsTheFields) {
  // Flags 0x9 are END_STREAM and PADDED. Pad length 2, then "abc", then two pad octets; the data
  // excludes the pad-length octet and the padding.
  auto data = parse(frameBytes(0, 0x9, 1, unhex("02 616263 0000")));
  ASSERT_EQ(data.fault(), FrameFault::none);
  auto& d = std::get<DataFrame>(data.parsed.frame);
  EXPECT_EQ(std::string(d.data.begin(), d.data.end()), "abc");
  EXPECT_TRUE(d.endStream);

  // Flags 0x2d are END_STREAM, END_HEADERS, PADDED and PRIORITY. Pad length 1, dependency 80000001
  // (exclusive bit, stream 1), weight octet ff read as 255, fragment 8286, one pad octet.
  auto headers = parse(frameBytes(1, 0x2d, 3, unhex("01 80000001 ff 8286 00")));
  ASSERT_EQ(headers.fault(), FrameFault::none);
  auto& h = std::get<HeadersFrame>(headers.parsed.frame);
  EXPECT_EQ(hex({h.fragment.begin(), h.fragment.end()}), "8286");
  EXPECT_TRUE(h.endStream && h.endHeaders);
  ASSERT_TRUE(h.priority);
  EXPECT_TRUE(h.priority->exclusive);
  EXPECT_EQ(h.priority->dependency, 1u);
  EXPECT_EQ(h.priority->weight, 255);

  // 000100001000 is id 1 with 0x1000 = 4096; the unknown id 0xff is kept rather than dropped.
  auto settings = parse(frameBytes(4, 0, 0, unhex("000100001000 00ff00000007")));
  auto& s = std::get<SettingsFrame>(settings.parsed.frame);
  ASSERT_EQ(s.count(), 2u);
  EXPECT_EQ(s.at(0).id, SettingId::headerTableSize);
  EXPECT_EQ(s.at(0).value, 4096u);
  EXPECT_EQ(static_cast<int>(s.at(1).id), 0xff);

  // The reserved bit of 80000005 is masked to stream 5, code 0x0b is read, and the trailing 6869
  // is the debug data "hi".
  auto goAway = parse(frameBytes(7, 0, 0, unhex("80000005 0000000b 6869")));
  auto& g = std::get<GoAwayFrame>(goAway.parsed.frame);
  EXPECT_EQ(g.lastStreamId, 5u);
  EXPECT_EQ(g.code, ErrorCode::enhanceYourCalm);
  EXPECT_EQ(std::string(g.debugData.begin(), g.debugData.end()), "hi");

  // An increment of ffffffff loses its reserved bit, giving 0x7fffffff.
  auto wu = parse(frameBytes(8, 0, 0, unhex("ffffffff")));
  EXPECT_EQ(std::get<WindowUpdateFrame>(wu.parsed.frame).increment, 0x7fffffffu);

  auto ping = parse(frameBytes(6, 1, 0, unhex("0102030405060708")));
  EXPECT_TRUE(std::get<PingFrame>(ping.parsed.frame).ack);
  EXPECT_EQ(std::get<PingFrame>(ping.parsed.frame).data[7], 8);

  auto rst = parse(frameBytes(3, 0, 1, unhex("00000008")));
  EXPECT_EQ(std::get<RstStreamFrame>(rst.parsed.frame).code, ErrorCode::cancel);
  EXPECT_EQ(errorCodeName(static_cast<ErrorCode>(0x1f)), "unknown error code 0x1f");
}

// Flags 0x2c are END_HEADERS, PADDED and PRIORITY on 11 octets: pad length 1, priority 5, fragment
// 2, padding 3.
TEST(FrameParse, ShortenedPaddedPriorityHeaders) {
  // Pad length 3, priority, fragment 8286, padding: cut anywhere, the frame
  // is too short for its flags, or for its padding, or has a shorter block.
  auto full = unhex("03 00000001 10 8286 000000");
  // Below 6 octets the pad length and priority do not fit. From 6 to 8, fewer than 3 octets
  // follow, so the padding does not fit. From 9 on, the padding fits and the fragment is what lies
  // between, empty at 9.
  for (size_t n = 0; n <= full.size(); ++n) {
    std::vector<uint8_t> payload(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    FrameFault want = n < 6 ? FrameFault::tooShortForFlags : n < 9 ? FrameFault::headersPadTooLong : FrameFault::none;
    EXPECT_EQ(parse(frameBytes(1, 0x2c, 3, payload)).fault(), want) << n;
  }
}

// In the first frame, length 0x0c is two settings of 6 octets, 1048576 is 0x100000 and 250 is
// 0xfa. In the WINDOW_UPDATE, 983041 is 0x0f0001.
TEST(FrameWrite, WritesExactBytes) {
  std::vector<uint8_t> out;
  const Setting settings[] = {{SettingId::maxFrameSize, 1048576}, {SettingId::maxConcurrentStreams, 250}};
  appendSettings(out, settings);
  EXPECT_EQ(hex(out),
            "00000c040000000000"
            "000500100000"
            "0003000000fa");
  out.clear();
  appendSettingsAck(out);
  EXPECT_EQ(hex(out), "000000040100000000");
  out.clear();
  appendWindowUpdate(out, 0, 983041);
  EXPECT_EQ(hex(out), "000004080000000000000f0001");
  out.clear();
  appendPing(out, true, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(hex(out),
            "000008060100000000"
            "0102030405060708");
  out.clear();
  // Length 0x1b is 27: 8 octets of last stream and code plus the 19 characters of the debug text.
  // The check covers the 17 octets up to code 0x0c.
  appendGoAway(out, 0, ErrorCode::inadequateSecurity, "TLS version too low");
  EXPECT_EQ(hex(out).substr(0, 34),
            "00001b070000000000"
            "00000000"
            "0000000c");
  out.clear();
  appendRstStream(out, 7, ErrorCode::noError);
  EXPECT_EQ(hex(out),
            "000004030000000007"
            "00000000");
  out.clear();
  appendData(out, 1, unhex("6869"), true);
  EXPECT_EQ(hex(out),
            "000002000100000001"
            "6869");
}

// A block of 32,773 octets with frames of 16,384 splits into 16,384, 16,384 and 5, adding three
// 9-octet headers (27 octets). END_STREAM goes only on the HEADERS frame and END_HEADERS only on
// the last CONTINUATION, at offsets 0, 9 + 16384 and 18 + 32768.
TEST(FrameWrite, SplitsHeaderBlocksIntoContinuations) {
  std::vector<uint8_t> block(16384 * 2 + 5, 0x82);
  std::vector<uint8_t> out;
  appendHeaderBlock(out, 5, block, true, 16384);
  ASSERT_EQ(out.size(), block.size() + 27);
  std::span<const uint8_t> all(out);
  struct Want {
    size_t at;
    uint32_t length;
    FrameType type;
    uint8_t flags;
  } wants[] = {{0, 16384, FrameType::headers, flag::endStream},
               {9 + 16384, 16384, FrameType::continuation, 0},
               {18 + 32768, 5, FrameType::continuation, flag::endHeaders}};
  for (const Want& w : wants) {
    FrameHeader h = parseFrameHeader(all.subspan(w.at).first<9>());
    EXPECT_EQ(h.length, w.length);
    EXPECT_EQ(h.type, w.type);
    EXPECT_EQ(h.flags, w.flags);
    EXPECT_EQ(h.streamId, 5u);
  }
  out.clear();
  // A block that fits one frame is a single HEADERS with END_HEADERS (0x4) and, with endStream
  // false, no END_STREAM.
  appendHeaderBlock(out, 1, std::vector<uint8_t>{0x88}, false, 16384);
  EXPECT_EQ(hex(out),
            "000001010400000001"
            "88");
}

}  // namespace
}  // namespace lantrel::http2
