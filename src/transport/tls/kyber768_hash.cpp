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
thread_local uint64_t calls = 0;

bool injectedFailure() {
  if (callsBeforeFailure < 0) return false;
  if (callsBeforeFailure == 0) return true;
  --callsBeforeFailure;
  return false;
}

struct ContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// threadContext: one digest context per thread, made on first use and kept,
// so an encapsulation's twenty-odd digests do not each allocate and free
// one. Null when libcrypto cannot make it (the next call tries again).
EVP_MD_CTX* threadContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, ContextFree> ctx;
  if (!ctx) ctx.reset(EVP_MD_CTX_new());
  return ctx.get();
}

bool digest(const EVP_MD* md, std::span<uint8_t> out, Inputs in, bool extendable) {
  ++calls;
  if (md == nullptr || injectedFailure()) return false;
  EVP_MD_CTX* ctx = threadContext();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  for (auto piece : in) ok = ok && EVP_DigestUpdate(ctx, piece.data(), piece.size()) == 1;
  if (extendable) {
    ok = ok && EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1;
  } else {
    unsigned int written = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &written) == 1 && written == out.size();
  }
  // The sponge state left after a digest can be run backwards to what was
  // absorbed (messages, noise seeds, key material): resetting releases it
  // just as freeing the whole context would, so it does not wait in the
  // kept context for the thread's next digest.
  EVP_MD_CTX_reset(ctx);
  return ok;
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

uint64_t digestCallsForTesting() {
  return calls;
}

}  // namespace lantrel::kyber768::detail
