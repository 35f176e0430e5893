// The record layer without sockets: incoming checks, reassembly, alerts,
// ignored records, post-handshake messages and outgoing record sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <atomic>

#include "tls/hello_builder.h"
#include "tls/record_test_support.h"
#include "transport/byte_reader.h"
#include "transport/tls/record_layer.h"

namespace lantrel::tls {
namespace {

using test::record;

using test::feed;

// Checks that the event is a failure, then compares its alert and message. A failed ASSERT returns
// only from this helper, so the calling test goes on to its next check.
void expectFailure(const ReadEvent& ev, std::optional<AlertDescription> alert, const std::string& message) {
  ASSERT_EQ(ev.kind, ReadEvent::Kind::failure);
  EXPECT_EQ(ev.failure.alert, alert);
  EXPECT_EQ(ev.failure.message, message);
}

// Message shared by every failure that ends in a plain unexpected_message alert.
const std::string unexpected = "local error: tls: unexpected message";

// Every case below is a first record arriving with no version set, so only header checks can fail.
// The cases are an SSLv2-style hello, plain text, an application_data record, a change_cipher_spec
// record, a bad version byte and a length of 0x4801 = 18433. The not-TLS cases send no alert and
// keep the five header bytes for the caller. The SSLv2 and oversized cases send an alert and keep
// no header.
TEST(RecordLayer, HeaderChecksBeforeAVersion) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<AlertDescription> alert;
    std::string message;
    bool firstRecord;
  };
  const std::string notTls = "tls: first record does not look like a TLS handshake";
  const Case cases[] = {
      {{0x80, 0x2e, 0x01, 0x03, 0x01}, AlertDescription::protocolVersion, "tls: unsupported SSLv2 handshake received",
       false},
      {{'G', 'E', 'T', ' ', '/', ' '}, std::nullopt, notTls, true},
      {{23, 3, 3, 0, 1, 0}, std::nullopt, notTls, true},
      {{20, 3, 3, 0, 1, 1}, std::nullopt, notTls, true},
      {{22, 0x10, 0, 0, 1}, std::nullopt, notTls, true},
      {{22, 3, 1, 0x48, 0x01}, AlertDescription::recordOverflow, "tls: oversized record received with length 18433",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::hex(c.bytes));
    RecordLayer rl;
    feed(rl, c.bytes);
    expectFailure(rl.read(), c.alert, c.message);
    // firstRecordHeader is set only when the first record is rejected as not TLS, and then it
    // holds exactly the first five input bytes.
    EXPECT_EQ(rl.firstRecordHeader().has_value(), c.firstRecord);
    if (c.firstRecord) { EXPECT_TRUE(std::ranges::equal(*rl.firstRecordHeader(), std::span(c.bytes).first(5))); }
    // Sticky: the same failure again, with no second alert.
    expectFailure(rl.read(), std::nullopt, c.message);
  }
  // The largest allowed length passes the header check.
  RecordLayer rl;
  // 0x48 0x00 is 18432, one below the failing length above, so the header is accepted and the
  // layer waits for the body.
  feed(rl, std::vector<uint8_t>{22, 3, 1, 0x48, 0x00});
  ReadEvent ev = rl.read();
  EXPECT_EQ(ev.kind, ReadEvent::Kind::needMore);
  // need counts the whole record, header included: 5 + 18432 bytes.
  EXPECT_EQ(ev.need, 5u + 18432u);
}

// Once TLS 1.3 is set, the length limit drops to 16640 (0x4100), so 0x4101 fails. The record
// version must also be 0x0303; the message prints it in hex without a prefix.
TEST(RecordLayer, HeaderChecksUnderTls13) {
  RecordLayer big;
  big.setVersion(versionTls13);
  feed(big, std::vector<uint8_t>{23, 3, 3, 0x41, 0x01});
  expectFailure(big.read(), AlertDescription::recordOverflow, "tls: oversized record received with length 16641");

  RecordLayer limit;
  limit.setVersion(versionTls13);
  feed(limit, std::vector<uint8_t>{23, 3, 3, 0x41, 0x00});
  ReadEvent ev = limit.read();
  EXPECT_EQ(ev.kind, ReadEvent::Kind::needMore);
  EXPECT_EQ(ev.need, 5u + 16640u);

  RecordLayer old;
  old.setVersion(versionTls13);
  feed(old, std::vector<uint8_t>{22, 3, 1, 0, 1, 1});
  expectFailure(old.read(), AlertDescription::protocolVersion,
                "tls: received record with version 301 when expecting version 303");
}

// Builds a handshake message: the type, a 24-bit big-endian body length, then bodyLength copies of
// fill. For example, message(1, 300, 0xaa) starts 01 00 01 2c and is 304 bytes long.
std::vector<uint8_t> message(uint8_t type, size_t bodyLength, uint8_t fill) {
  std::vector<uint8_t> m = {type, static_cast<uint8_t>(bodyLength >> 16), static_cast<uint8_t>(bodyLength >> 8),
                            static_cast<uint8_t>(bodyLength)};
  m.resize(4 + bodyLength, fill);
  return m;
}

// messagesFrom: feeds the stream in pieces of `step` bytes and collects the
// handshake messages the layer returns.
std::vector<std::vector<uint8_t>> messagesFrom(std::span<const uint8_t> stream, size_t step) {
  RecordLayer rl;
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  for (;;) {
    // Reads before feeding, so messages already buffered are drained first. Feeding stops once the
    // input runs out.
    ReadEvent ev = rl.read();
    if (ev.kind == ReadEvent::Kind::handshakeMessage) {
      out.emplace_back(ev.message.bytes.begin(), ev.message.bytes.end());
      continue;
    }
    // Ends on any failure, or on needMore with no input left; the messages gathered so far are
    // returned either way.
    if (ev.kind != ReadEvent::Kind::needMore || at == stream.size()) break;
    const size_t n = std::min(step, stream.size() - at);
    feed(rl, stream.subspan(at, n));
    at += n;
  }
  return out;
}

// a is 304 bytes, b is 36 and c is 9, so all is 349 bytes. The cuts 7, 200 and 142 give three
// records. a spans all three, and b and c share the last record with a's tail.
TEST(RecordLayer, ReassemblesMessagesWhateverTheSplit) {
  const auto a = message(1, 300, 0xaa);
  const auto b = message(20, 32, 0xbb);
  const auto c = message(11, 5, 0xcc);
  std::vector<uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  // Records of 7 bytes, 200 bytes and the rest: messages span and share records.
  std::vector<uint8_t> stream;
  size_t cuts[] = {7, 200, all.size() - 207};
  size_t at = 0;
  for (size_t n : cuts) {
    auto r = record(22, std::span<const uint8_t>(all).subspan(at, n), versionTls10);
    stream.insert(stream.end(), r.begin(), r.end());
    at += n;
  }
  const std::vector<std::vector<uint8_t>> expected = {a, b, c};
  // The same stream is fed whole, one byte at a time, and in 13-byte pieces; the output must not
  // depend on how the bytes arrive.
  for (size_t step : {stream.size(), size_t{1}, size_t{13}}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(messagesFrom(stream, step), expected);
  }
}

TEST(RecordLayer, HandshakeMessageLimitsAndTypes) {
  {
    RecordLayer rl;
    // A body length of 0x010001 = 65537 is one over the 65536 allowed before a version is known.
    // It is rejected from the header alone, before any body arrives.
    feed(rl, record(22, std::vector<uint8_t>{1, 0x01, 0x00, 0x01}, versionTls10));
    expectFailure(rl.read(), AlertDescription::internalError,
                  "tls: handshake message of length 65537 bytes exceeds maximum of 65536 bytes");
  }
  {
    RecordLayer rl;
    // Exactly 65536 is allowed, so the layer just waits for the body.
    feed(rl, record(22, std::vector<uint8_t>{1, 0x01, 0x00, 0x00}, versionTls10));
    EXPECT_EQ(rl.read().kind, ReadEvent::Kind::needMore);
  }
  {
    // A Certificate may be larger once the version is known.
    RecordLayer rl;
    rl.setVersion(versionTls13);
    // Under TLS 1.3 a Certificate (type 11) may reach 262144; 0x040001 is one more.
    feed(rl, record(22, std::vector<uint8_t>{11, 0x04, 0x00, 0x01}));
    expectFailure(rl.read(), AlertDescription::internalError,
                  "tls: handshake message of length 262145 bytes exceeds maximum of 262144 bytes");
  }
  {
    RecordLayer rl;
    // Handshake type 99 is not accepted, and neither is an empty handshake record below.
    feed(rl, record(22, message(99, 2, 0), versionTls10));
    expectFailure(rl.read(), AlertDescription::unexpectedMessage, unexpected);
  }
  {
    RecordLayer rl;
    feed(rl, record(22, {}, versionTls10));
    expectFailure(rl.read(), AlertDescription::unexpectedMessage, unexpected);
  }
}

TEST(RecordLayer, AlertsBeforeTheVersionIsKnown) {
  // Without a version, TLS 1.2 rules: warnings are skipped, fatal alerts end reading.
  RecordLayer rl;
  // Level 1 is a warning, which is skipped without ending the read, so the handshake message after
  // it is still returned.
  feed(rl, record(21, std::vector<uint8_t>{1, 90}, versionTls10));
  feed(rl, record(22, message(1, 1, 0), versionTls10));
  EXPECT_EQ(rl.read().kind, ReadEvent::Kind::handshakeMessage);

  struct Case {
    std::vector<uint8_t> alert;
    std::optional<AlertDescription> sent;
    std::string message;
  };
  // A fatal alert ends reading and sends nothing back, and an unknown description is printed as a
  // number. A level of 3 or an alert body longer than two bytes is answered with
  // unexpected_message.
  const Case cases[] = {
      {{2, 42}, std::nullopt, "remote error: tls: bad certificate"},
      {{2, 200}, std::nullopt, "remote error: tls: alert(200)"},
      {{3, 42}, AlertDescription::unexpectedMessage, unexpected},
      {{2, 42, 0}, AlertDescription::unexpectedMessage, unexpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::hex(c.alert));
    RecordLayer l;
    feed(l, record(21, c.alert, versionTls10));
    expectFailure(l.read(), c.sent, c.message);
  }
  RecordLayer closed;
  // close_notify (warning, 0) gives endOfStream, and again on every later read.
  feed(closed, record(21, std::vector<uint8_t>{1, 0}, versionTls10));
  EXPECT_EQ(closed.read().kind, ReadEvent::Kind::endOfStream);
  EXPECT_EQ(closed.read().kind, ReadEvent::Kind::endOfStream);

  RecordLayer many;
  // Seventeen skipped warnings exceed the limit of ignored records in a row, which the test below
  // shows to be 16.
  for (int i = 0; i < 17; ++i) feed(many, record(21, std::vector<uint8_t>{1, 90}, versionTls10));
  expectFailure(many.read(), AlertDescription::unexpectedMessage, "tls: too many ignored records");
}

// Established: a server record layer after a TLS 1.3 handshake, with the
// client's keys to make records for it and the server's to read its output.
struct Established {
  // The layer reads with clientSecret and writes with serverSecret. client seals with the same
  // client secret and server opens with the same server secret, so the test can speak to the layer
  // from both sides.
  const Suite13& suite = *findSuite13(0x1301);
  Secret clientSecret{std::vector<uint8_t>(32, 1)};
  Secret serverSecret{std::vector<uint8_t>(32, 2)};
  RecordLayer rl;
  RecordProtection13 client;  // seals what the client sends
  RecordProtection13 server;  // opens what the server sends

  // Sets the version before installing keys and marks the handshake complete, so records are
  // checked under post-handshake TLS 1.3 rules.
  Established() {
    rl.setVersion(versionTls13);
    rl.installReadKeys(suite, clientSecret);
    rl.installWriteKeys(suite, serverSecret);
    rl.setHandshakeComplete();
    client.init(suite, clientSecret, true);
    server.init(suite, serverSecret, false);
  }

  // Seals a TLS 1.3 application_data record as the client would. For example, protect(23, {'x'},
  // 3) seals 'x', 23, 0, 0 and then a last byte of 0, giving length 5 + aeadTagSize.
  std::vector<uint8_t> protect(uint8_t type, std::span<const uint8_t> content, size_t padding = 0) {
    // TLSInnerPlaintext: content, type, then `padding` zeros. With padding the
    // last byte sealed is a zero and the type travels inside the body.
    std::vector<uint8_t> body(content.begin(), content.end());
    uint8_t last = type;
    if (padding > 0) {
      body.push_back(type);
      body.resize(body.size() + padding - 1, 0);
      last = 0;
    }
    // The length covers the body, the final byte passed as last, and the tag that seal writes
    // right after them.
    const size_t length = body.size() + 1 + aeadTagSize;
    std::vector<uint8_t> out = {23, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    out.resize(5 + length);
    // The five header bytes go to seal with the body. The ciphertext goes after the header and the
    // tag after body plus one byte.
    client.seal(std::span<const uint8_t>(out.data(), 5), body, last, out.data() + 5,
                std::span<uint8_t, aeadTagSize>(out.data() + 5 + body.size() + 1, aeadTagSize));
    return out;
  }

  // open: the server's output records, decrypted: (inner type, content), up
  // to the first that does not open.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> open(std::span<const uint8_t> bytes) {
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
    for (auto& rec : test::parseRecords(bytes)) {
      // Rebuilds each record header from its parsed fields so the same five bytes go to open as
      // were given to seal.
      uint8_t header[5] = {rec.type, static_cast<uint8_t>(rec.version >> 8), static_cast<uint8_t>(rec.version),
                           static_cast<uint8_t>(rec.content.size() >> 8), static_cast<uint8_t>(rec.content.size())};
      std::span<uint8_t> ct(rec.content.data(), rec.content.size() - aeadTagSize);
      if (!server.open(header, ct, std::span<const uint8_t, aeadTagSize>(ct.data() + ct.size(), aeadTagSize)))
        break;
      // The last opened byte is taken as the inner type, which holds because the layer's output
      // carries no padding here.
      out.emplace_back(ct.back(), std::vector<uint8_t>(ct.begin(), ct.end() - 1));
    }
    return out;
  }
};

// Anything other than application data becomes a fixed text, so a wrong event kind shows up in the
// string comparison.
std::string dataOf(const ReadEvent& ev) {
  return ev.kind == ReadEvent::Kind::applicationData ? std::string(asText(ev.data)) : "<no data>";
}

// The count of empty records resets when data arrives: two runs of 16 pass, but 17 in a row fail.
TEST(RecordLayer, EmptyRecordsAreCountedAndBounded) {
  const std::vector<uint8_t> none;
  const std::vector<uint8_t> x = {'x'};
  {
    Established e;
    // 16 empty records, data, 16 more: every run stays within the limit.
    for (int run = 0; run < 2; ++run) {
      for (int i = 0; i < 16; ++i) feed(e.rl, e.protect(23, none));
      feed(e.rl, e.protect(23, x));
      EXPECT_EQ(dataOf(e.rl.read()), "x");
    }
  }
  {
    Established e;
    for (int i = 0; i < 17; ++i) feed(e.rl, e.protect(23, none));
    expectFailure(e.rl.read(), AlertDescription::unexpectedMessage, "tls: too many ignored records");
  }
  {
    // change_cipher_spec records count as well, padding alone makes no data.
    Established e;
    // Unprotected change_cipher_spec records, and protected records of padding around an empty
    // body, both count toward the same limit: 8 + 9 = 17 fails.
    for (int i = 0; i < 8; ++i) feed(e.rl, record(20, std::vector<uint8_t>{1}));
    for (int i = 0; i < 9; ++i) feed(e.rl, e.protect(23, none, 3));
    expectFailure(e.rl.read(), AlertDescription::unexpectedMessage, "tls: too many ignored records");
  }
}

TEST(RecordLayer, ProtectedRecordFailures) {
  const std::vector<uint8_t> x = {'x'};
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(Established&)> make;
    std::optional<AlertDescription> alert;
    std::string message;
  };
  // Each case feeds one record to a fresh established layer. The first read must give the listed
  // alert and message; the next read repeats the message with no alert.
  const Case cases[] = {
      {"tampered",
       [&](Established& e) {
         auto r = e.protect(23, x);
         // Flips one ciphertext bit after the header, so authentication fails.
         r[6] ^= 1;
         return r;
       },
       AlertDescription::badRecordMac, "local error: tls: bad record MAC"},
      {"shorter than a tag", [](Established&) { return record(23, std::vector<uint8_t>(5, 0)); },
       AlertDescription::badRecordMac, "local error: tls: bad record MAC"},
      {"unprotected alert", [](Established&) { return record(21, std::vector<uint8_t>{2, 40}); },
       AlertDescription::unexpectedMessage, unexpected},
      {"only padding", [](Established& e) { return e.protect(0, {}, 4); }, AlertDescription::unexpectedMessage,
       unexpected},
      {"unknown inner type", [&](Established& e) { return e.protect(24, x); }, AlertDescription::unexpectedMessage,
       unexpected},
      {"protected change_cipher_spec", [](Established& e) { return e.protect(20, std::vector<uint8_t>{1}); },
       AlertDescription::unexpectedMessage, unexpected},
      {"change_cipher_spec of 2", [](Established&) { return record(20, std::vector<uint8_t>{2}); },
       AlertDescription::decodeError, "local error: tls: error decoding message"},
      {"plaintext too long", [](Established& e) { return e.protect(23, std::vector<uint8_t>(16385, 'a')); },
       AlertDescription::recordOverflow, "local error: tls: record overflow"},
      {"user_canceled", [](Established& e) { return e.protect(21, std::vector<uint8_t>{1, 90}); }, std::nullopt,
       "remote error: tls: user canceled"},
      {"new session ticket", [](Established& e) { return e.protect(22, message(4, 10, 0)); },
       AlertDescription::unexpectedMessage, "tls: received new session ticket from a client"},
      {"finished after the handshake", [](Established& e) { return e.protect(22, message(20, 32, 0)); },
       AlertDescription::unexpectedMessage, "tls: received unexpected handshake message of type finished"},
      {"key update of 2", [](Established& e) { return e.protect(22, std::vector<uint8_t>{24, 0, 0, 1, 2}); },
       AlertDescription::unexpectedMessage, unexpected},
      {"bytes after a key update",
       [](Established& e) { return e.protect(22, std::vector<uint8_t>{24, 0, 0, 1, 0, 24, 0}); },
       AlertDescription::unexpectedMessage, unexpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Established e;
    feed(e.rl, c.make(e));
    expectFailure(e.rl.read(), c.alert, c.message);
    expectFailure(e.rl.read(), std::nullopt, c.message);
  }
  {
    // A record of another type inside a handshake message.
    Established e;
    // Two bytes of a handshake header are left pending when an application_data record arrives,
    // which is unexpected in the middle of a message.
    feed(e.rl, e.protect(22, std::vector<uint8_t>{24, 0}));
    feed(e.rl, e.protect(23, x));
    expectFailure(e.rl.read(), AlertDescription::unexpectedMessage, unexpected);
  }
}

TEST(RecordLayer, KeyUpdatesInBothDirections) {
  Established e;
  const std::vector<uint8_t> a = {'a'}, b = {'b'};
  // Not requested: the read keys move on, nothing to send.
  feed(e.rl, e.protect(22, std::vector<uint8_t>{24, 0, 0, 1, 0}));
  // The client moves to its next keys after a KeyUpdate with request 0; reading "a" shows the
  // layer's read keys moved too.
  e.client.update();
  feed(e.rl, e.protect(23, a));
  EXPECT_EQ(dataOf(e.rl.read()), "a");
  // Requested: the layer asks for our KeyUpdate, which moves the write keys.
  feed(e.rl, e.protect(22, std::vector<uint8_t>{24, 0, 0, 1, 1}));
  EXPECT_EQ(e.rl.read().kind, ReadEvent::Kind::keyUpdateRequested);
  RecordBuffer out;
  // Sealing our KeyUpdate (request 0) comes before the data, so b goes out under the new write
  // keys.
  ASSERT_TRUE(e.rl.sealKeyUpdate(out));
  e.rl.sealApplicationData(b, out, 100);
  auto records = e.open({out.data(), out.size()});
  ASSERT_EQ(records.size(), 1u);  // the second record is under the new keys
  EXPECT_EQ(records[0].first, 22);
  EXPECT_EQ(records[0].second, (std::vector<uint8_t>{24, 0, 0, 1, 0}));
  e.server.update();
  // Skips the first record, 5 header + 5 content + 17, and opens the rest under the server's
  // updated keys.
  records = e.open(std::span<const uint8_t>(out.data(), out.size()).subspan(5 + 5 + 17));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second, b);
}

TEST(RecordLayer, EndOfInput) {
  Established boundary;
  // End of input at a record boundary ends the stream like close_notify does.
  boundary.rl.endOfInput();
  EXPECT_EQ(boundary.rl.read().kind, ReadEvent::Kind::endOfStream);

  Established inside;
  feed(inside.rl, std::vector<uint8_t>{23, 3, 3});
  EXPECT_EQ(inside.rl.read().kind, ReadEvent::Kind::needMore);
  inside.rl.endOfInput();
  // End of input inside a partial header is a failure with no alert.
  expectFailure(inside.rl.read(), std::nullopt, "unexpected EOF");

  Established closed;
  feed(closed.rl, closed.protect(21, std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(closed.rl.read().kind, ReadEvent::Kind::endOfStream);
  EXPECT_EQ(closed.rl.read().kind, ReadEvent::Kind::endOfStream);
}

TEST(RecordLayer, ApplicationDataInPiecesSealsAsItsConcatenation) {
  // Frame headers between body blocks, blocks that cross records, empty
  // and one-byte pieces: the records must be those of the joined bytes.
  std::vector<uint8_t> data(200000);
  // Bytes that vary along the buffer, so a misplaced or repeated byte changes the sealed records.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const auto pieces = test::cut(data, {9, 16384, 9, 3000, 0, 1, 40000, 9, 2048});
  // Both layers have the same keys and sequence, so equal input must give byte-equal records.
  // gathered takes its input from the cut pieces; joined takes the same bytes as one buffer.
  Established joined, gathered;
  ByteGather rest(pieces);
  size_t at = 0;
  while (at < data.size()) {
    RecordBuffer a, b;
    const size_t n = joined.rl.sealApplicationData(std::span(data).subspan(at), a, 65536);
    ASSERT_EQ(gathered.rl.sealApplicationData(rest, b, 65536), n);
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end()), std::vector<uint8_t>(b.begin(), b.end()));
    at += n;
  }
  // By the end, every piece must be used up.
  EXPECT_TRUE(rest.empty());
}

TEST(RecordLayer, ARestOfLessThanAFullRecordJoinsTheBatch) {
  // Past the growing sizes: 64 KiB of body in 16 KiB frames carries 36
  // octets of frame headers, which must not take a batch of their own.
  struct Case {
    size_t size, taken;
  } cases[] = {
      {65536, 65536}, {65536 + 36, 65536 + 36}, {65536 + 16383, 65536 + 16383}, {65536 + 16384, 65536},
      {65536 + 20000, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Established e;
    const std::vector<uint8_t> warm(131072, 'w'), data(c.size, 'd');
    // Writes 131072 bytes first, so later records are full size.
    for (size_t at = 0; at < warm.size();) {
      RecordBuffer out;
      at += e.rl.sealApplicationData(std::span(warm).subspan(at), out, 65536);
    }
    RecordBuffer out;
    EXPECT_EQ(e.rl.sealApplicationData(data, out, 65536), c.taken);
  }
}

TEST(RecordLayer, ApplicationRecordsGrowThenRunFull) {
  Established e;
  const std::vector<uint8_t> data(300000, 'd');
  std::vector<size_t> sizes;
  std::vector<uint64_t> before;  // bytes written before each record
  size_t at = 0;
  while (at < data.size()) {
    RecordBuffer out;
    const uint64_t start = e.rl.bytesWritten();
    at += e.rl.sealApplicationData(std::span(data).subspan(at), out, 65536);
    uint64_t total = start;
    for (const auto& [type, content] : e.open({out.data(), out.size()})) {
      EXPECT_EQ(type, 23);
      sizes.push_back(content.size());
      before.push_back(total);
      // On-wire size of each record: the header, then the content, then 17 octets for the inner
      // type byte and the tag.
      total += 5 + content.size() + 17;
    }
  }
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 1186u);
  EXPECT_EQ(sizes[1], 2372u);
  EXPECT_EQ(sizes[2], 3558u);
  size_t sum = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    sum += sizes[k];
    const size_t left = data.size() - (sum - sizes[k]);
    // Record k holds 1186 × (k + 1) bytes up to 16384 until 131072 bytes have been written before
    // it, then full 16384-byte records. For example, record 2 holds 3558 bytes and record 13 is
    // capped at 16384.
    const size_t limit = before[k] >= 131072 ? 16384 : std::min<size_t>(1186 * (k + 1), 16384);
    // The last record holds only what is left of the data.
    EXPECT_EQ(sizes[k], std::min(limit, left)) << k;
  }
  EXPECT_EQ(sum, data.size());
}

TEST(RecordLayer, ProtectingAndOpeningRecordsAllocatesNothing) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "counts allocations through the sanitizer allocator's hooks";
#else
  // The receiver's read keys are replaced with the sender's write secret. Both layers start from
  // the same constructor state, so the receiver reads the sender's records in sequence.
  Established sender, receiver;
  // The receiver reads what the sender's record layer writes: give it the
  // sender's write secret as its read secret.
  receiver.rl.installReadKeys(sender.suite, sender.serverSecret);
  const std::vector<uint8_t> data(16384, 'p');
  RecordBuffer out;
  out.reserve(4 * (16384 + 64));
  // Warm up past the small first records and allocate every buffer once.
  for (int i = 0; i < 20; ++i) {
    out.clear();
    sender.rl.sealApplicationData(data, out, data.size());
    feed(receiver.rl, {out.data(), out.size()});
    // Drains every record from the round, including the small early ones.
    while (receiver.rl.read().kind == ReadEvent::Kind::applicationData) {
    }
  }
  test::AllocationCounter counter;
  for (int i = 0; i < 50; ++i) {
    out.clear();
    sender.rl.sealApplicationData(data, out, data.size());
    feed(receiver.rl, {out.data(), out.size()});
    ReadEvent ev = receiver.rl.read();
    ASSERT_EQ(ev.kind, ReadEvent::Kind::applicationData);
    // After warm-up each call makes one full record, so a single read returns all 16384 bytes.
    ASSERT_EQ(ev.data.size(), data.size());
  }
  // Any heap allocation during the 50 rounds fails the test.
  EXPECT_EQ(counter.stop(), 0);
#endif
}

TEST(RecordLayer, OutgoingHandshakeAlertsAndVersions) {
  {
    // Before a version: 0x0301 on the wire; an alert fails the write side.
    RecordLayer rl;
    RecordBuffer out;
    rl.sealAlert(AlertDescription::protocolVersion, out);
    // Type 21, version 0x0301, length 2, then level 2 (fatal) and the description. A fatal alert
    // sets writeError.
    EXPECT_EQ(test::hex({out.data(), out.size()}), "15030100020246");
    ASSERT_TRUE(rl.writeError());
    EXPECT_EQ(rl.writeError()->message, "local error: tls: protocol version not supported");
  }
  {
    // Handshake messages share records until a key change, and split at 16384.
    RecordLayer rl;
    // TLS 1.3 handshake records carry version 0x0303. The first message is alone in a 10-byte
    // record because change_cipher_spec follows it. The next two messages, 6 + 20004 bytes, share
    // records split at 16384, leaving 3626 for the last.
    rl.setVersion(versionTls13);
    rl.writeHandshake(message(2, 6, 1));
    rl.writeChangeCipherSpec();
    rl.writeHandshake(message(8, 2, 2));
    rl.writeHandshake(message(11, 20000, 3));
    std::vector<uint8_t> all;
    auto out = rl.output();
    auto recs = test::parseRecords(out);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].type, 22);
    EXPECT_EQ(recs[0].version, versionTls12);
    EXPECT_EQ(recs[0].content.size(), 10u);
    EXPECT_EQ(test::hex(recs[1].content), "01");
    EXPECT_EQ(recs[1].type, 20);
    EXPECT_EQ(recs[2].content.size(), 16384u);
    EXPECT_EQ(recs[3].content.size(), 6u + 20004u - 16384u);
  }
  {
    // close_notify is a warning and leaves writing open.
    Established e;
    RecordBuffer out;
    // close_notify goes out under the write keys as level 1, description 0. It sets
    // closeNotifySent but no write error.
    e.rl.sealAlert(AlertDescription::closeNotify, out);
    auto recs = e.open({out.data(), out.size()});
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].first, 21);
    EXPECT_EQ(recs[0].second, (std::vector<uint8_t>{1, 0}));
    EXPECT_FALSE(e.rl.writeError());
    EXPECT_TRUE(e.rl.closeNotifySent());
  }
}

}  // namespace
}  // namespace lantrel::tls
