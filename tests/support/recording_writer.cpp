/*
 * Records a reply instead of sending it. writeStatus commits once, copying the header map into the
 * sent snapshot, and write and flush commit an implicit 200 first, so the first of these calls
 * fixes the status and sent headers.
 */
#include "support/recording_writer.h"

#include <stdexcept>

namespace lantrel::test {

void RecordingWriter::writeStatus(int code) {
  if (code < 100 || code > 999) throw std::logic_error("invalid WriteHeader code " + std::to_string(code));
  // A later code, valid or not in range, is ignored once a status is committed.
  if (status_ != 0) return;
  status_ = code;
  sent_ = headers_;
}

asio::awaitable<Result<size_t>> RecordingWriter::write(std::span<const uint8_t> data) {
  if (status_ == 0) writeStatus(200);
  if ((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304)
    co_return Error{"http: request method or response status code does not allow body"};
  // The limit is checked against the total after this write, so a write that would cross it fails
  // whole and appends nothing.
  if (failWritesAfter && body_.size() + data.size() > *failWritesAfter) co_return Error{"write: broken pipe"};
  body_.append(reinterpret_cast<const char*>(data.data()), data.size());
  co_return data.size();
}

asio::awaitable<Result<void>> RecordingWriter::flush() {
  if (status_ == 0) writeStatus(200);
  ++flushes_;
  co_return Result<void>{};
}

}  // namespace lantrel::test
