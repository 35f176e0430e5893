// Per-thread pools of fixed-size I/O buffers, so a busy connection takes no
// heap allocation per request and an idle one holds no buffer at all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lantrel {

// acquireBuffer / releaseBuffer: a block of exactly size bytes (the reply
// buffer's http1ReplyBufferSize, or the 4,096 bytes of the input and output
// buffers) from the calling thread's pool; blocks beyond the pool's cap go back
// to the heap. A block must be released on the thread that uses it last.
uint8_t* acquireBuffer(size_t size);
void releaseBuffer(uint8_t* block, size_t size);

}  // namespace lantrel
