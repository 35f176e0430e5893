#include "publish/block_sender.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lantrel {

BlockSender::BlockSender(ReplyWriter& w) : w_(w), block_(new uint8_t[bodyBlockSize]) {}

asio::awaitable<bool> BlockSender::writeBuffered() {
  if (failed_) co_return false;
  if (used_ == 0) co_return true;
  auto r = co_await w_.write(std::span<const uint8_t>(block_.get(), used_));
  used_ = 0;
  if (!r) {
    failed_ = true;
    co_return false;
  }
  written_ += static_cast<int64_t>(*r);
  co_return true;
}

asio::awaitable<bool> BlockSender::append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (failed_) co_return false;
    size_t n = std::min(bytes.size(), bodyBlockSize - used_);
    std::memcpy(block_.get() + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
    if (used_ == bodyBlockSize && !co_await writeBuffered()) co_return false;
  }
  co_return !failed_;
}

asio::awaitable<bool> BlockSender::copyFromFile(int fd, int64_t count) {
  while (count > 0) {
    if (failed_) co_return false;
    size_t room = bodyBlockSize - used_;
    size_t want = count < static_cast<int64_t>(room) ? static_cast<size_t>(count) : room;
    ssize_t n = ::read(fd, block_.get() + used_, want);
    if (n < 0 && errno == EINTR) continue;
    // The file ended before count bytes (it shrank since its size was
    // read) or the read failed: the reply falls short of its length and the
    // connection layer closes the connection after it.
    if (n <= 0) co_return false;
    used_ += static_cast<size_t>(n);
    count -= n;
    if (used_ == bodyBlockSize && !co_await writeBuffered()) co_return false;
  }
  co_return !failed_;
}

asio::awaitable<bool> BlockSender::finish() { co_return co_await writeBuffered(); }

}  // namespace lantrel
