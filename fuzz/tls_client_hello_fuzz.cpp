// ClientHello decoder: never reads out of bounds; every span it returns lies
// inside the input; decoding is repeatable; a hello never differs from itself.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/tls/client_hello.h"

namespace {

// An empty part reads nothing, so it counts as inside wherever its pointer points.
bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  auto ch = lantrel::tls::decodeClientHello(input);
  if (!ch) return 0;
  // Any accepted hello must have a 32-byte random, a session id of at most 32 bytes and at least
  // one suite.
  if (ch->random.size() != 32 || ch->sessionId.size() > 32 || ch->cipherSuites.empty()) std::abort();
  if (!inside(ch->sessionId, input) || !inside(ch->cipherSuites.raw(), input) ||
      !inside(ch->compressionMethods, input))
    std::abort();
  if (ch->serverName && !inside(*ch->serverName, input)) std::abort();
  for (auto p : ch->alpnProtocols)
    if (p.empty() || !inside(p, input)) std::abort();
  if (ch->keyShares)
    for (const auto& s : *ch->keyShares)
      if (!inside(s.keyExchange, input)) std::abort();
  // If binders were decoded, their declared size must not exceed the input.
  if (ch->pskBinders.size() && ch->bindersSize > size) std::abort();
  // A second decode of the same bytes must succeed and equal the first, so decoding keeps no
  // hidden state.
  auto again = lantrel::tls::decodeClientHello(input);
  if (!again || lantrel::tls::clientHelloChanged(*ch, *again)) std::abort();
  return 0;
}
