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
      case ReadEvent::Kind::applicationData:
        if (ev.data.empty() || ev.data.size() > maxPlaintext) std::abort();
        break;
      case ReadEvent::Kind::keyUpdateRequested: {
        RecordBuffer out;
        rl.sealKeyUpdate(out);
        break;
      }
      case ReadEvent::Kind::endOfStream:
      case ReadEvent::Kind::failure:
        return 0;
    }
  }
  return 0;
}
