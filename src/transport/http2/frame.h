// HTTP/2 frames (RFC 9113 sections 4 and 6): the 9-octet header, parsing of
// the ten frame types with the checks that need no connection state, and
// writers for the frames this server sends. Pure code: no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lantrel::http2 {

// FrameType: open enum; unknown types survive parsing and are ignored.
enum class FrameType : uint8_t {
  data = 0x0,
  headers = 0x1,
  priority = 0x2,
  rstStream = 0x3,
  settings = 0x4,
  pushPromise = 0x5,
  ping = 0x6,
  goAway = 0x7,
  windowUpdate = 0x8,
  continuation = 0x9,
};

// frameTypeName: "DATA", "HEADERS", ...; unknown types as "UNKNOWN_FRAME_TYPE_%d".
std::string frameTypeName(FrameType t);

// ErrorCode: open enum of RFC 9113 section 7.
enum class ErrorCode : uint32_t {
  noError = 0x0,
  protocolError = 0x1,
  internalError = 0x2,
  flowControlError = 0x3,
  settingsTimeout = 0x4,
  streamClosed = 0x5,
  frameSizeError = 0x6,
  refusedStream = 0x7,
  cancel = 0x8,
  compressionError = 0x9,
  connectError = 0xa,
  enhanceYourCalm = 0xb,
  inadequateSecurity = 0xc,
  http11Required = 0xd,
};

// errorCodeName: "PROTOCOL_ERROR", ...; unknown codes as "unknown error code 0x%x".
std::string errorCodeName(ErrorCode c);

namespace flag {
inline constexpr uint8_t endStream = 0x1;
inline constexpr uint8_t ack = 0x1;
inline constexpr uint8_t endHeaders = 0x4;
inline constexpr uint8_t padded = 0x8;
inline constexpr uint8_t priority = 0x20;
}  // namespace flag

// SettingId: open enum of RFC 9113 section 6.5.2.
enum class SettingId : uint16_t {
  headerTableSize = 0x1,
  enablePush = 0x2,
  maxConcurrentStreams = 0x3,
  initialWindowSize = 0x4,
  maxFrameSize = 0x5,
  maxHeaderListSize = 0x6,
};

struct Setting {
  SettingId id;
  uint32_t value;
};

inline constexpr size_t frameHeaderLength = 9;
// maxWindow: the largest flow-control window (2^31-1).
inline constexpr int64_t maxWindow = 0x7fffffff;
// Bounds of SETTINGS_MAX_FRAME_SIZE (RFC 9113 section 6.5.2).
inline constexpr uint32_t minMaxFrameSize = 16384;
inline constexpr uint32_t maxMaxFrameSize = 16777215;
// maxSettingsPerFrame: a SETTINGS frame with more entries is refused; each
// entry costs work to apply, and a flood of them is an old attack.
inline constexpr size_t maxSettingsPerFrame = 100;

struct FrameHeader {
  uint32_t length = 0;  // payload octets
  FrameType type = FrameType::data;
  uint8_t flags = 0;      // masked to the flags the type defines
  uint32_t streamId = 0;  // reserved bit dropped
  bool has(uint8_t f) const { return (flags & f) != 0; }
};

// parseFrameHeader: decodes the 9 header octets, masking the flags to those
// defined for the type and dropping the reserved bit of the stream id.
FrameHeader parseFrameHeader(std::span<const uint8_t, frameHeaderLength> b);

struct Priority {
  uint32_t dependency = 0;
  bool exclusive = false;
  uint8_t weight = 0;  // as sent (weight - 1)
};

// Parsed payloads; spans point into the payload given to parseFrame.
struct DataFrame {
  std::span<const uint8_t> data;  // without padding; flow control counts header.length
  bool endStream = false;
};
struct HeadersFrame {
  std::span<const uint8_t> fragment;
  bool endStream = false;
  bool endHeaders = false;
  std::optional<Priority> priority;
};
struct PriorityFrame {
  Priority priority;
};
struct RstStreamFrame {
  ErrorCode code = ErrorCode::noError;
};
struct SettingsFrame {
  bool ack = false;
  std::span<const uint8_t> raw;  // 6 octets per setting, already validated
  size_t count() const { return raw.size() / 6; }
  Setting at(size_t i) const;
};
struct PingFrame {
  bool ack = false;
  std::array<uint8_t, 8> data{};
};
struct GoAwayFrame {
  uint32_t lastStreamId = 0;
  ErrorCode code = ErrorCode::noError;
  std::span<const uint8_t> debugData;
};
struct WindowUpdateFrame {
  uint32_t increment = 0;  // may be 0: the caller decides which error that is
};
struct ContinuationFrame {
  std::span<const uint8_t> fragment;
  bool endHeaders = false;
};
struct UnknownFrame {};

using Frame = std::variant<DataFrame, HeadersFrame, PriorityFrame, RstStreamFrame, SettingsFrame, PingFrame,
                           GoAwayFrame, WindowUpdateFrame, ContinuationFrame, UnknownFrame>;

// FrameFault: why a frame was refused by parseFrame.
enum class FrameFault : uint8_t {
  none,
  dataOnStreamZero,
  dataPadTooLong,
  headersOnStreamZero,
  headersPadTooLong,
  priorityOnStreamZero,
  prioritySize,
  priorityOnItself,
  rstStreamSize,
  rstStreamOnStreamZero,
  settingsOnStream,
  settingsAckWithPayload,
  settingsSize,
  settingsTooMany,
  settingsDuplicate,
  settingsEnablePush,
  settingsMaxFrameSize,
  settingsInitialWindowSize,
  pushPromise,
  pingOnStream,
  pingSize,
  goAwayOnStream,
  goAwaySize,
  windowUpdateSize,
  continuationOnStreamZero,
  tooShortForFlags,
};

// ErrorScope: how a fault or error is answered.
enum class ErrorScope : uint8_t {
  stream,      // RST_STREAM with the code
  connection,  // GOAWAY with the code
  close,       // close at once, nothing sent
};

struct FaultAction {
  ErrorScope scope;
  ErrorCode code;
};

// faultAction: the one mapping of parse faults to their answer.
FaultAction faultAction(FrameFault f);

struct ParsedFrame {
  FrameFault fault = FrameFault::none;
  Frame frame;
};

// parseFrame: parses a payload of header.length octets. Checks made here
// need no connection state; the rest (stream states, windows, the order of
// header blocks) is the connection's.
ParsedFrame parseFrame(const FrameHeader& header, std::span<const uint8_t> payload);

// Writers: each appends one complete frame to out.
void appendFrameHeader(std::vector<uint8_t>& out, uint32_t length, FrameType type, uint8_t flags, uint32_t streamId);
void appendSettings(std::vector<uint8_t>& out, std::span<const Setting> settings);
void appendSettingsAck(std::vector<uint8_t>& out);
void appendWindowUpdate(std::vector<uint8_t>& out, uint32_t streamId, uint32_t increment);
void appendPing(std::vector<uint8_t>& out, bool ack, const std::array<uint8_t, 8>& data);
void appendGoAway(std::vector<uint8_t>& out, uint32_t lastStreamId, ErrorCode code, std::string_view debug);
void appendRstStream(std::vector<uint8_t>& out, uint32_t streamId, ErrorCode code);
void appendData(std::vector<uint8_t>& out, uint32_t streamId, std::span<const uint8_t> data, bool endStream);
// appendHeaderBlock: HEADERS carrying the first maxFragment octets of block,
// then CONTINUATION frames, END_HEADERS on the last.
void appendHeaderBlock(std::vector<uint8_t>& out, uint32_t streamId, std::span<const uint8_t> block, bool endStream,
                       size_t maxFragment);

}  // namespace lantrel::http2
