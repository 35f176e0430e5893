// Record layer under TLS 1.2, incoming side: any byte stream, fed in pieces
// whose sizes come from the input, ends in a need for more bytes, messages,
// data or a failure; never a crash or an over-read. The first byte chooses
// the record cipher (fixed keys) and whether the connection waits for the
// client's change_cipher_spec (the end of a handshake) or is established.
// The CBC opener's masked scans over padding and MAC are the main target.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "record_driver.h"
#include "transport/tls/record_layer.h"

using namespace lantrel::tls;

namespace {

constexpr std::array<uint16_t, 5> suites = {0xc02f, 0xc030, 0xcca8, 0xc013, 0xc014};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Suite12& suite = *findSuite12(suites[data[0] % suites.size()]);
  const bool waitingForCcs = (data[0] / suites.size()) % 2 == 1;
  const size_t step = 1 + data[1] % 64 * 97;
  std::span<const uint8_t> stream(data + 2, size - 2);

  const KeyBlockLayout12 layout = keyBlockLayout(suite.cipher);
  const std::vector<uint8_t> macKey(layout.macKey, 0x5a), key(layout.key, 0x5b), iv(layout.fixedIv, 0x5c);
  RecordLayer rl;
  rl.setVersion(versionTls12);
  if (!rl.installReadKeys12(suite, {macKey, key, iv}) || !rl.installWriteKeys12(suite, {macKey, key, iv}))
    std::abort();
  if (!waitingForCcs) {
    static constexpr uint8_t ccs[] = {20, 3, 3, 0, 1, 1};
    std::memcpy(rl.inputSpace(sizeof ccs).data(), ccs, sizeof ccs);
    rl.inputReceived(sizeof ccs);
    rl.setHandshakeComplete();
  }
  driveRecords(
      rl, stream, step,
      [&rl](std::span<const uint8_t> data) {
        // Echo it: the sealing side of the same cipher.
        RecordBuffer out;
        if (rl.sealApplicationData(data, out, data.size()) != data.size()) std::abort();
      },
      [] { std::abort(); });  // KeyUpdate is TLS 1.3 only
  return 0;
}
