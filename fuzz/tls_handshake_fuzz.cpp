// The server handshake over bytes: the input is everything a client sends,
// cut into reads of sizes taken from its first byte. Every TLS 1.2 message
// the server decodes (ClientHello, ClientKeyExchange, change_cipher_spec,
// Finished) and the TLS 1.3 ones are reached; the handshake must end in
// done, a failure or a need for more bytes, never a crash or an over-read.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "transport/tls/record_layer.h"
#include "transport/tls/server_handshake.h"

using namespace lantrel;
using namespace lantrel::tls;

namespace {

// A P-256 key made once; the chain is only sent, never parsed, so any
// bytes will do.
const KeyPair& testKey() {
  static KeyPair* key = [] {
    auto* k = new KeyPair;
    k->keyType = KeyType::ecdsa;
    k->curveNid = NID_X9_62_prime256v1;
    k->privateKey.reset(EVP_EC_gen("P-256"));
    k->chain = {std::vector<uint8_t>(300, 0x30)};
    if (!k->privateKey || !initCrypto()) std::abort();
    return k;
  }();
  return *key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 32 * 61;
  std::span<const uint8_t> stream(data + 1, size - 1);

  RecordLayer records;
  HandshakeConfig config;
  config.keyPair = &testKey();
  config.aesHardware = true;
  ServerHandshake hs(records, config);
  size_t fed = 0;
  for (int rounds = 0; rounds < 10000; ++rounds) {
    switch (hs.advance()) {
      case Wait::readMessage: {
        for (bool got = false; !got;) {
          ReadEvent ev = records.read();
          switch (ev.kind) {
            case ReadEvent::Kind::needMore: {
              if (fed == stream.size()) return 0;
              auto space = records.inputSpace(ev.need);
              const size_t take = std::min({step, stream.size() - fed, space.size()});
              std::memcpy(space.data(), stream.data() + fed, take);
              records.inputReceived(take);
              fed += take;
              break;
            }
            case ReadEvent::Kind::handshakeMessage:
              hs.receive(ev.message);
              got = true;
              break;
            default:
              return 0;
          }
        }
        break;
      }
      case Wait::flush:
        if (records.output().empty()) std::abort();
        records.outputWritten();
        break;
      case Wait::done:
        if (!records.handshakeComplete()) std::abort();
        return 0;
      case Wait::error:
        if (hs.failure().message.empty()) std::abort();
        return 0;
    }
  }
  std::abort();
}
