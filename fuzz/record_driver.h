// driveRecords: feeds a byte stream into a record layer in reads of `step`
// bytes until it ends, checking every event on the way: the record layer
// must end in a need for more bytes, messages, data, end of stream or a
// failure, never a crash, an over-read or an impossible request.
// onData sees each piece of application data; onKeyUpdate each requested
// KeyUpdate.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "transport/tls/record_layer.h"

namespace lantrel::tls {

template <typename OnData, typename OnKeyUpdate>
void driveRecords(RecordLayer& rl, std::span<const uint8_t> stream, size_t step, OnData onData,
                  OnKeyUpdate onKeyUpdate) {
  size_t fed = 0;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    ReadEvent ev = rl.read();
    switch (ev.kind) {
      case ReadEvent::Kind::needMore: {
        if (fed == stream.size()) {
          rl.endOfInput();
          ev = rl.read();
          if (ev.kind != ReadEvent::Kind::endOfStream && ev.kind != ReadEvent::Kind::failure) std::abort();
          return;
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
        onData(ev.data);
        break;
      case ReadEvent::Kind::keyUpdateRequested:
        onKeyUpdate();
        break;
      case ReadEvent::Kind::endOfStream:
      case ReadEvent::Kind::failure:
        return;
    }
  }
}

}  // namespace lantrel::tls
