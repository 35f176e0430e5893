/*
 * Buffers handshake-record bytes and takes whole messages off the front. next reads from start_
 * without copying, and consume advances start_. add compacts the buffer before appending, so
 * consumed bytes do not pile up.
 */
#include "transport/tls/handshake_assembler.h"

#include "transport/byte_reader.h"
#include "transport/tls/tls_types.h"

namespace lantrel::tls {

void HandshakeAssembler::add(std::span<const uint8_t> fragment) {
  // The buffer is compacted only once at least half of it is consumed, so an erase moves no more
  // bytes than it frees. For example, 100 bytes with start_ at 60 erases 60 bytes and keeps 40.
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), fragment.begin(), fragment.end());
}

HandshakeAssembler::Next HandshakeAssembler::next(bool versionAgreed) const {
  Next n;
  ByteReader r(std::span<const uint8_t>(buf_).subspan(start_));
  uint8_t type = 0;
  uint32_t length = 0;
  if (!r.u8(type) || !r.u24(length)) return n;
  n.type = type;
  n.bodyLength = length;
  const bool certificate = type == static_cast<uint8_t>(HandshakeType::certificate);
  const size_t limit = versionAgreed && certificate ? maxCertificateBody : maxHandshakeBody;
  if (length > limit) {
    n.status = Status::tooLong;
    n.limit = limit;
    return n;
  }
  if (r.size() < length) return n;
  n.status = Status::message;
  n.message = std::span<const uint8_t>(buf_).subspan(start_, handshakeHeaderSize + length);
  return n;
}

void HandshakeAssembler::consume(size_t n) {
  start_ += n;
  if (start_ >= buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
}

void HandshakeAssembler::release() {
  if (!empty()) return;
  std::vector<uint8_t>().swap(buf_);
  start_ = 0;
}

}  // namespace lantrel::tls
