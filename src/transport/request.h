// Request: one parsed request as the connection layers hand it to handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "transport/descriptor_share.h"
#include "transport/header_map.h"
#include "transport/result.h"
#include "transport/url.h"

namespace lantrel {

// TlsState: the negotiated TLS state of a connection, filled once by the
// handshake and shared read-only by every request of that connection.
struct TlsState {
  uint16_t version = 0;       // 0x0304 TLS 1.3, 0x0303 TLS 1.2
  uint16_t cipherSuite = 0;
  std::string alpn;           // "h2", "http/1.1" or empty
  std::string serverName;     // SNI, possibly empty
  bool resumed = false;
  bool handshakeComplete = false;
};

// BodyReader: the de-framed request body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // read: fills up to out.size() bytes; returns the count, 0 at the end of
  // the body, or the body's error (a framing error, the connection's error).
  virtual asio::awaitable<Result<size_t>> read(std::span<uint8_t> out) = 0;
};

// CancelSignal: fires once when the exchange ends or the client is seen to
// have gone. Lives on the request's own thread, so it needs no lock.
class CancelSignal {
 public:
  bool fired() const { return fired_; }
  // fire: runs the subscribers once; later calls do nothing.
  void fire() {
    if (fired_) return;
    fired_ = true;
    auto subs = std::move(subscribers_);
    for (auto& s : subs) s();
  }
  // reset: unfired and without subscribers, for a request record reused.
  void reset() {
    fired_ = false;
    subscribers_.clear();
  }
  // subscribe: runs f when the signal fires (at once when it has fired).
  void subscribe(std::function<void()> f) {
    if (fired_) f();
    else subscribers_.push_back(std::move(f));
  }

 private:
  bool fired_ = false;
  std::vector<std::function<void()>> subscribers_;
};

struct Request {
  std::string method;
  std::string target;
  Url url;
  std::string protocol = "HTTP/1.1";
  int major = 1;
  int minor = 1;
  HeaderMap headers;
  std::string host;
  int64_t contentLength = 0;  // -1: not declared in advance
  BodyReader* body = nullptr;  // nullptr reads as an empty body
  HeaderMap trailers;
  bool close = false;
  std::string remoteAddress;
  const TlsState* tls = nullptr;
  // descriptors: the connection's account for files the handler opens, or
  // nullptr where a connection holds at most one at a time.
  DescriptorAccount* descriptors = nullptr;
  CancelSignal cancelled;
};

}  // namespace lantrel
