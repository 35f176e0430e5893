// The TLS 1.3 key schedule (RFC 8446 7.1) and the TLS 1.2 PRF. Each TLS 1.3
// stage is its own opaque move-only type whose derivations are the ones
// RFC 8446 allows at that stage, and the step to the next stage consumes it,
// so a stale secret cannot be used by mistake; every secret is wiped when
// it dies. Every derivation returns an error when libcrypto fails.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "transport/result.h"
#include "transport/tls/ciphers.h"
#include "transport/tls/hash.h"
#include "transport/tls/secret.h"

namespace lantrel::tls {

class HandshakeSecret;
class MasterSecret;

// EarlySecret: HKDF-Extract(0, PSK), or the public constant without a PSK.
class EarlySecret {
 public:
  // withoutPsk: the early secret of a full handshake. It is the same for
  // every handshake, so nothing is computed here: the step to the handshake
  // secret starts from a constant.
  static EarlySecret withoutPsk(HashKind hash) { return EarlySecret(hash, Secret()); }
  // fromPsk: HKDF-Extract(0, PSK) for a resumption PSK.
  static Result<EarlySecret> fromPsk(HashKind hash, std::span<const uint8_t> psk);

  HashKind hash() const { return hash_; }
  // binderKey: Derive-Secret(., "res binder", "") (RFC 8446 7.1); an error
  // without a PSK.
  Result<Secret> binderKey() const;
  // handshakeSecret: HKDF-Extract(Derive-Secret(., "derived", ""), (EC)DHE);
  // consumes the early secret.
  Result<HandshakeSecret> handshakeSecret(std::span<const uint8_t> sharedSecret) &&;

 private:
  EarlySecret(HashKind hash, Secret secret) : hash_(hash), secret_(std::move(secret)) {}
  HashKind hash_;
  Secret secret_;  // empty: no PSK
};

// HandshakeSecret: the secret of the encrypted handshake messages.
class HandshakeSecret {
 public:
  HashKind hash() const { return hash_; }
  // clientTrafficSecret, serverTrafficSecret: "c hs traffic" and "s hs
  // traffic" over the transcript hash through ServerHello.
  Result<Secret> clientTrafficSecret(const HashValue& helloHash) const;
  Result<Secret> serverTrafficSecret(const HashValue& helloHash) const;
  // masterSecret: HKDF-Extract(Derive-Secret(., "derived", ""), 0);
  // consumes the handshake secret.
  Result<MasterSecret> masterSecret() &&;

 private:
  friend class EarlySecret;
  HandshakeSecret(HashKind hash, Secret secret) : hash_(hash), secret_(std::move(secret)) {}
  HashKind hash_;
  Secret secret_;
};

// MasterSecret: the secret of the application traffic and of resumption.
class MasterSecret {
 public:
  HashKind hash() const { return hash_; }
  // clientTrafficSecret, serverTrafficSecret: "c ap traffic" and "s ap
  // traffic" over the transcript hash through the server's Finished.
  Result<Secret> clientTrafficSecret(const HashValue& finishedHash) const;
  Result<Secret> serverTrafficSecret(const HashValue& finishedHash) const;
  // resumptionSecret: "res master" over the transcript hash through the
  // client's Finished.
  Result<Secret> resumptionSecret(const HashValue& clientFinishedHash) const;

 private:
  friend class HandshakeSecret;
  MasterSecret(HashKind hash, Secret secret) : hash_(hash), secret_(std::move(secret)) {}
  HashKind hash_;
  Secret secret_;
};

// TrafficKeys: the AEAD key and the per-record nonce base of a traffic secret.
struct TrafficKeys {
  Secret key;
  std::array<uint8_t, aeadNonceSize> iv{};
};
Result<TrafficKeys> trafficKeys(HashKind hash, AeadKind aead, const Secret& trafficSecret);

// finishedKey: HKDF-Expand-Label(baseKey, "finished", "", Hash.length)
// (RFC 8446 4.4.4).
Result<Secret> finishedKey(HashKind hash, const Secret& baseKey);

// finishedVerifyData: HMAC(finished_key of baseKey, transcript hash) (RFC 8446 4.4.4).
Result<HashValue> finishedVerifyData(HashKind hash, const Secret& baseKey, const HashValue& transcriptHash);

// nextTrafficSecret: application_traffic_secret_N+1 (RFC 8446 7.2).
Result<Secret> nextTrafficSecret(HashKind hash, const Secret& trafficSecret);

// resumptionPsk: the PSK of a ticket: HKDF-Expand-Label(resumption secret,
// "resumption", ticket_nonce, Hash.length) (RFC 8446 4.6.1).
Result<Secret> resumptionPsk(HashKind hash, const Secret& resumptionSecret, std::span<const uint8_t> ticketNonce);

// --- TLS 1.2 (RFC 5246 5, 8.1, 6.3, 7.4.9; RFC 7627).

inline constexpr size_t masterSecret12Size = 48;
inline constexpr size_t finishedSize12 = 12;

// prf12: PRF(secret, label, seed) of RFC 5246 5 with P_hash over the suite's
// hash, filling out.
Result<void> prf12(HashKind hash, std::span<const uint8_t> secret, std::string_view label,
                   std::span<const uint8_t> seed, std::span<uint8_t> out);

// masterSecret12: the 48-byte master secret: over the randoms (RFC 5246
// 8.1), or with extended master secret over the session hash, the
// transcript through ClientKeyExchange (RFC 7627 4).
Result<Secret> masterSecret12(HashKind hash, std::span<const uint8_t> preMaster, std::span<const uint8_t> clientRandom,
                              std::span<const uint8_t> serverRandom);
Result<Secret> extendedMasterSecret12(HashKind hash, std::span<const uint8_t> preMaster, const HashValue& sessionHash);

// finishedVerifyData12: the 12-byte verify_data of a Finished message,
// "client finished" or "server finished" over the transcript hash.
Result<std::array<uint8_t, finishedSize12>> finishedVerifyData12(HashKind hash, const Secret& master, bool client,
                                                                 const HashValue& transcriptHash);

}  // namespace lantrel::tls
