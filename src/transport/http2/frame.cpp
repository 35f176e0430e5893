/*
 * Decodes and encodes HTTP/2 frames. parseFrameHeader reads the fixed header (a 24-bit length,
 * type, flags and a 32-bit stream id, 9 octets) and masks off undefined flags. parseFrame then
 * checks the payload against its type and returns a ParsedFrame whose FrameFault says what was
 * wrong. faultAction turns that fault into a scope and an error code for the caller. The append
 * functions write outgoing frames onto the end of a byte vector.
 */
#include "transport/http2/frame.h"

#include <cstdio>

#include "transport/byte_reader.h"
#include "transport/byte_writer.h"

namespace lantrel::http2 {

namespace {

// definedFlags: the flag bits each known type defines. parseFrameHeader ANDs the received flags
// with these, so later has() checks never see undefined bits. Unknown types keep all eight bits
// (0xff).
uint8_t definedFlags(FrameType t) {
  switch (t) {
    case FrameType::data: return flag::endStream | flag::padded;
    case FrameType::headers: return flag::endStream | flag::endHeaders | flag::padded | flag::priority;
    case FrameType::settings: return flag::ack;
    case FrameType::pushPromise: return flag::endHeaders | flag::padded;
    case FrameType::ping: return flag::ack;
    case FrameType::continuation: return flag::endHeaders;
    case FrameType::priority:
    case FrameType::rstStream:
    case FrameType::goAway:
    case FrameType::windowUpdate: return 0;
    default: return 0xff;
  }
}

// Clears the reserved top bit of stream ids, dependencies, GOAWAY last-stream ids and window
// increments, both when read and when written.
constexpr uint32_t streamIdMask = 0x7fffffff;

// A result that carries only the fault, with an empty UnknownFrame in place of a frame.
ParsedFrame fault(FrameFault f) {
  return ParsedFrame{f, UnknownFrame{}};
}

// stripPadding: applies the PADDED flag (RFC 9113 sections 6.1, 6.2): the
// first octet gives the padding at the end. tooShort when the octet itself
// is missing, padTooLong when the padding would reach past the payload.
enum class Pad { ok, tooShort, padTooLong };
// Reads only the pad-length octet; the callers compare it with what is left. Example: a PADDED
// DATA payload of 5 octets with pad length 10 leaves 4 octets after this octet, so 10 > 4 gives
// dataPadTooLong.
Pad readPadLength(ByteReader& r, bool padded, uint8_t& padLength) {
  padLength = 0;
  if (!padded) return Pad::ok;
  if (!r.u8(padLength)) return Pad::tooShort;
  return Pad::ok;
}

// Callers make sure 5 octets remain. The top bit of the 32-bit word is the exclusive flag, the
// other 31 bits are the dependency, and a weight octet follows.
Priority readPriority(ByteReader& r) {
  uint32_t dep = 0;
  uint8_t weight = 0;
  r.u32(dep);
  r.u8(weight);
  return Priority{dep & streamIdMask, (dep & 0x80000000u) != 0, weight};
}

// The returned data is a view into payload without its padding, so it is valid only while the
// caller's payload buffer is.
ParsedFrame parseData(const FrameHeader& h, ByteReader r) {
  if (h.streamId == 0) return fault(FrameFault::dataOnStreamZero);
  uint8_t pad = 0;
  if (readPadLength(r, h.has(flag::padded), pad) == Pad::tooShort) return fault(FrameFault::tooShortForFlags);
  if (pad > r.size()) return fault(FrameFault::dataPadTooLong);
  return ParsedFrame{FrameFault::none, DataFrame{r.rest().first(r.size() - pad), h.has(flag::endStream)}};
}

// The order follows the wire layout: pad length, then the optional 5 priority octets, then the
// padding check against whatever is left after both.
ParsedFrame parseHeaders(const FrameHeader& h, ByteReader r) {
  if (h.streamId == 0) return fault(FrameFault::headersOnStreamZero);
  uint8_t pad = 0;
  if (readPadLength(r, h.has(flag::padded), pad) == Pad::tooShort) return fault(FrameFault::tooShortForFlags);
  HeadersFrame f;
  f.endStream = h.has(flag::endStream);
  f.endHeaders = h.has(flag::endHeaders);
  if (h.has(flag::priority)) {
    // 4 octets of dependency plus 1 of weight.
    if (r.size() < 5) return fault(FrameFault::tooShortForFlags);
    f.priority = readPriority(r);
  }
  // This fault carries the flags and priority but no fragment, and faultAction treats it at stream
  // scope.
  if (pad > r.size()) return ParsedFrame{FrameFault::headersPadTooLong, f};
  f.fragment = r.rest().first(r.size() - pad);
  // The block must still be decoded to keep the HPACK tables in step, so
  // this fault comes with the frame filled in.
  if (f.priority && f.priority->dependency == h.streamId) return ParsedFrame{FrameFault::priorityOnItself, f};
  return ParsedFrame{FrameFault::none, f};
}

// An ACK must be empty. Otherwise the payload is whole 6-octet entries (a 16-bit id and a 32-bit
// value), so a 13-octet payload fails with settingsSize.
ParsedFrame parseSettings(const FrameHeader& h, ByteReader r) {
  if (h.streamId != 0) return fault(FrameFault::settingsOnStream);
  SettingsFrame f;
  f.ack = h.has(flag::ack);
  if (f.ack) {
    if (h.length != 0) return fault(FrameFault::settingsAckWithPayload);
    return ParsedFrame{FrameFault::none, f};
  }
  if (h.length % 6 != 0) return fault(FrameFault::settingsSize);
  f.raw = r.rest();
  // The count is capped before the duplicate scan below, whose cost grows with the square of the
  // count.
  if (f.count() > maxSettingsPerFrame) return fault(FrameFault::settingsTooMany);
  for (size_t i = 0; i < f.count(); ++i) {
    const Setting s = f.at(i);
    // Compares each entry with every earlier one; any repeated id fails the whole frame.
    for (size_t j = 0; j < i; ++j)
      if (f.at(j).id == s.id) return fault(FrameFault::settingsDuplicate);
    // Only these three ids have their values range-checked; any other id, including an unknown
    // one, is accepted as it is.
    switch (s.id) {
      case SettingId::enablePush:
        if (s.value > 1) return fault(FrameFault::settingsEnablePush);
        break;
      case SettingId::maxFrameSize:
        if (s.value < minMaxFrameSize || s.value > maxMaxFrameSize) return fault(FrameFault::settingsMaxFrameSize);
        break;
      case SettingId::initialWindowSize:
        if (s.value > maxWindow) return fault(FrameFault::settingsInitialWindowSize);
        break;
      default: break;
    }
  }
  return ParsedFrame{FrameFault::none, f};
}

}  // namespace

// Unknown types are named by number, e.g. type 10 gives "UNKNOWN_FRAME_TYPE_10".
std::string frameTypeName(FrameType t) {
  switch (t) {
    case FrameType::data: return "DATA";
    case FrameType::headers: return "HEADERS";
    case FrameType::priority: return "PRIORITY";
    case FrameType::rstStream: return "RST_STREAM";
    case FrameType::settings: return "SETTINGS";
    case FrameType::pushPromise: return "PUSH_PROMISE";
    case FrameType::ping: return "PING";
    case FrameType::goAway: return "GOAWAY";
    case FrameType::windowUpdate: return "WINDOW_UPDATE";
    case FrameType::continuation: return "CONTINUATION";
    default: return "UNKNOWN_FRAME_TYPE_" + std::to_string(static_cast<unsigned>(t));
  }
}

// Unknown codes are shown in hex, e.g. 0x1a gives "unknown error code 0x1a"; 40 octets hold the
// longest such text.
std::string errorCodeName(ErrorCode c) {
  switch (c) {
    case ErrorCode::noError: return "NO_ERROR";
    case ErrorCode::protocolError: return "PROTOCOL_ERROR";
    case ErrorCode::internalError: return "INTERNAL_ERROR";
    case ErrorCode::flowControlError: return "FLOW_CONTROL_ERROR";
    case ErrorCode::settingsTimeout: return "SETTINGS_TIMEOUT";
    case ErrorCode::streamClosed: return "STREAM_CLOSED";
    case ErrorCode::frameSizeError: return "FRAME_SIZE_ERROR";
    case ErrorCode::refusedStream: return "REFUSED_STREAM";
    case ErrorCode::cancel: return "CANCEL";
    case ErrorCode::compressionError: return "COMPRESSION_ERROR";
    case ErrorCode::connectError: return "CONNECT_ERROR";
    case ErrorCode::enhanceYourCalm: return "ENHANCE_YOUR_CALM";
    case ErrorCode::inadequateSecurity: return "INADEQUATE_SECURITY";
    case ErrorCode::http11Required: return "HTTP_1_1_REQUIRED";
    default: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "unknown error code 0x%x", static_cast<unsigned>(c));
      return buf;
    }
  }
}

// The span has a fixed size, so none of these reads can run short.
FrameHeader parseFrameHeader(std::span<const uint8_t, frameHeaderLength> b) {
  ByteReader r(b);
  FrameHeader h;
  uint8_t type = 0;
  r.u24(h.length);
  r.u8(type);
  r.u8(h.flags);
  r.u32(h.streamId);
  h.type = static_cast<FrameType>(type);
  h.flags &= definedFlags(h.type);
  h.streamId &= streamIdMask;
  return h;
}

// Entry i starts at octet i*6. parseSettings has already checked that raw is a whole number of
// entries.
Setting SettingsFrame::at(size_t i) const {
  ByteReader r(raw.subspan(i * 6, 6));
  uint16_t id = 0;
  uint32_t value = 0;
  r.u16(id);
  r.u32(value);
  return Setting{static_cast<SettingId>(id), value};
}

// Stream scope goes only to faults whose frame was still parsed and returned (bad HEADERS padding,
// a priority on itself). A missing pad or priority octet has its own scope, close. Every fault not
// listed, such as a frame on stream zero or a PUSH_PROMISE, is a connection-level PROTOCOL_ERROR.
FaultAction faultAction(FrameFault f) {
  using S = ErrorScope;
  using C = ErrorCode;
  switch (f) {
    case FrameFault::none: return {S::stream, C::noError};
    case FrameFault::headersPadTooLong:
    case FrameFault::priorityOnItself: return {S::stream, C::protocolError};
    case FrameFault::prioritySize:
    case FrameFault::rstStreamSize:
    case FrameFault::settingsAckWithPayload:
    case FrameFault::settingsSize:
    case FrameFault::pingSize:
    case FrameFault::goAwaySize:
    case FrameFault::windowUpdateSize: return {S::connection, C::frameSizeError};
    case FrameFault::settingsInitialWindowSize: return {S::connection, C::flowControlError};
    case FrameFault::tooShortForFlags: return {S::close, C::protocolError};
    default: return {S::connection, C::protocolError};
  }
}

// Each case checks the stream id and the length before reading, so the reads inside never run past
// the payload. Where both checks fail, the first one written decides the fault: PRIORITY checks
// stream zero first, RST_STREAM checks the length first.
ParsedFrame parseFrame(const FrameHeader& h, std::span<const uint8_t> payload) {
  ByteReader r(payload);
  switch (h.type) {
    case FrameType::data: return parseData(h, r);
    case FrameType::headers: return parseHeaders(h, r);
    case FrameType::priority: {
      if (h.streamId == 0) return fault(FrameFault::priorityOnStreamZero);
      if (h.length != 5) return fault(FrameFault::prioritySize);
      PriorityFrame f{readPriority(r)};
      // Returned with the frame filled in, as parseHeaders does for the same fault.
      if (f.priority.dependency == h.streamId) return ParsedFrame{FrameFault::priorityOnItself, f};
      return ParsedFrame{FrameFault::none, f};
    }
    case FrameType::rstStream: {
      if (h.length != 4) return fault(FrameFault::rstStreamSize);
      if (h.streamId == 0) return fault(FrameFault::rstStreamOnStreamZero);
      uint32_t code = 0;
      r.u32(code);
      return ParsedFrame{FrameFault::none, RstStreamFrame{static_cast<ErrorCode>(code)}};
    }
    case FrameType::settings: return parseSettings(h, r);
    case FrameType::pushPromise: return fault(FrameFault::pushPromise);  // clients never push (section 8.4)
    // The 8 opaque octets are copied into the frame, so an echoed ACK does not depend on the
    // payload buffer.
    case FrameType::ping: {
      if (h.streamId != 0) return fault(FrameFault::pingOnStream);
      if (h.length != 8) return fault(FrameFault::pingSize);
      PingFrame f;
      f.ack = h.has(flag::ack);
      std::span<const uint8_t> d;
      r.bytes(8, d);
      std::copy(d.begin(), d.end(), f.data.begin());
      return ParsedFrame{FrameFault::none, f};
    }
    // After the last stream id and the code, every remaining octet is debug data, kept as a view
    // into payload.
    case FrameType::goAway: {
      if (h.streamId != 0) return fault(FrameFault::goAwayOnStream);
      if (h.length < 8) return fault(FrameFault::goAwaySize);
      GoAwayFrame f;
      uint32_t code = 0;
      r.u32(f.lastStreamId);
      r.u32(code);
      f.lastStreamId &= streamIdMask;
      f.code = static_cast<ErrorCode>(code);
      f.debugData = r.rest();
      return ParsedFrame{FrameFault::none, f};
    }
    // An increment of zero is not rejected here; only the reserved bit is cleared.
    case FrameType::windowUpdate: {
      if (h.length != 4) return fault(FrameFault::windowUpdateSize);
      WindowUpdateFrame f;
      r.u32(f.increment);
      f.increment &= streamIdMask;
      return ParsedFrame{FrameFault::none, f};
    }
    // The whole payload is a header fragment; CONTINUATION has no padding or priority fields.
    case FrameType::continuation: {
      if (h.streamId == 0) return fault(FrameFault::continuationOnStreamZero);
      return ParsedFrame{FrameFault::none, ContinuationFrame{payload, h.has(flag::endHeaders)}};
    }
    // Unknown frame types pass with no fault so the caller can skip them.
    default: return ParsedFrame{FrameFault::none, UnknownFrame{}};
  }
}

// The inverse of parseFrameHeader: 24-bit length, type, flags, then the stream id with its
// reserved bit cleared.
void appendFrameHeader(std::vector<uint8_t>& out, uint32_t length, FrameType type, uint8_t flags, uint32_t streamId) {
  ByteWriter w(out);
  w.u24(length);
  w.u8(static_cast<uint8_t>(type));
  w.u8(flags);
  w.u32(streamId & streamIdMask);
}

// The length is 6 octets per setting; an empty span writes a SETTINGS frame with no payload.
void appendSettings(std::vector<uint8_t>& out, std::span<const Setting> settings) {
  appendFrameHeader(out, static_cast<uint32_t>(settings.size() * 6), FrameType::settings, 0, 0);
  ByteWriter w(out);
  for (const Setting& s : settings) {
    w.u16(static_cast<uint16_t>(s.id));
    w.u32(s.value);
  }
}

void appendSettingsAck(std::vector<uint8_t>& out) {
  appendFrameHeader(out, 0, FrameType::settings, flag::ack, 0);
}

void appendWindowUpdate(std::vector<uint8_t>& out, uint32_t streamId, uint32_t increment) {
  appendFrameHeader(out, 4, FrameType::windowUpdate, 0, streamId);
  ByteWriter(out).u32(increment & streamIdMask);
}

void appendPing(std::vector<uint8_t>& out, bool ack, const std::array<uint8_t, 8>& data) {
  appendFrameHeader(out, 8, FrameType::ping, ack ? flag::ack : 0, 0);
  out.insert(out.end(), data.begin(), data.end());
}

// The payload is 8 octets of fixed fields followed by the debug text.
void appendGoAway(std::vector<uint8_t>& out, uint32_t lastStreamId, ErrorCode code, std::string_view debug) {
  appendFrameHeader(out, static_cast<uint32_t>(8 + debug.size()), FrameType::goAway, 0, 0);
  ByteWriter w(out);
  w.u32(lastStreamId & streamIdMask);
  w.u32(static_cast<uint32_t>(code));
  w.bytes(debug);
}

void appendRstStream(std::vector<uint8_t>& out, uint32_t streamId, ErrorCode code) {
  appendFrameHeader(out, 4, FrameType::rstStream, 0, streamId);
  ByteWriter(out).u32(static_cast<uint32_t>(code));
}

// Writes one unpadded frame; the caller keeps data within the peer's frame size.
void appendData(std::vector<uint8_t>& out, uint32_t streamId, std::span<const uint8_t> data, bool endStream) {
  appendFrameHeader(out, static_cast<uint32_t>(data.size()), FrameType::data, endStream ? flag::endStream : 0,
                    streamId);
  out.insert(out.end(), data.begin(), data.end());
}

// Splits a header block into one HEADERS frame and as many CONTINUATION frames as needed, each at
// most maxFragment octets. END_STREAM goes only on the first and END_HEADERS only on the last.
// Example: 40000 octets with maxFragment 16384 give frames of 16384, 16384 and 7232 octets.
// Because of the do-while, an empty block still gives one empty HEADERS frame with END_HEADERS.
void appendHeaderBlock(std::vector<uint8_t>& out, uint32_t streamId, std::span<const uint8_t> block, bool endStream,
                       size_t maxFragment) {
  bool first = true;
  do {
    const size_t n = std::min(block.size(), maxFragment);
    const bool last = n == block.size();
    uint8_t flags = last ? flag::endHeaders : 0;
    if (first && endStream) flags |= flag::endStream;
    appendFrameHeader(out, static_cast<uint32_t>(n), first ? FrameType::headers : FrameType::continuation, flags,
                      streamId);
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    block = block.subspan(n);
    first = false;
  } while (!block.empty());
}

}  // namespace lantrel::http2
