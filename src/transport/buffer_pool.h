// Per-thread pools of fixed-size I/O buffers, so a busy connection takes no
// heap allocation per request and an idle one holds no buffer at all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lantrel {

// acquireBuffer / releaseBuffer: a block of exactly size bytes from the
// calling thread's pool (the reply buffers of both protocols, the 4,096
// bytes of the HTTP/1.x input and output buffers, the HTTP/2 input block);
// blocks beyond the pool's cap, and sizes past the few it keeps lists for,
// go back to the heap. A block must be released with the size it was
// acquired with, on the thread that uses it last.
uint8_t* acquireBuffer(size_t size);
void releaseBuffer(uint8_t* block, size_t size);

}  // namespace lantrel
