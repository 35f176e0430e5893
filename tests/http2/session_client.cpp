/*
 * Runs an http2::Session entirely in memory. The constructor starts the session and collects its
 * first output. send() appends the client's bytes to input_, lets the session consume what it can,
 * and keeps any unconsumed tail for the next call. pump() turns the session's events into Event
 * records and copies each ready write into wire_. readRawFrame() then parses frames from wire_ at
 * the offset wireRead_, so the written bytes are read back in order.
 */
#include "session_client.h"

#include <gtest/gtest.h>

namespace lantrel::test {

using namespace lantrel::http2;

SessionClient::SessionClient(uint16_t tlsVersion, uint16_t suite) : session_(peer) {
  started_ = session_.start(tlsVersion, suite);
  pump();
}

void SessionClient::send(const std::vector<uint8_t>& bytes) {
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  const size_t used = session_.receive(input_);
  // receive returns how many octets it consumed; the rest, such as a partial frame, stays at the
  // front of input_ for the next send.
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
  pump();
}

void SessionClient::pump() {
  for (;;) {
    for (SessionEvent& e : session_.events()) {
      Event ev{e.kind, e.streamId, e.text, e.truncated};
      // A nonzero header charge is moved here, out of the event, and dropped only when the same
      // stream's streamEnded event arrives.
      if (e.charge.bytes() > 0) charges_.emplace_back(e.streamId, std::move(e.charge));
      if (e.kind == SessionEvent::streamEnded)
        std::erase_if(charges_, [&](const auto& c) { return c.first == e.streamId; });
      if (e.kind == SessionEvent::bodyData) ev.text.assign(e.data.begin(), e.data.end());
      events.push_back(std::move(ev));
    }
    session_.clearEvents();
    // With holdWrites set, a write already in flight is not completed, and a newly offered one is
    // left in flight unread, so written() is never called for it.
    if (holdWrites && session_.writing()) return;
    std::span<const uint8_t> bytes = session_.nextWrite();
    if (bytes.empty()) return;
    if (holdWrites) return;
    wire_.insert(wire_.end(), bytes.begin(), bytes.end());
    session_.written(true);
  }
}

std::optional<RawFrame> SessionClient::readRawFrame() {
  if (wire_.size() - wireRead_ < frameHeaderLength) return std::nullopt;
  RawFrame f;
  f.header = parseFrameHeader(std::span<const uint8_t, frameHeaderLength>(wire_.data() + wireRead_, frameHeaderLength));
  EXPECT_GE(wire_.size() - wireRead_, frameHeaderLength + f.header.length) << "a write ended inside a frame";
  const auto* p = wire_.data() + wireRead_ + frameHeaderLength;
  f.payload.assign(p, p + f.header.length);
  wireRead_ += frameHeaderLength + f.header.length;
  return f;
}

bool SessionClient::has(SessionEvent::Kind kind, uint32_t stream) const {
  for (const Event& e : events)
    if (e.kind == kind && e.stream == stream) return true;
  return false;
}

std::string SessionClient::log() const {
  std::string out;
  for (const Event& e : events)
    if (e.kind == SessionEvent::log) out += e.text + "\n";
  return out;
}

}  // namespace lantrel::test
