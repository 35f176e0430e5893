/*
 * Wraps libcrypto's SHA-256 and SHA-384 for TLS: one-shot digests, a running Transcript, HMAC, and
 * HKDF extract, expand and the TLS 1.3 expand-label. Every primitive uses the digests and MAC
 * templates from loadedAlgorithms(), and each call site checks injectedFault first so failures can
 * be forced. hmac feeds hkdfExtract and hkdfExpand, and hkdfExpandLabel builds an HkdfLabel info
 * and hands it to hkdfExpand. Failures clear libcrypto's error queue and come back as an Error or
 * false, and stack buffers that held key material are cleansed before return.
 */
#include "transport/tls/hash.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "transport/tls/crypto_algorithms.h"
#include "transport/tls/crypto_faults.h"

namespace lantrel::tls {

namespace {

// Null when the algorithms are not loaded; every caller here treats a null digest as a failure.
const EVP_MD* evpMd(HashKind kind) {
  const Algorithms* a = loadedAlgorithms();
  if (!a) return nullptr;
  return kind == HashKind::sha256 ? a->sha256 : a->sha384;
}

// Drops what libcrypto queued on this thread, so a later, unrelated error check does not see this
// failure.
Error hashFailed() {
  ERR_clear_error();
  return Error{"tls: hashing failed"};
}

// Builds a HashValue at compile time; the list must hold at most maxHashSize bytes, and size
// becomes its length.
constexpr HashValue hashValue(std::initializer_list<uint8_t> bytes) {
  HashValue h;
  std::copy(bytes.begin(), bytes.end(), h.data.begin());
  h.size = bytes.size();
  return h;
}

// SHA-256("") and SHA-384(""), the context of every "derived" step of the
// TLS 1.3 key schedule and of the binder key (FIPS 180-4 examples).
constexpr HashValue emptySha256 = hashValue({
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55});
constexpr HashValue emptySha384 = hashValue({
    0x38, 0xb0, 0x60, 0xa7, 0x51, 0xac, 0x96, 0x38, 0x4c, 0xd9, 0x32, 0x7e, 0xb1, 0xb1, 0xe3, 0x6a,
    0x21, 0xfd, 0xb7, 0x11, 0x14, 0xbe, 0x07, 0x43, 0x4c, 0x0c, 0xc7, 0xbf, 0x63, 0xf6, 0xe1, 0xda,
    0x27, 0x4e, 0xde, 0xbf, 0xe7, 0x6f, 0x65, 0xfb, 0xd5, 0x1a, 0xd2, 0xf1, 0x48, 0x98, 0xb9, 0x5b});

}  // namespace

// These sizes match the two empty-hash constants and set the length of every HMAC and HKDF-Extract
// output.
size_t hashSize(HashKind kind) { return kind == HashKind::sha256 ? 32 : 48; }

const HashValue& emptyHash(HashKind kind) { return kind == HashKind::sha256 ? emptySha256 : emptySha384; }

// Hashes the whole input in one EVP_Digest call; len is what libcrypto wrote, and the fault check
// runs first, so a forced failure never touches h.
Result<HashValue> digest(HashKind kind, std::span<const uint8_t> in) {
  const EVP_MD* md = evpMd(kind);
  HashValue h;
  unsigned int len = 0;
  if (!md || injectedFault(CryptoCall::hash) || EVP_Digest(in.data(), in.size(), h.data.data(), &len, md, nullptr) != 1)
    return hashFailed();
  h.size = len;
  return h;
}

// Transcript

Transcript::Transcript(HashKind kind) : kind_(kind), started_(true) {
  // With no digest or a forced fault, ctx_ stays null, and the short-circuit in the next test
  // marks the transcript failed without calling init.
  const EVP_MD* md = evpMd(kind);
  if (md && !injectedFault(CryptoCall::hash)) ctx_ = EVP_MD_CTX_new();
  if (!ctx_ || EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) {
    failed_ = true;
    ERR_clear_error();
  }
}

// The source keeps its failed_ flag but loses its context and reads as not valid, so its
// destructor frees nothing.
Transcript::Transcript(Transcript&& other) noexcept
    : ctx_(other.ctx_), kind_(other.kind_), started_(other.started_), failed_(other.failed_) {
  other.ctx_ = nullptr;
  other.started_ = false;
}

// The self-move guard stops the context from being freed and then adopted.
Transcript& Transcript::operator=(Transcript&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    kind_ = other.kind_;
    started_ = other.started_;
    failed_ = other.failed_;
    other.ctx_ = nullptr;
    other.started_ = false;
  }
  return *this;
}

Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

// Failure is sticky: once failed_ is set, or there is no context, every later add is ignored, and
// current() and clone() then report the error.
void Transcript::add(std::span<const uint8_t> bytes) {
  if (failed_ || !ctx_) {
    failed_ = true;
    return;
  }
  if (injectedFault(CryptoCall::hash) || EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) {
    failed_ = true;
    ERR_clear_error();
  }
}

// Copies the live context into a per-thread scratch context and finalises the copy, so ctx_ keeps
// accepting add() calls; the hash after ServerHello and again after Finished can both come from
// one transcript.
Result<HashValue> Transcript::current() const {
  if (failed_ || !ctx_ || injectedFault(CryptoCall::hash)) return hashFailed();
  // The copy is finished at once; one scratch context per thread spares a
  // context allocation for each of the handshake's several looks.
  struct Scratch {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Scratch() { EVP_MD_CTX_free(ctx); }
  };
  // Allocated on a thread's first call and freed at thread exit; if that allocation failed, every
  // call on this thread fails at the null check below.
  thread_local Scratch scratch;
  EVP_MD_CTX* copy = scratch.ctx;
  HashValue h;
  unsigned int len = 0;
  const bool ok = copy && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, h.data.data(), &len) == 1;
  if (!ok) return hashFailed();
  h.size = len;
  return h;
}

// Gives an independent transcript that continues from the same state; on a copy failure, t's
// destructor frees the context it allocated.
Result<Transcript> Transcript::clone() const {
  if (failed_ || !ctx_ || injectedFault(CryptoCall::hash)) return hashFailed();
  Transcript t;
  t.kind_ = kind_;
  t.started_ = true;
  t.ctx_ = EVP_MD_CTX_new();
  if (!t.ctx_ || EVP_MD_CTX_copy_ex(t.ctx_, ctx_) != 1) return hashFailed();
  return t;
}

// HMAC and HKDF (RFC 5869 over libcrypto's HMAC)

bool computeHmac(HashKind kind, std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out) {
  // out must hold at least hashSize(kind) bytes; exactly that many are written.
  const Algorithms* a = loadedAlgorithms();
  if (!a || out.size() < hashSize(kind)) return false;
  // One keyless context per hash and thread, re-keyed for every MAC: this
  // skips duplicating a context (and its allocations) per call.
  struct Contexts {
    EVP_MAC_CTX* ctx[2] = {nullptr, nullptr};
    ~Contexts() {
      EVP_MAC_CTX_free(ctx[0]);
      EVP_MAC_CTX_free(ctx[1]);
    }
  };
  thread_local Contexts contexts;
  // Slot 0 holds the SHA-256 context, slot 1 the SHA-384 one.
  const int i = kind == HashKind::sha256 ? 0 : 1;
  EVP_MAC_CTX*& ctx = contexts.ctx[i];
  // Duplicated from the loaded template on this thread's first MAC with that hash; a failed
  // duplicate leaves the slot null and is tried again on the next call.
  if (!ctx) ctx = EVP_MAC_CTX_dup(i == 0 ? a->hmacSha256 : a->hmacSha384);
  // HMAC takes an empty key; libcrypto wants a non-null pointer for it.
  static const uint8_t none = 0;
  size_t len = 0;
  // EVP_MAC_init with a key re-keys the reused context, and an output length other than hashSize
  // counts as failure.
  if (!ctx || EVP_MAC_init(ctx, key.empty() ? &none : key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, data.data(), data.size()) != 1 || EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 ||
      len != hashSize(kind)) {
    ERR_clear_error();
    return false;
  }
  return true;
}

// Adds the fault hook in front of computeHmac and turns its false into an Error.
Result<void> hmac(HashKind kind, std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out) {
  if (injectedFault(CryptoCall::hmac) || !computeHmac(kind, key, data, out)) return Error{"tls: hmac failed"};
  return {};
}

// PRK = HMAC(salt, ikm); for SHA-384 an empty salt becomes 48 zero bytes, and the PRK is hashSize
// long.
Result<Secret> hkdfExtract(HashKind kind, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  uint8_t zeros[maxHashSize] = {};
  if (salt.empty()) salt = {zeros, hashSize(kind)};
  Secret prk;
  if (Result<void> r = hmac(kind, salt, ikm, prk.writable(hashSize(kind))); !r) return r.error();
  return prk;
}

// The longest info: an HkdfLabel with a 255-byte label and a 255-byte context.
constexpr size_t maxInfoSize = 2 + 1 + 255 + 1 + 255;

// Output is capped at 255 blocks, 8160 bytes for SHA-256 and 12240 for SHA-384; the info cap keeps
// the input inside its fixed buffer.
Result<void> hkdfExpand(HashKind kind, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                        std::span<uint8_t> out) {
  const size_t n = hashSize(kind);
  if (out.size() > 255 * n || info.size() > maxInfoSize) return Error{"tls: hkdf output or info too long"};
  // T(i) = HMAC(PRK, T(i-1) | info | i); the input never exceeds a previous
  // block, the info and the counter.
  uint8_t block[maxHashSize];
  // Sized for the largest input: one previous block, the longest info and the one-byte counter.
  uint8_t input[maxHashSize + maxInfoSize + 1];
  size_t done = 0;
  size_t prev = 0;
  Result<void> result;
  // The counter cannot wrap, since the length check allows at most 255 blocks. Example: 42 bytes
  // of SHA-256 output take all of T(1) (32 bytes, input info|01) and the first 10 bytes of T(2)
  // (input T(1)|info|02).
  for (uint8_t i = 1; done < out.size(); ++i) {
    if (prev) std::memcpy(input, block, prev);
    if (!info.empty()) std::memcpy(input + prev, info.data(), info.size());
    input[prev + info.size()] = i;
    result = hmac(kind, prk, {input, prev + info.size() + 1}, {block, n});
    if (!result) break;
    size_t take = std::min(n, out.size() - done);
    std::memcpy(out.data() + done, block, take);
    done += take;
    prev = n;
  }
  // Both buffers held key-derived bytes.
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(input, sizeof input);
  // A failed expansion leaves no partial output behind.
  if (!result) OPENSSL_cleanse(out.data(), out.size());
  return result;
}

Result<void> hkdfExpandLabel(HashKind kind, std::span<const uint8_t> secret, std::string_view label,
                             std::span<const uint8_t> context, std::span<uint8_t> out) {
  // struct { uint16 length; opaque label<7..255> = "tls13 " + Label; opaque context<0..255>; } HkdfLabel;
  static constexpr std::string_view prefix = "tls13 ";
  // "tls13 " plus the label must fit a one-byte length, so labels run to 249 characters; the
  // output length must fit in 16 bits.
  if (prefix.size() + label.size() > 255 || context.size() > 255 || out.size() > 0xffff)
    return Error{"tls: hkdf label too long"};
  uint8_t info[maxInfoSize];
  size_t n = 0;
  // Example: label "key", empty context and 16 bytes out give info 00 10 09 "tls13 key" 00, 13
  // bytes in all.
  info[n++] = static_cast<uint8_t>(out.size() >> 8);
  info[n++] = static_cast<uint8_t>(out.size());
  info[n++] = static_cast<uint8_t>(prefix.size() + label.size());
  std::memcpy(info + n, prefix.data(), prefix.size());
  n += prefix.size();
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = static_cast<uint8_t>(context.size());
  if (!context.empty()) std::memcpy(info + n, context.data(), context.size());
  n += context.size();
  return hkdfExpand(kind, secret, {info, n}, out);
}

}  // namespace lantrel::tls
