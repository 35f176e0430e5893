// BlockSender: streams a reply body through a ReplyWriter in blocks of
// bodyBlockSize bytes, so a file is never held in memory whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "transport/reply_writer.h"

namespace lantrel {

// bodyBlockSize: the block in which file bodies are copied into the reply.
inline constexpr size_t bodyBlockSize = 32768;

class BlockSender {
 public:
  // BlockSender: writes to w, which must outlive the sender.
  explicit BlockSender(ReplyWriter& w);

  // append: adds bytes to the body, writing every block that fills. False
  // once a write has failed (then nothing more is written).
  asio::awaitable<bool> append(std::string_view bytes);

  // copyFromFile: adds count bytes read from fd at its current position.
  // False when the file ends early, a read fails, or a write fails; the
  // bytes read before that are still sent by finish.
  asio::awaitable<bool> copyFromFile(int fd, int64_t count);

  // finish: writes the bytes still buffered. False when a write failed.
  asio::awaitable<bool> finish();

  // written: the body bytes the writer has accepted so far.
  int64_t written() const { return written_; }

 private:
  asio::awaitable<bool> writeBuffered();

  ReplyWriter& w_;
  std::unique_ptr<uint8_t[]> block_;
  size_t used_ = 0;
  int64_t written_ = 0;
  bool failed_ = false;
};

}  // namespace lantrel
