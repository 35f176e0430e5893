// Record layer, incoming side: any byte stream, fed in pieces whose sizes
// come from the input, ends in a need for more bytes, messages, data or a
// failure; never a crash or an over-read. The first byte chooses the state:
// a fresh connection (the ClientHello is awaited) or an established TLS 1.3
// connection with fixed keys.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "record_driver.h"
#include "transport/tls/record_layer.h"

using namespace lantrel::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool established = data[0] & 1;
  const size_t step = 1 + data[1] % 64 * 97;
  std::span<const uint8_t> stream(data + 2, size - 2);

  RecordLayer rl;
  if (established) {
    static const Secret secret(std::vector<uint8_t>(32, 0x5a));
    rl.setVersion(versionTls13);
    rl.installReadKeys(*findSuite13(0x1301), secret);
    rl.installWriteKeys(*findSuite13(0x1301), secret);
    rl.setHandshakeComplete();
  }
  driveRecords(
      rl, stream, step, [](std::span<const uint8_t>) {},
      [&rl] {
        RecordBuffer out;
        rl.sealKeyUpdate(out);
      });
  return 0;
}
