// Counting heap allocations in a test binary. Linking the allocation_counter
// library replaces the binary's global operator new and delete: they count,
// then call malloc and free, so counts hold in the release and in the
// sanitizer builds alike (the sanitizer still sees every block through
// malloc and free). Only binaries that count link it.
#pragma once

namespace lantrel::test {

// AllocationCounter: counts the allocations made on one thread (the
// server's, named by countThisThread from code running there) while
// counting is on; other threads, such as a test's client, allocate as they
// please.
class AllocationCounter {
 public:
  // countThisThread: allocations on the calling thread are the ones counted.
  static void countThisThread();
  // start: resets the count and turns counting on. stop: turns it off and
  // returns the allocations counted since start.
  static void start();
  static long stop();
};

}  // namespace lantrel::test
