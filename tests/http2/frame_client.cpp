/*
 * Builds the client half that tests share: the send helpers turn frames and header lists into
 * bytes for the subclass's send, and readFrame pulls frames from the subclass's readRawFrame. A
 * HEADERS frame is joined with its CONTINUATION frames, then its block is decoded. One encoder and
 * one decoder serve the whole client, so header blocks have to cross the connection in the order
 * they were encoded and read. handshake expects the server to speak first.
 */
#include "frame_client.h"

#include <gtest/gtest.h>

namespace lantrel::test {

using namespace lantrel::http2;

std::string frameText(const RawFrame& f) {
  std::string s = frameTypeName(f.header.type) + " stream " + std::to_string(f.header.streamId) + " flags " +
                  std::to_string(f.header.flags) + " length " + std::to_string(f.header.length);
  // GOAWAY adds the last stream id and error code, but only when the payload holds the 8 octets
  // they take, giving e.g. "GOAWAY stream 0 flags 0 length 8 last 0 PROTOCOL_ERROR".
  if (f.header.type == FrameType::goAway && f.payload.size() >= 8)
    s += " last " + std::to_string(f.u32(0)) + " " + errorCodeName(static_cast<ErrorCode>(f.u32(4)));
  // RST_STREAM likewise needs its 4 octets before the error code is read and named.
  if (f.header.type == FrameType::rstStream && f.payload.size() >= 4)
    s += " " + errorCodeName(static_cast<ErrorCode>(f.u32(0)));
  return s;
}

void FrameClient::send(std::string_view bytes) {
  send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void FrameClient::sendFrame(FrameType type, uint8_t flags, uint32_t stream, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  appendFrameHeader(out, static_cast<uint32_t>(payload.size()), type, flags, stream);
  out.insert(out.end(), payload.begin(), payload.end());
  send(out);
}

Fields FrameClient::get(const std::string& path, const std::string& method) {
  return {{":method", method}, {":scheme", "https"}, {":authority", "example.test"}, {":path", path}};
}

// The encoder keeps its table between calls, so a block encoded here must reach the server in the
// same order as the other blocks encoded.
std::vector<uint8_t> FrameClient::encode(const Fields& fields) {
  std::vector<hpack::FieldRef> refs;
  for (const auto& [n, v] : fields) refs.push_back({n, v});
  std::vector<uint8_t> out;
  enc_.encode(refs, out);
  return out;
}

void FrameClient::sendHeaders(uint32_t stream, const Fields& fields, bool endStream) {
  sendFrame(FrameType::headers, flag::endHeaders | (endStream ? flag::endStream : 0), stream, encode(fields));
}

// The order is fixed: the server's SETTINGS and WINDOW_UPDATE first, then the client's bytes, then
// the ACK. A failed ASSERT returns from this function only, so the calling test goes on.
void FrameClient::handshake(bool ackServerSettings, const std::vector<Setting>& settings) {
  auto s = readFrame();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->header.type, FrameType::settings);
  auto w = readFrame();
  ASSERT_TRUE(w);
  ASSERT_EQ(w->header.type, FrameType::windowUpdate);
  // The preface, the client's SETTINGS and the optional ACK go out in one send.
  std::vector<uint8_t> out(clientPreface, clientPreface + clientPrefaceLength);
  appendSettings(out, settings);
  if (ackServerSettings) appendSettingsAck(out);
  send(out);
  // The ACK of the client's SETTINGS is expected even when the client does not acknowledge the
  // server's.
  auto ack = readFrame();
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->header.type, FrameType::settings);
  ASSERT_EQ(ack->header.flags, flag::ack);
}

std::optional<RawFrame> FrameClient::readFrame() {
  std::optional<RawFrame> f = readRawFrame();
  // Only HEADERS needs joining; other frames and the end of input are returned as read.
  if (!f || f->header.type != FrameType::headers) return f;
  bool end = f->header.has(flag::endHeaders);
  while (!end) {
    auto c = readRawFrame();
    // Any other frame, or the end of input, before END_HEADERS fails the test and returns nullopt,
    // which also ends readAll.
    if (!c || c->header.type != FrameType::continuation) {
      ADD_FAILURE() << "HEADERS without its CONTINUATION";
      return std::nullopt;
    }
    f->payload.insert(f->payload.end(), c->payload.begin(), c->payload.end());
    ++f->continuations;
    end = c->header.has(flag::endHeaders);
  }
  struct Sink : hpack::FieldSink {
    Fields* out;
    void onField(std::string_view n, std::string_view v) override { out->emplace_back(n, v); }
  } sink;
  sink.out = &f->fields;
  // A decoding failure is recorded, but the frame is still returned with whatever fields were
  // decoded.
  EXPECT_EQ(dec_.decodeBlock(f->payload, sink), hpack::Status::ok);
  return f;
}

std::vector<RawFrame> FrameClient::readAll() {
  std::vector<RawFrame> out;
  while (auto f = readFrame()) out.push_back(std::move(*f));
  return out;
}

}  // namespace lantrel::test
