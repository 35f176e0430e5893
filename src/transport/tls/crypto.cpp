// HmacSha1 uses libcrypto's SHA-1 functions directly (deprecated since
// OpenSSL 3.0): an EVP digest context allocates on every re-initialisation,
// and the constant-time CBC opener needs single compression-function calls.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "transport/tls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace lantrel::tls {

namespace {

// Algorithms: everything fetched from the default provider, once per
// process. Fetching by name on every use would cost a method-store lookup
// (and a lock) per record or per derivation.
struct Algorithms {
  EVP_MD* sha256 = nullptr;
  EVP_MD* sha384 = nullptr;
  EVP_CIPHER* aes128Gcm = nullptr;
  EVP_CIPHER* aes256Gcm = nullptr;
  EVP_CIPHER* chacha20Poly1305 = nullptr;
  EVP_CIPHER* aes128Cbc = nullptr;
  EVP_CIPHER* aes256Cbc = nullptr;
  EVP_MAC* hmac = nullptr;
  // Keyless HMAC contexts with their digest set; each use duplicates one,
  // which skips the digest lookup by name.
  EVP_MAC_CTX* hmacSha256 = nullptr;
  EVP_MAC_CTX* hmacSha384 = nullptr;
  bool aesHardware = false;
  bool complete = false;

  ~Algorithms() {
    EVP_MAC_CTX_free(hmacSha256);
    EVP_MAC_CTX_free(hmacSha384);
    EVP_MAC_free(hmac);
    EVP_CIPHER_free(aes128Gcm);
    EVP_CIPHER_free(aes256Gcm);
    EVP_CIPHER_free(chacha20Poly1305);
    EVP_CIPHER_free(aes128Cbc);
    EVP_CIPHER_free(aes256Cbc);
    EVP_MD_free(sha256);
    EVP_MD_free(sha384);
  }
};

bool detectAesHardware() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_AES) != 0 && (c & bit_PCLMUL) != 0;
#elif defined(__aarch64__)
  unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
  return false;
#endif
}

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

Algorithms& algorithms() {
  static Algorithms algs = [] {
    Algorithms a;
    a.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    a.sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    a.aes128Gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    a.aes256Gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    a.chacha20Poly1305 = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    a.aes128Cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    a.aes256Cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    a.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (a.hmac) {
      a.hmacSha256 = hmacTemplate(a.hmac, "SHA256");
      a.hmacSha384 = hmacTemplate(a.hmac, "SHA384");
    }
    a.aesHardware = detectAesHardware();
    a.complete = a.sha256 && a.sha384 && a.aes128Gcm && a.aes256Gcm && a.chacha20Poly1305 && a.aes128Cbc &&
                 a.aes256Cbc && a.hmacSha256 &&
                 a.hmacSha384;
    ERR_clear_error();
    return a;
  }();
  return algs;
}

// ready: the algorithms, which must all be present; a libcrypto without
// them is a broken installation that initCrypto reports at start.
const Algorithms& ready() {
  const Algorithms& a = algorithms();
  if (!a.complete) std::abort();
  return a;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const char* curveName(NamedGroup group) {
  switch (group) {
    case NamedGroup::secp256r1: return "P-256";
    case NamedGroup::secp384r1: return "P-384";
    case NamedGroup::secp521r1: return "P-521";
    default: return nullptr;
  }
}

}  // namespace

Result<void> initCrypto() {
  if (!algorithms().complete) return Error{"tls: libcrypto lacks a required algorithm"};
  return {};
}

bool aesHardware() { return algorithms().aesHardware; }

size_t hashSize(HashKind kind) { return kind == HashKind::sha256 ? 32 : 48; }

const EVP_MD* evpMd(HashKind kind) { return kind == HashKind::sha256 ? ready().sha256 : ready().sha384; }

// Secret

Secret::Secret(std::span<const uint8_t> bytes) {
  if (bytes.size() > capacity) std::abort();
  std::memcpy(data_.data(), bytes.data(), bytes.size());
  size_ = bytes.size();
}

Secret::Secret(Secret&& other) noexcept : size_(other.size_) {
  std::memcpy(data_.data(), other.data_.data(), size_);
  other.wipe();
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    size_ = other.size_;
    std::memcpy(data_.data(), other.data_.data(), size_);
    other.wipe();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

std::span<uint8_t> Secret::writable(size_t n) {
  if (n > capacity) std::abort();
  size_ = n;
  return {data_.data(), n};
}

void Secret::wipe() {
  OPENSSL_cleanse(data_.data(), data_.size());
  size_ = 0;
}

// Hashes

HashValue digest(HashKind kind, std::span<const uint8_t> in) {
  HashValue h;
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), h.data.data(), &len, evpMd(kind), nullptr) != 1) std::abort();
  h.size = len;
  return h;
}

Transcript::Transcript(HashKind kind) : ctx_(EVP_MD_CTX_new()), kind_(kind) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_, evpMd(kind), nullptr) != 1) std::abort();
}

Transcript::Transcript(Transcript&& other) noexcept : ctx_(other.ctx_), kind_(other.kind_) { other.ctx_ = nullptr; }

Transcript& Transcript::operator=(Transcript&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    kind_ = other.kind_;
    other.ctx_ = nullptr;
  }
  return *this;
}

Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

void Transcript::add(std::span<const uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) std::abort();
}

HashValue Transcript::current() const {
  MdCtxPtr copy(EVP_MD_CTX_new());
  HashValue h;
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_) != 1 || EVP_DigestFinal_ex(copy.get(), h.data.data(), &len) != 1)
    std::abort();
  h.size = len;
  return h;
}

Transcript Transcript::clone() const {
  Transcript t;
  t.kind_ = kind_;
  t.ctx_ = EVP_MD_CTX_new();
  if (!t.ctx_ || EVP_MD_CTX_copy_ex(t.ctx_, ctx_) != 1) std::abort();
  return t;
}

// HMAC and HKDF (RFC 5869 over libcrypto's HMAC)

void hmac(HashKind kind, std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out) {
  const Algorithms& a = ready();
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
  const int i = kind == HashKind::sha256 ? 0 : 1;
  EVP_MAC_CTX*& ctx = contexts.ctx[i];
  if (!ctx) ctx = EVP_MAC_CTX_dup(i == 0 ? a.hmacSha256 : a.hmacSha384);
  // HMAC takes an empty key; libcrypto wants a non-null pointer for it.
  static const uint8_t none = 0;
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx, key.empty() ? &none : key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, data.data(), data.size()) != 1 || EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 ||
      len != hashSize(kind))
    std::abort();
}

Secret hkdfExtract(HashKind kind, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  uint8_t zeros[maxHashSize] = {};
  if (salt.empty()) salt = {zeros, hashSize(kind)};
  Secret prk;
  hmac(kind, salt, ikm, prk.writable(hashSize(kind)));
  return prk;
}

void hkdfExpand(HashKind kind, std::span<const uint8_t> prk, std::span<const uint8_t> info, std::span<uint8_t> out) {
  const size_t n = hashSize(kind);
  if (out.size() > 255 * n) std::abort();
  // T(i) = HMAC(PRK, T(i-1) | info | i); the input never exceeds a previous
  // block, the info (at most a label and a context) and the counter.
  uint8_t block[maxHashSize];
  uint8_t input[maxHashSize + 512 + 1];
  if (info.size() > 512) std::abort();
  size_t done = 0;
  size_t prev = 0;
  for (uint8_t i = 1; done < out.size(); ++i) {
    if (prev) std::memcpy(input, block, prev);
    if (!info.empty()) std::memcpy(input + prev, info.data(), info.size());
    input[prev + info.size()] = i;
    hmac(kind, prk, {input, prev + info.size() + 1}, {block, n});
    size_t take = std::min(n, out.size() - done);
    std::memcpy(out.data() + done, block, take);
    done += take;
    prev = n;
  }
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(input, sizeof input);
}

void hkdfExpandLabel(HashKind kind, std::span<const uint8_t> secret, std::string_view label,
                     std::span<const uint8_t> context, std::span<uint8_t> out) {
  // struct { uint16 length; opaque label<7..255> = "tls13 " + Label; opaque context<0..255>; } HkdfLabel;
  static constexpr std::string_view prefix = "tls13 ";
  if (prefix.size() + label.size() > 255 || context.size() > 255 || out.size() > 0xffff) std::abort();
  uint8_t info[2 + 1 + 255 + 1 + 255];
  size_t n = 0;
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
  hkdfExpand(kind, secret, {info, n}, out);
}

// AEAD

size_t aeadKeySize(AeadKind kind) { return kind == AeadKind::aes128Gcm ? 16 : 32; }

Aead::Aead(Aead&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Aead& Aead::operator=(Aead&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

// EVP_CIPHER_CTX_free wipes the key schedule held by the context.
Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

bool Aead::init(AeadKind kind, bool sealing, std::span<const uint8_t> key) {
  const Algorithms& a = ready();
  const EVP_CIPHER* cipher = kind == AeadKind::aes128Gcm   ? a.aes128Gcm
                             : kind == AeadKind::aes256Gcm ? a.aes256Gcm
                                                           : a.chacha20Poly1305;
  if (key.size() != aeadKeySize(kind)) return false;
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return false;
  bool ok = EVP_CipherInit_ex2(ctx_, cipher, key.data(), nullptr, sealing ? 1 : 0, nullptr) == 1;
  ERR_clear_error();
  return ok;
}

bool Aead::begin(std::span<const uint8_t, aeadNonceSize> nonce, std::span<const uint8_t> aad) {
  int len = 0;
  // Re-initialising with only a nonce keeps the key schedule (keyed once).
  return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), -1, nullptr) == 1 &&
         EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
}

bool Aead::update(std::span<const uint8_t> in, uint8_t* out) {
  if (in.empty()) return true;
  int len = 0;
  return EVP_CipherUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) == 1 &&
         static_cast<size_t>(len) == in.size();
}

bool Aead::finishSeal(std::span<uint8_t, aeadTagSize> tag) {
  uint8_t none[1];
  int len = 0;
  return EVP_CipherFinal_ex(ctx_, none, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(aeadTagSize), tag.data()) == 1;
}

bool Aead::finishOpen(std::span<const uint8_t, aeadTagSize> tag) {
  uint8_t none[1];
  int len = 0;
  bool ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(aeadTagSize),
                                const_cast<uint8_t*>(tag.data())) == 1 &&
            EVP_CipherFinal_ex(ctx_, none, &len) == 1;
  // A tag that does not verify leaves an entry on libcrypto's error queue.
  if (!ok) ERR_clear_error();
  return ok;
}

// AES-CBC

AesCbc::~AesCbc() { EVP_CIPHER_CTX_free(ctx_); }

bool AesCbc::init(bool encrypting, std::span<const uint8_t> key) {
  const Algorithms& a = ready();
  if (key.size() != 16 && key.size() != 32) return false;
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return false;
  // TLS pads records itself (RFC 5246 6.2.3.2).
  bool ok = EVP_CipherInit_ex2(ctx_, key.size() == 16 ? a.aes128Cbc : a.aes256Cbc, key.data(), nullptr,
                               encrypting ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
  ERR_clear_error();
  return ok;
}

bool AesCbc::run(std::span<const uint8_t, blockSize> iv, std::span<const uint8_t> in, uint8_t* out) {
  if (in.size() % blockSize != 0) return false;
  int len = 0;
  // Re-initialising with only an IV keeps the key schedule.
  return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv.data(), -1, nullptr) == 1 &&
         (in.empty() || (EVP_CipherUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) == 1 &&
                         static_cast<size_t>(len) == in.size()));
}

// HMAC-SHA1

HmacSha1::~HmacSha1() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
  OPENSSL_cleanse(&work_, sizeof work_);
}

bool HmacSha1::init(std::span<const uint8_t> key) {
  if (key.size() > blockSize) return false;
  uint8_t pad[blockSize];
  for (size_t i = 0; i < blockSize; ++i) pad[i] = static_cast<uint8_t>((i < key.size() ? key[i] : 0) ^ 0x36);
  bool ok = SHA1_Init(&inner_) == 1 && SHA1_Update(&inner_, pad, blockSize) == 1;
  for (size_t i = 0; i < blockSize; ++i) pad[i] ^= 0x36 ^ 0x5c;
  ok = ok && SHA1_Init(&outer_) == 1 && SHA1_Update(&outer_, pad, blockSize) == 1 && SHA1_Init(&scratch_) == 1;
  OPENSSL_cleanse(pad, sizeof pad);
  return ok;
}

void HmacSha1::begin() { work_ = inner_; }

void HmacSha1::update(std::span<const uint8_t> in) { SHA1_Update(&work_, in.data(), in.size()); }

void HmacSha1::finish(std::span<uint8_t, size> out) {
  uint8_t innerHash[size];
  SHA1_Final(innerHash, &work_);
  work_ = outer_;
  SHA1_Update(&work_, innerHash, size);
  SHA1_Final(out.data(), &work_);
  OPENSSL_cleanse(innerHash, sizeof innerHash);
}

size_t HmacSha1::compressions(size_t length) {
  // SHA-1 hashes T bytes in floor((T + 8) / 64) + 1 blocks (the padding
  // takes a 0x80 byte and an 8-byte length). The inner hash covers the pad
  // block (done at init) and the message; the outer one the pad block
  // (done at init) and the 20-byte inner hash, which is one more call.
  const size_t inner = (blockSize + length + 8) / blockSize + 1 - 1;  // less the pad block
  const size_t outer = (blockSize + size + 8) / blockSize + 1 - 1;
  return inner + outer;
}

void HmacSha1::burn(size_t count) {
  static const uint8_t block[blockSize] = {};
  for (size_t i = 0; i < count; ++i) SHA1_Transform(&scratch_, block);
}

// Key exchange

size_t publicKeySize(NamedGroup group) {
  switch (group) {
    case NamedGroup::x25519: return 32;
    case NamedGroup::secp256r1: return 65;
    case NamedGroup::secp384r1: return 97;
    case NamedGroup::secp521r1: return 133;
    default: return 0;
  }
}

KeyShare::KeyShare(KeyShare&& other) noexcept
    : key_(other.key_), group_(other.group_), public_(other.public_), publicSize_(other.publicSize_) {
  other.key_ = nullptr;
}

KeyShare& KeyShare::operator=(KeyShare&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.key_;
    group_ = other.group_;
    public_ = other.public_;
    publicSize_ = other.publicSize_;
    other.key_ = nullptr;
  }
  return *this;
}

// EVP_PKEY_free clears the private scalar before releasing it.
KeyShare::~KeyShare() { EVP_PKEY_free(key_); }

Result<KeyShare> KeyShare::generate(NamedGroup group) {
  const size_t pubSize = publicKeySize(group);
  if (pubSize == 0) return Error{"tls: unsupported key exchange group"};
  const char* curve = curveName(group);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, curve ? "EC" : "X25519", nullptr));
  EVP_PKEY* raw = nullptr;
  bool ok = ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
            (!curve || EVP_PKEY_CTX_set_group_name(ctx.get(), curve) == 1) &&
            EVP_PKEY_keygen(ctx.get(), &raw) == 1;
  KeyShare share;
  share.key_ = raw;
  share.group_ = group;
  if (ok) {
    size_t len = 0;
    if (curve) {
      // The encoded public key of an EC key is the uncompressed point by default.
      ok = EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, share.public_.data(),
                                           share.public_.size(), &len) == 1;
    } else {
      len = share.public_.size();
      ok = EVP_PKEY_get_raw_public_key(raw, share.public_.data(), &len) == 1;
    }
    ok = ok && len == pubSize;
    share.publicSize_ = len;
  }
  ERR_clear_error();
  if (!ok) return Error{"tls: key generation failed"};
  return share;
}

Result<Secret> KeyShare::agree(std::span<const uint8_t> peerPublic) const {
  const Error invalid{"tls: invalid key share"};
  if (!key_ || peerPublic.size() != publicSize_) return invalid;
  const char* curve = curveName(group_);
  PkeyPtr peer;
  if (curve) {
    // Only the uncompressed form (RFC 8446 4.2.8.2). Decoding checks that
    // both coordinates are below the field prime and that the point lies on
    // the curve; the curves have cofactor 1, so that is full validation.
    if (peerPublic[0] != 0x04) return invalid;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(peerPublic.data()),
                                          peerPublic.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1)
      peer.reset(raw);
  } else {
    peer.reset(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peerPublic.data(), peerPublic.size()));
  }
  if (!peer) {
    ERR_clear_error();
    return invalid;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
  Secret shared;
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1 &&
            EVP_PKEY_derive(ctx.get(), nullptr, &len) == 1 && len <= Secret::capacity;
  if (ok) {
    auto out = shared.writable(len);
    ok = EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
  }
  ERR_clear_error();
  if (!ok) return invalid;
  // A low-order x25519 point gives the all-zero secret (RFC 7748 6.1).
  uint8_t any = 0;
  for (uint8_t b : shared.bytes()) any |= b;
  if (any == 0) return invalid;
  return shared;
}

// Signatures

namespace {

struct SchemeParams {
  const char* digest;  // nullptr: Ed25519 signs the message itself
  int keyType;         // EVP_PKEY_EC, EVP_PKEY_RSA or EVP_PKEY_ED25519
  bool pss;
};

bool schemeParams(SignatureScheme scheme, SchemeParams& p) {
  switch (scheme) {
    case SignatureScheme::ecdsaSecp256r1Sha256: p = {"SHA256", EVP_PKEY_EC, false}; return true;
    case SignatureScheme::ecdsaSecp384r1Sha384: p = {"SHA384", EVP_PKEY_EC, false}; return true;
    case SignatureScheme::ecdsaSecp521r1Sha512: p = {"SHA512", EVP_PKEY_EC, false}; return true;
    case SignatureScheme::ecdsaSha1: p = {"SHA1", EVP_PKEY_EC, false}; return true;
    case SignatureScheme::rsaPssRsaeSha256: p = {"SHA256", EVP_PKEY_RSA, true}; return true;
    case SignatureScheme::rsaPssRsaeSha384: p = {"SHA384", EVP_PKEY_RSA, true}; return true;
    case SignatureScheme::rsaPssRsaeSha512: p = {"SHA512", EVP_PKEY_RSA, true}; return true;
    case SignatureScheme::rsaPkcs1Sha256: p = {"SHA256", EVP_PKEY_RSA, false}; return true;
    case SignatureScheme::rsaPkcs1Sha384: p = {"SHA384", EVP_PKEY_RSA, false}; return true;
    case SignatureScheme::rsaPkcs1Sha512: p = {"SHA512", EVP_PKEY_RSA, false}; return true;
    case SignatureScheme::rsaPkcs1Sha1: p = {"SHA1", EVP_PKEY_RSA, false}; return true;
    case SignatureScheme::ed25519: p = {nullptr, EVP_PKEY_ED25519, false}; return true;
    default: return false;
  }
}

// prepare: a digest-sign or digest-verify context for the scheme.
bool prepare(EVP_MD_CTX* md, EVP_PKEY* key, SignatureScheme scheme, bool signing) {
  SchemeParams p;
  if (!schemeParams(scheme, p) || EVP_PKEY_get_base_id(key) != p.keyType) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  int ok = signing ? EVP_DigestSignInit_ex(md, &pctx, p.digest, nullptr, nullptr, key, nullptr)
                   : EVP_DigestVerifyInit_ex(md, &pctx, p.digest, nullptr, nullptr, key, nullptr);
  if (ok != 1) return false;
  if (p.keyType == EVP_PKEY_RSA) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, p.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) != 1) return false;
    // RFC 8446 4.2.3: the salt is as long as the digest; MGF1 uses the same digest.
    if (p.pss && (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
                  EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, p.digest, nullptr) != 1))
      return false;
  }
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> signMessage(EVP_PKEY* key, SignatureScheme scheme, std::span<const uint8_t> message) {
  MdCtxPtr md(EVP_MD_CTX_new());
  std::vector<uint8_t> sig;
  size_t len = 0;
  bool ok = md && prepare(md.get(), key, scheme, true) &&
            EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) == 1;
    sig.resize(len);
  }
  ERR_clear_error();
  if (!ok) return Error{"tls: signing failed"};
  return sig;
}

bool verifySignature(EVP_PKEY* key, SignatureScheme scheme, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) {
  MdCtxPtr md(EVP_MD_CTX_new());
  bool ok = md && prepare(md.get(), key, scheme, false) &&
            EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

// Random

Result<void> randomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    ERR_clear_error();
    return Error{"tls: random source failed"};
  }
  return {};
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lantrel::tls
