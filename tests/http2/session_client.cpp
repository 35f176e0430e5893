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
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
  pump();
}

void SessionClient::send(std::string_view bytes) {
  send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void SessionClient::sendFrame(FrameType type, uint8_t flags, uint32_t stream, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  appendFrameHeader(out, static_cast<uint32_t>(payload.size()), type, flags, stream);
  out.insert(out.end(), payload.begin(), payload.end());
  send(out);
}

std::vector<uint8_t> SessionClient::encode(const Fields& fields) {
  std::vector<hpack::FieldRef> refs;
  for (const auto& [n, v] : fields) refs.push_back({n, v});
  std::vector<uint8_t> out;
  enc_.encode(refs, out);
  return out;
}

void SessionClient::sendHeaders(uint32_t stream, const Fields& fields, bool endStream) {
  sendFrame(FrameType::headers, flag::endHeaders | (endStream ? flag::endStream : 0), stream, encode(fields));
}

void SessionClient::handshake(bool ackServerSettings, const std::vector<Setting>& settings) {
  auto s = readFrame();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->header.type, FrameType::settings);
  auto w = readFrame();
  ASSERT_TRUE(w);
  ASSERT_EQ(w->header.type, FrameType::windowUpdate);
  std::vector<uint8_t> out(clientPreface, clientPreface + clientPrefaceLength);
  appendSettings(out, settings);
  if (ackServerSettings) appendSettingsAck(out);
  send(out);
  auto ack = readFrame();
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->header.type, FrameType::settings);
  ASSERT_EQ(ack->header.flags, flag::ack);
}

void SessionClient::pump() {
  for (;;) {
    for (SessionEvent& e : session_.events()) {
      Event ev{e.kind, e.streamId, e.text, e.truncated};
      if (e.charge.bytes() > 0) charges_.emplace_back(e.streamId, std::move(e.charge));
      if (e.kind == SessionEvent::streamEnded)
        std::erase_if(charges_, [&](const auto& c) { return c.first == e.streamId; });
      if (e.kind == SessionEvent::bodyData) ev.text.assign(e.data.begin(), e.data.end());
      events.push_back(std::move(ev));
    }
    session_.clearEvents();
    if (holdWrites && session_.writing()) return;
    std::span<const uint8_t> bytes = session_.nextWrite();
    if (bytes.empty()) return;
    if (holdWrites) return;
    wire_.insert(wire_.end(), bytes.begin(), bytes.end());
    session_.written(true);
  }
}

std::optional<RawFrame> SessionClient::readFrame() {
  if (wire_.size() - wireRead_ < frameHeaderLength) return std::nullopt;
  RawFrame f;
  f.header = parseFrameHeader(std::span<const uint8_t, frameHeaderLength>(wire_.data() + wireRead_, frameHeaderLength));
  EXPECT_GE(wire_.size() - wireRead_, frameHeaderLength + f.header.length) << "a write ended inside a frame";
  const auto* p = wire_.data() + wireRead_ + frameHeaderLength;
  f.payload.assign(p, p + f.header.length);
  wireRead_ += frameHeaderLength + f.header.length;
  if (f.header.type == FrameType::headers) {
    bool end = f.header.has(flag::endHeaders);
    while (!end) {
      auto c = readFrame();
      if (!c || c->header.type != FrameType::continuation) {
        ADD_FAILURE() << "HEADERS without its CONTINUATION";
        return std::nullopt;
      }
      f.payload.insert(f.payload.end(), c->payload.begin(), c->payload.end());
      ++f.continuations;
      end = c->header.has(flag::endHeaders);
    }
    struct Sink : hpack::FieldSink {
      Fields* out;
      void onField(std::string_view n, std::string_view v) override { out->emplace_back(n, v); }
    } sink;
    sink.out = &f.fields;
    EXPECT_EQ(dec_.decodeBlock(f.payload, sink), hpack::Status::ok);
  }
  return f;
}

std::vector<RawFrame> SessionClient::readAll() {
  std::vector<RawFrame> out;
  while (auto f = readFrame()) out.push_back(std::move(*f));
  return out;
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
