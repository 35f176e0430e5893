#include "transport/tls/signature.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <memory>

#include "transport/tls/crypto_algorithms.h"
#include "transport/tls/crypto_faults.h"

namespace lantrel::tls {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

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

// A signing context for an ECDSA key, prepared once per thread, key and
// scheme: setting one up per handshake fetched the digest by name, looked
// up the key's signature operation and allocated contexts every time.
// ECDSA signs the message's digest, so the digest is taken with the hash
// fetched once and the prepared context signs it.
struct EcdsaSigner {
  EVP_PKEY* key = nullptr;  // kept alive by ctx while cached
  SignatureScheme scheme{};
  EVP_PKEY_CTX* ctx = nullptr;
  ~EcdsaSigner() { EVP_PKEY_CTX_free(ctx); }
};

// ecdsaDigest: the hash of the schemes that the fast path serves (the
// TLS 1.3 ones on P-256 and P-384), else null.
const EVP_MD* ecdsaDigest(SignatureScheme scheme) {
  const Algorithms* a = loadedAlgorithms();
  if (!a) return nullptr;
  if (scheme == SignatureScheme::ecdsaSecp256r1Sha256) return a->sha256;
  if (scheme == SignatureScheme::ecdsaSecp384r1Sha384) return a->sha384;
  return nullptr;
}

bool signEcdsa(EVP_PKEY* key, SignatureScheme scheme, const EVP_MD* md, std::span<const uint8_t> message,
               std::vector<uint8_t>& sig) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  thread_local EcdsaSigner signer;
  if (signer.ctx == nullptr || signer.key != key || signer.scheme != scheme) {
    EVP_PKEY_CTX_free(signer.ctx);
    signer.key = nullptr;
    signer.ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (!signer.ctx || EVP_PKEY_sign_init(signer.ctx) != 1 || EVP_PKEY_CTX_set_signature_md(signer.ctx, md) != 1) {
      EVP_PKEY_CTX_free(signer.ctx);
      signer.ctx = nullptr;
      return false;
    }
    signer.key = key;
    signer.scheme = scheme;
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  const int maxSize = EVP_PKEY_get_size(key);
  if (maxSize <= 0 || EVP_Digest(message.data(), message.size(), digest, &digestLen, md, nullptr) != 1) return false;
  sig.resize(static_cast<size_t>(maxSize));
  size_t len = sig.size();
  if (EVP_PKEY_sign(signer.ctx, sig.data(), &len, digest, digestLen) != 1) return false;
  sig.resize(len);
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> signMessage(EVP_PKEY* key, SignatureScheme scheme, std::span<const uint8_t> message) {
  std::vector<uint8_t> sig;
  bool ok = !injectedFault(CryptoCall::signing);
  if (const EVP_MD* md = ecdsaDigest(scheme); ok && md) {
    ok = signEcdsa(key, scheme, md, message, sig);
  } else if (ok) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t len = 0;
    ok = ctx && prepare(ctx.get(), key, scheme, true) &&
         EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) == 1;
      sig.resize(len);
    }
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

}  // namespace lantrel::tls
