// The seam for failing libcrypto on purpose. Every call a handshake makes
// that can fail at run time (the random source, hashing, HMAC, cipher and
// MAC keying, key generation and agreement, signing, ticket sealing) asks
// injectedFault first, so a test can count those calls in one handshake
// and then fail each in turn. The product never installs an injector: the
// cost is one thread-local load and a branch per call.
#pragma once

#include <cstdint>

namespace lantrel::tls {

// CryptoCall: the kind of call being made, for an injector that wants to
// report or select by kind.
enum class CryptoCall : uint8_t {
  random,
  hash,
  hmac,
  cipherKey,
  keyGeneration,
  keyAgreement,
  signing,
};

// FaultInjector: told of every call on its thread; fail returns true to make
// that call fail as libcrypto's own failure would.
class FaultInjector {
 public:
  virtual ~FaultInjector() = default;
  virtual bool fail(CryptoCall call) = 0;
};

namespace detail {
inline constinit thread_local FaultInjector* faultInjector = nullptr;
}  // namespace detail

// injectedFault: true when this thread's injector fails this call; false
// (always, in the product) without one.
inline bool injectedFault(CryptoCall call) {
  FaultInjector* injector = detail::faultInjector;
  return injector != nullptr && injector->fail(call);
}

// ScopedFaultInjector: installs an injector on the calling thread for its
// lifetime; the previous one comes back afterwards.
class ScopedFaultInjector {
 public:
  explicit ScopedFaultInjector(FaultInjector& injector) : previous_(detail::faultInjector) {
    detail::faultInjector = &injector;
  }
  ~ScopedFaultInjector() { detail::faultInjector = previous_; }
  ScopedFaultInjector(const ScopedFaultInjector&) = delete;
  ScopedFaultInjector& operator=(const ScopedFaultInjector&) = delete;

 private:
  FaultInjector* previous_;
};

}  // namespace lantrel::tls
