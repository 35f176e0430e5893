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
  size_t fed = 0;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    ReadEvent ev = rl.read();
    switch (ev.kind) {
      case ReadEvent::Kind::needMore: {
        if (fed == stream.size()) {
          rl.endOfInput();
          ev = rl.read();
          if (ev.kind != ReadEvent::Kind::endOfStream && ev.kind != ReadEvent::Kind::failure) std::abort();
          return 0;
        }
        if (ev.need <= rl.inputBuffered() || ev.need > inputCapacity) std::abort();
        const size_t n = std::min(step, stream.size() - fed);
        auto space = rl.inputSpace(ev.need);
        const size_t take = std::min(n, space.size());
        std::memcpy(space.data(), stream.data() + fed, take);
        rl.inputReceived(take);
        fed += take;
        break;
      }
      case ReadEvent::Kind::handshakeMessage:
        if (ev.message.bytes.size() != 4 + ev.message.body.size()) std::abort();
        break;
      case ReadEvent::Kind::applicationData: {
        if (ev.data.empty() || ev.data.size() > maxPlaintext) std::abort();
        // Echo it: the sealing side of the same cipher.
        RecordBuffer out;
        if (rl.sealApplicationData(ev.data, out, ev.data.size()) != ev.data.size()) std::abort();
        break;
      }
      case ReadEvent::Kind::keyUpdateRequested:  // TLS 1.3 only
        std::abort();
      case ReadEvent::Kind::endOfStream:
      case ReadEvent::Kind::failure:
        return 0;
    }
  }
  return 0;
}
