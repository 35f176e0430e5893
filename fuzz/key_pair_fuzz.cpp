// Key-pair decoding: the input is split at the first NUL byte into the
// certificate file and the key file; decoding must end in a value or one
// message, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/keypair/key_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  std::string_view cert = all.substr(0, nul), key = nul == std::string_view::npos ? "" : all.substr(nul + 1);
  auto kp = lantrel::keyPairFromPem(cert, key);
  if (!kp && kp.error().message.empty()) std::abort();
  if (kp && (kp->chain.empty() || !kp->leaf || !kp->privateKey)) std::abort();
  return 0;
}
