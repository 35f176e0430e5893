// FrameClient: the client side shared by the socket harness and the
// socket-free session client: exact frames out, the server's frames back
// (HEADERS merged with their CONTINUATION frames and decoded), client
// HPACK, and the connection preface exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/http2/frame.h"
#include "transport/http2/hpack_decoder.h"
#include "transport/http2/hpack_encoder.h"
#include "transport/http2/limits.h"

namespace lantrel::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// RawFrame: one frame as read from the server.
// A HEADERS frame comes with its CONTINUATION frames merged into it and
// its block decoded (the client's HPACK table needs blocks in wire order).
struct RawFrame {
  http2::FrameHeader header;
  std::vector<uint8_t> payload;
  Fields fields;  // HEADERS: the decoded block
  size_t continuations = 0;
  uint32_t u32(size_t at) const {
    return uint32_t{payload[at]} << 24 | uint32_t{payload[at + 1]} << 16 | uint32_t{payload[at + 2]} << 8 |
           payload[at + 3];
  }
};

// frameText: a short description for failure messages.
std::string frameText(const RawFrame& f);

class FrameClient {
 public:
  virtual ~FrameClient() = default;

  // send: bytes to the server as they are.
  virtual void send(const std::vector<uint8_t>& bytes) = 0;
  void send(std::string_view bytes);
  void sendFrame(http2::FrameType type, uint8_t flags, uint32_t stream, const std::vector<uint8_t>& payload);
  std::vector<uint8_t> encode(const Fields& fields);
  void sendHeaders(uint32_t stream, const Fields& fields, bool endStream);
  // get: the fields of a request for path.
  static Fields get(const std::string& path, const std::string& method = "GET");

  // handshake: reads the server's SETTINGS and WINDOW_UPDATE, sends the
  // preface and a SETTINGS frame (plus extra settings), reads the ACK.
  // ackServerSettings: whether the client acknowledges our SETTINGS.
  void handshake(bool ackServerSettings = true, const std::vector<http2::Setting>& settings = {});

  // readFrame: the server's next frame; nullopt when there is none.
  std::optional<RawFrame> readFrame();
  // readAll: every frame until readFrame has none.
  std::vector<RawFrame> readAll();

 protected:
  // readRawFrame: the next frame as it is on the wire; nullopt when there
  // is none.
  virtual std::optional<RawFrame> readRawFrame() = 0;

 private:
  hpack::Encoder enc_;
  hpack::Decoder dec_;
};

}  // namespace lantrel::test
