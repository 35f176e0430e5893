/*
 * Fetches every algorithm the TLS code uses once per process and records whether the CPU has AES
 * and carry-less multiply instructions. algorithms() builds a single function-local static on
 * first use, so initCrypto, loadedAlgorithms and aesHardware all read the same object. complete is
 * true only when every fetch and both HMAC templates succeeded.
 */
#include "transport/tls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include "transport/tls/crypto_algorithms.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace lantrel::tls {

namespace {

bool detectAesHardware() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // CPUID leaf 1 reports AES and PCLMULQDQ in ECX; a processor without that leaf counts as having
  // no AES hardware.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_AES) != 0 && (c & bit_PCLMUL) != 0;
#elif defined(__aarch64__)
  unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
  return false;
#endif
}

// Returns a keyless context with its digest set, or null; on a failed set_params the context is
// freed here so nothing leaks.
EVP_MAC_CTX* hmacTemplate(EVP_MAC* mac, const char* digestName) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) return nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

const Algorithms& algorithms() {
  // A function-local static is initialised exactly once even with concurrent first callers, which
  // is what lets initCrypto run from any thread.
  static const Algorithms algs = [] {
    Algorithms a;
    a.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    a.sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    a.aes128Gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    a.aes256Gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    a.chacha20Poly1305 = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    a.aes128Cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    a.aes256Cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    a.aes128Ctr = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    a.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (a.hmac) {
      a.hmacSha256 = hmacTemplate(a.hmac, "SHA256");
      a.hmacSha384 = hmacTemplate(a.hmac, "SHA384");
    }
    a.aesHardware = detectAesHardware();
    a.complete = a.sha256 && a.sha384 && a.aes128Gcm && a.aes256Gcm && a.chacha20Poly1305 && a.aes128Cbc &&
                 a.aes256Cbc && a.aes128Ctr && a.hmacSha256 && a.hmacSha384;
    // Failed fetches leave entries on this thread's OpenSSL error queue; clearing them keeps a
    // later unrelated call from reporting them.
    ERR_clear_error();
    return a;
  }();
  return algs;
}

}  // namespace

Algorithms::~Algorithms() {
  EVP_MAC_CTX_free(hmacSha256);
  EVP_MAC_CTX_free(hmacSha384);
  EVP_MAC_free(hmac);
  EVP_CIPHER_free(aes128Gcm);
  EVP_CIPHER_free(aes256Gcm);
  EVP_CIPHER_free(chacha20Poly1305);
  EVP_CIPHER_free(aes128Cbc);
  EVP_CIPHER_free(aes256Cbc);
  EVP_CIPHER_free(aes128Ctr);
  EVP_MD_free(sha256);
  EVP_MD_free(sha384);
}

const Algorithms* loadedAlgorithms() {
  const Algorithms& a = algorithms();
  return a.complete ? &a : nullptr;
}

Result<void> initCrypto() {
  if (!algorithms().complete) return Error{"tls: libcrypto lacks a required algorithm"};
  return {};
}

bool aesHardware() { return algorithms().aesHardware; }

}  // namespace lantrel::tls
