// The TLS endpoint's cryptography: a thin layer over libcrypto, one file a
// concept (secret.h, hash.h, ciphers.h, hmac_sha1.h, key_share.h,
// signature.h, random.h). Every algorithm is fetched once per process;
// per-connection cipher contexts are keyed once, so protecting a record
// costs only the cipher call. Whatever libcrypto can fail at run time
// (allocation, a provider) comes back as an error, never an abort; the
// calls a handshake makes go through the seam of crypto_faults.h.
#pragma once

#include "transport/result.h"
#include "transport/tls/ciphers.h"
#include "transport/tls/hash.h"
#include "transport/tls/hmac_sha1.h"
#include "transport/tls/key_share.h"
#include "transport/tls/random.h"
#include "transport/tls/secret.h"
#include "transport/tls/signature.h"

namespace lantrel::tls {

// initCrypto: fetches every algorithm and decides the AES hardware flag.
// Safe to call from any thread, any number of times; the first call does the
// work. Returns an error when libcrypto lacks an algorithm.
Result<void> initCrypto();

// aesHardware: the processor has both AES instructions and carry-less
// multiplication (AES-NI and PCLMULQDQ on x86-64), decided once.
bool aesHardware();

}  // namespace lantrel::tls
