// The TLS 1.3 key schedule (RFC 8446 7.1). Each stage is its own move-only
// type, consumed by the step that leaves it, so a stale secret cannot be
// used by mistake; every secret is wiped when it dies.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "transport/tls/crypto.h"

namespace lantrel::tls {

struct EarlySecret {
  HashKind hash;
  Secret secret;
};
struct HandshakeSecret {
  HashKind hash;
  Secret secret;
};
struct MasterSecret {
  HashKind hash;
  Secret secret;
};

// makeEarlySecret: HKDF-Extract(0, PSK). Without a PSK (an empty span) the
// secret is left empty: it is a public constant, which makeHandshakeSecret
// then takes from a value computed once per process.
EarlySecret makeEarlySecret(HashKind hash, std::span<const uint8_t> psk);

// makeHandshakeSecret: HKDF-Extract(Derive-Secret(early, "derived", ""), (EC)DHE).
HandshakeSecret makeHandshakeSecret(EarlySecret&& early, std::span<const uint8_t> sharedSecret);

// makeMasterSecret: HKDF-Extract(Derive-Secret(handshake, "derived", ""), 0).
MasterSecret makeMasterSecret(HandshakeSecret&& handshake);

// deriveSecret: Derive-Secret(secret, label, messages) given the transcript
// hash of the messages.
Secret deriveSecret(HashKind hash, const Secret& secret, std::string_view label, const HashValue& transcriptHash);

// TrafficKeys: the AEAD key and the per-record nonce base of a traffic secret.
struct TrafficKeys {
  Secret key;
  std::array<uint8_t, aeadNonceSize> iv{};
};
TrafficKeys trafficKeys(HashKind hash, AeadKind aead, const Secret& trafficSecret);

// finishedVerifyData: HMAC(finished_key of baseKey, transcript hash) (RFC 8446 4.4.4).
HashValue finishedVerifyData(HashKind hash, const Secret& baseKey, const HashValue& transcriptHash);

// nextTrafficSecret: application_traffic_secret_N+1 (RFC 8446 7.2).
Secret nextTrafficSecret(HashKind hash, const Secret& trafficSecret);

// --- TLS 1.2 (RFC 5246 5, 8.1, 6.3, 7.4.9; RFC 7627).

inline constexpr size_t masterSecret12Size = 48;
inline constexpr size_t finishedSize12 = 12;

// prf12: PRF(secret, label, seed) of RFC 5246 5 with P_hash over the suite's
// hash, filling out.
void prf12(HashKind hash, std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed,
           std::span<uint8_t> out);

// masterSecret12: the 48-byte master secret: over the randoms (RFC 5246
// 8.1), or with extended master secret over the session hash, the
// transcript through ClientKeyExchange (RFC 7627 4).
Secret masterSecret12(HashKind hash, std::span<const uint8_t> preMaster, std::span<const uint8_t> clientRandom,
                      std::span<const uint8_t> serverRandom);
Secret extendedMasterSecret12(HashKind hash, std::span<const uint8_t> preMaster, const HashValue& sessionHash);

// finishedVerifyData12: the 12-byte verify_data of a Finished message,
// "client finished" or "server finished" over the transcript hash.
std::array<uint8_t, finishedSize12> finishedVerifyData12(HashKind hash, const Secret& master, bool client,
                                                         const HashValue& transcriptHash);

}  // namespace lantrel::tls
