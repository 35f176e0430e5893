// BlockSender: streams a reply body through a ReplyWriter in blocks of
// bodyBlockSize bytes, so a file is never held in memory whole.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "transport/reply_writer.h"

namespace lantrel {

// bodyBlockSize: the block in which file bodies are copied into the reply.
inline constexpr size_t bodyBlockSize = 32768;

// releaseSpareBlocks: the calling thread's pooled blocks go back to the
// heap (blocks in use return to the pool as before).
void releaseSpareBlocks();

class BlockSender {
 public:
  // BlockSender: writes to w, which must outlive the sender. The block
  // comes from a per-thread pool when the first byte needs it.
  explicit BlockSender(ReplyWriter& w);
  ~BlockSender();
  BlockSender(const BlockSender&) = delete;
  BlockSender& operator=(const BlockSender&) = delete;

  // append: adds bytes to the body, writing every block that fills. False
  // once a write has failed (then nothing more is written).
  asio::awaitable<bool> append(std::string_view bytes);

  // copyFromFile: adds count bytes of fd from offset on, read with
  // positioned reads (the file's own position is neither used nor moved).
  // False when the file ends early, a read fails, or a write fails; the
  // bytes read before that are still sent by finish.
  asio::awaitable<bool> copyFromFile(int fd, int64_t offset, int64_t count);
  // copyFromFileAtOnce: copyFromFile, when the count bytes end inside the
  // block, so nothing is written and no coroutine is needed (ok:
  // copyFromFile's result); false, having done nothing, otherwise.
  bool copyFromFileAtOnce(int fd, int64_t offset, int64_t count, bool& ok);

  // readAhead: reads up to max bytes of fd from offset 0 into the empty
  // block without sending them, and returns them (fewer at the end of the
  // file; a read failure keeps what was read). A later copyFromFile of the
  // whole file from offset 0 sends them without reading them again;
  // anything else added first drops them.
  std::span<const uint8_t> readAhead(int fd, size_t max);

  // finish: writes the bytes still buffered. False when a write failed.
  asio::awaitable<bool> finish();
  // finishAtOnce: finish, when the writer takes the rest without waiting
  // (ok: finish's result); false, having done nothing that matters, when
  // finish must be awaited.
  bool finishAtOnce(bool& ok);

  // written: the body bytes the writer has accepted so far.
  int64_t written() const { return written_; }

 private:
  // writeBuffered: gives the block to the writer (ReplyWriter::writeBlock),
  // which returns it to the pool once written; continued when the next
  // block follows at once (ReplyWriter::writeContinued).
  asio::awaitable<bool> writeBuffered(bool continued = false);
  // wrote: the block is given back after a write that ended with r; false
  // (and failed from then on) when r is an error.
  bool wrote(const Result<size_t>& r);
  uint8_t* block();
  void dropReadAhead();
  // fill: copyFromFile's steps up to the next block to write: full when
  // the block is full and must be written before going on (offset and
  // count then name what is left), done when count bytes are in.
  enum class Fill : uint8_t { done, full, failed };
  Fill fill(int fd, int64_t& offset, int64_t& count);

  ReplyWriter& w_;
  uint8_t* block_ = nullptr;
  // The block read together with block_ (one preadv), its bytes, and
  // whether the file ended early within it.
  uint8_t* next_ = nullptr;
  size_t nextUsed_ = 0;
  bool nextShort_ = false;
  size_t used_ = 0;
  size_t readAhead_ = 0;  // the first used_ bytes are file bytes from offset 0, not yet part of the body
  int64_t written_ = 0;
  bool failed_ = false;
};

}  // namespace lantrel
