#include "transport/tls/signature.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <memory>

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

}  // namespace

Result<std::vector<uint8_t>> signMessage(EVP_PKEY* key, SignatureScheme scheme, std::span<const uint8_t> message) {
  MdCtxPtr md(EVP_MD_CTX_new());
  std::vector<uint8_t> sig;
  size_t len = 0;
  bool ok = md && !injectedFault(CryptoCall::signing) && prepare(md.get(), key, scheme, true) &&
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

}  // namespace lantrel::tls
