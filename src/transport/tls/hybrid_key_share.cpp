/*
 * Answers a client's hybrid key share on the server. hybridFor picks the group's part order and
 * KEM encapsulate function. hybridKeyExchange splits the client share into its KEM key and x25519
 * key, agrees with a freshly generated x25519 key and encapsulates with fresh random coins. It
 * then writes the server share and the combined secret in the group's order, and touches the
 * outputs only after every step has succeeded.
 */
#include "transport/tls/hybrid_key_share.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "transport/tls/kyber768.h"
#include "transport/tls/mlkem768.h"

namespace lantrel::tls {

namespace {

// The two KEMs agree on every size, so one set of buffers and one Encapsulate signature serve both
// groups.
static_assert(kyber768::publicKeyBytes == mlkem768::publicKeyBytes &&
              kyber768::ciphertextBytes == mlkem768::ciphertextBytes &&
              kyber768::sharedSecretBytes == mlkem768::sharedSecretBytes);
constexpr size_t kemKeyBytes = mlkem768::publicKeyBytes;
constexpr size_t kemCiphertextBytes = mlkem768::ciphertextBytes;
constexpr size_t kemSecretBytes = mlkem768::sharedSecretBytes;
constexpr size_t x25519Bytes = 32;

using Encapsulate = Result<void> (*)(std::span<const uint8_t, kemKeyBytes>, std::span<const uint8_t, 32>,
                                     std::span<uint8_t, kemCiphertextBytes>, std::span<uint8_t, kemSecretBytes>);

// Hybrid: how one group lays out its shares and secret. The two groups put
// the parts in opposite orders: the Kyber draft has x25519 first in all
// three, X25519MLKEM768 the KEM first (draft-ietf-tls-ecdhe-mlkem 4.1).
struct Hybrid {
  bool kemFirst;
  Encapsulate encapsulate;
  const char* invalidShare;
};

// Null for any other group, which isHybridGroup and hybridKeyExchange read as not hybrid.
const Hybrid* hybridFor(NamedGroup group) {
  static constexpr Hybrid mlkem{true, mlkem768::encapsulate, "tls: invalid ML-KEM client key share"};
  static constexpr Hybrid kyber{false, kyber768::encapsulate, "tls: invalid Kyber client key share"};
  switch (group) {
    case NamedGroup::x25519MlKem768: return &mlkem;
    case NamedGroup::x25519Kyber768Draft00: return &kyber;
    default: return nullptr;
  }
}

Failure internalError(const std::string& message) {
  return Failure::withAlert(AlertDescription::internalError, message);
}

}  // namespace

bool isHybridGroup(NamedGroup group) { return hybridFor(group) != nullptr; }

std::optional<Failure> hybridKeyExchange(NamedGroup group, std::span<const uint8_t> clientShare,
                                         std::vector<uint8_t>& serverShare, Secret& sharedSecret) {
  const Hybrid* h = hybridFor(group);
  if (h == nullptr) return internalError("tls: not a hybrid group");
  const Failure invalidKem = Failure::withAlert(AlertDescription::illegalParameter, h->invalidShare);
  // Example: for X25519MLKEM768 the KEM key sits at offset 0 and the x25519 key at kemKeyBytes;
  // for the Kyber group x25519 sits at 0 and the KEM key at 32.
  if (clientShare.size() != kemKeyBytes + x25519Bytes) return invalidKem;
  const auto clientKem = clientShare.subspan(h->kemFirst ? 0 : x25519Bytes).first<kemKeyBytes>();
  const auto clientX25519 = clientShare.subspan(h->kemFirst ? kemKeyBytes : 0, x25519Bytes);

  Result<KeyShare> mine = KeyShare::generate(NamedGroup::x25519);
  if (!mine) return internalError(mine.error().message);
  Result<Secret> x25519Secret = mine->agree(clientX25519);
  if (!x25519Secret) return Failure::withAlert(AlertDescription::illegalParameter, "tls: invalid client key share");

  // The destructor wipes the coins and the KEM secret on every return path, including the failures
  // below.
  struct Secrets {
    std::array<uint8_t, 32> coins;
    std::array<uint8_t, kemSecretBytes> kem;
    ~Secrets() { OPENSSL_cleanse(this, sizeof *this); }
  } x;
  std::array<uint8_t, kemCiphertextBytes> ciphertext;
  if (auto r = randomBytes(x.coins); !r) return internalError(r.error().message);
  // Any encapsulation failure is reported as the group's invalid-share error.
  if (!h->encapsulate(clientKem, x.coins, ciphertext, x.kem)) return invalidKem;

  const std::span<const uint8_t> kemPart[2] = {ciphertext, x.kem};
  const std::span<const uint8_t> x25519Part[2] = {mine->publicKey(), x25519Secret->bytes()};
  // first and second point at the pair that comes first and the pair that comes second; element 0
  // of each goes into the share, element 1 into the secret.
  const auto first = h->kemFirst ? kemPart : x25519Part;
  const auto second = h->kemFirst ? x25519Part : kemPart;
  serverShare.assign(first[0].begin(), first[0].end());
  serverShare.insert(serverShare.end(), second[0].begin(), second[0].end());
  auto out = sharedSecret.writable(first[1].size() + second[1].size());
  std::copy(first[1].begin(), first[1].end(), out.begin());
  std::copy(second[1].begin(), second[1].end(), out.begin() + static_cast<std::ptrdiff_t>(first[1].size()));
  return std::nullopt;
}

}  // namespace lantrel::tls
