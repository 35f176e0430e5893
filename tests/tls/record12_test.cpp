// TLS 1.2 records: each record cipher against a peer written straight on
// libcrypto's one-shot calls, tampered records, the change_cipher_spec
// rules, alerts, record sizes and renegotiation refusal.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tls/hello_builder.h"
#include "tls/record_test_support.h"
#include "transport/byte_reader.h"
#include "transport/tls/record_layer.h"

namespace lantrel::tls {
namespace {

using Bytes = std::vector<uint8_t>;

using test::feed;

// ASSERT_EQ returns only from this helper, so the caller goes on after a kind mismatch.
void expectFailure(const ReadEvent& ev, std::optional<AlertDescription> alert, const std::string& message) {
  ASSERT_EQ(ev.kind, ReadEvent::Kind::failure);
  EXPECT_EQ(ev.failure.alert, alert);
  EXPECT_EQ(ev.failure.message, message);
}

// A placeholder instead of data makes a wrong event kind readable in the failure output.
std::string dataOf(const ReadEvent& ev) {
  return ev.kind == ReadEvent::Kind::applicationData ? std::string(asText(ev.data)) : "<no data>";
}

const std::string unexpected = "local error: tls: unexpected message";
const std::string badMac = "local error: tls: bad record MAC";

bool isCbc(Cipher12 c) { return c == Cipher12::aes128CbcSha || c == Cipher12::aes256CbcSha; }

struct CipherCase {
  const char* name;
  uint16_t suite;
  // Each later record grows by this much. GCM 8 + 1179 + 16 and ChaCha20 1187 + 16 both give 1203
  // bytes, plus 5 header = 1208. CBC 1163 + 20 MAC = 1183 needs 1 padding byte, then 16 IV: 1200 +
  // 5 = 1205.
  size_t base;  // content of the first application-data record
};
const CipherCase cipherCases[] = {
    {"AES-128-GCM", 0xc02f, 1179}, {"AES-256-GCM", 0xc02c, 1179}, {"ChaCha20-Poly1305", 0xcca8, 1187},
    {"AES-128-CBC-SHA", 0xc013, 1163}, {"AES-256-CBC-SHA", 0xc00a, 1163},
};

// KeySet: one direction's keys, sized for the suite, filled with `seed`.
struct KeySet {
  Bytes macKey, key, iv;
  // Sizes come from the suite's key block layout. macKey is all seed, the key is seed + 1 plus the
  // byte's index, and the IV is seed + 2. Seed 0x10 gives key bytes 11 12 13 and so on, and the
  // two directions use different seeds.
  KeySet(Cipher12 c, uint8_t seed) {
    const KeyBlockLayout12 l = keyBlockLayout(c);
    macKey.assign(l.macKey, seed);
    key.assign(l.key, static_cast<uint8_t>(seed + 1));
    iv.assign(l.fixedIv, static_cast<uint8_t>(seed + 2));
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(key[i] + i);
  }
  Keys12 keys() const { return {macKey, key, iv}; }
};

// Peer12: the other end of one direction, written from RFC 5246, 5288 and
// 7905 with libcrypto's plain calls (a fresh context per record, one-shot
// HMAC), sharing no code with the record layer.
struct Peer12 {
  Cipher12 cipher;
  KeySet k;
  uint64_t seq = 0;

  const EVP_CIPHER* evp() const {
    switch (cipher) {
      case Cipher12::aes128Gcm: return EVP_aes_128_gcm();
      case Cipher12::aes256Gcm: return EVP_aes_256_gcm();
      case Cipher12::chacha20Poly1305: return EVP_chacha20_poly1305();
      case Cipher12::aes128CbcSha: return EVP_aes_128_cbc();
      case Cipher12::aes256CbcSha: return EVP_aes_256_cbc();
    }
    return nullptr;
  }

  // 13 bytes: 8-byte big-endian sequence number, type, version 3,3 and a 2-byte length. It is the
  // start of the CBC MAC input and the AEAD additional data.
  Bytes additionalData(uint64_t s, uint8_t type, size_t length) const {
    Bytes ad;
    for (int i = 7; i >= 0; --i) ad.push_back(static_cast<uint8_t>(s >> (8 * i)));
    ad.insert(ad.end(), {type, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    return ad;
  }

  // ChaCha20 XORs the sequence number into the last 8 bytes of the 12-byte fixed IV. GCM appends
  // the record's explicit part to the fixed IV.
  Bytes nonce(std::span<const uint8_t> explicitPart) const {
    Bytes n = k.iv;
    if (cipher == Cipher12::chacha20Poly1305) {
      for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
    } else {
      n.insert(n.end(), explicitPart.begin(), explicitPart.end());
    }
    return n;
  }

  // cbcPlaintext: content || MAC || padding, with `padding` bytes of
  // padding in all (the last one the length byte).
  Bytes cbcPlaintext(uint8_t type, std::span<const uint8_t> content, size_t padding) const {
    Bytes ad = additionalData(seq, type, content.size());
    ad.insert(ad.end(), content.begin(), content.end());
    uint8_t mac[20];
    unsigned len = 0;
    HMAC(EVP_sha1(), k.macKey.data(), static_cast<int>(k.macKey.size()), ad.data(), ad.size(), mac, &len);
    Bytes p(content.begin(), content.end());
    p.insert(p.end(), mac, mac + 20);
    p.insert(p.end(), padding, static_cast<uint8_t>(padding - 1));
    return p;
  }

  Bytes cbcEncrypt(const Bytes& plain) const {
    // The IV is a fixed block of 0x77 sent in the clear as the first 16 body bytes; the receiver
    // must take it from the record.
    Bytes body(16, 0x77);  // the IV
    body.resize(16 + plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, evp(), nullptr, k.key.data(), body.data());
    // Padding is off because cbcPlaintext already fills whole blocks, so EncryptUpdate writes
    // everything.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, body.data() + 16, &len, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    return body;
  }

  // seal: a whole record. CBC records get the least padding unless
  // `padding` says how much; `tamper` edits the CBC plaintext before
  // encryption.
  Bytes seal(uint8_t type, std::span<const uint8_t> content, size_t padding = 0,
             const std::function<void(Bytes&)>& tamper = {}) {
    Bytes body;
    if (isCbc(cipher)) {
      // Padding counts its length byte, so it is 1 to 16, never 0. 12 bytes of content make 32,
      // which gives a full extra block of 16.
      if (padding == 0) padding = 16 - (content.size() + 20) % 16;
      Bytes plain = cbcPlaintext(type, content, padding);
      EXPECT_EQ(plain.size() % 16, 0u) << "padding " << padding << " does not fill whole blocks";
      // tamper runs after the MAC is computed, so the record still decrypts but its MAC or padding
      // no longer agrees.
      if (tamper) tamper(plain);
      body = cbcEncrypt(plain);
    } else {
      Bytes explicitPart;
      // GCM's explicit nonce is the big-endian sequence number; ChaCha20 records carry none.
      if (cipher != Cipher12::chacha20Poly1305)
        for (int i = 7; i >= 0; --i) explicitPart.push_back(static_cast<uint8_t>(seq >> (8 * i)));
      const Bytes n = nonce(explicitPart);
      const Bytes ad = additionalData(seq, type, content.size());
      body = explicitPart;
      // Body layout: explicit part, ciphertext, 16-byte tag.
      body.resize(explicitPart.size() + content.size() + 16);
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int len = 0;
      EVP_EncryptInit_ex(ctx, evp(), nullptr, k.key.data(), n.data());
      EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
      EVP_EncryptUpdate(ctx, body.data() + explicitPart.size(), &len, content.data(), static_cast<int>(content.size()));
      EVP_EncryptFinal_ex(ctx, body.data(), &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, body.data() + explicitPart.size() + content.size());
      EVP_CIPHER_CTX_free(ctx);
    }
    // seq advances on every seal, tampered or not, just as the receiver's count does.
    ++seq;
    return test::record(type, body);
  }

  // open: the content of one record body, or nothing when it does not
  // verify. For AES-GCM the explicit nonce must be the sequence number.
  std::optional<Bytes> open(uint8_t type, const Bytes& body) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::optional<Bytes> out;
    int len = 0;
    if (isCbc(cipher)) {
      // At least IV + two blocks, since MAC plus one padding byte is 21 bytes; the body must also
      // be whole blocks.
      if (body.size() < 48 || body.size() % 16 != 0) return std::nullopt;
      Bytes plain(body.size() - 16);
      EVP_DecryptInit_ex(ctx, evp(), nullptr, k.key.data(), body.data());
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      EVP_DecryptUpdate(ctx, plain.data(), &len, body.data() + 16, static_cast<int>(plain.size()));
      const size_t padding = plain.back() + 1u;
      bool ok = padding + 20 <= plain.size();
      // Checks each padding byte, then rebuilds the whole plaintext with cbcPlaintext. The MAC and
      // padding are thus verified in one comparison.
      for (size_t i = 0; ok && i < padding; ++i) ok = plain[plain.size() - 1 - i] == padding - 1;
      if (ok) {
        Bytes content(plain.begin(), plain.end() - static_cast<std::ptrdiff_t>(padding + 20));
        if (cbcPlaintext(type, content, padding) == plain) out = content;
      }
    } else {
      const size_t explicitSize = cipher == Cipher12::chacha20Poly1305 ? 0 : 8;
      // The body needs room for the explicit part and the tag.
      if (body.size() < explicitSize + 16) return std::nullopt;
      Bytes explicitPart(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(explicitSize));
      Bytes expectedExplicit;
      if (explicitSize)
        for (int i = 7; i >= 0; --i) expectedExplicit.push_back(static_cast<uint8_t>(seq >> (8 * i)));
      const size_t n = body.size() - explicitSize - 16;
      const Bytes nn = nonce(explicitPart);
      const Bytes ad = additionalData(seq, type, n);
      Bytes content(n);
      Bytes tag(body.end() - 16, body.end());
      EVP_DecryptInit_ex(ctx, evp(), nullptr, k.key.data(), nn.data());
      EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
      EVP_DecryptUpdate(ctx, content.data(), &len, body.data() + explicitSize, static_cast<int>(n));
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
      // The tag must verify, and for GCM the explicit nonce must equal the expected sequence
      // number.
      if (EVP_DecryptFinal_ex(ctx, tag.data(), &len) == 1 && explicitPart == expectedExplicit) out = content;
    }
    EVP_CIPHER_CTX_free(ctx);
    // seq advances only on success, so after a failed record every later one fails too.
    if (out) ++seq;
    return out;
  }

  // openAll: the server's records, opened in order: (type, content), up to
  // the first that does not open.
  std::vector<std::pair<uint8_t, Bytes>> openAll(std::span<const uint8_t> bytes) {
    std::vector<std::pair<uint8_t, Bytes>> out;
    for (auto& rec : test::parseRecords(bytes)) {
      auto content = open(rec.type, rec.content);
      if (!content) break;
      out.emplace_back(rec.type, std::move(*content));
    }
    return out;
  }
};

// Established12: a server record layer after a TLS 1.2 handshake, with the
// client's side (which seals what the client sends) and the server's side
// as a peer (which opens what the server sends).
struct Established12 {
  const Suite12& suite;
  KeySet clientKeys, serverKeys;
  RecordLayer rl;
  Peer12 client, server;

  explicit Established12(uint16_t id)
      : suite(*findSuite12(id)),
        clientKeys(suite.cipher, 0x10),
        serverKeys(suite.cipher, 0x40),
        client{suite.cipher, clientKeys},
        server{suite.cipher, serverKeys} {
    // Read keys go in before the change_cipher_spec record is fed, and write keys after the
    // outgoing change_cipher_spec. outputWritten discards that output, so tests see only what they
    // seal.
    rl.setVersion(versionTls12);
    EXPECT_TRUE(rl.installReadKeys12(suite, clientKeys.keys()));
    feed(rl, test::record(20, Bytes{1}));
    rl.writeChangeCipherSpec();
    EXPECT_TRUE(rl.installWriteKeys12(suite, serverKeys.keys()));
    rl.outputWritten();
    rl.setHandshakeComplete();
  }
};

// Handshake message: type, 24-bit body length, then the body filled with fill. message(20, 12,
// 0xf1) is 14 00 00 0c followed by twelve 0xf1.
Bytes message(uint8_t type, size_t bodyLength, uint8_t fill) {
  Bytes m = {type, static_cast<uint8_t>(bodyLength >> 16), static_cast<uint8_t>(bodyLength >> 8),
             static_cast<uint8_t>(bodyLength)};
  m.resize(4 + bodyLength, fill);
  return m;
}

TEST(Record12, EachCipherAgreesWithAnIndependentPeer) {
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const Bytes big(16384, 'b');
  const std::string twelve = "twelve bytes";
  for (const CipherCase& c : cipherCases) {
    SCOPED_TRACE(c.name);
    Established12 e(c.suite);
    // Client to server: several records, so the sequence number matters;
    // the CBC ones with the least and with the most padding (256 bytes,
    // padding_length 255, after 12 bytes of content and the MAC).
    feed(e.rl, e.client.seal(23, hello));
    feed(e.rl, e.client.seal(23, big));
    if (isCbc(e.suite.cipher)) feed(e.rl, e.client.seal(23, Bytes(twelve.begin(), twelve.end()), 256));
    EXPECT_EQ(dataOf(e.rl.read()), "hello");
    ReadEvent ev = e.rl.read();
    ASSERT_EQ(ev.kind, ReadEvent::Kind::applicationData);
    EXPECT_TRUE(std::ranges::equal(ev.data, big));
    if (isCbc(e.suite.cipher)) {
      EXPECT_EQ(dataOf(e.rl.read()), twelve);
    }
    EXPECT_EQ(e.rl.read().kind, ReadEvent::Kind::needMore);

    // Server to client: the peer opens every record, in order.
    RecordBuffer out;
    e.rl.sealApplicationData(hello, out, 100);
    e.rl.sealApplicationData(big, out, big.size());
    e.rl.sealAlert(AlertDescription::closeNotify, out);
    auto recs = e.server.openAll({out.data(), out.size()});
    Bytes all;
    // All records but the last are application data; the last is the close_notify alert.
    for (size_t i = 0; i + 1 < recs.size(); ++i) {
      EXPECT_EQ(recs[i].first, 23);
      all.insert(all.end(), recs[i].second.begin(), recs[i].second.end());
    }
    ASSERT_GE(recs.size(), 3u);
    EXPECT_EQ(all.size(), hello.size() + big.size());
    EXPECT_TRUE(std::equal(hello.begin(), hello.end(), all.begin()));
    EXPECT_EQ(recs.back(), (std::pair<uint8_t, Bytes>{21, Bytes{1, 0}}));
    // The peer's sequence equals the record count, so every record opened.
    EXPECT_EQ(e.server.seq, test::parseRecords({out.data(), out.size()}).size());
  }
}

TEST(Record12, ApplicationDataInPiecesSealsAsItsConcatenation) {
  // TLS 1.2 protection takes each record's content in one run, so pieces
  // are joined per record: the peer opens the same records with the same
  // contents as from the joined bytes.
  Bytes data(70000);
  // A position-dependent pattern, so bytes misplaced between pieces change the records.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 509);
  const auto pieces = test::cut(data, {9, 16384, 0, 1, 5000});
  for (const CipherCase& c : cipherCases) {
    SCOPED_TRACE(c.name);
    Established12 joined(c.suite), gathered(c.suite);
    RecordBuffer a, b;
    ByteGather rest(pieces);
    ASSERT_EQ(joined.rl.sealApplicationData(data, a, data.size()), data.size());
    ASSERT_EQ(gathered.rl.sealApplicationData(rest, b, data.size()), data.size());
    const auto expected = joined.server.openAll({a.data(), a.size()});
    const auto got = gathered.server.openAll({b.data(), b.size()});
    EXPECT_EQ(got, expected);
    ASSERT_GE(got.size(), 5u);
    // For AEADs the gathered records are byte-identical to the joined ones; CBC records are
    // compared only after opening.
    if (!isCbc(gathered.suite.cipher)) EXPECT_TRUE(std::ranges::equal(a, b));
  }
}

TEST(Record12, AeadRecordsAreTheSameBytesAsThePeers) {
  // AES-GCM and ChaCha20-Poly1305 are deterministic given the keys and the
  // sequence number: the server's record must be the peer's, byte for byte.
  const Bytes content(300, 'k');
  for (const CipherCase& c : cipherCases) {
    if (isCbc(findSuite12(c.suite)->cipher)) continue;
    SCOPED_TRACE(c.name);
    Established12 e(c.suite);
    Peer12 reference{e.suite.cipher, e.serverKeys};
    RecordBuffer out;
    e.rl.sealApplicationData(content, out, content.size());
    EXPECT_EQ(test::hex({out.data(), out.size()}), test::hex(reference.seal(23, content)));
  }
}

TEST(Record12, TamperedRecordsAllFailAsBadRecordMac) {
  const Bytes x = {'x', 'y', 'z'};
  struct Case {
    const char* name;
    bool cbcOnly;
    std::function<Bytes(Peer12&)> make;
  };
  const Case cases[] = {
      {"flipped ciphertext bit", false,
       [&](Peer12& p) {
         Bytes r = p.seal(23, x);
         // The byte sits 20 from the end, before the 16-byte tag.
         r[r.size() - 20] ^= 0x01;
         return r;
       }},
      {"flipped last byte", false,
       [&](Peer12& p) {
         Bytes r = p.seal(23, x);
         r.back() ^= 0x80;
         return r;
       }},
      {"wrong record type in the MAC or additional data", false,
       [&](Peer12& p) {
         Bytes r = p.seal(23, x);
         // The record arrives as an alert, but the MAC or additional data was over type 23, so it
         // fails as bad MAC, not as an alert.
         r[0] = 21;
         return r;
       }},
      {"replayed sequence number", false,
       [&](Peer12& p) {
         // The receiver expects sequence 0, and the peer seals with 5.
         p.seq = 5;
         return p.seal(23, x);
       }},
      {"too short for any record", false, [](Peer12&) { return test::record(23, Bytes(15, 0)); }},
      {"bad padding byte", true,
       [&](Peer12& p) { return p.seal(23, x, 41, [](Bytes& plain) { plain[plain.size() - 10] ^= 1; }); }},
      {"bad MAC", true, [&](Peer12& p) { return p.seal(23, x, 0, [](Bytes& plain) { plain[3] ^= 1; }); }},
      {"padding length beyond the record", true,
       [&](Peer12& p) { return p.seal(23, x, 0, [](Bytes& plain) { plain.back() = 200; }); }},
      {"padding length leaving no room for the MAC", true,
       [&](Peer12& p) {
         // Every byte agrees with the padding length, which is one too long.
         return p.seal(23, x, 0, [](Bytes& plain) {
           // For 3 bytes of content the plaintext is 32, so every byte becomes 12, giving a
           // padding of 13. 13 + 20 = 33 exceeds 32.
           std::ranges::fill(plain, static_cast<uint8_t>(plain.size() - 20));
         });
       }},
      {"IV and one block only", true, [](Peer12&) { return test::record(23, Bytes(32, 0)); }},
      {"one byte short", false,
       [&](Peer12& p) {
         Bytes r = p.seal(23, x);
         r.pop_back();
         // The length byte is lowered to match, so the header is consistent and only the tag is
         // short.
         r[4] = static_cast<uint8_t>(r[4] - 1);
         return r;
       }},
  };
  for (const CipherCase& cc : cipherCases) {
    for (const Case& c : cases) {
      if (c.cbcOnly && !isCbc(findSuite12(cc.suite)->cipher)) continue;
      SCOPED_TRACE(std::string(cc.name) + ": " + c.name);
      Established12 e(cc.suite);
      feed(e.rl, c.make(e.client));
      expectFailure(e.rl.read(), AlertDescription::badRecordMac, badMac);
      // The failure is sticky: the second read repeats it without a second alert.
      expectFailure(e.rl.read(), std::nullopt, badMac);
    }
  }
}

TEST(Record12, HeaderLimitsAndOverflowAfterDecryption) {
  for (const CipherCase& c : cipherCases) {
    SCOPED_TRACE(c.name);
    {
      Established12 e(c.suite);
      // 0x4801 = 18433 is one past 16384 + 2048, so the record is refused from the header alone.
      feed(e.rl, Bytes{23, 3, 3, 0x48, 0x01});
      expectFailure(e.rl.read(), AlertDescription::recordOverflow, "tls: oversized record received with length 18433");
    }
    {
      Established12 e(c.suite);
      feed(e.rl, Bytes{23, 3, 3, 0x48, 0x00});
      ReadEvent ev = e.rl.read();
      EXPECT_EQ(ev.kind, ReadEvent::Kind::needMore);
      // 0x4800 = 18432 is accepted, and the layer waits for the whole record: 5 + 18432 bytes.
      EXPECT_EQ(ev.need, 5u + 18432u);
    }
    {
      Established12 e(c.suite);
      // 16385 bytes pass the header limit and fail only once decrypted.
      feed(e.rl, e.client.seal(23, Bytes(16385, 'o')));
      expectFailure(e.rl.read(), AlertDescription::recordOverflow, "local error: tls: record overflow");
    }
    {
      Established12 e(c.suite);
      Bytes r = e.client.seal(23, Bytes{'v'});
      // Byte 2 set to 1 makes the version 0x0301.
      r[2] = 1;
      feed(e.rl, r);
      expectFailure(e.rl.read(), AlertDescription::protocolVersion,
                    "tls: received record with version 301 when expecting version 303");
    }
    {
      Established12 e(c.suite);
      // Content type 24 is not one the layer handles.
      feed(e.rl, test::record(24, Bytes(40, 0)));
      expectFailure(e.rl.read(), AlertDescription::unexpectedMessage, unexpected);
    }
  }
}

TEST(Record12, AlertsAndEmptyRecords) {
  const uint16_t id = 0xc02f;
  struct Case {
    Bytes alert;
    std::optional<AlertDescription> sent;
    std::string message;
  };
  // A fatal alert (level 2) is reported as a remote error and sends nothing back. Levels 0 and 3,
  // and a 3-byte alert, are malformed.
  const Case cases[] = {
      {{2, 90}, std::nullopt, "remote error: tls: user canceled"},
      {{2, 20}, std::nullopt, "remote error: tls: bad record MAC"},
      {{0, 90}, AlertDescription::unexpectedMessage, unexpected},
      {{3, 90}, AlertDescription::unexpectedMessage, unexpected},
      {{1, 90, 0}, AlertDescription::unexpectedMessage, unexpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::hex(c.alert));
    Established12 e(id);
    feed(e.rl, e.client.seal(21, c.alert));
    expectFailure(e.rl.read(), c.sent, c.message);
  }
  {
    // Warnings are skipped; close_notify at any level ends the stream.
    Established12 e(id);
    feed(e.rl, e.client.seal(21, Bytes{1, 90}));
    feed(e.rl, e.client.seal(23, Bytes{'a'}));
    feed(e.rl, e.client.seal(21, Bytes{1, 0}));
    EXPECT_EQ(dataOf(e.rl.read()), "a");
    EXPECT_EQ(e.rl.read().kind, ReadEvent::Kind::endOfStream);
  }
  {
    // Warnings and empty records share one count; data starts it again.
    Established12 e(id);
    // Each run feeds 16 ignored records before data, which stays within the limit, and the data
    // resets the count.
    for (int run = 0; run < 2; ++run) {
      for (int i = 0; i < 8; ++i) feed(e.rl, e.client.seal(21, Bytes{1, 90}));
      for (int i = 0; i < 8; ++i) feed(e.rl, e.client.seal(23, Bytes{}));
      feed(e.rl, e.client.seal(23, Bytes{'d'}));
      EXPECT_EQ(dataOf(e.rl.read()), "d");
    }
    for (int i = 0; i < 16; ++i) feed(e.rl, e.client.seal(i % 2 ? 21 : 23, i % 2 ? Bytes{1, 90} : Bytes{}));
    // Sixteen alternating ignored records plus this empty one make 17 in a row, one past the
    // limit.
    feed(e.rl, e.client.seal(23, Bytes{}));
    expectFailure(e.rl.read(), AlertDescription::unexpectedMessage, "tls: too many ignored records");
  }
}

TEST(Record12, ChangeCipherSpecRules) {
  // 0xc013 is a CBC suite.
  const Suite12& suite = *findSuite12(0xc013);
  const KeySet clientKeys(suite.cipher, 0x10);
  const Bytes ccs = test::record(20, Bytes{1});
  const Bytes finished = message(20, 12, 0xf1);
  struct Case {
    const char* name;
    bool install;                                // read keys installed first
    std::function<Bytes(Peer12&)> make;  // what arrives
    std::optional<AlertDescription> alert;
    std::string message;
  };
  const std::string decode = "local error: tls: error decoding message";
  // Each case sends something where a change_cipher_spec is awaited, or a change_cipher_spec where
  // none fits.
  const Case cases[] = {
      {"handshake record in its place", true,
       [&](Peer12&) { return test::record(22, finished); }, AlertDescription::unexpectedMessage, unexpected},
      {"protected handshake record in its place", true, [&](Peer12& p) { return p.seal(22, finished); },
       AlertDescription::unexpectedMessage, unexpected},
      {"application data in its place", true, [&](Peer12& p) { return p.seal(23, Bytes{'a'}); },
       AlertDescription::unexpectedMessage, unexpected},
      {"content 2", true, [](Peer12&) { return test::record(20, Bytes{2}); }, AlertDescription::decodeError, decode},
      {"two bytes", true, [](Peer12&) { return test::record(20, Bytes{1, 1}); }, AlertDescription::decodeError,
       decode},
      {"none expected", false, [&](Peer12&) { return ccs; }, AlertDescription::unexpectedMessage, unexpected},
      {"inside a handshake message", false,
       [&](Peer12&) {
         Bytes r = test::record(22, std::span<const uint8_t>(finished).first(6));
         r.insert(r.end(), ccs.begin(), ccs.end());
         return r;
       },
       AlertDescription::unexpectedMessage, unexpected},
      {"a second one", true,
       [&](Peer12&) {
         Bytes r = ccs;
         r.insert(r.end(), ccs.begin(), ccs.end());
         return r;
       },
       AlertDescription::unexpectedMessage, unexpected},
      {"fatal alert while waiting", true, [](Peer12&) { return test::record(21, Bytes{2, 40}); }, std::nullopt,
       "remote error: tls: handshake failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordLayer rl;
    rl.setVersion(versionTls12);
    Peer12 client{suite.cipher, clientKeys};
    if (c.install) {
      ASSERT_TRUE(rl.installReadKeys12(suite, clientKeys.keys()));
    }
    feed(rl, c.make(client));
    expectFailure(rl.read(), c.alert, c.message);
  }
  {
    // A whole message left over when the keys are installed (sent before
    // the change_cipher_spec, in the same record as the last one read).
    RecordLayer rl;
    rl.setVersion(versionTls12);
    Bytes two = message(16, 3, 0xcc);
    two.insert(two.end(), finished.begin(), finished.end());
    feed(rl, test::record(22, two));
    ASSERT_EQ(rl.read().kind, ReadEvent::Kind::handshakeMessage);
    ASSERT_TRUE(rl.installReadKeys12(suite, clientKeys.keys()));
    feed(rl, ccs);
    // A message still buffered from before the switch makes the change_cipher_spec unexpected.
    expectFailure(rl.read(), AlertDescription::unexpectedMessage, unexpected);
  }
  {
    // The expected order: an ignored warning, the change_cipher_spec, then
    // the Finished under the new keys.
    RecordLayer rl;
    rl.setVersion(versionTls12);
    Peer12 client{suite.cipher, clientKeys};
    feed(rl, test::record(22, message(16, 3, 0xcc)));
    ReadEvent ev = rl.read();
    ASSERT_EQ(ev.kind, ReadEvent::Kind::handshakeMessage);
    EXPECT_EQ(ev.message.type, 16);
    ASSERT_TRUE(rl.installReadKeys12(suite, clientKeys.keys()));
    // A warning alert before the change_cipher_spec is skipped.
    feed(rl, test::record(21, Bytes{1, 90}));
    feed(rl, ccs);
    feed(rl, client.seal(22, finished));
    ev = rl.read();
    ASSERT_EQ(ev.kind, ReadEvent::Kind::handshakeMessage);
    EXPECT_EQ(ev.message.type, 20);
    EXPECT_TRUE(std::ranges::equal(ev.message.bytes, finished));
    // Unprotected bytes are no longer accepted.
    feed(rl, test::record(22, finished));
    // Once the read keys take over, an unprotected record fails MAC checking.
    expectFailure(rl.read(), AlertDescription::badRecordMac, badMac);
  }
}

TEST(Record12, WriteKeysTakeOverAfterTheChangeCipherSpec) {
  // Handshake messages queued before the keys go out in the clear, the
  // change_cipher_spec too; what follows is protected.
  const Suite12& suite = *findSuite12(0xcca9);
  const KeySet serverKeys(suite.cipher, 0x40);
  RecordLayer rl;
  rl.setVersion(versionTls12);
  const Bytes ticket = message(4, 20, 0x71), finished = message(20, 12, 0xf2);
  rl.writeHandshake(ticket);
  rl.writeChangeCipherSpec();
  ASSERT_TRUE(rl.installWriteKeys12(suite, serverKeys.keys()));
  rl.writeHandshake(finished);
  const auto out = rl.output();
  auto recs = test::parseRecords(out);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].type, 22);
  EXPECT_EQ(recs[0].content, ticket);
  EXPECT_EQ(recs[1].type, 20);
  EXPECT_EQ(recs[1].content, Bytes{1});
  EXPECT_EQ(recs[2].type, 22);
  // Protected TLS 1.2 records carry version 0x0303.
  EXPECT_EQ(recs[2].version, versionTls12);
  Peer12 server{suite.cipher, serverKeys};
  EXPECT_EQ(server.open(22, recs[2].content), finished);

  // Keys of the wrong size for the suite are refused and fail the direction.
  RecordLayer bad;
  bad.setVersion(versionTls12);
  // GCM-sized keys do not fit the ChaCha20 suite. Refusal sets a sticky error on that direction.
  const KeySet gcm(Cipher12::aes128Gcm, 1);
  EXPECT_FALSE(bad.installWriteKeys12(suite, gcm.keys()));
  EXPECT_TRUE(bad.writeError());
  EXPECT_FALSE(bad.installReadKeys12(suite, gcm.keys()));
  EXPECT_TRUE(bad.readError());
}

TEST(Record12, ApplicationRecordsGrowFromTheCiphersBase) {
  const Bytes data(40000, 'd');
  for (const CipherCase& c : cipherCases) {
    SCOPED_TRACE(c.name);
    Established12 e(c.suite);
    RecordBuffer out;
    size_t at = 0;
    while (at < data.size()) at += e.rl.sealApplicationData(std::span(data).subspan(at), out, 16384);
    const auto wire = test::parseRecords({out.data(), out.size()});
    auto recs = e.server.openAll({out.data(), out.size()});
    ASSERT_EQ(recs.size(), wire.size());
    ASSERT_GE(recs.size(), 3u);
    // Record contents grow by the base: for AES-GCM 1179, 2358, then 3537.
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(recs[k].second.size(), c.base * (k + 1)) << k;
    // The first record fills at most one 1208-byte segment; the AEADs fill it exactly.
    EXPECT_LE(5 + wire[0].content.size(), 1208u);
    if (!isCbc(e.suite.cipher)) {
      EXPECT_EQ(5 + wire[0].content.size(), 1208u);
    }
  }
}

TEST(Record12, RenegotiationIsRefused) {
  {
    // A HelloRequest: the failure calls for a warning no_renegotiation.
    Established12 e(0xc02f);
    // A HelloRequest is type 0 with an empty body.
    feed(e.rl, e.client.seal(22, Bytes{0, 0, 0, 0}));
    ReadEvent ev = e.rl.read();
    expectFailure(ev, AlertDescription::noRenegotiation, "local error: tls: no renegotiation");
    RecordBuffer out;
    e.rl.sealAlert(*ev.failure.alert, out);
    auto recs = e.server.openAll({out.data(), out.size()});
    ASSERT_EQ(recs.size(), 1u);
    // The reply is a warning (level 1) no_renegotiation (100), and afterwards the write side is
    // closed.
    EXPECT_EQ(recs[0], (std::pair<uint8_t, Bytes>{21, Bytes{1, 100}}));
    ASSERT_TRUE(e.rl.writeError());
    EXPECT_EQ(e.rl.writeError()->message, "local error: tls: no renegotiation");
  }
  {
    Established12 e(0xc013);
    // A ClientHello after the handshake is rejected as unexpected, not refused as renegotiation.
    feed(e.rl, e.client.seal(22, message(1, 40, 0)));
    expectFailure(e.rl.read(), AlertDescription::unexpectedMessage,
                  "tls: received unexpected handshake message of type client_hello when waiting for hello_request");
  }
}

TEST(Record12, ProtectingAndOpeningRecordsAllocatesNothing) {
#if !defined(__SANITIZE_ADDRESS__)
  // Allocations can only be counted through the sanitizer allocator's hooks.
  GTEST_SKIP() << "counts allocations through the sanitizer allocator's hooks";
#else
  const Bytes data(16384, 'p');
  for (const CipherCase& c : cipherCases) {
    SCOPED_TRACE(c.name);
    // The receiver reads what the sender writes: its read keys are the
    // sender's write keys.
    Established12 sender(c.suite);
    RecordLayer rl;
    rl.setVersion(versionTls12);
    // The receiver's read keys are the sender's write keys, and the change_cipher_spec below turns
    // them on.
    ASSERT_TRUE(rl.installReadKeys12(sender.suite, sender.serverKeys.keys()));
    feed(rl, test::record(20, Bytes{1}));
    rl.setHandshakeComplete();
    RecordBuffer out;
    out.reserve(4 * (16384 + 128));
    // Warm-up rounds let every buffer reach full size before allocations are counted.
    for (int i = 0; i < 20; ++i) {
      out.clear();
      sender.rl.sealApplicationData(data, out, data.size());
      feed(rl, {out.data(), out.size()});
      while (rl.read().kind == ReadEvent::Kind::applicationData) {
      }
    }
    test::AllocationCounter counter;
    for (int i = 0; i < 20; ++i) {
      out.clear();
      sender.rl.sealApplicationData(data, out, data.size());
      feed(rl, {out.data(), out.size()});
      ReadEvent ev = rl.read();
      ASSERT_EQ(ev.kind, ReadEvent::Kind::applicationData);
      ASSERT_EQ(ev.data.size(), data.size());
    }
    // Sealing and opening a full record must not allocate once warmed up.
    EXPECT_EQ(counter.stop(), 0);
  }
#endif
}

}  // namespace
}  // namespace lantrel::tls
