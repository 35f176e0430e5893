// HandshakeAssembler: joins the content of handshake records into whole
// handshake messages (RFC 8446 5.1: messages may span records and several
// may share one). Pure: no I/O, no protocol state beyond the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lantrel::tls {

// Limits on an incoming message's body: they bound what a peer can make us buffer.
inline constexpr size_t maxHandshakeBody = 65536;
// A Certificate once the version is agreed (this server never asks for one,
// so it is refused as unexpected anyway once it is complete).
inline constexpr size_t maxCertificateBody = 262144;
inline constexpr size_t handshakeHeaderSize = 4;

class HandshakeAssembler {
 public:
  enum class Status { needMore, message, tooLong };

  struct Next {
    Status status = Status::needMore;
    uint8_t type = 0;
    size_t bodyLength = 0;                 // message and tooLong: the declared length
    size_t limit = 0;                      // tooLong: the limit it passed
    std::span<const uint8_t> message;      // message: header and body, valid until consume or add
  };

  // add: appends the content of one handshake record.
  void add(std::span<const uint8_t> fragment);

  // next: the first complete message, a need for more bytes, or a declared
  // length above the limit (checked as soon as the 4-byte header is in).
  Next next(bool versionAgreed) const;

  // consume: drops the first n bytes (a message that next returned).
  void consume(size_t n);

  // buffered: bytes held that are not yet consumed.
  size_t buffered() const { return buf_.size() - start_; }
  bool empty() const { return buffered() == 0; }

  // release: gives back the memory when nothing is buffered.
  void release();

 private:
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
};

}  // namespace lantrel::tls
