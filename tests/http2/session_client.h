// SessionClient: a client for the HTTP/2 Session alone, without sockets or
// threads. The test sends exact bytes, plays the handlers through the
// session's handler messages, and reads back the frames the session wrote
// and the events it raised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_client.h"
#include "transport/http2/session.h"

namespace lantrel::test {

class SessionClient : public FrameClient {
 public:
  // peer: the address in log lines.
  static constexpr const char* peer = "192.0.2.7:50000";

  // tlsVersion, suite: what the TLS layer negotiated; start() is called.
  explicit SessionClient(uint16_t tlsVersion = 0x0304, uint16_t suite = 0x1301);

  http2::Session& session() { return session_; }
  bool started() const { return started_; }

  // Client input; every call also lets the session write what is ready,
  // unless holdWrites is set. The frames read are the session's output.
  using FrameClient::send;
  void send(const std::vector<uint8_t>& bytes) override;

  // pump: acts on the session's events and completes writes until nothing
  // is ready. Handler messages sent through session() call it after.
  void pump();
  bool holdWrites = false;  // leave a write in flight, as a client that does not read

  // Events, in order. Each is kept as kind, stream and text.
  struct Event {
    http2::SessionEvent::Kind kind;
    uint32_t stream;
    std::string text;  // the log line, the body's error, or the body data
    bool truncated;
  };
  std::vector<Event> events;
  bool has(http2::SessionEvent::Kind kind, uint32_t stream = 0) const;
  std::string log() const;  // the log lines, each ended by a line feed
  bool closed() const { return has(http2::SessionEvent::close); }
  bool closeTimerStarted() const { return has(http2::SessionEvent::startCloseTimer); }

 private:
  http2::Session session_;
  bool started_ = false;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> wire_;
  size_t wireRead_ = 0;
  // The header charges of open streams, kept as a driver keeps them with
  // the request until the stream ends.
  std::vector<std::pair<uint32_t, http2::HeaderCharge>> charges_;

  std::optional<RawFrame> readRawFrame() override;
};

}  // namespace lantrel::test
