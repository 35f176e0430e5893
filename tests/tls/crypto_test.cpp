// The crypto layer and the key schedule, against published vectors and
// libcrypto's own verification.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "transport/byte_reader.h"
#include "transport/tls/crypto.h"
#include "transport/tls/handshake_messages.h"
#include "transport/tls/key_schedule.h"
#include "transport/tls/record_protection.h"

namespace lantrel::tls {
namespace {

std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    std::string ikm, salt, info;
    size_t length;
    std::string prk, okm;
  };
  const Case cases[] = {
      // RFC 5869 A.1
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // RFC 5869 A.3: empty salt and info
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prk);
    Secret prk = hkdfExtract(HashKind::sha256, unhex(c.salt), unhex(c.ikm)).value();
    EXPECT_EQ(hex(prk.bytes()), c.prk);
    std::vector<uint8_t> okm(c.length);
    ASSERT_TRUE(hkdfExpand(HashKind::sha256, prk.bytes(), unhex(c.info), okm));
    EXPECT_EQ(hex(okm), c.okm);
  }
}

// RFC 8448 3, "Simple 1-RTT Handshake" (TLS_AES_128_GCM_SHA256, x25519):
// the server's side of the key schedule, pasted from the trace.
struct Rfc8448Simple {
  // {client} send handshake record: the ClientHello message (196 octets).
  static constexpr std::string_view clientHello =
      "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113031302010000910000000b"
      "0009000006736572766572ff01000100000a00140012001d0017001800190100010101020103010400230000003300260024001d0020"
      "99381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c002b0003020304000d0020001e040305030603020308"
      "040805080604010501060102010402050206020202002d00020101001c00024001";
  // {server} construct a ServerHello handshake message (90 octets).
  static constexpr std::string_view serverHello =
      "020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e2692800130100002e00330024001d0020c982"
      "8876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b00020304";
  // {server} extract secret "handshake": IKM, the x25519 shared secret.
  static constexpr std::string_view sharedSecret = "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d";
  static constexpr std::string_view helloHash = "860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8";
  // {server} derive secret "tls13 c hs traffic" and "tls13 s hs traffic".
  static constexpr std::string_view clientHandshake = "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21";
  static constexpr std::string_view serverHandshake = "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38";
  // {server} derive write traffic keys for handshake data.
  static constexpr std::string_view serverHandshakeKey = "3fce516009c21727d0f2e4e86ee403bc";
  static constexpr std::string_view serverHandshakeIv = "5d313eb2671276ee13000b30";
  // {server} calculate finished "tls13 finished": the hash through
  // CertificateVerify, the finished key and the verify_data.
  static constexpr std::string_view certificateVerifyHash =
      "edb7725fa7a3473b031ec8ef65a2485493900138a2b91291407d7951a06110ed";
  static constexpr std::string_view serverFinishedKey = "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8";
  static constexpr std::string_view serverFinished = "9b9b141d906337fbd2cbdce71df4deda4ab42c309572cb7fffee5454b78f0718";
  // {server} derive secret "tls13 c ap traffic" and "tls13 s ap traffic",
  // over the hash through the server's Finished.
  static constexpr std::string_view serverFinishedHash = "9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13";
  static constexpr std::string_view clientApplication = "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5";
  static constexpr std::string_view serverApplication = "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643";
  // {client} calculate finished "tls13 finished".
  static constexpr std::string_view clientFinishedKey = "b80ad01015fb2f0bd65ff7d4da5d6bf83f84821d1f87fdc7d3c75b5a7b42d9c4";
  static constexpr std::string_view clientFinished = "a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61";
};

HashValue hashOf(std::string_view hexText) {
  HashValue h;
  const std::vector<uint8_t> bytes = unhex(hexText);
  std::copy(bytes.begin(), bytes.end(), h.data.begin());
  h.size = bytes.size();
  return h;
}

TEST(KeySchedule, Rfc8448SimpleHandshake) {
  using V = Rfc8448Simple;
  const HashKind hash = HashKind::sha256;
  Transcript transcript(hash);
  transcript.add(unhex(V::clientHello));
  transcript.add(unhex(V::serverHello));
  const HashValue helloHash = transcript.current().value();
  EXPECT_EQ(hex(helloHash.bytes()), V::helloHash);

  HandshakeSecret handshake = EarlySecret::withoutPsk(hash).handshakeSecret(unhex(V::sharedSecret)).value();
  const Secret clientHandshake = handshake.clientTrafficSecret(helloHash).value();
  const Secret serverHandshake = handshake.serverTrafficSecret(helloHash).value();
  EXPECT_EQ(hex(clientHandshake.bytes()), V::clientHandshake);
  EXPECT_EQ(hex(serverHandshake.bytes()), V::serverHandshake);
  const TrafficKeys keys = trafficKeys(hash, AeadKind::aes128Gcm, serverHandshake).value();
  EXPECT_EQ(hex(keys.key.bytes()), V::serverHandshakeKey);
  EXPECT_EQ(hex(keys.iv), V::serverHandshakeIv);

  EXPECT_EQ(hex(finishedKey(hash, serverHandshake).value().bytes()), V::serverFinishedKey);
  EXPECT_EQ(hex(finishedVerifyData(hash, serverHandshake, hashOf(V::certificateVerifyHash)).value().bytes()),
            V::serverFinished);

  const MasterSecret master = std::move(handshake).masterSecret().value();
  const HashValue finishedHash = hashOf(V::serverFinishedHash);
  EXPECT_EQ(hex(master.clientTrafficSecret(finishedHash).value().bytes()), V::clientApplication);
  EXPECT_EQ(hex(master.serverTrafficSecret(finishedHash).value().bytes()), V::serverApplication);
  EXPECT_EQ(hex(finishedKey(hash, clientHandshake).value().bytes()), V::clientFinishedKey);
  EXPECT_EQ(hex(finishedVerifyData(hash, clientHandshake, finishedHash).value().bytes()), V::clientFinished);
}

TEST(KeySchedule, WithoutPskMatchesAPskOfZeros) {
  // The constant no-PSK path gives the same secrets as a PSK of zeros taken
  // the long way (HKDF-Extract(0, 0) is the no-PSK early secret), for both
  // hashes.
  const std::vector<uint8_t> shared(32, 0x61);
  const HashValue anyHash = hashOf("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  for (HashKind h : {HashKind::sha256, HashKind::sha384}) {
    SCOPED_TRACE(static_cast<int>(h));
    HandshakeSecret quick = EarlySecret::withoutPsk(h).handshakeSecret(shared).value();
    EarlySecret zeros = EarlySecret::fromPsk(h, std::vector<uint8_t>(hashSize(h), 0)).value();
    HandshakeSecret slow = std::move(zeros).handshakeSecret(shared).value();
    const Secret a = quick.clientTrafficSecret(anyHash).value();
    EXPECT_EQ(hex(a.bytes()), hex(slow.clientTrafficSecret(anyHash).value().bytes()));
    EXPECT_EQ(a.size(), hashSize(h));
    EXPECT_EQ(hex(std::move(quick).masterSecret().value().serverTrafficSecret(anyHash).value().bytes()),
              hex(std::move(slow).masterSecret().value().serverTrafficSecret(anyHash).value().bytes()));
  }
}

TEST(KeySchedule12, PrfAndExtendedMasterSecretVectors) {
  // P_SHA256 and P_SHA384 with the label "test label": the TLS 1.2 PRF
  // test vectors posted to the IETF TLS working group's list
  // (tls1.2-prf-test-vectors.txt), used by many TLS stacks.
  struct Case {
    HashKind hash;
    std::string_view secret, seed, output;
  };
  const Case cases[] = {
      {HashKind::sha256, "9bbe436ba940f017b17652849a71db35", "a0ba9f936cda311827a6f796ffd5198c",
       "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f7077d"
       "ef17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66"},
      {HashKind::sha384, "b80b733d6ceefcdc71566ea48e5567df", "cd665cf6a8447dd6ff8b27555edb7465",
       "7b0c18e9ced410ed1804f2cfa34a336a1c14dffb4900bb5fd7942107e81c83cde9ca0faa60be9fe34f82b1233c9146a0e534cb400fed"
       "2700884f9dc236f80edd8bfa961144c9e8d792eca722a7b32fc3d416d473ebc2c5fd4abfdad05d9184259b5bf8cd4d90fa0d31e2dec4"
       "79e4f1a26066f2eea9a69236a3e52655c9e9aee691c8f3a26854308d5eaa3be85e0990703d73e56f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    std::vector<uint8_t> out(c.output.size() / 2);
    ASSERT_TRUE(prf12(c.hash, unhex(c.secret), "test label", unhex(c.seed), out));
    EXPECT_EQ(hex(out), c.output);
  }

  // The extended master secret (RFC 7627 4) and the key block after it
  // (RFC 5246 6.3): NIST's ACVP sample vectors for the TLS 1.2 KDF,
  // revision RFC7627, SHA2-256, test case 1.
  const std::vector<uint8_t> preMaster =
      unhex("8252b983a6459a6fb3b9debe8725247e276139ebf7c9adccdd7d240f3ada7f5e3351b2769b6c8dc169a6d799c3c0ffeb");
  const HashValue sessionHash = hashOf("1359d7df74cb27c67f74c98d521d442b887eaf0decf6e382c62434d6c3dd7d0d");
  const std::vector<uint8_t> clientRandom = unhex("abe7af69affc5e0944f4009b3e7abd1cc0a5cce8db055eff4a509e5b6de9475a");
  const std::vector<uint8_t> serverRandom = unhex("50e0a1a1fd64a55259781a5c22580a81f99799c32f52d3f48d2c10c5c692e289");
  const Secret master = extendedMasterSecret12(HashKind::sha256, preMaster, sessionHash).value();
  EXPECT_EQ(hex(master.bytes()),
            "43a5e821fcf5446c712207f7cd161ed213ee3b9d001d418c57231befd596b583ecd55ab2c4456b02738698f90bc59ac0");
  std::vector<uint8_t> seed = serverRandom;
  seed.insert(seed.end(), clientRandom.begin(), clientRandom.end());
  std::vector<uint8_t> keyBlock(128);
  ASSERT_TRUE(prf12(HashKind::sha256, master.bytes(), "key expansion", seed, keyBlock));
  EXPECT_EQ(hex(keyBlock),
            "4886e75be82dd4fb73c540729072d3e29b93c164e1cffe071f1212b1237b98dc0b0a5895f331f7180ceb30b17bb8c3e92a074b26325f"
            "f975237dbd22320c0b88d64931f39c777b1527d36a999ad5fe5ee7f53fc42a509beb22634b17ec7b768eaf6a87977cf8670b34d0a76e"
            "bce6a659dab6c15b4b86b98b9a63c50bbe1e2a09");
  // Without the extension the same secret comes from the randoms instead.
  const Secret plain = masterSecret12(HashKind::sha256, preMaster, clientRandom, serverRandom).value();
  std::vector<uint8_t> randoms = clientRandom;
  randoms.insert(randoms.end(), serverRandom.begin(), serverRandom.end());
  std::vector<uint8_t> expected(masterSecret12Size);
  ASSERT_TRUE(prf12(HashKind::sha256, preMaster, "master secret", randoms, expected));
  EXPECT_EQ(hex(plain.bytes()), hex(expected));
}

TEST(Hash, EmptyHashConstantsAreTheDigestsOfNothing) {
  for (HashKind h : {HashKind::sha256, HashKind::sha384})
    EXPECT_EQ(hex(emptyHash(h).bytes()), hex(digest(h, {}).value().bytes()));
}

TEST(HandshakeMessages, HelloRetryRandomIsTheHashOfItsName) {
  HashValue h = digest(HashKind::sha256, asBytes("HelloRetryRequest")).value();
  EXPECT_TRUE(std::ranges::equal(h.bytes(), helloRetryRequestRandom));
}

TEST(Aead, AesGcmVectorAndTamperChecks) {
  // GCM test case 2 of McGrew and Viega: zero key, zero IV, one zero block.
  Aead seal, open;
  const std::vector<uint8_t> key(16, 0);
  ASSERT_TRUE(seal.init(AeadKind::aes128Gcm, true, key));
  ASSERT_TRUE(open.init(AeadKind::aes128Gcm, false, key));
  const std::array<uint8_t, 12> nonce{};
  std::vector<uint8_t> data(16, 0);
  std::array<uint8_t, 16> tag;
  ASSERT_TRUE(seal.begin(nonce, {}) && seal.update(data, data.data()) && seal.finishSeal(tag));
  EXPECT_EQ(hex(data), "0388dace60b6a392f328c2b971b2fe78");
  EXPECT_EQ(hex(tag), "ab6e47d42cec13bdf53a67b21257bddf");

  std::vector<uint8_t> copy = data;
  ASSERT_TRUE(open.begin(nonce, {}) && open.update(copy, copy.data()) && open.finishOpen(tag));
  EXPECT_EQ(copy, std::vector<uint8_t>(16, 0));
  // A flipped bit anywhere fails the tag: ciphertext, tag or additional data.
  copy = data;
  copy[3] ^= 1;
  EXPECT_FALSE(open.begin(nonce, {}) && open.update(copy, copy.data()) && open.finishOpen(tag));
  std::array<uint8_t, 16> badTag = tag;
  badTag[15] ^= 0x80;
  copy = data;
  EXPECT_FALSE(open.begin(nonce, {}) && open.update(copy, copy.data()) && open.finishOpen(badTag));
  const uint8_t aad[1] = {1};
  copy = data;
  EXPECT_FALSE(open.begin(nonce, aad) && open.update(copy, copy.data()) && open.finishOpen(tag));
  // The context stays usable after a failure.
  copy = data;
  EXPECT_TRUE(open.begin(nonce, {}) && open.update(copy, copy.data()) && open.finishOpen(tag));
}

TEST(Aead, EveryRecordSealsAsOnAFreshContext) {
  // One context serves a connection's records, each with its own nonce;
  // a record must come out as a context keyed for it alone would seal it,
  // and a failed open must not disturb the next.
  for (AeadKind kind : {AeadKind::aes128Gcm, AeadKind::aes256Gcm, AeadKind::chacha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::vector<uint8_t> key(aeadKeySize(kind), 0x5a);
    Aead sealer, opener;
    ASSERT_TRUE(sealer.init(kind, true, key));
    ASSERT_TRUE(opener.init(kind, false, key));
    for (uint8_t record = 0; record < 4; ++record) {
      std::array<uint8_t, 12> nonce;
      nonce.fill(static_cast<uint8_t>(0x30 + record));
      nonce[11] ^= record;
      const uint8_t aad[5] = {23, 3, 3, 0, record};
      std::vector<uint8_t> plain(17 + 100 * record, static_cast<uint8_t>('a' + record));
      std::vector<uint8_t> sealed(plain.size()), expected(plain.size());
      std::array<uint8_t, 16> tag, expectedTag;
      ASSERT_TRUE(sealer.begin(nonce, aad) && sealer.update(plain, sealed.data()) && sealer.finishSeal(tag));
      Aead fresh;
      ASSERT_TRUE(fresh.init(kind, true, key));
      ASSERT_TRUE(fresh.begin(nonce, aad) && fresh.update(plain, expected.data()) && fresh.finishSeal(expectedTag));
      EXPECT_EQ(hex(sealed), hex(expected));
      EXPECT_EQ(hex(tag), hex(expectedTag));
      if (record == 1) {
        std::vector<uint8_t> tampered = sealed;
        tampered[0] ^= 1;
        EXPECT_FALSE(opener.begin(nonce, aad) && opener.update(tampered, tampered.data()) && opener.finishOpen(tag));
      }
      ASSERT_TRUE(opener.begin(nonce, aad) && opener.update(sealed, sealed.data()) && opener.finishOpen(tag));
      EXPECT_EQ(sealed, plain);
    }
  }
}

TEST(RecordProtection13, EverySuiteRoundTripsAndNoncesAdvance) {
  for (uint16_t id : {0x1301, 0x1302, 0x1303}) {
    SCOPED_TRACE(id);
    const Suite13& suite = *findSuite13(id);
    Secret secret(std::vector<uint8_t>(hashSize(suite.hash), 7));
    RecordProtection13 sealer, opener;
    ASSERT_TRUE(sealer.init(suite, secret, true));
    ASSERT_TRUE(opener.init(suite, secret, false));
    const uint8_t header[5] = {23, 3, 3, 0, 22};
    const std::vector<uint8_t> content = {'h', 'e', 'l', 'l', 'o'};
    std::vector<uint8_t> first(6), second(6);
    std::array<uint8_t, 16> tag1, tag2;
    ASSERT_TRUE(sealer.seal(header, content, 23, first.data(), tag1));
    ASSERT_TRUE(sealer.seal(header, content, 23, second.data(), tag2));
    EXPECT_NE(first, second);  // the sequence number changed the nonce
    ASSERT_TRUE(opener.open(header, first, tag1));
    EXPECT_EQ(first, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', 23}));
    // Out of order: the second record does not open as the first.
    RecordProtection13 fresh;
    ASSERT_TRUE(fresh.init(suite, secret, false));
    std::vector<uint8_t> copy = second;
    EXPECT_FALSE(fresh.open(header, copy, tag2));
    ASSERT_TRUE(opener.open(header, second, tag2));
    // After a KeyUpdate on both sides records still pass; across one they do not.
    ASSERT_TRUE(sealer.update() && opener.update());
    std::vector<uint8_t> third(6);
    std::array<uint8_t, 16> tag3;
    ASSERT_TRUE(sealer.seal(header, content, 23, third.data(), tag3));
    EXPECT_TRUE(opener.open(header, third, tag3));
  }
}

TEST(KeyShare, EveryGroupAgreesAndRejectsBadPoints) {
  for (NamedGroup g : {NamedGroup::x25519, NamedGroup::secp256r1, NamedGroup::secp384r1, NamedGroup::secp521r1}) {
    SCOPED_TRACE(static_cast<int>(g));
    auto a = KeyShare::generate(g);
    auto b = KeyShare::generate(g);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->publicKey().size(), publicKeySize(g));
    auto ab = a->agree(b->publicKey());
    auto ba = b->agree(a->publicKey());
    ASSERT_TRUE(ab && ba);
    EXPECT_TRUE(std::ranges::equal(ab->bytes(), ba->bytes()));

    std::vector<uint8_t> pub(b->publicKey().begin(), b->publicKey().end());
    EXPECT_FALSE(a->agree(std::span<const uint8_t>(pub).first(pub.size() - 1)));  // wrong length
    if (g == NamedGroup::x25519) {
      // A low-order point makes the shared secret all zeros.
      EXPECT_FALSE(a->agree(std::vector<uint8_t>(32, 0)));
      std::vector<uint8_t> one(32, 0);
      one[0] = 1;
      EXPECT_FALSE(a->agree(one));
    } else {
      std::vector<uint8_t> bad = pub;
      bad.back() ^= 1;  // off the curve
      EXPECT_FALSE(a->agree(bad));
      bad = pub;
      bad[0] = 0x02;  // compressed form
      EXPECT_FALSE(a->agree(bad));
      // x at or above the field prime: all ones.
      bad.assign(pub.size(), 0xff);
      bad[0] = 0x04;
      EXPECT_FALSE(a->agree(bad));
    }
    // A rejected share leaves nothing behind for the next agreement.
    auto again = a->agree(b->publicKey());
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::ranges::equal(again->bytes(), ab->bytes()));
  }
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

TEST(Signatures, EverySchemeVerifiesAndPssUsesHashLengthSalt) {
  std::unique_ptr<EVP_PKEY, PkeyFree> p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  std::unique_ptr<EVP_PKEY, PkeyFree> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  std::unique_ptr<EVP_PKEY, PkeyFree> rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  const std::vector<uint8_t> msg(100, 'm');
  struct Case {
    EVP_PKEY* key;
    SignatureScheme scheme;
  };
  const Case cases[] = {
      {p256.get(), SignatureScheme::ecdsaSecp256r1Sha256}, {p256.get(), SignatureScheme::ecdsaSha1},
      {ed.get(), SignatureScheme::ed25519},                {rsa.get(), SignatureScheme::rsaPssRsaeSha256},
      {rsa.get(), SignatureScheme::rsaPssRsaeSha384},      {rsa.get(), SignatureScheme::rsaPssRsaeSha512},
      {rsa.get(), SignatureScheme::rsaPkcs1Sha256},        {rsa.get(), SignatureScheme::rsaPkcs1Sha1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.scheme));
    auto sig = signMessage(c.key, c.scheme, msg);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verifySignature(c.key, c.scheme, msg, *sig));
    std::vector<uint8_t> other = msg;
    other[0] ^= 1;
    EXPECT_FALSE(verifySignature(c.key, c.scheme, other, *sig));
  }
  // A key of the wrong kind for the scheme is refused.
  EXPECT_FALSE(signMessage(p256.get(), SignatureScheme::rsaPssRsaeSha256, msg));

  // PSS: the salt is exactly the hash length (32 for SHA-256), checked with
  // libcrypto verifying at fixed salt lengths.
  auto sig = signMessage(rsa.get(), SignatureScheme::rsaPssRsaeSha256, msg);
  ASSERT_TRUE(sig);
  for (int salt : {32, 20}) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    ASSERT_EQ(EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, rsa.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt);
    int ok = EVP_DigestVerify(md, sig->data(), sig->size(), msg.data(), msg.size());
    EXPECT_EQ(ok == 1, salt == 32) << salt;
    EVP_MD_CTX_free(md);
  }
}

}  // namespace
}  // namespace lantrel::tls
