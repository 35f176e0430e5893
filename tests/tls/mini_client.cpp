/*
 * Drives the client side of a TLS 1.3 connection over a TCP socket to a local port, then exchanges
 * single records with the server. Incoming bytes flow from readExact into readRecord, which splits
 * records and, once read keys are on, decrypts application-data records. They then flow into
 * nextHandshakeMessage, which reassembles handshake messages and skips change_cipher_spec.
 * handshake builds key shares with makeShare and sends the ClientHello. It handles an optional
 * HelloRetryRequest, derives the shared secret with agree and installs handshake keys in readKeys_
 * and writeKeys_. It checks the server Finished, sends its own, and finally swaps both directions
 * to application keys. Until handshake reaches its key step, sealRecord and readRecord pass
 * records in the clear.
 */
#include "tls/mini_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "tls/tls_fixture.h"
#include "transport/byte_reader.h"
#include "transport/byte_writer.h"
#include "transport/tls/cipher_suites.h"
#include "transport/tls/handshake_messages.h"
#include "transport/tls/key_schedule.h"
#include "transport/tls/kyber768.h"
#include "transport/tls/mlkem768.h"

namespace lantrel::tls::test {

// The socket comes straight from connectTcp; the destructor closes it only when it is
// non-negative.
MiniClient::MiniClient(uint16_t port) : fd_(connectTcp(port)) {}

MiniClient::~MiniClient() {
  if (fd_ >= 0) ::close(fd_);
}

void MiniClient::sendRaw(std::span<const uint8_t> bytes) { sendAll(fd_, bytes); }

// Loops on recv until exactly n bytes arrive, since one recv may return a partial record. End of
// stream or an error (r <= 0) returns nullopt and drops any partial bytes. received_ grows only by
// completed reads. With n == 0 the loop never runs and an empty vector is returned.
std::optional<std::vector<uint8_t>> MiniClient::readExact(size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  received_ += n;
  return out;
}

std::optional<MiniClient::Incoming> MiniClient::readRecord() {
  auto header = readExact(5);
  if (!header) return std::nullopt;
  // The 16-bit big-endian length sits in header bytes 3 and 4; for example 17 03 03 01 00 gives
  // 256. The type is byte 0, and the version bytes are not checked.
  const size_t length = static_cast<size_t>((*header)[3] << 8 | (*header)[4]);
  auto body = readExact(length);
  if (!body) return std::nullopt;
  Incoming in;
  in.type = (*header)[0];
  in.wireLength = length;
  // Only application_data records are opened once read keys are on; any other outer type, such as
  // a middlebox change_cipher_spec, passes through unopened.
  if (readProtected_ && in.type == static_cast<uint8_t>(ContentType::applicationData)) {
    // A body shorter than the tag cannot hold one, so it is rejected before any span is built.
    if (length < aeadTagSize) return std::nullopt;
    std::span<uint8_t> ct(body->data(), length - aeadTagSize);
    std::span<const uint8_t, aeadTagSize> tag(body->data() + ct.size(), aeadTagSize);
    // The 5-byte header is the additional data. The plaintext is then read from the same bytes in
    // ct, so open works in place.
    if (!readKeys_.open(*header, ct, tag)) return std::nullopt;
    size_t n = ct.size();
    while (n > 0 && ct[n - 1] == 0) --n;
    // An all-zero plaintext has no inner type, so it is treated as a failed read.
    if (n == 0) return std::nullopt;
    in.type = ct[n - 1];
    in.content.assign(ct.begin(), ct.begin() + static_cast<std::ptrdiff_t>(n - 1));
  } else {
    in.content = std::move(*body);
  }
  return in;
}

std::vector<uint8_t> MiniClient::sealRecord(ContentType type, std::span<const uint8_t> content) {
  // Before keys are installed the record goes out plain, under its real outer type.
  if (!writeProtected_) return record(static_cast<uint8_t>(type), content);
  // The tag is placed one byte past the content below, so overhead counts the inner type byte plus
  // the tag.
  const size_t length = content.size() + RecordProtection13::overhead;
  // Protected records always carry outer type 23 and version 3,3. The length is filled in before
  // sealing because the header is the additional data.
  std::vector<uint8_t> out = {23, 3, 3, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  out.resize(5 + length);
  // The ciphertext of content plus the inner type byte is written from out + 5, and the tag goes
  // in the last aeadTagSize bytes.
  writeKeys_.seal(std::span<const uint8_t>(out.data(), 5), content, static_cast<uint8_t>(type), out.data() + 5,
                  std::span<uint8_t, aeadTagSize>(out.data() + 5 + content.size() + 1, aeadTagSize));
  return out;
}

void MiniClient::sendRecord(ContentType type, std::span<const uint8_t> content) { sendRaw(sealRecord(type, content)); }

// The caller must call this after sending its own KeyUpdate, and call updateReadKeys after reading
// the server's, or the next record in that direction fails.
void MiniClient::updateWriteKeys() { writeKeys_.update(); }
void MiniClient::updateReadKeys() { readKeys_.update(); }

// Returns one whole handshake message, header included, and reads more records only while the
// assembler has no complete message. Records can therefore carry several messages, or one message
// spread over several records.
std::optional<std::vector<uint8_t>> MiniClient::nextHandshakeMessage() {
  for (;;) {
    auto next = assembler_.next(true);
    if (next.status == HandshakeAssembler::Status::message) {
      // The message is copied out before consume drops those bytes from the assembler.
      std::vector<uint8_t> msg(next.message.begin(), next.message.end());
      assembler_.consume(msg.size());
      return msg;
    }
    // A message the assembler reports as too long ends the handshake instead of reading forever.
    if (next.status == HandshakeAssembler::Status::tooLong) return std::nullopt;
    auto rec = readRecord();
    if (!rec) return std::nullopt;
    // change_cipher_spec records are skipped so a compatibility-mode server still works; any other
    // non-handshake record, such as an alert, ends with nullopt.
    if (rec->type == static_cast<uint8_t>(ContentType::changeCipherSpec)) continue;
    if (rec->type != static_cast<uint8_t>(ContentType::handshake)) return std::nullopt;
    assembler_.add(rec->content);
  }
}

namespace {

// Hybrid: a hybrid group's KEM and the order of its parts (the Kyber draft
// puts x25519 first, X25519MLKEM768 the KEM).
struct Hybrid {
  // True when the KEM part comes before the x25519 part, both in the key shares and in the
  // combined secret.
  bool kemFirst;
  Result<void> (*generateKeyPair)(std::span<const uint8_t, 64>, std::span<uint8_t, mlkem768::publicKeyBytes>,
                                  std::span<uint8_t, mlkem768::secretKeyBytes>);
  Result<void> (*decapsulate)(std::span<const uint8_t, mlkem768::secretKeyBytes>,
                              std::span<const uint8_t, mlkem768::ciphertextBytes>,
                              std::span<uint8_t, mlkem768::sharedSecretBytes>);
};

// Only the two hybrid groups map to a KEM; nullopt tells makeShare to treat the group as plain
// ECDH.
std::optional<Hybrid> hybridFor(uint16_t group) {
  if (group == static_cast<uint16_t>(NamedGroup::x25519MlKem768))
    return Hybrid{true, mlkem768::generateKeyPair, mlkem768::decapsulate};
  if (group == static_cast<uint16_t>(NamedGroup::x25519Kyber768Draft00))
    return Hybrid{false, kyber768::generateKeyPair, kyber768::decapsulate};
  return std::nullopt;
}

// One key share the client sent. ecdh holds the ECDH key, which is x25519 for hybrids. kemSecret
// is empty unless the group is hybrid. wire is exactly what goes in the key_share extension.
struct ClientShare {
  uint16_t group = 0;
  std::optional<KeyShare> ecdh;
  std::optional<Hybrid> hybrid;
  std::vector<uint8_t> kemSecret;
  std::vector<uint8_t> wire;
};

// concat: a then b.
std::vector<uint8_t> concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Fails when KeyShare cannot generate for the group, when random bytes are unavailable, or when
// KEM key generation fails. For X25519MLKEM768 the wire is the KEM public key then the x25519
// public key; for the Kyber draft it is the reverse.
std::optional<ClientShare> makeShare(uint16_t group) {
  ClientShare s;
  s.group = group;
  s.hybrid = hybridFor(group);
  // For hybrids the classical half is always x25519, whatever the hybrid group code.
  auto key = KeyShare::generate(s.hybrid ? NamedGroup::x25519 : static_cast<NamedGroup>(group));
  if (!key) return std::nullopt;
  s.wire.assign(key->publicKey().begin(), key->publicKey().end());
  s.ecdh = std::move(*key);
  if (s.hybrid) {
    // 64 random bytes seed the KEM key pair.
    std::array<uint8_t, 64> coins;
    if (!randomBytes(coins)) return std::nullopt;
    std::array<uint8_t, mlkem768::publicKeyBytes> pk;
    s.kemSecret.resize(mlkem768::secretKeyBytes);
    if (!s.hybrid->generateKeyPair(coins, pk, std::span<uint8_t, mlkem768::secretKeyBytes>(s.kemSecret)))
      return std::nullopt;
    s.wire = s.hybrid->kemFirst ? concat(pk, s.wire) : concat(s.wire, pk);
  }
  return s;
}

// For a plain group the server share goes straight to ECDH. For a hybrid, the share is split by
// kemFirst into the 32-byte x25519 key and the KEM ciphertext. The two secrets are joined in the
// same order as the shares.
std::optional<Secret> agree(const ClientShare& s, std::span<const uint8_t> serverShare) {
  if (!s.hybrid) {
    auto r = s.ecdh->agree(serverShare);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  constexpr size_t ctBytes = mlkem768::ciphertextBytes;
  // 32 is the x25519 public key, so any other share length is rejected before splitting.
  if (serverShare.size() != 32 + ctBytes) return std::nullopt;
  const bool kemFirst = s.hybrid->kemFirst;
  auto x = s.ecdh->agree(serverShare.subspan(kemFirst ? ctBytes : 0, 32));
  if (!x) return std::nullopt;
  std::array<uint8_t, 32> k;
  // first<ctBytes>() gives the fixed-extent span decapsulate takes; the size check above makes it
  // in range.
  if (!s.hybrid->decapsulate(std::span<const uint8_t, mlkem768::secretKeyBytes>(s.kemSecret),
                             serverShare.subspan(kemFirst ? 0 : 32).first<ctBytes>(), k))
    return std::nullopt;
  const std::vector<uint8_t> both = kemFirst ? concat(k, x->bytes()) : concat(x->bytes(), k);
  return Secret(both);
}

struct ServerHello {
  std::vector<uint8_t> random;
  uint16_t suite = 0;
  uint16_t group = 0;
  std::vector<uint8_t> share;
};

// Accepts only handshake type 2 and reads the 24-bit body length, legacy version, 32-byte random,
// session id, suite, compression and extension block. Only key_share (51) is looked at; the other
// extensions are stepped over, since u16Prefixed consumes their data.
std::optional<ServerHello> parseServerHello(std::span<const uint8_t> msg) {
  ServerHello sh;
  ByteReader m(msg), body, sessionId, exts;
  uint8_t type = 0, compression = 0;
  uint16_t legacy = 0;
  std::span<const uint8_t> random;
  if (!m.u8(type) || type != 2 || !m.u24Prefixed(body) || !body.u16(legacy) || !body.bytes(32, random) ||
      !body.u8Prefixed(sessionId) || !body.u16(sh.suite) || !body.u8(compression) || !body.u16Prefixed(exts))
    return std::nullopt;
  sh.random.assign(random.begin(), random.end());
  while (!exts.empty()) {
    uint16_t extType = 0;
    ByteReader data;
    if (!exts.u16(extType) || !exts.u16Prefixed(data)) return std::nullopt;
    if (extType == 51) {
      ByteReader key;
      if (!data.u16(sh.group)) return std::nullopt;
      // A HelloRetryRequest's key_share holds only the group, so a missing key is not an error and
      // share stays empty.
      if (data.u16Prefixed(key)) sh.share.assign(key.rest().begin(), key.rest().end());
    }
  }
  return sh;
}

}  // namespace

// When shape.keyShares is given, those bytes are sent as they are and no private keys are kept.
// Such a handshake only finishes if a HelloRetryRequest asks for a new share; otherwise it stops
// with "server chose a group without a client share".
std::string MiniClient::handshake(HelloShape shape) {
  std::vector<ClientShare> mine;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> wire;
  if (shape.keyShares) {
    wire = *shape.keyShares;
  } else {
    for (uint16_t g : shape.shareGroups) {
      auto s = makeShare(g);
      if (!s) return "cannot make a share for group " + std::to_string(g);
      wire.emplace_back(g, s->wire);
      mine.push_back(std::move(*s));
    }
  }
  std::vector<uint8_t> hello = encodeHello(shape, wire);
  // The first ClientHello goes in a record with legacy version TLS 1.0.
  sendRaw(record(22, hello, versionTls10));

  auto shMsg = nextHandshakeMessage();
  if (!shMsg) return "no ServerHello";
  auto sh = parseServerHello(*shMsg);
  if (!sh) return "bad ServerHello";
  const Suite13* suite = findSuite13(sh->suite);
  if (!suite) return "bad suite";
  Transcript transcript(suite->hash);

  // A HelloRetryRequest is a ServerHello whose random equals the fixed retry value.
  if (std::ranges::equal(sh->random, helloRetryRequestRandom)) {
    helloRetried_ = true;
    auto s = makeShare(sh->group);
    if (!s) return "cannot make the requested share";
    mine.clear();
    wire = {{sh->group, s->wire}};
    mine.push_back(std::move(*s));
    std::vector<uint8_t> second = encodeHello(shape, wire);
    // After a retry the TLS 1.3 transcript starts with a message_hash of the first ClientHello's
    // digest, then the HelloRetryRequest and the second ClientHello. That is why the first hello
    // is not added directly.
    transcript.add(messageHash(digest(suite->hash, hello).value()));
    transcript.add(*shMsg);
    transcript.add(second);
    sendRaw(record(22, second));
    shMsg = nextHandshakeMessage();
    if (!shMsg) return "no ServerHello after the retry";
    sh = parseServerHello(*shMsg);
    // The real ServerHello must keep the suite the retry chose, since the transcript hash is
    // already fixed to it.
    if (!sh || sh->suite != suite->id) return "bad ServerHello after the retry";
  } else {
    transcript.add(hello);
  }
  transcript.add(*shMsg);
  suite_ = sh->suite;
  group_ = sh->group;

  const ClientShare* share = nullptr;
  // Finds the client share for the server's group. If groups repeat, the last match wins.
  for (const auto& s : mine)
    if (s.group == sh->group) share = &s;
  // The server's group must be one the client holds a private key for.
  if (!share) return "server chose a group without a client share";
  auto shared = agree(*share, sh->share);
  if (!shared) return "key agreement failed";

  const HashKind hash = suite->hash;
  HandshakeSecret hs = EarlySecret::withoutPsk(hash).handshakeSecret(shared->bytes()).value();
  // Handshake traffic secrets come from the transcript hash through the ServerHello.
  HashValue h = transcript.current().value();
  Secret cHs = hs.clientTrafficSecret(h).value();
  Secret sHs = hs.serverTrafficSecret(h).value();
  readKeys_.init(*suite, sHs, false);
  writeKeys_.init(*suite, cHs, true);
  // From here readRecord opens application_data records and sealRecord protects what is sent.
  readProtected_ = writeProtected_ = true;

  // Reads the server's encrypted flight, adding each message to the transcript, until Finished.
  // Apart from EncryptedExtensions, messages are added unchecked.
  for (;;) {
    auto msg = nextHandshakeMessage();
    if (!msg) return "server flight cut short";
    const uint8_t type = (*msg)[0];
    if (type == static_cast<uint8_t>(HandshakeType::finished)) {
      // The expected verify data comes from the server handshake secret and the transcript before
      // Finished. It is compared with the body after the 4-byte header.
      HashValue expected = finishedVerifyData(hash, sHs, transcript.current().value()).value();
      if (!std::ranges::equal(std::span<const uint8_t>(*msg).subspan(4), expected.bytes()))
        return "server Finished does not verify";
      transcript.add(*msg);
      break;
    }
    if (type == static_cast<uint8_t>(HandshakeType::encryptedExtensions)) {
      ByteReader r(std::span<const uint8_t>(*msg).subspan(4)), exts;
      r.u16Prefixed(exts);
      while (!exts.empty()) {
        uint16_t extType = 0;
        ByteReader data, list, name;
        if (!exts.u16(extType) || !exts.u16Prefixed(data)) return "bad EncryptedExtensions";
        // ALPN (16) holds a protocol list; the first name in it is kept.
        if (extType == 16 && data.u16Prefixed(list) && list.u8Prefixed(name)) alpn_ = std::string(asText(name.rest()));
      }
    }
    transcript.add(*msg);
  }
  // The master secret and application secrets use the transcript through the server Finished. The
  // client Finished uses that same hash, so h is computed before Finished is sent and is not
  // updated with it.
  MasterSecret master = std::move(hs).masterSecret().value();
  h = transcript.current().value();
  Secret cAp = master.clientTrafficSecret(h).value();
  Secret sAp = master.serverTrafficSecret(h).value();
  std::vector<uint8_t> finished = encodeFinished(finishedVerifyData(hash, cHs, h).value().bytes());
  // The client Finished goes out under the handshake write keys, so the key switch must come after
  // this call.
  sendRecord(ContentType::handshake, finished);
  readKeys_.init(*suite, sAp, false);
  writeKeys_.init(*suite, cAp, true);
  return "";
}

}  // namespace lantrel::tls::test
