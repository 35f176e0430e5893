#include "transport/tls/kyber768_hash.h"

#include <openssl/evp.h>

#include <memory>

namespace lantrel::kyber768::detail {
namespace {

// Each algorithm is fetched once per process: fetching looks up the provider
// and costs more than hashing a key. A failed fetch stays null and every call
// then fails cleanly.
const EVP_MD* sha3_256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  return md;
}
const EVP_MD* sha3_512() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  return md;
}
const EVP_MD* shake128() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  return md;
}
const EVP_MD* shake256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
  return md;
}

thread_local int callsBeforeFailure = -1;

bool injectedFailure() {
  if (callsBeforeFailure < 0) return false;
  if (callsBeforeFailure == 0) return true;
  --callsBeforeFailure;
  return false;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool digest(const EVP_MD* md, std::span<uint8_t> out, Inputs in, bool extendable) {
  if (md == nullptr || injectedFailure()) return false;
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) return false;
  for (auto piece : in) {
    if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) return false;
  }
  if (extendable) return EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1;
  unsigned int written = 0;
  return EVP_DigestFinal_ex(ctx.get(), out.data(), &written) == 1 && written == out.size();
}

}  // namespace

bool hashH(std::span<uint8_t, 32> out, Inputs in) {
  return digest(sha3_256(), out, in, false);
}
bool hashG(std::span<uint8_t, 64> out, Inputs in) {
  return digest(sha3_512(), out, in, false);
}
bool xof(std::span<uint8_t> out, Inputs in) {
  return digest(shake128(), out, in, true);
}
bool prf(std::span<uint8_t> out, Inputs in) {
  return digest(shake256(), out, in, true);
}

void failDigestsAfterForTesting(int calls) {
  callsBeforeFailure = calls;
}

}  // namespace lantrel::kyber768::detail
