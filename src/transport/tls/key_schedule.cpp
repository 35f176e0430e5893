/*
 * Derives the TLS 1.3 secrets stage by stage, and the TLS 1.2 PRF outputs, over the HKDF and HMAC
 * of hash.h. EarlySecret, HandshakeSecret and MasterSecret each hold a hash kind and a Secret.
 * handshakeSecret() and masterSecret() are rvalue-qualified, wipe a held secret and build the next
 * stage. Each traffic, binder or resumption secret is a Derive-Secret over a transcript hash the
 * caller supplies. The free functions turn a traffic secret into AEAD keys, Finished values, the
 * next traffic secret or a ticket PSK, and prf12's P_hash underlies the TLS 1.2 master secret and
 * Finished data.
 */
#include "transport/tls/key_schedule.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

namespace lantrel::tls {

namespace {

// deriveSecret: Derive-Secret(secret, label, messages) given the transcript
// hash of the messages (RFC 8446 7.1).
Result<Secret> deriveSecret(HashKind hash, const Secret& secret, std::string_view label,
                            const HashValue& transcriptHash) {
  // The output is hashSize long, and the transcript hash goes in as the HkdfLabel context.
  Secret out;
  if (auto r = hkdfExpandLabel(hash, secret.bytes(), label, transcriptHash.bytes(), out.writable(hashSize(hash))); !r)
    return r.error();
  return out;
}

constexpr std::array<uint8_t, 32> derivedWithoutPskSha256 = {
    0x6f, 0x26, 0x15, 0xa1, 0x08, 0xc7, 0x02, 0xc5, 0x67, 0x8f, 0x54, 0xfc, 0x9d, 0xba, 0xb6, 0x97,
    0x16, 0xc0, 0x76, 0x18, 0x9c, 0x48, 0x25, 0x0c, 0xeb, 0xea, 0xc3, 0x57, 0x6c, 0x36, 0x11, 0xba};
constexpr std::array<uint8_t, 48> derivedWithoutPskSha384 = {
    0x15, 0x91, 0xda, 0xc5, 0xcb, 0xbf, 0x03, 0x30, 0xa4, 0xa8, 0x4d, 0xe9, 0xc7, 0x53, 0x33, 0x0e,
    0x92, 0xd0, 0x1f, 0x0a, 0x88, 0x21, 0x4b, 0x44, 0x64, 0x97, 0x2f, 0xd6, 0x68, 0x04, 0x9e, 0x93,
    0xe5, 0x2f, 0x2b, 0x16, 0xfa, 0xd9, 0x22, 0xfd, 0xc0, 0x58, 0x44, 0x78, 0x42, 0x8f, 0x28, 0x2b};

// Without a PSK the early secret, and the "derived" secret after it, are
// the same for every handshake: Derive-Secret(HKDF-Extract(0, 0),
// "derived", ""), public constants (the SHA-256 one is in RFC 8448 3).
std::span<const uint8_t> derivedWithoutPsk(HashKind hash) {
  // Used as the HKDF-Extract salt in place of a Derive-Secret computed at run time.
  if (hash == HashKind::sha256) return derivedWithoutPskSha256;
  return derivedWithoutPskSha384;
}

}  // namespace

// EarlySecret

Result<EarlySecret> EarlySecret::fromPsk(HashKind hash, std::span<const uint8_t> psk) {
  // An empty PSK is refused because an empty secret_ is how the object marks no PSK.
  if (psk.empty()) return Error{"tls: empty pre-shared key"};
  // hkdfExtract turns the empty salt into hashSize zero bytes, giving HKDF-Extract(0, PSK).
  Result<Secret> early = hkdfExtract(hash, {}, psk);
  if (!early) return early.error();
  return EarlySecret(hash, std::move(*early));
}

Result<Secret> EarlySecret::binderKey() const {
  // Only an early secret made by fromPsk can yield a binder key.
  if (secret_.empty()) return Error{"tls: binder key without a pre-shared key"};
  return deriveSecret(hash_, secret_, "res binder", emptyHash(hash_));
}

Result<HandshakeSecret> EarlySecret::handshakeSecret(std::span<const uint8_t> sharedSecret) && {
  // A placeholder error; both branches below overwrite it.
  Result<Secret> handshake = Error{};
  if (secret_.empty()) {
    // Without a PSK, the constant stands in as the salt for Derive-Secret(early, "derived", "").
    handshake = hkdfExtract(hash_, derivedWithoutPsk(hash_), sharedSecret);
  } else {
    Result<Secret> derived = deriveSecret(hash_, secret_, "derived", emptyHash(hash_));
    // The early secret is wiped before the result is checked, so it is gone even when the
    // derivation failed.
    secret_.wipe();
    if (!derived) return derived.error();
    handshake = hkdfExtract(hash_, derived->bytes(), sharedSecret);
  }
  if (!handshake) return handshake.error();
  return HandshakeSecret(hash_, std::move(*handshake));
}

// HandshakeSecret

Result<Secret> HandshakeSecret::clientTrafficSecret(const HashValue& helloHash) const {
  return deriveSecret(hash_, secret_, "c hs traffic", helloHash);
}

Result<Secret> HandshakeSecret::serverTrafficSecret(const HashValue& helloHash) const {
  return deriveSecret(hash_, secret_, "s hs traffic", helloHash);
}

Result<MasterSecret> HandshakeSecret::masterSecret() && {
  // Same order as in handshakeSecret: derive, wipe, then check.
  Result<Secret> derived = deriveSecret(hash_, secret_, "derived", emptyHash(hash_));
  secret_.wipe();
  if (!derived) return derived.error();
  uint8_t zeros[maxHashSize] = {};
  // The input keying material is hashSize zero bytes, 48 for SHA-384.
  Result<Secret> master = hkdfExtract(hash_, derived->bytes(), {zeros, hashSize(hash_)});
  if (!master) return master.error();
  return MasterSecret(hash_, std::move(*master));
}

// MasterSecret

Result<Secret> MasterSecret::clientTrafficSecret(const HashValue& finishedHash) const {
  return deriveSecret(hash_, secret_, "c ap traffic", finishedHash);
}

Result<Secret> MasterSecret::serverTrafficSecret(const HashValue& finishedHash) const {
  return deriveSecret(hash_, secret_, "s ap traffic", finishedHash);
}

Result<Secret> MasterSecret::resumptionSecret(const HashValue& clientFinishedHash) const {
  return deriveSecret(hash_, secret_, "res master", clientFinishedHash);
}

// Traffic secrets

Result<TrafficKeys> trafficKeys(HashKind hash, AeadKind aead, const Secret& trafficSecret) {
  // The key is as long as the AEAD needs and the iv fills the whole nonce-size array; both
  // expansions use an empty context.
  TrafficKeys keys;
  if (auto r = hkdfExpandLabel(hash, trafficSecret.bytes(), "key", {}, keys.key.writable(aeadKeySize(aead))); !r)
    return r.error();
  if (auto r = hkdfExpandLabel(hash, trafficSecret.bytes(), "iv", {}, keys.iv); !r) return r.error();
  return keys;
}

Result<Secret> finishedKey(HashKind hash, const Secret& baseKey) {
  Secret key;
  if (auto r = hkdfExpandLabel(hash, baseKey.bytes(), "finished", {}, key.writable(hashSize(hash))); !r)
    return r.error();
  return key;
}

// The Finished key is derived again on each call and lives only in this function.
Result<HashValue> finishedVerifyData(HashKind hash, const Secret& baseKey, const HashValue& transcriptHash) {
  Result<Secret> key = finishedKey(hash, baseKey);
  if (!key) return key.error();
  HashValue out;
  out.size = hashSize(hash);
  if (auto r = hmac(hash, key->bytes(), transcriptHash.bytes(), {out.data.data(), out.size}); !r) return r.error();
  return out;
}

Result<Secret> nextTrafficSecret(HashKind hash, const Secret& trafficSecret) {
  Secret out;
  if (auto r = hkdfExpandLabel(hash, trafficSecret.bytes(), "traffic upd", {}, out.writable(hashSize(hash))); !r)
    return r.error();
  return out;
}

// The ticket nonce is the HkdfLabel context, so each nonce gives a different PSK from one
// resumption secret.
Result<Secret> resumptionPsk(HashKind hash, const Secret& resumptionSecret, std::span<const uint8_t> ticketNonce) {
  Secret out;
  if (auto r = hkdfExpandLabel(hash, resumptionSecret.bytes(), "resumption", ticketNonce,
                               out.writable(hashSize(hash)));
      !r)
    return r.error();
  return out;
}

// TLS 1.2

Result<void> prf12(HashKind hash, std::span<const uint8_t> secret, std::string_view label,
                   std::span<const uint8_t> seed, std::span<uint8_t> out) {
  // P_hash(secret, label + seed): A(0) = label + seed, A(i) = HMAC(A(i-1)),
  // output HMAC(A(i) + label + seed) for i = 1, 2, ...
  const size_t n = hashSize(hash);
  std::vector<uint8_t> labelSeed(label.begin(), label.end());
  labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
  // A(1) = HMAC(secret, label + seed), computed before the loop.
  std::array<uint8_t, maxHashSize> a{};
  Result<void> result = hmac(hash, secret, labelSeed, {a.data(), n});
  std::vector<uint8_t> input(n + labelSeed.size());
  std::array<uint8_t, maxHashSize> block{};
  // Example: the 48-byte master secret takes two SHA-256 blocks (32 bytes, then 16 of the next) or
  // one SHA-384 block; the 12-byte verify_data takes one block, cut short.
  for (size_t done = 0; result && done < out.size();) {
    std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), input.begin());
    std::copy(labelSeed.begin(), labelSeed.end(), input.begin() + static_cast<std::ptrdiff_t>(n));
    result = hmac(hash, secret, input, {block.data(), n});
    if (!result) break;
    const size_t take = std::min(n, out.size() - done);
    std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take),
              out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
    // A(i+1) = HMAC(secret, A(i)) is written over A(i) for the next round.
    result = hmac(hash, secret, std::span<const uint8_t>(a.data(), n), {a.data(), n});
  }
  OPENSSL_cleanse(a.data(), a.size());
  OPENSSL_cleanse(block.data(), block.size());
  // A failure leaves no partial output in out.
  if (!result) OPENSSL_cleanse(out.data(), out.size());
  return result;
}

Result<Secret> masterSecret12(HashKind hash, std::span<const uint8_t> preMaster, std::span<const uint8_t> clientRandom,
                              std::span<const uint8_t> serverRandom) {
  // The seed is client_random followed by server_random.
  std::vector<uint8_t> seed(clientRandom.begin(), clientRandom.end());
  seed.insert(seed.end(), serverRandom.begin(), serverRandom.end());
  Secret out;
  if (auto r = prf12(hash, preMaster, "master secret", seed, out.writable(masterSecret12Size)); !r) return r.error();
  return out;
}

Result<Secret> extendedMasterSecret12(HashKind hash, std::span<const uint8_t> preMaster, const HashValue& sessionHash) {
  Secret out;
  // With extended master secret, the seed is the session hash alone, not the randoms.
  if (auto r = prf12(hash, preMaster, "extended master secret", sessionHash.bytes(), out.writable(masterSecret12Size));
      !r)
    return r.error();
  return out;
}

Result<std::array<uint8_t, finishedSize12>> finishedVerifyData12(HashKind hash, const Secret& master, bool client,
                                                                 const HashValue& transcriptHash) {
  std::array<uint8_t, finishedSize12> out{};
  // The side chooses the label; the output is the first 12 bytes of P_hash.
  if (auto r = prf12(hash, master.bytes(), client ? "client finished" : "server finished", transcriptHash.bytes(), out);
      !r)
    return r.error();
  return out;
}

}  // namespace lantrel::tls
