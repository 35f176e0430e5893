// Session tickets: the first byte picks the entry point.
//   0: the session-state decoder; a state that decodes encodes to the same bytes.
//   1: a state that decodes is sealed under a fixed key and IV; the ticket
//      opens under the ring of two keys to exactly that state.
//   else: the input is a ticket opened under two fixed keys; a ticket that
//      opens is sealed again with its own IV and gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "transport/tls/session_ticket.h"

using namespace lantrel::tls;

namespace {

std::vector<TicketKey> fixedKeys() {
  std::vector<TicketKey> keys(2);
  for (size_t k = 0; k < keys.size(); ++k) {
    for (size_t i = 0; i < ticketKeySize; ++i) {
      keys[k].aesKey[i] = static_cast<uint8_t>(0x10 * k + i);
      keys[k].hmacKey[i] = static_cast<uint8_t>(0x80 + 0x10 * k + i);
    }
  }
  return keys;
}

RandomSource ivOf(std::span<const uint8_t> iv) {
  return [iv](std::span<uint8_t> out) {
    if (out.size() != iv.size()) return false;
    std::memcpy(out.data(), iv.data(), iv.size());
    return true;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<TicketKey> keys = fixedKeys();
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] == 0) {
    auto state = decodeSessionState(in);
    if (!state) return 0;
    auto again = encodeSessionState(*state);
    if (!again || again->size() != in.size() || std::memcmp(again->data(), in.data(), in.size()) != 0) std::abort();
  } else if (data[0] == 1) {
    static const uint8_t iv[ticketIvSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto state = decodeSessionState(in);
    if (!state) return 0;
    auto ticket = sealTicket(*state, keys[1], ivOf(iv));
    if (!ticket) std::abort();
    auto opened = openTicket(*ticket, keys);
    if (!opened || !(*opened == *state)) std::abort();
  } else {
    auto opened = openTicket(in, keys);
    if (!opened) return 0;
    bool resealed = false;
    for (const TicketKey& key : keys) {
      auto ticket = sealTicket(*opened, key, ivOf(in.first(ticketIvSize)));
      if (ticket && ticket->size() == in.size() && std::memcmp(ticket->data(), in.data(), in.size()) == 0) {
        resealed = true;
      }
    }
    if (!resealed) std::abort();
  }
  return 0;
}
