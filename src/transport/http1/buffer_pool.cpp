#include "transport/http1/buffer_pool.h"

#include <vector>

#include "transport/reply_defaults.h"

namespace lantrel {

namespace {

// pooledBlocksPerSize: free blocks kept per thread and size; enough for the
// connections that are mid-request at once on a worker, small enough that
// a burst does not pin memory for good.
constexpr size_t pooledBlocksPerSize = 256;

struct Pool {
  std::vector<uint8_t*> small, large;  // reply buffers, and input and output buffers
  ~Pool() {
    for (auto* b : small) delete[] b;
    for (auto* b : large) delete[] b;
  }
  std::vector<uint8_t*>& forSize(size_t size) { return size <= http1ReplyBufferSize ? small : large; }
};

thread_local Pool pool;

}  // namespace

uint8_t* acquireBuffer(size_t size) {
  auto& free = pool.forSize(size);
  if (free.empty()) return new uint8_t[size];
  uint8_t* b = free.back();
  free.pop_back();
  return b;
}

void releaseBuffer(uint8_t* block, size_t size) {
  if (!block) return;
  auto& free = pool.forSize(size);
  if (free.size() >= pooledBlocksPerSize) {
    delete[] block;
    return;
  }
  if (free.capacity() == 0) free.reserve(pooledBlocksPerSize);
  free.push_back(block);
}

}  // namespace lantrel
