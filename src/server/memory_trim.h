// Giving freed heap memory back to the system after connections close.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>

namespace lantrel {

// memoryTrimDelay: how long after a connection closes the heap is trimmed.
inline constexpr std::chrono::milliseconds memoryTrimDelay{1000};

// scheduleMemoryTrim: called on a worker's thread when a connection has
// ended; within memoryTrimDelay the heap's free pages go back to the
// system, once for all the connections that ended meanwhile, so a worker
// trims at most once per delay however many connections come and go.
void scheduleMemoryTrim(const asio::any_io_executor& ex);

}  // namespace lantrel
