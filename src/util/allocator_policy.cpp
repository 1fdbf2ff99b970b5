#include "util/allocator_policy.h"

#include <malloc.h>

#include <mutex>

namespace corvane::util {

void bound_process_allocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Set explicitly, the threshold no longer rises to the size of the last large block freed, which is what lets
    // freed tensor buffers pile up in the heap. It sits below the 1 MB index arrays that whisper.cpp's graph
    // scheduler zero-allocates, four per graph and sixteen per state, and then barely writes: the heap has to
    // clear such a block page by page, all of it resident, while a fresh mapping is zero already and costs only
    // the pages written (about 15 MB less per state). The sampling vectors of a token (400 KB) are mapped too, a
    // few microseconds against a decoder step of milliseconds.
    constexpr int kMappedFrom = 256 << 10;
    ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
    // The threads share one lock. The inference threads allocate little once a run has started; the gateway's
    // benchmark, clients and server in one process, loses about a sixth of its rate on 16 connections, still
    // several times what it asks.
    ::mallopt(M_ARENA_MAX, 1);
  });
}

}  // namespace corvane::util
