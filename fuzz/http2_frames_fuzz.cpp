// HTTP/2 frames: the input is a sequence of frames. Each header is checked,
// each payload parsed; parsed fields stay inside the payload, writers give
// back the bytes they were parsed from, and header blocks go through the
// block rules with a real HPACK decoder.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "transport/http2/frame.h"
#include "transport/http2/header_block.h"

using namespace lantrel::http2;

namespace {

// True when part is empty, whatever its pointer, or when its bytes lie wholly within whole's; used
// to show parsed spans point into the frame's own payload.
bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Aborting turns any broken rule into a crash the fuzzer records.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  lantrel::hpack::Decoder decoder;
  HeaderBlockReader block(decoder);
  bool inBlock = false;
  // Frames are taken from the front of the input; fewer leftover bytes than a frame header are
  // ignored.
  while (in.size() >= frameHeaderLength) {
    FrameHeader h = parseFrameHeader(in.first<frameHeaderLength>());
    // Whatever the input, the parsed stream id must come back with its top bit clear.
    check((h.streamId & 0x80000000u) == 0);
    // Lengths are capped for the fuzzer as the connection caps them.
    const size_t length = std::min<size_t>(h.length, in.size() - frameHeaderLength);
    // The header's length is clipped to the bytes left, so parseFrame sees a payload that exists:
    // a header claiming 100 with 40 bytes left becomes 40.
    h.length = static_cast<uint32_t>(length);
    std::span<const uint8_t> payload = in.subspan(frameHeaderLength, length);
    in = in.subspan(frameHeaderLength + length);

    ParsedFrame p = parseFrame(h, payload);
    const FaultAction a = faultAction(p.fault);
    // A fault handled at stream scope must always carry protocolError.
    check(p.fault == FrameFault::none || a.scope != ErrorScope::stream || a.code == ErrorCode::protocolError);
    std::vector<uint8_t> out;
    std::visit(
        [&](const auto& f) {
          using T = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<T, DataFrame>) {
            check(inside(f.data, payload) && f.data.size() <= length);
          } else if constexpr (std::is_same_v<T, HeadersFrame>) {
            check(inside(f.fragment, payload));
            // A block starts only for a HEADERS frame with no fault or with priorityOnItself.
            if (p.fault == FrameFault::none || p.fault == FrameFault::priorityOnItself) {
              block.begin();
              BlockStatus s = block.feed(f.fragment, f.endHeaders, false);
              // inBlock decides whether later CONTINUATION frames are fed; one arriving outside a
              // block is only bounds-checked.
              inBlock = s == BlockStatus::needContinuation;
              if (s == BlockStatus::complete) {
                size_t total = 0;
                // Each field counts name plus value plus 32 octets, so a field "a" with value "bc"
                // adds 35.
                for (const auto& field : block.fields()) total += field.name.size() + field.value.size() + 32;
                check(total <= maxHeaderListSize);
              }
            }
          } else if constexpr (std::is_same_v<T, ContinuationFrame>) {
            check(inside(f.fragment, payload));
            if (inBlock) inBlock = block.feed(f.fragment, f.endHeaders, true) == BlockStatus::needContinuation;
          } else if constexpr (std::is_same_v<T, SettingsFrame>) {
            // Each setting takes exactly six raw bytes.
            check(f.count() <= maxSettingsPerFrame && f.raw.size() == f.count() * 6);
            if (!f.ack) {
              std::vector<Setting> all;
              for (size_t i = 0; i < f.count(); ++i) all.push_back(f.at(i));
              appendSettings(out, all);
              // Skipping the writer's frame header, the re-serialized settings must equal the
              // original payload byte for byte.
              check(std::equal(out.begin() + frameHeaderLength, out.end(), payload.begin(), payload.end()));
            }
          } else if constexpr (std::is_same_v<T, PingFrame>) {
            appendPing(out, f.ack, f.data);
            check(std::equal(out.begin() + frameHeaderLength, out.end(), payload.begin(), payload.end()));
          } else if constexpr (std::is_same_v<T, RstStreamFrame>) {
            appendRstStream(out, h.streamId, f.code);
            check(std::equal(out.begin() + frameHeaderLength, out.end(), payload.begin(), payload.end()));
          } else if constexpr (std::is_same_v<T, GoAwayFrame>) {
            // Debug data is all that follows the eight fixed bytes of GOAWAY.
            check(inside(f.debugData, payload) && f.debugData.size() + 8 == length);
          } else if constexpr (std::is_same_v<T, WindowUpdateFrame>) {
            // The increment must fit in 31 bits.
            check(f.increment <= 0x7fffffffu);
          }
        },
        p.frame);
  }
  return 0;
}
