#include "transport/tls/key_schedule.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

namespace lantrel::tls {

namespace {

// The hash of the empty string, the context of every "derived" step.
const HashValue& emptyHash(HashKind hash) {
  static const HashValue sha256 = digest(HashKind::sha256, {});
  static const HashValue sha384 = digest(HashKind::sha384, {});
  return hash == HashKind::sha256 ? sha256 : sha384;
}

// Without a PSK the early secret, and the "derived" secret after it, are
// the same for every handshake: public constants, computed once.
const Secret& derivedWithoutPsk(HashKind hash) {
  auto make = [](HashKind h) {
    uint8_t zeros[maxHashSize] = {};
    Secret early = hkdfExtract(h, {}, {zeros, hashSize(h)});
    return deriveSecret(h, early, "derived", emptyHash(h));
  };
  static const Secret sha256 = make(HashKind::sha256);
  static const Secret sha384 = make(HashKind::sha384);
  return hash == HashKind::sha256 ? sha256 : sha384;
}

}  // namespace

EarlySecret makeEarlySecret(HashKind hash, std::span<const uint8_t> psk) {
  // An empty secret stands for "no PSK"; the handshake secret then starts
  // from the precomputed constant.
  if (psk.empty()) return {hash, Secret()};
  return {hash, hkdfExtract(hash, {}, psk)};
}

HandshakeSecret makeHandshakeSecret(EarlySecret&& early, std::span<const uint8_t> sharedSecret) {
  if (early.secret.empty()) return {early.hash, hkdfExtract(early.hash, derivedWithoutPsk(early.hash).bytes(), sharedSecret)};
  Secret derived = deriveSecret(early.hash, early.secret, "derived", emptyHash(early.hash));
  early.secret.wipe();
  return {early.hash, hkdfExtract(early.hash, derived.bytes(), sharedSecret)};
}

MasterSecret makeMasterSecret(HandshakeSecret&& handshake) {
  Secret derived = deriveSecret(handshake.hash, handshake.secret, "derived", emptyHash(handshake.hash));
  handshake.secret.wipe();
  uint8_t zeros[maxHashSize] = {};
  return {handshake.hash, hkdfExtract(handshake.hash, derived.bytes(), {zeros, hashSize(handshake.hash)})};
}

Secret deriveSecret(HashKind hash, const Secret& secret, std::string_view label, const HashValue& transcriptHash) {
  Secret out;
  hkdfExpandLabel(hash, secret.bytes(), label, transcriptHash.bytes(), out.writable(hashSize(hash)));
  return out;
}

TrafficKeys trafficKeys(HashKind hash, AeadKind aead, const Secret& trafficSecret) {
  TrafficKeys keys;
  hkdfExpandLabel(hash, trafficSecret.bytes(), "key", {}, keys.key.writable(aeadKeySize(aead)));
  hkdfExpandLabel(hash, trafficSecret.bytes(), "iv", {}, keys.iv);
  return keys;
}

HashValue finishedVerifyData(HashKind hash, const Secret& baseKey, const HashValue& transcriptHash) {
  Secret finishedKey;
  hkdfExpandLabel(hash, baseKey.bytes(), "finished", {}, finishedKey.writable(hashSize(hash)));
  HashValue out;
  out.size = hashSize(hash);
  hmac(hash, finishedKey.bytes(), transcriptHash.bytes(), {out.data.data(), out.size});
  return out;
}

void prf12(HashKind hash, std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed,
           std::span<uint8_t> out) {
  // P_hash(secret, label + seed): A(0) = label + seed, A(i) = HMAC(A(i-1)),
  // output HMAC(A(i) + label + seed) for i = 1, 2, ...
  const size_t n = hashSize(hash);
  std::vector<uint8_t> labelSeed(label.begin(), label.end());
  labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
  std::array<uint8_t, maxHashSize> a{};
  hmac(hash, secret, labelSeed, {a.data(), n});
  std::vector<uint8_t> input(n + labelSeed.size());
  std::array<uint8_t, maxHashSize> block{};
  for (size_t done = 0; done < out.size();) {
    std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), input.begin());
    std::copy(labelSeed.begin(), labelSeed.end(), input.begin() + static_cast<std::ptrdiff_t>(n));
    hmac(hash, secret, input, {block.data(), n});
    const size_t take = std::min(n, out.size() - done);
    std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take), out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
    hmac(hash, secret, std::span<const uint8_t>(a.data(), n), {a.data(), n});
  }
  OPENSSL_cleanse(a.data(), a.size());
  OPENSSL_cleanse(block.data(), block.size());
}

Secret masterSecret12(HashKind hash, std::span<const uint8_t> preMaster, std::span<const uint8_t> clientRandom,
                      std::span<const uint8_t> serverRandom) {
  std::vector<uint8_t> seed(clientRandom.begin(), clientRandom.end());
  seed.insert(seed.end(), serverRandom.begin(), serverRandom.end());
  Secret out;
  prf12(hash, preMaster, "master secret", seed, out.writable(masterSecret12Size));
  return out;
}

Secret extendedMasterSecret12(HashKind hash, std::span<const uint8_t> preMaster, const HashValue& sessionHash) {
  Secret out;
  prf12(hash, preMaster, "extended master secret", sessionHash.bytes(), out.writable(masterSecret12Size));
  return out;
}

std::array<uint8_t, finishedSize12> finishedVerifyData12(HashKind hash, const Secret& master, bool client,
                                                         const HashValue& transcriptHash) {
  std::array<uint8_t, finishedSize12> out{};
  prf12(hash, master.bytes(), client ? "client finished" : "server finished", transcriptHash.bytes(), out);
  return out;
}

Secret nextTrafficSecret(HashKind hash, const Secret& trafficSecret) {
  Secret out;
  hkdfExpandLabel(hash, trafficSecret.bytes(), "traffic upd", {}, out.writable(hashSize(hash)));
  return out;
}

}  // namespace lantrel::tls
