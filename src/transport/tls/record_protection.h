// RecordProtection13: the protection in force for one direction of a TLS 1.3
// connection: the keyed AEAD, the nonce base and the sequence number, and
// the traffic secret that a KeyUpdate moves on from. RecordProtection12:
// the same for a TLS 1.2 connection, for each of its record ciphers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "transport/tls/cipher_suites.h"
#include "transport/tls/crypto.h"

namespace lantrel::tls {

class RecordProtection13 {
 public:
  // The bytes a protected record adds to its content: the inner content type
  // and the AEAD tag (RFC 8446 5.2).
  static constexpr size_t overhead = 1 + aeadTagSize;

  RecordProtection13() = default;
  RecordProtection13(const RecordProtection13&) = delete;
  RecordProtection13& operator=(const RecordProtection13&) = delete;
  ~RecordProtection13();

  // create: keys one direction from its traffic secret; false when libcrypto
  // refuses the key.
  bool init(const Suite13& suite, const Secret& trafficSecret, bool sealing);

  // seal: encrypts content followed by the inner content type into out
  // (content.size() + 1 bytes) under the record header as additional data,
  // writes the tag, and advances the sequence number.
  bool seal(std::span<const uint8_t> header, std::span<const uint8_t> content, uint8_t innerType, uint8_t* out,
            std::span<uint8_t, aeadTagSize> tag);
  // seal: the same for content given in pieces, encrypted one after the
  // other into out (their total size plus 1 bytes).
  bool seal(std::span<const uint8_t> header, std::span<const std::span<const uint8_t>> content, uint8_t innerType,
            uint8_t* out, std::span<uint8_t, aeadTagSize> tag);

  // open: decrypts in place and advances the sequence number; false when the
  // record does not authenticate.
  bool open(std::span<const uint8_t> header, std::span<uint8_t> ciphertext,
            std::span<const uint8_t, aeadTagSize> tag);

  // update: moves to the next traffic secret (KeyUpdate, RFC 8446 4.6.3).
  bool update();

 private:
  bool rekey();
  void nonce(std::array<uint8_t, aeadNonceSize>& out) const;

  Suite13 suite_{};
  Aead aead_;
  // The traffic secret, kept for KeyUpdate: at most a SHA-384 output, so
  // an idle connection carries no more than it needs.
  std::array<uint8_t, maxHashSize> secret_{};
  std::array<uint8_t, aeadNonceSize> iv_{};
  uint64_t sequence_ = 0;
  bool sealing_ = false;
};

// Keys12: one direction's keys cut from the key block (sizes per
// keyBlockLayout). The bytes need only live through the install call.
struct Keys12 {
  std::span<const uint8_t> macKey;
  std::span<const uint8_t> key;
  std::span<const uint8_t> fixedIv;
};

// RecordProtection12: one direction of TLS 1.2 record protection.
//   AES-GCM (RFC 5288): nonce = 4-byte fixed IV || 8-byte explicit nonce;
//     the explicit nonce (our sequence number) precedes the ciphertext.
//   ChaCha20-Poly1305 (RFC 7905): nonce = 12-byte IV XOR sequence number.
//   AES-CBC with HMAC-SHA1 (RFC 5246 6.2.3.2): MAC-then-encrypt, with a
//     fresh random IV in front of each record.
// The AEADs take seq_num || type || version || length as additional data,
// which is also what the CBC suites' MAC covers before the content.
class RecordProtection12 {
 public:
  // The most a record body can exceed its content: the CBC suites' IV, MAC
  // and up to a block of padding.
  static constexpr size_t maxExpansion = AesCbc::blockSize + HmacSha1::size + AesCbc::blockSize;

  RecordProtection12() = default;
  RecordProtection12(const RecordProtection12&) = delete;
  RecordProtection12& operator=(const RecordProtection12&) = delete;
  ~RecordProtection12();

  // init: keys one direction; false when a key has the wrong size for the
  // suite or libcrypto refuses it.
  bool init(const Suite12& suite, const Keys12& keys, bool sealing);

  // sealedLength: the body of a record that carries `content` bytes.
  size_t sealedLength(size_t content) const;
  // maxContent: the most content whose sealed body fits in `body` bytes.
  size_t maxContent(size_t body) const;

  // seal: protects content of the given record type into body, which has
  // sealedLength(content.size()) bytes, and advances the sequence number.
  // False when the sequence number is used up or the random source fails.
  bool seal(uint8_t type, std::span<const uint8_t> content, std::span<uint8_t> body);

  // open: checks and decrypts a record body in place; on success plaintext
  // is the content within body and the sequence number advances. Every
  // failure is the same false (the caller sends bad_record_mac).
  bool open(uint8_t type, std::span<uint8_t> body, std::span<uint8_t>& plaintext);

 private:
  std::array<uint8_t, 13> additionalData(uint8_t type, size_t length) const;
  bool openCbc(uint8_t type, std::span<uint8_t> body, std::span<uint8_t>& plaintext);

  Cipher12 cipher_ = Cipher12::aes128Gcm;
  Aead aead_;       // AES-GCM and ChaCha20-Poly1305
  AesCbc cbc_;      // the CBC suites
  // The CBC suites' MAC: four SHA-1 states, so it lives on the heap and
  // only for those suites; every other connection stays small when idle.
  std::unique_ptr<HmacSha1> mac_;
  std::array<uint8_t, aeadNonceSize> iv_{};  // GCM: the first 4 bytes
  uint64_t sequence_ = 0;
};

}  // namespace lantrel::tls
