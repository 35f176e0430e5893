#include "publish/block_sender.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace lantrel {

namespace {

// Blocks kept per thread between replies: enough for the replies that are
// mid-write at once on a busy worker (HTTP/2 streams queue two blocks
// each, see ReplyWriter::writeBlock), so a burst of large replies does not
// take and give back heap for every block. They go back to the heap when
// the worker trims its memory (releaseSpareBlocks).
constexpr size_t pooledBlocks = 128;

struct BlockPool {
  std::vector<uint8_t*> free;
  ~BlockPool() {
    for (uint8_t* b : free) delete[] b;
  }
};

thread_local BlockPool pool;

uint8_t* acquireBlock() {
  if (pool.free.empty()) return new uint8_t[bodyBlockSize];
  uint8_t* b = pool.free.back();
  pool.free.pop_back();
  return b;
}

void releaseBlock(uint8_t* b) {
  if (!b) return;
  if (pool.free.size() >= pooledBlocks) {
    delete[] b;
    return;
  }
  if (pool.free.capacity() == 0) pool.free.reserve(pooledBlocks);
  pool.free.push_back(b);
}

// readAt: up to want bytes of fd at offset, retrying short reads until the
// end of the file; -1 when the first read fails.
ssize_t readAt(int fd, uint8_t* out, size_t want, int64_t offset) {
  size_t have = 0;
  while (have < want) {
    ssize_t n = ::pread(fd, out + have, want - have, static_cast<off_t>(offset + static_cast<int64_t>(have)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return have > 0 ? static_cast<ssize_t>(have) : -1;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(have);
}

// readPair: a block of bodyBlockSize bytes into first and up to second
// more into next, from offset, in one call while the file gives them all;
// as readAt otherwise (short reads retried, -1 when nothing was read).
ssize_t readPair(int fd, uint8_t* first, uint8_t* next, size_t second, int64_t offset) {
  iovec iov[2] = {{first, bodyBlockSize}, {next, second}};
  ssize_t n;
  do n = ::preadv(fd, iov, 2, static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  size_t have = static_cast<size_t>(n);
  if (n == 0 || have == bodyBlockSize + second) return n;
  if (have < bodyBlockSize) {
    const ssize_t m = readAt(fd, first + have, bodyBlockSize - have, offset + static_cast<int64_t>(have));
    if (m > 0) have += static_cast<size_t>(m);
    if (have < bodyBlockSize) return static_cast<ssize_t>(have);
  }
  const ssize_t m =
      readAt(fd, next + (have - bodyBlockSize), bodyBlockSize + second - have, offset + static_cast<int64_t>(have));
  if (m > 0) have += static_cast<size_t>(m);
  return static_cast<ssize_t>(have);
}

}  // namespace

void releaseSpareBlocks() {
  for (uint8_t* b : pool.free) delete[] b;
  std::vector<uint8_t*>().swap(pool.free);
}

BlockSender::BlockSender(ReplyWriter& w) : w_(w) {}

BlockSender::~BlockSender() {
  releaseBlock(block_);
  releaseBlock(next_);
}

uint8_t* BlockSender::block() {
  if (!block_) block_ = acquireBlock();
  return block_;
}

void BlockSender::dropReadAhead() {
  if (readAhead_ == 0) return;
  used_ = 0;
  readAhead_ = 0;
}

asio::awaitable<bool> BlockSender::writeBuffered(bool continued) {
  if (failed_) co_return false;
  if (used_ == 0) co_return true;
  // The block is given to the writer, which may queue it and return before
  // it is written; the next bytes go into another block from the pool.
  uint8_t* given = std::exchange(block_, nullptr);
  co_return wrote(co_await w_.writeBlock(given, used_, releaseBlock, continued));
}

bool BlockSender::wrote(const Result<size_t>& r) {
  used_ = 0;
  if (!r) {
    failed_ = true;
    return false;
  }
  written_ += static_cast<int64_t>(*r);
  return true;
}

asio::awaitable<bool> BlockSender::append(std::string_view bytes) {
  dropReadAhead();
  while (!bytes.empty()) {
    if (failed_) co_return false;
    size_t n = std::min(bytes.size(), bodyBlockSize - used_);
    std::memcpy(block() + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
    if (used_ == bodyBlockSize && !co_await writeBuffered()) co_return false;
  }
  co_return !failed_;
}

std::span<const uint8_t> BlockSender::readAhead(int fd, size_t max) {
  used_ = readAhead_ = 0;
  ssize_t n = readAt(fd, block(), std::min(max, bodyBlockSize), 0);
  used_ = readAhead_ = n > 0 ? static_cast<size_t>(n) : 0;
  return {block_, used_};
}

BlockSender::Fill BlockSender::fill(int fd, int64_t& offset, int64_t& count) {
  if (readAhead_ > 0) {
    if (offset == 0 && used_ == readAhead_) {
      // The bytes read ahead are the body's first bytes: keep them.
      const int64_t kept = std::min(count, static_cast<int64_t>(used_));
      used_ = static_cast<size_t>(kept);
      offset = kept;
      count -= kept;
      readAhead_ = 0;
      if (used_ == bodyBlockSize) return Fill::full;
    } else {
      dropReadAhead();
    }
  }
  while (count > 0) {
    if (failed_) return Fill::failed;
    if (next_) {
      // The block read together with the last one written.
      block_ = std::exchange(next_, nullptr);
      used_ = nextUsed_;
      offset += static_cast<int64_t>(used_);
      count -= static_cast<int64_t>(used_);
      if (nextShort_) return Fill::failed;
      if (used_ == bodyBlockSize) return Fill::full;
      continue;
    }
    if (used_ == 0 && count > static_cast<int64_t>(bodyBlockSize)) {
      // A whole block with more to follow: the next block is read in the
      // same call, one system call for two blocks. They still go to the
      // writer one at a time; the second waits in next_ until the first
      // has been written.
      const size_t second = static_cast<size_t>(std::min<int64_t>(count - bodyBlockSize, bodyBlockSize));
      uint8_t* next = acquireBlock();
      const ssize_t n = readPair(fd, block(), next, second, offset);
      if (n <= 0) {
        releaseBlock(next);
        return Fill::failed;
      }
      used_ = std::min(static_cast<size_t>(n), bodyBlockSize);
      offset += static_cast<int64_t>(used_);
      count -= static_cast<int64_t>(used_);
      if (used_ < bodyBlockSize) {
        releaseBlock(next);
        return Fill::failed;
      }
      next_ = next;
      nextUsed_ = static_cast<size_t>(n) - bodyBlockSize;
      nextShort_ = nextUsed_ < second;
      return Fill::full;
    }
    size_t room = bodyBlockSize - used_;
    size_t want = count < static_cast<int64_t>(room) ? static_cast<size_t>(count) : room;
    ssize_t n = readAt(fd, block() + used_, want, offset);
    // The file ended before count bytes (it shrank since its size was
    // read) or the read failed: the reply falls short of its length and the
    // connection layer closes the connection after it.
    if (n <= 0) return Fill::failed;
    used_ += static_cast<size_t>(n);
    offset += n;
    count -= n;
    if (static_cast<size_t>(n) < want) return Fill::failed;
    if (used_ == bodyBlockSize) return Fill::full;
  }
  return failed_ ? Fill::failed : Fill::done;
}

asio::awaitable<bool> BlockSender::copyFromFile(int fd, int64_t offset, int64_t count) {
  for (;;) {
    const Fill f = fill(fd, offset, count);
    if (f != Fill::full) co_return f == Fill::done;
    // More of the file follows at once: the connection may send this
    // block together with the next.
    if (!co_await writeBuffered(count > 0)) co_return false;
  }
}

bool BlockSender::copyFromFileAtOnce(int fd, int64_t offset, int64_t count, bool& ok) {
  // The block's bytes once fill has taken or dropped the read-ahead: the
  // count bytes must end before the block is full, or fill would stop for
  // a write.
  const size_t before = readAhead_ > 0 ? 0 : used_;
  if (count < 0 || static_cast<uint64_t>(count) >= bodyBlockSize - before) return false;
  ok = fill(fd, offset, count) == Fill::done;
  return true;
}

bool BlockSender::finishAtOnce(bool& ok) {
  dropReadAhead();
  if (failed_ || used_ == 0) {
    ok = !failed_;
    return true;
  }
  Result<size_t> r = size_t{0};
  if (!w_.writeAtOnce(std::span<const uint8_t>(block_, used_), r)) return false;
  ok = wrote(r);
  return true;
}

asio::awaitable<bool> BlockSender::finish() {
  dropReadAhead();
  // writeBuffered's steps in place: the last block of every reply comes
  // through here, and a nested coroutine costs a frame each time.
  if (failed_) co_return false;
  if (used_ == 0) co_return true;
  // Written from the block, not given: the last block of a small reply on
  // HTTP/1.1 ends here, and giving it would cost another coroutine frame.
  auto r = co_await w_.write(std::span<const uint8_t>(block_, used_));
  co_return wrote(r);
}

}  // namespace lantrel
