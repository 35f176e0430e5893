// The server's side of the TLS 1.3 hybrid key exchanges, x25519 combined
// with a lattice KEM: X25519MLKEM768 (draft-ietf-tls-ecdhe-mlkem, with
// ML-KEM-768 of FIPS 203), which current browsers offer, and
// X25519Kyber768Draft00 (draft-tls-westerbaan-xyber768d00, Kyber768 round 3),
// which they offered before it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/tls/alert.h"
#include "transport/tls/crypto.h"
#include "transport/tls/tls_types.h"

namespace lantrel::tls {

// isHybridGroup: X25519MLKEM768 or X25519Kyber768Draft00.
bool isHybridGroup(NamedGroup group);

// hybridKeyExchange: answers a client's share for a hybrid group. The share
// is the KEM's encapsulation key and an x25519 public key (in the group's
// order); the server encapsulates to the one and agrees with the other.
// On success serverShare holds the ciphertext and the server's x25519 key
// (again in the group's order) and sharedSecret the two secrets, in the
// order the group defines, and nullopt is returned. Failures, each with
// alert illegal_parameter unless said: a share of the wrong length or whose
// encapsulation key fails its check, "tls: invalid ML-KEM client key share"
// (X25519MLKEM768) or "tls: invalid Kyber client key share"
// (X25519Kyber768Draft00); a low-order x25519 key, "tls: invalid client key
// share", as for plain x25519; the random source or libcrypto failing,
// alert internal_error with its message. Nothing is written on failure.
std::optional<Failure> hybridKeyExchange(NamedGroup group, std::span<const uint8_t> clientShare,
                                         std::vector<uint8_t>& serverShare, Secret& sharedSecret);

}  // namespace lantrel::tls
