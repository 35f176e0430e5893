// The HTTP/2 session: the input is a script that mixes the client's bytes
// (raw, as single frames, or as well-formed request header blocks) with
// what handlers do (reply headers, DATA, resets, body reads, finishing),
// writes completing or failing, and the close timer. After every step the
// session's promises are checked: receive windows and the connection send
// window never go negative, at most 250 handlers run, every event names a
// stream the driver knows and none follows streamEnded, and every frame
// written parses with header blocks that a peer's HPACK decoder accepts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "transport/http2/hpack_decoder.h"
#include "transport/http2/hpack_encoder.h"
#include "transport/http2/session.h"

using namespace lantrel::http2;
namespace hpack = lantrel::hpack;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class Script {
 public:
  explicit Script(std::span<const uint8_t> in) : in_(in) {}
  bool done() const { return in_.empty(); }
  uint8_t byte() {
    if (in_.empty()) return 0;
    uint8_t b = in_.front();
    in_ = in_.subspan(1);
    return b;
  }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, in_.size());
    auto out = in_.first(n);
    in_ = in_.subspan(n);
    return out;
  }

 private:
  std::span<const uint8_t> in_;
};

// Peer: what a client sees of our output.
class Peer : private hpack::FieldSink {
 public:
  void take(std::span<const uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    size_t at = 0;
    while (buf_.size() - at >= frameHeaderLength) {
      FrameHeader h = parseFrameHeader(std::span<const uint8_t>(buf_).subspan(at).first<frameHeaderLength>());
      check(buf_.size() - at >= frameHeaderLength + h.length);  // writes end on frame boundaries
      std::span<const uint8_t> payload(buf_.data() + at + frameHeaderLength, h.length);
      if (h.type == FrameType::headers || h.type == FrameType::continuation) {
        check(h.length <= 16384);
        check((h.type == FrameType::continuation) == inBlock_);
        block_.insert(block_.end(), payload.begin(), payload.end());
        inBlock_ = !h.has(flag::endHeaders);
        if (!inBlock_) {
          check(decoder_.decodeBlock(block_, *this) == hpack::Status::ok);
          block_.clear();
        }
      } else {
        check(!inBlock_);
        check(parseFrame(h, payload).fault == FrameFault::none);
      }
      at += frameHeaderLength + h.length;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
  }

 private:
  void onField(std::string_view, std::string_view) override {}
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> block_;
  bool inBlock_ = false;
  hpack::Decoder decoder_;
};

uint8_t replyData[20000];

class Driver {
 public:
  Driver() : session_("192.0.2.1:443") {}

  void run(Script& s) {
    check(session_.start(0x0304, 0x1301));
    afterStep();
    // Most inputs start with a good preface so the script reaches frames.
    if (s.byte() % 8 != 0) feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(clientPreface), 24));
    while (!s.done()) {
      step(s);
      afterStep();
    }
    // Let everything that is ready be written.
    for (int i = 0; i < 128; ++i) {
      if (!writeStep(true)) break;
      afterStep();
    }
    checkStreamWindows();
  }

 private:
  void step(Script& s) {
    switch (s.byte() % 12) {
      case 0: feed(s.bytes(s.byte())); break;
      case 1:
      case 2: frame(s); break;
      case 3: requestHeaders(s); break;
      case 4: {
        uint32_t id = pick(s, running_);
        ReplyFields f{{":status", s.byte() % 4 == 0 ? "103" : "200"}, {"content-type", "text/plain"}};
        session_.submitHeaders(id, std::move(f), s.byte() % 2);
        break;
      }
      case 5: {
        uint32_t id = pick(s, running_);
        const size_t n = size_t{s.byte()} * 80 % sizeof replyData;
        (void)session_.submitData(id, std::span<const uint8_t>(replyData, n), s.byte() % 2);
        break;
      }
      case 6: session_.submitReset(pick(s, running_), static_cast<ErrorCode>(s.byte() % 14)); break;
      case 7: {
        uint32_t id = pick(s, running_);
        auto it = unread_.find(id);
        if (it == unread_.end() || it->second == 0) break;
        const int64_t n = std::min<int64_t>(it->second, int64_t{s.byte()} * 97 + 1);
        it->second -= n;
        session_.bodyRead(id, static_cast<size_t>(n));
        break;
      }
      case 8: {
        uint32_t id = pick(s, running_);
        if (running_.erase(id)) session_.handlerFinished(id);
        break;
      }
      case 9: writeStep(s.byte() % 16 != 0); break;
      case 10:
        if (timerStarted_) session_.closeTimerExpired();
        break;
      case 11:
        switch (s.byte() % 3) {
          case 0: session_.gracefulClose(); break;
          case 1: session_.inputEnded(InputEnd::closed); break;
          default: session_.inputEnded(InputEnd::frameTooLarge); break;
        }
        break;
    }
  }

  void feed(std::span<const uint8_t> bytes) {
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    const size_t used = session_.receive(input_);
    check(used <= input_.size());
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
  }

  uint32_t streamId(Script& s) {
    const uint8_t b = s.byte();
    if (b >= 0xf0) return b & 0x0f;  // stream 0 and even streams now and then
    return (next_ >= 2 ? next_ - 2 * (b % 4) : 1) | 1;
  }

  void frame(Script& s) {
    const uint8_t type = s.byte() % 11;
    const uint8_t flags = s.byte();
    const uint32_t id = streamId(s);
    size_t length = s.byte();
    if (type == 0 && flags & 0x40) length *= 256;  // DATA large enough to spend windows soon
    std::vector<uint8_t> frame;
    appendFrameHeader(frame, static_cast<uint32_t>(length), static_cast<FrameType>(type == 10 ? 0x20 : type), flags,
                      id);
    auto payload = s.bytes(length);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.resize(frameHeaderLength + length);
    feed(frame);
  }

  void requestHeaders(Script& s) {
    const uint8_t shape = s.byte();
    uint32_t id = streamId(s);
    if (shape & 0x80) id = next_, next_ += 2;
    static const char* const methods[] = {"GET", "POST", "HEAD", "OPTIONS"};
    std::vector<hpack::FieldRef> fields = {{":method", methods[shape & 3]},
                                           {":scheme", "https"},
                                           {":authority", "a.test"},
                                           {":path", shape & 4 ? "*" : "/x"}};
    if (shape & 8) fields.push_back({"content-length", "5"});
    if (shape & 16) fields.push_back({"trailer", "x-t"});
    if (shape & 32) fields.push_back({"te", "trailers"});
    std::vector<uint8_t> block;
    encoder_.encode(fields, block);
    const bool endStream = s.byte() % 2;
    std::vector<uint8_t> out;
    if (shape & 0x40 && block.size() > 2) {
      // Split across a CONTINUATION.
      const size_t half = block.size() / 2;
      appendFrameHeader(out, static_cast<uint32_t>(half), FrameType::headers, endStream ? flag::endStream : 0, id);
      out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(half));
      appendFrameHeader(out, static_cast<uint32_t>(block.size() - half), FrameType::continuation, flag::endHeaders,
                        id);
      out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(half), block.end());
    } else {
      appendHeaderBlock(out, id, block, endStream, 16384);
    }
    feed(out);
  }

  uint32_t pick(Script& s, const std::set<uint32_t>& from) {
    const uint8_t b = s.byte();
    if (from.empty()) return b;
    auto it = from.begin();
    std::advance(it, b % from.size());
    return *it;
  }

  // writeStep: completes the write in flight, or starts the next one; a
  // write stays in flight across steps so input can arrive meanwhile.
  bool writeStep(bool ok) {
    if (session_.writing()) {
      if (ok) peer_.take(inFlight_);
      session_.written(ok);
      return true;
    }
    inFlight_ = session_.nextWrite();
    check(inFlight_.empty() != session_.writing());
    return !inFlight_.empty();
  }

  void afterStep() {
    for (SessionEvent& e : session_.events()) onEvent(e);
    session_.clearEvents();
    check(session_.connectionReceiveWindow() >= 0 && session_.connectionReceiveWindow() <= maxWindow);
    check(session_.connectionSendWindow() >= 0 && session_.connectionSendWindow() <= maxWindow);
    // The stream windows are walked every few steps: with 250 streams open
    // a walk per step would dominate the run.
    if (++steps_ % 8 == 0 || session_.openStreams() < 8) checkStreamWindows();
    check(session_.runningHandlers() <= 250);
    check(session_.runningHandlers() == running_.size());
    check(session_.openStreams() <= 250);
  }

  void checkStreamWindows() {
    session_.forEachStream([](uint32_t, int64_t send, int64_t recv) {
      check(send <= maxWindow);
      check(recv >= 0 && recv <= maxWindow);
    });
  }

  void onEvent(SessionEvent& e) {
    using K = SessionEvent::Kind;
    if (e.kind == K::log || e.kind == K::close || e.kind == K::startCloseTimer) {
      if (e.kind == K::close) closed_ = true;
      if (e.kind == K::startCloseTimer) timerStarted_ = true;
      return;
    }
    if (e.kind == K::streamOpened) {
      check(!closed_);
      check(e.request && e.head);
      check(announced_.insert(e.streamId).second);
      return;
    }
    // Every other stream event is for a stream the driver knows and that
    // has not ended.
    check(announced_.count(e.streamId) == 1);
    check(ended_.count(e.streamId) == 0);
    switch (e.kind) {
      case K::startHandler:
        check(!closed_);
        check(running_.insert(e.streamId).second);
        break;
      case K::bodyData: unread_[e.streamId] += static_cast<int64_t>(e.data.size()); break;
      case K::streamEnded:
        ended_.insert(e.streamId);
        unread_.erase(e.streamId);
        break;
      default: break;
    }
  }

  Session session_;
  Peer peer_;
  hpack::Encoder encoder_;
  std::vector<uint8_t> input_;
  std::span<const uint8_t> inFlight_;
  std::set<uint32_t> announced_, ended_, running_;
  std::map<uint32_t, int64_t> unread_;
  uint32_t next_ = 1;
  uint32_t steps_ = 0;
  bool closed_ = false;
  bool timerStarted_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s(std::span<const uint8_t>(data, size));
  Driver d;
  d.run(s);
  return 0;
}
