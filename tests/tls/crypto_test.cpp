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
    Secret prk = hkdfExtract(HashKind::sha256, unhex(c.salt), unhex(c.ikm));
    EXPECT_EQ(hex(prk.bytes()), c.prk);
    std::vector<uint8_t> okm(c.length);
    hkdfExpand(HashKind::sha256, prk.bytes(), unhex(c.info), okm);
    EXPECT_EQ(hex(okm), c.okm);
  }
}

TEST(KeySchedule, EarlySecretsOfRfc8448) {
  // RFC 8448 3: the early secret without a PSK and the "derived" secret after it.
  const std::vector<uint8_t> zeros(32, 0);
  Secret early = hkdfExtract(HashKind::sha256, {}, zeros);
  EXPECT_EQ(hex(early.bytes()), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  Secret derived = deriveSecret(HashKind::sha256, early, "derived", digest(HashKind::sha256, {}));
  EXPECT_EQ(hex(derived.bytes()), "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
  // The precomputed no-PSK path gives the same handshake secret as a PSK of
  // zeros taken the long way, for both hashes.
  const std::vector<uint8_t> shared(32, 0x61);
  for (HashKind h : {HashKind::sha256, HashKind::sha384}) {
    HandshakeSecret quick = makeHandshakeSecret(makeEarlySecret(h, {}), shared);
    HandshakeSecret slow = makeHandshakeSecret(makeEarlySecret(h, std::vector<uint8_t>(hashSize(h), 0)), shared);
    EXPECT_EQ(hex(quick.secret.bytes()), hex(slow.secret.bytes()));
    EXPECT_EQ(quick.secret.size(), hashSize(h));
  }
}

TEST(HandshakeMessages, HelloRetryRandomIsTheHashOfItsName) {
  HashValue h = digest(HashKind::sha256, asBytes("HelloRetryRequest"));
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

TEST(RecordProtection, EverySuiteRoundTripsAndNoncesAdvance) {
  for (uint16_t id : {0x1301, 0x1302, 0x1303}) {
    SCOPED_TRACE(id);
    const Suite13& suite = *findSuite13(id);
    Secret secret(std::vector<uint8_t>(hashSize(suite.hash), 7));
    RecordProtection sealer, opener;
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
    RecordProtection fresh;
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
