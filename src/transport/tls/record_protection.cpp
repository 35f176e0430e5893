#include "transport/tls/record_protection.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "transport/tls/key_schedule.h"

namespace lantrel::tls {

RecordProtection13::~RecordProtection13() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

bool RecordProtection13::init(const Suite13& suite, const Secret& trafficSecret, bool sealing) {
  if (trafficSecret.size() != hashSize(suite.hash)) return false;
  suite_ = suite;
  sealing_ = sealing;
  std::copy(trafficSecret.bytes().begin(), trafficSecret.bytes().end(), secret_.begin());
  return rekey();
}

bool RecordProtection13::rekey() {
  const Secret secret(std::span<const uint8_t>(secret_.data(), hashSize(suite_.hash)));
  Result<TrafficKeys> keys = trafficKeys(suite_.hash, suite_.aead, secret);
  if (!keys) return false;
  iv_ = keys->iv;
  OPENSSL_cleanse(keys->iv.data(), keys->iv.size());
  sequence_ = 0;
  return aead_.init(suite_.aead, sealing_, keys->key.bytes());
}

bool RecordProtection13::update() {
  const Result<Secret> next =
      nextTrafficSecret(suite_.hash, Secret(std::span<const uint8_t>(secret_.data(), hashSize(suite_.hash))));
  if (!next) return false;
  std::copy(next->bytes().begin(), next->bytes().end(), secret_.begin());
  return rekey();
}

// The per-record nonce: the IV XORed with the 64-bit sequence number,
// left-padded to the IV length (RFC 8446 5.3).
void RecordProtection13::nonce(std::array<uint8_t, aeadNonceSize>& out) const {
  out = iv_;
  for (size_t i = 0; i < 8; ++i) out[aeadNonceSize - 1 - i] ^= static_cast<uint8_t>(sequence_ >> (8 * i));
}

bool RecordProtection13::seal(std::span<const uint8_t> header, std::span<const uint8_t> content, uint8_t innerType,
                            uint8_t* out, std::span<uint8_t, aeadTagSize> tag) {
  const std::span<const uint8_t> one[1] = {content};
  return seal(header, one, innerType, out, tag);
}

bool RecordProtection13::seal(std::span<const uint8_t> header, std::span<const std::span<const uint8_t>> content,
                            uint8_t innerType, uint8_t* out, std::span<uint8_t, aeadTagSize> tag) {
  // A sequence number must never wrap (RFC 8446 5.3).
  if (sequence_ == std::numeric_limits<uint64_t>::max()) return false;
  std::array<uint8_t, aeadNonceSize> n;
  nonce(n);
  if (!aead_.begin(n, header)) return false;
  // AES-GCM and ChaCha20 are stream modes: the pieces encrypt as their
  // concatenation would.
  for (const std::span<const uint8_t> piece : content) {
    if (!aead_.update(piece, out)) return false;
    out += piece.size();
  }
  const uint8_t type[1] = {innerType};
  if (!aead_.update(type, out) || !aead_.finishSeal(tag)) return false;
  ++sequence_;
  return true;
}

bool RecordProtection13::open(std::span<const uint8_t> header, std::span<uint8_t> ciphertext,
                            std::span<const uint8_t, aeadTagSize> tag) {
  if (sequence_ == std::numeric_limits<uint64_t>::max()) return false;
  std::array<uint8_t, aeadNonceSize> n;
  nonce(n);
  if (!aead_.begin(n, header) || !aead_.update(ciphertext, ciphertext.data()) || !aead_.finishOpen(tag))
    return false;
  ++sequence_;
  return true;
}

}  // namespace lantrel::tls

// --- TLS 1.2

namespace lantrel::tls {

namespace {

constexpr size_t explicitNonceSize = 8;  // AES-GCM (RFC 5288 3)

// Masks of all ones or all zeros, computed without branches. The empty asm
// hides the value from the optimiser, so it cannot turn a mask back into a
// branch on secret data.
inline uint64_t opaque(uint64_t x) {
  __asm__("" : "+r"(x));
  return x;
}
inline uint64_t ctMsb(uint64_t x) { return 0 - (opaque(x) >> 63); }
inline uint64_t ctIsZero(uint64_t x) { return ctMsb(~x & (x - 1)); }
inline uint64_t ctEq(uint64_t a, uint64_t b) { return ctIsZero(a ^ b); }
inline uint64_t ctLt(uint64_t a, uint64_t b) { return ctMsb(a ^ ((a ^ b) | ((a - b) ^ b))); }
inline uint64_t ctLe(uint64_t a, uint64_t b) { return ~ctLt(b, a); }

bool isCbc(Cipher12 cipher) { return cipher == Cipher12::aes128CbcSha || cipher == Cipher12::aes256CbcSha; }

void putSequence(uint64_t sequence, uint8_t* out) {
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
}

}  // namespace

RecordProtection12::~RecordProtection12() { OPENSSL_cleanse(iv_.data(), iv_.size()); }

bool RecordProtection12::init(const Suite12& suite, const Keys12& keys, bool sealing) {
  const KeyBlockLayout12 layout = keyBlockLayout(suite.cipher);
  if (keys.macKey.size() != layout.macKey || keys.key.size() != layout.key || keys.fixedIv.size() != layout.fixedIv)
    return false;
  cipher_ = suite.cipher;
  sequence_ = 0;
  iv_.fill(0);
  std::copy(keys.fixedIv.begin(), keys.fixedIv.end(), iv_.begin());
  switch (cipher_) {
    case Cipher12::aes128Gcm:
      return aead_.init(AeadKind::aes128Gcm, sealing, keys.key);
    case Cipher12::aes256Gcm:
      return aead_.init(AeadKind::aes256Gcm, sealing, keys.key);
    case Cipher12::chacha20Poly1305:
      return aead_.init(AeadKind::chacha20Poly1305, sealing, keys.key);
    case Cipher12::aes128CbcSha:
    case Cipher12::aes256CbcSha:
      mac_ = std::make_unique<HmacSha1>();
      return cbc_.init(sealing, keys.key) && mac_->init(keys.macKey);
  }
  return false;
}

size_t RecordProtection12::sealedLength(size_t content) const {
  switch (cipher_) {
    case Cipher12::aes128Gcm:
    case Cipher12::aes256Gcm:
      return explicitNonceSize + content + aeadTagSize;
    case Cipher12::chacha20Poly1305:
      return content + aeadTagSize;
    case Cipher12::aes128CbcSha:
    case Cipher12::aes256CbcSha:
      // IV, then content, MAC and at least the padding-length byte, filled
      // up to whole blocks.
      return AesCbc::blockSize + (content + HmacSha1::size + 1 + AesCbc::blockSize - 1) / AesCbc::blockSize *
                                     AesCbc::blockSize;
  }
  return 0;
}

size_t RecordProtection12::maxContent(size_t body) const {
  const size_t fixed = sealedLength(0);
  if (!isCbc(cipher_)) return body > fixed ? body - fixed : 0;
  // Whole blocks after the IV, less the MAC and the padding-length byte.
  if (body < fixed) return 0;
  return (body - AesCbc::blockSize) / AesCbc::blockSize * AesCbc::blockSize - HmacSha1::size - 1;
}

std::array<uint8_t, 13> RecordProtection12::additionalData(uint8_t type, size_t length) const {
  // seq_num || type || version || length (RFC 5246 6.2.3.1, 6.2.3.3)
  std::array<uint8_t, 13> ad;
  putSequence(sequence_, ad.data());
  ad[8] = type;
  ad[9] = static_cast<uint8_t>(versionTls12 >> 8);
  ad[10] = static_cast<uint8_t>(versionTls12);
  ad[11] = static_cast<uint8_t>(length >> 8);
  ad[12] = static_cast<uint8_t>(length);
  return ad;
}

bool RecordProtection12::seal(uint8_t type, std::span<const uint8_t> content, std::span<uint8_t> body) {
  // A sequence number must never wrap (RFC 5246 6.1); for AES-GCM it is
  // also the explicit nonce, which must never repeat under one key.
  if (sequence_ == std::numeric_limits<uint64_t>::max() || body.size() != sealedLength(content.size())) return false;
  const auto ad = additionalData(type, content.size());
  std::array<uint8_t, aeadNonceSize> nonce = iv_;
  switch (cipher_) {
    case Cipher12::aes128Gcm:
    case Cipher12::aes256Gcm: {
      putSequence(sequence_, body.data());
      std::copy_n(body.data(), explicitNonceSize, nonce.begin() + 4);
      uint8_t* out = body.data() + explicitNonceSize;
      if (!aead_.begin(nonce, ad) || !aead_.update(content, out) ||
          !aead_.finishSeal(std::span<uint8_t, aeadTagSize>(out + content.size(), aeadTagSize)))
        return false;
      break;
    }
    case Cipher12::chacha20Poly1305: {
      for (size_t i = 0; i < 8; ++i) nonce[aeadNonceSize - 1 - i] ^= static_cast<uint8_t>(sequence_ >> (8 * i));
      if (!aead_.begin(nonce, ad) || !aead_.update(content, body.data()) ||
          !aead_.finishSeal(std::span<uint8_t, aeadTagSize>(body.data() + content.size(), aeadTagSize)))
        return false;
      break;
    }
    case Cipher12::aes128CbcSha:
    case Cipher12::aes256CbcSha: {
      // The IV of each record comes from the secure random source: RFC 5246
      // 6.2.3.2 asks for an unpredictable IV (a predictable one, such as the
      // last ciphertext block, allows the chosen-plaintext attack known as
      // BEAST), and a fresh random block is the simplest form that is.
      std::span<uint8_t> iv = body.first(AesCbc::blockSize);
      if (!randomBytes(iv)) return false;
      std::span<uint8_t> data = body.subspan(AesCbc::blockSize);
      if (!content.empty()) std::memcpy(data.data(), content.data(), content.size());
      mac_->begin();
      mac_->update(ad);
      mac_->update(content);
      mac_->finish(std::span<uint8_t, HmacSha1::size>(data.data() + content.size(), HmacSha1::size));
      const size_t padding = data.size() - content.size() - HmacSha1::size;  // padding_length + 1 bytes
      std::memset(data.data() + content.size() + HmacSha1::size, static_cast<int>(padding - 1), padding);
      if (!cbc_.run(std::span<const uint8_t, AesCbc::blockSize>(iv.data(), AesCbc::blockSize), data, data.data()))
        return false;
      break;
    }
  }
  ++sequence_;
  return true;
}

bool RecordProtection12::open(uint8_t type, std::span<uint8_t> body, std::span<uint8_t>& plaintext) {
  if (sequence_ == std::numeric_limits<uint64_t>::max()) return false;
  std::array<uint8_t, aeadNonceSize> nonce = iv_;
  switch (cipher_) {
    case Cipher12::aes128Gcm:
    case Cipher12::aes256Gcm: {
      if (body.size() < explicitNonceSize + aeadTagSize) return false;
      // The peer chooses the explicit nonce; it travels in the record.
      std::copy_n(body.data(), explicitNonceSize, nonce.begin() + 4);
      std::span<uint8_t> ciphertext = body.subspan(explicitNonceSize, body.size() - explicitNonceSize - aeadTagSize);
      if (!aead_.begin(nonce, additionalData(type, ciphertext.size())) ||
          !aead_.update(ciphertext, ciphertext.data()) ||
          !aead_.finishOpen(std::span<const uint8_t, aeadTagSize>(ciphertext.data() + ciphertext.size(), aeadTagSize)))
        return false;
      plaintext = ciphertext;
      break;
    }
    case Cipher12::chacha20Poly1305: {
      if (body.size() < aeadTagSize) return false;
      for (size_t i = 0; i < 8; ++i) nonce[aeadNonceSize - 1 - i] ^= static_cast<uint8_t>(sequence_ >> (8 * i));
      std::span<uint8_t> ciphertext = body.first(body.size() - aeadTagSize);
      if (!aead_.begin(nonce, additionalData(type, ciphertext.size())) ||
          !aead_.update(ciphertext, ciphertext.data()) ||
          !aead_.finishOpen(std::span<const uint8_t, aeadTagSize>(ciphertext.data() + ciphertext.size(), aeadTagSize)))
        return false;
      plaintext = ciphertext;
      break;
    }
    case Cipher12::aes128CbcSha:
    case Cipher12::aes256CbcSha:
      if (!openCbc(type, body, plaintext)) return false;
      break;
  }
  ++sequence_;
  return true;
}

// openCbc: MAC-then-encrypt records, opened in constant time.
//
// Review note: why this is constant-time (padding-oracle and Lucky Thirteen
// defence). A peer must not learn, from the alert or from the time taken,
// whether a record failed on its padding or on its MAC.
//  1. The only early returns depend on the record length alone (public):
//     an IV plus whole blocks, enough for a MAC and the padding-length byte.
//  2. The whole record is decrypted; the time depends on its length only.
//  3. The padding is checked by a masked scan over the last
//     min(256, length) bytes, whatever padding_length says; each byte's
//     verdict is merged into one mask, with no branch on it.
//  4. Bad padding is treated as none (the mask removes 0 bytes), so the MAC
//     is still computed over a well-defined span.
//  5. HMAC-SHA1 over the content takes a number of compression-function
//     calls that depends on the content length, which depends on the secret
//     padding length. After the MAC, HmacSha1::burn runs the compression
//     function on scratch state for the difference to the count of the
//     longest possible content (no padding removed), so every record of a
//     given length costs the same number of compression calls whatever its
//     padding. The residue is the copying of under one block inside
//     SHA1_Update, far below one compression.
//  6. The received MAC sits at a secret offset. It is copied out by a
//     masked scan over every position it could start at (the last
//     256 + 20 bytes), touching the same bytes in the same order whatever
//     the offset.
//  7. The MACs are compared with CRYPTO_memcmp, and the verdict is ANDed
//     into the padding mask. One branch on the merged mask decides, and
//     every failure gives the caller the same false (bad_record_mac).
bool RecordProtection12::openCbc(uint8_t type, std::span<uint8_t> body, std::span<uint8_t>& plaintext) {
  constexpr size_t block = AesCbc::blockSize;
  constexpr size_t macSize = HmacSha1::size;
  constexpr size_t minData = (macSize + 1 + block - 1) / block * block;
  if (body.size() < block + minData || (body.size() - block) % block != 0) return false;
  std::span<uint8_t> data = body.subspan(block);
  if (!cbc_.run(std::span<const uint8_t, block>(body.data(), block), data, data.data())) return false;
  const size_t n = data.size();

  const uint64_t padLength = data[n - 1];
  // padding_length + 1 bytes, each equal to padding_length, after the MAC.
  uint64_t good = ctLe(padLength + 1 + macSize, n);
  const size_t scanned = std::min<size_t>(256, n);
  for (size_t i = 0; i < scanned; ++i) {
    const uint64_t inPadding = ctLe(i, padLength);
    good &= ~(inPadding & ~ctEq(data[n - 1 - i], padLength));
  }
  const size_t contentLength = n - macSize - static_cast<size_t>((padLength + 1) & good);

  const auto ad = additionalData(type, contentLength);
  uint8_t expected[macSize];
  mac_->begin();
  mac_->update(ad);
  mac_->update(data.first(contentLength));
  mac_->finish(expected);
  mac_->burn(HmacSha1::compressions(ad.size() + n - macSize) - HmacSha1::compressions(ad.size() + contentLength));

  uint8_t received[macSize] = {};
  const size_t scanFrom = n > macSize + 256 ? n - macSize - 256 : 0;
  for (size_t i = scanFrom; i < n; ++i) {
    const uint8_t b = data[i];
    for (size_t k = 0; k < macSize; ++k)
      received[k] |= static_cast<uint8_t>(b & ctEq(i, contentLength + k));
  }
  good &= ctIsZero(static_cast<uint64_t>(static_cast<unsigned>(CRYPTO_memcmp(expected, received, macSize))));
  OPENSSL_cleanse(expected, sizeof expected);
  OPENSSL_cleanse(received, sizeof received);
  if (good == 0) return false;
  plaintext = data.first(contentLength);
  return true;
}

}  // namespace lantrel::tls
