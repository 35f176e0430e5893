#include "transport/tls/key_share.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <array>
#include <memory>
#include <span>

#include "transport/tls/crypto_faults.h"
#include "transport/tls/random.h"

namespace lantrel::tls {

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

const char* curveName(NamedGroup group) {
  switch (group) {
    case NamedGroup::secp256r1: return "P-256";
    case NamedGroup::secp384r1: return "P-384";
    case NamedGroup::secp521r1: return "P-521";
    default: return nullptr;
  }
}

// X25519 objects kept per thread. Making a key from raw bytes looks up
// X25519's key management by name and builds a context each time; the
// from-data context is prepared once instead. The peer's public key goes
// into one key object, replaced for each agreement: the agreement sets it
// and derives without suspending, and its derivation context, the only
// other holder, is freed before it returns.
struct X25519Objects {
  PkeyCtxPtr fromData;
  PkeyPtr peer;
};

X25519Objects& x25519Objects() {
  thread_local X25519Objects objects;
  return objects;
}

// x25519FromPrivate: the key pair of a 32-byte private key, or null.
EVP_PKEY* x25519FromPrivate(std::span<uint8_t, 32> priv) {
  X25519Objects& o = x25519Objects();
  if (!o.fromData) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    o.fromData = std::move(ctx);
  }
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, priv.data(), priv.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(o.fromData.get(), &key, EVP_PKEY_KEYPAIR, params) != 1) return nullptr;
  return key;
}

// x25519Peer: the thread's peer key, now holding peerPublic, with a
// reference of its own for the caller; null if the key cannot hold it.
PkeyPtr x25519Peer(std::span<const uint8_t> peerPublic) {
  X25519Objects& o = x25519Objects();
  if (!o.peer) {
    o.peer.reset(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peerPublic.data(), peerPublic.size()));
    if (!o.peer) return {};
  } else if (EVP_PKEY_set_octet_string_param(o.peer.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, peerPublic.data(),
                                             peerPublic.size()) != 1) {
    return {};
  }
  if (EVP_PKEY_up_ref(o.peer.get()) != 1) return {};
  return PkeyPtr(o.peer.get());
}

}  // namespace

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
  if (injectedFault(CryptoCall::keyGeneration)) return Error{"tls: key generation failed"};
  EVP_PKEY* raw = nullptr;
  bool ok;
  if (curve) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    ok = ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_group_name(ctx.get(), curve) == 1 &&
         EVP_PKEY_keygen(ctx.get(), &raw) == 1;
  } else {
    // An X25519 private key is any 32 random bytes (RFC 7748 §5 clamps them
    // when they are used); taking them from the random source spares a key
    // generation context and a DRBG call per handshake.
    std::array<uint8_t, 32> priv;
    ok = static_cast<bool>(randomBytes(priv));
    if (ok) raw = x25519FromPrivate(priv);
    OPENSSL_cleanse(priv.data(), priv.size());
    ok = ok && raw;
  }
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
    peer = x25519Peer(peerPublic);
  }
  if (!peer) {
    ERR_clear_error();
    return invalid;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
  Secret shared;
  size_t len = 0;
  bool ok = ctx && !injectedFault(CryptoCall::keyAgreement) && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1 &&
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

}  // namespace lantrel::tls
