#include "transport/tls/key_schedule.h"

namespace lantrel::tls {

namespace {
// The hash of the empty string, the context of every "derived" step.
HashValue emptyHash(HashKind hash) { return digest(hash, {}); }
}  // namespace

EarlySecret makeEarlySecret(HashKind hash, std::span<const uint8_t> psk) {
  uint8_t zeros[maxHashSize] = {};
  if (psk.empty()) psk = {zeros, hashSize(hash)};
  return {hash, hkdfExtract(hash, {}, psk)};
}

HandshakeSecret makeHandshakeSecret(EarlySecret&& early, std::span<const uint8_t> sharedSecret) {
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

Secret nextTrafficSecret(HashKind hash, const Secret& trafficSecret) {
  Secret out;
  hkdfExpandLabel(hash, trafficSecret.bytes(), "traffic upd", {}, out.writable(hashSize(hash)));
  return out;
}

}  // namespace lantrel::tls
