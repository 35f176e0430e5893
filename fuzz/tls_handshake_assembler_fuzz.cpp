// Handshake-message reassembly: the input is cut into fragments (each byte
// pair gives a fragment length, then that many bytes); the messages that
// come out, joined, are exactly a prefix of the joined fragments, each with
// a length that matches its header and stays under the limit.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/tls/handshake_assembler.h"

using namespace lantrel::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HandshakeAssembler a;
  std::vector<uint8_t> joined, out;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    n = std::min(n, size - at);
    std::span<const uint8_t> fragment(data + at, n);
    at += n;
    joined.insert(joined.end(), fragment.begin(), fragment.end());
    a.add(fragment);
    for (;;) {
      auto next = a.next(data[0] & 1);
      if (next.status == HandshakeAssembler::Status::tooLong) {
        if (next.bodyLength <= next.limit) std::abort();
        return 0;
      }
      if (next.status == HandshakeAssembler::Status::needMore) break;
      if (next.message.size() != 4 + next.bodyLength || next.bodyLength > maxCertificateBody) std::abort();
      out.insert(out.end(), next.message.begin(), next.message.end());
      a.consume(next.message.size());
    }
  }
  if (out.size() + a.buffered() != joined.size()) std::abort();
  if (!std::equal(out.begin(), out.end(), joined.begin())) std::abort();
  return 0;
}
