/*
 * Loads the server's certificate chain and private key from PEM text and checks that they belong
 * together. loadKeyPair reads both files with readWholeFile and hands their contents to
 * keyPairFromPem. That function collects CERTIFICATE blocks, picks the first private-key block,
 * decodes the leaf with decodeLeaf and the key with decodePrivateKey, then has matchKey compare
 * the key with the leaf's public key before recording the key type and size details. The first
 * failure ends the load and returns one message. OpenSSL's per-thread error queue is cleared after
 * each step that may fail, so later calls do not see stale entries.
 */
#include "transport/keypair/key_pair.h"

// The EC_KEY accessors are deprecated in OpenSSL 3 but remain the plainest way
// to recompute a public point from the private scalar.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cerrno>

#include "transport/keypair/pem.h"
#include "transport/system_error.h"

namespace lantrel {

namespace {

// Deleter so that BIGNUM values fetched from a key are freed on every return path.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Formats skipped PEM types for error messages: {"RSA PRIVATE KEY", "X"} becomes "[RSA PRIVATE KEY
// X]", and an empty list gives "[]".
std::string typeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out.push_back(' ');
    out += types[i];
  }
  out.push_back(']');
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The leading blank in " PRIVATE KEY" accepts types such as "EC PRIVATE KEY" but not a type like
// "XPRIVATE KEY".
bool isKeyType(std::string_view type) { return type == "PRIVATE KEY" || endsWith(type, " PRIVATE KEY"); }

Result<X509Ptr> decodeLeaf(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  // d2i_X509 advances p past what it consumed, and the check below compares p with the buffer's
  // end to reject trailing bytes.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!cert) return Error{"x509: malformed certificate"};
  if (p != der.data() + der.size()) return Error{"x509: trailing data"};
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  // A serial number encoded as a negative integer is refused even though the certificate parsed.
  if (serial && ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) return Error{"x509: negative serial number"};
  // A null public key here means the certificate's key could not be decoded.
  if (!X509_get0_pubkey(cert.get())) {
    ERR_clear_error();
    return Error{"x509: malformed public key"};
  }
  return cert;
}

bool usableType(int id) { return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519; }

// decodePrivateKey: PKCS #1, then PKCS #8, then SEC 1; the block type does
// not choose the encoding.
Result<PkeyPtr> decodePrivateKey(const std::vector<uint8_t>& der) {
  const long len = static_cast<long>(der.size());
  {
    const unsigned char* p = der.data();
    // First attempt, PKCS #1 RSA. It is accepted only when the whole buffer is consumed and both
    // the private and pairwise checks pass; any failure falls through to PKCS #8.
    PkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (key && p == der.data() + der.size() && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
      // A key whose values are inconsistent does not count as decoded.
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
      bool good = ctx && EVP_PKEY_private_check(ctx) == 1 && EVP_PKEY_pairwise_check(ctx) == 1;
      EVP_PKEY_CTX_free(ctx);
      ERR_clear_error();
      if (good) return key;
    }
    ERR_clear_error();
  }
  {
    const unsigned char* p = der.data();
    // The info structure is freed on both branches. A PKCS #8 wrapper that decodes to a type other
    // than RSA, EC or Ed25519 ends the search with an error instead of trying SEC 1.
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info && p == der.data() + der.size()) {
      PkeyPtr key(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
      ERR_clear_error();
      if (key) {
        if (!usableType(EVP_PKEY_get_base_id(key.get())))
          return Error{"tls: found unknown private key type in PKCS#8 wrapping"};
        return key;
      }
    } else if (info) {
      PKCS8_PRIV_KEY_INFO_free(info);
    }
    ERR_clear_error();
  }
  {
    const unsigned char* p = der.data();
    // Last attempt, a SEC 1 EC key, again accepted only when the whole buffer is consumed.
    PkeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    ERR_clear_error();
    if (key && p == der.data() + der.size() && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC) return key;
  }
  return Error{"tls: failed to parse private key"};
}

// A missing parameter yields an empty pointer, which matchKey treats as a mismatch.
BnPtr bnParam(const EVP_PKEY* k, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(k, name, &b);
  ERR_clear_error();
  return BnPtr(b);
}

// ecPointMatches: the point computed from the private scalar equals the
// leaf's public point (a public key stored inside the key encoding is not used).
bool ecPointMatches(EVP_PKEY* leafKey, EVP_PKEY* key) {
  const EC_KEY* pubEc = EVP_PKEY_get0_EC_KEY(leafKey);
  const EC_KEY* privEc = EVP_PKEY_get0_EC_KEY(key);
  if (!pubEc || !privEc) return false;
  const EC_GROUP* group = EC_KEY_get0_group(pubEc);
  const EC_GROUP* keyGroup = EC_KEY_get0_group(privEc);
  const BIGNUM* scalar = EC_KEY_get0_private_key(privEc);
  const EC_POINT* pub = EC_KEY_get0_public_key(pubEc);
  if (!group || !keyGroup || !scalar || !pub) return false;
  if (EC_GROUP_cmp(group, keyGroup, nullptr) != 0) return false;
  EC_POINT* computed = EC_POINT_new(group);
  // With a null point argument, EC_POINT_mul multiplies the group generator by the scalar. The
  // product is compared with the leaf's point only after the group check above.
  bool ok = computed && EC_POINT_mul(group, computed, scalar, nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_cmp(group, computed, pub, nullptr) == 0;
  EC_POINT_free(computed);
  ERR_clear_error();
  return ok;
}

bool ed25519Matches(EVP_PKEY* leafKey, EVP_PKEY* key) {
  // Ed25519 raw keys are 32 bytes. The public key is derived again from the private seed rather
  // than read from the key object.
  uint8_t priv[32], leafPub[32], derived[32];
  size_t privLen = sizeof priv, leafLen = sizeof leafPub, derivedLen = sizeof derived;
  if (EVP_PKEY_get_raw_private_key(key, priv, &privLen) != 1 ||
      EVP_PKEY_get_raw_public_key(leafKey, leafPub, &leafLen) != 1) {
    ERR_clear_error();
    return false;
  }
  PkeyPtr fresh(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv, privLen));
  // The copied private bytes are wiped once the new key holds them. CRYPTO_memcmp below compares
  // in constant time.
  OPENSSL_cleanse(priv, sizeof priv);
  bool ok = fresh && EVP_PKEY_get_raw_public_key(fresh.get(), derived, &derivedLen) == 1 &&
            derivedLen == leafLen && CRYPTO_memcmp(derived, leafPub, leafLen) == 0;
  ERR_clear_error();
  return ok;
}

Result<void> matchKey(X509* leaf, EVP_PKEY* key) {
  EVP_PKEY* leafKey = X509_get0_pubkey(leaf);
  // The leaf's algorithm chooses the check. A key of another algorithm is reported as a type
  // mismatch, separately from a key of the same type that does not fit.
  const int leafType = EVP_PKEY_get_base_id(leafKey), keyType = EVP_PKEY_get_base_id(key);
  const Error typeMismatch{"tls: private key type does not match public key type"};
  const Error mismatch{"tls: private key does not match public key"};
  switch (leafType) {
    case EVP_PKEY_RSA: {
      if (keyType != EVP_PKEY_RSA) return typeMismatch;
      // RSA pairs are matched by modulus alone.
      BnPtr a = bnParam(leafKey, OSSL_PKEY_PARAM_RSA_N), b = bnParam(key, OSSL_PKEY_PARAM_RSA_N);
      if (!a || !b || BN_cmp(a.get(), b.get()) != 0) return mismatch;
      return {};
    }
    case EVP_PKEY_EC:
      if (keyType != EVP_PKEY_EC) return typeMismatch;
      if (!ecPointMatches(leafKey, key)) return mismatch;
      return {};
    case EVP_PKEY_ED25519:
      if (keyType != EVP_PKEY_ED25519) return typeMismatch;
      if (!ed25519Matches(leafKey, key)) return mismatch;
      return {};
    default:
      return Error{"tls: unknown public key algorithm"};
  }
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs started with exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"open " + path + ": " + errnoText(errno)};
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried. errno is saved before close, since close may
      // overwrite it.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error{"read " + path + ": " + errnoText(err)};
    }
    // Zero bytes read means end of file, so an empty file yields an empty string rather than an
    // error.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<KeyPair> keyPairFromPem(std::string_view certPem, std::string_view keyPem) {
  KeyPair kp;
  std::vector<std::string> skipped;
  // CERTIFICATE blocks join the chain in file order, so the first one becomes the leaf. Other
  // block types are only remembered for the error message.
  for (auto& block : scanPem(certPem)) {
    if (block.type == "CERTIFICATE") kp.chain.push_back(std::move(block.bytes));
    else skipped.push_back(block.type);
  }
  if (kp.chain.empty()) {
    if (skipped.empty()) return Error{"tls: failed to find any PEM data in certificate input"};
    // A lone private-key block in the certificate input suggests the two inputs were swapped.
    if (skipped.size() == 1 && endsWith(skipped[0], "PRIVATE KEY"))
      return Error{"tls: failed to find certificate PEM data in certificate input, but did find a private key; "
                   "PEM inputs may have been switched"};
    return Error{"tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of "
                 "the following types: " + typeList(skipped)};
  }

  skipped.clear();
  const PemBlock* keyBlock = nullptr;
  // keyBlocks stays alive until the function returns, which keeps keyBlock, a pointer into it,
  // valid. Only the first matching block is used.
  auto keyBlocks = scanPem(keyPem);
  for (const auto& block : keyBlocks) {
    if (isKeyType(block.type)) {
      keyBlock = &block;
      break;
    }
    skipped.push_back(block.type);
  }
  if (!keyBlock) {
    if (skipped.empty()) return Error{"tls: failed to find any PEM data in key input"};
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE")
      return Error{"tls: found a certificate rather than a key in the PEM for the private key"};
    return Error{"tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
                 "blocks of the following types: " + typeList(skipped)};
  }

  // Only the chain's first entry is decoded here; the rest stay as raw DER.
  auto leaf = decodeLeaf(kp.chain.front());
  if (!leaf) return leaf.error();
  auto key = decodePrivateKey(keyBlock->bytes);
  if (!key) return key.error();
  if (auto m = matchKey(leaf->get(), key->get()); !m) return m.error();

  kp.leaf = std::move(*leaf);
  kp.privateKey = std::move(*key);
  // decodePrivateKey and matchKey let only RSA, EC and Ed25519 keys reach this point, so the
  // default case is Ed25519.
  switch (EVP_PKEY_get_base_id(kp.privateKey.get())) {
    case EVP_PKEY_RSA:
      kp.keyType = KeyType::rsa;
      // For RSA, EVP_PKEY_get_size is the modulus length in bytes, e.g. 256 for a 2048-bit key.
      kp.rsaModulusBytes = static_cast<size_t>(EVP_PKEY_get_size(kp.privateKey.get()));
      break;
    case EVP_PKEY_EC: {
      kp.keyType = KeyType::ecdsa;
      const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(kp.privateKey.get());
      // curveNid stays 0 when no EC_KEY is available.
      kp.curveNid = ec ? EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) : 0;
      break;
    }
    default:
      kp.keyType = KeyType::ed25519;
  }
  return kp;
}

Result<KeyPair> loadKeyPair(const std::string& certPath, const std::string& keyPath) {
  // The certificate file is read first, so when both files fail, the certificate's error is
  // reported.
  auto cert = readWholeFile(certPath);
  if (!cert) return cert.error();
  auto key = readWholeFile(keyPath);
  if (!key) return key.error();
  return keyPairFromPem(*cert, *key);
}

}  // namespace lantrel
