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
    // No fast bins: a small block freed into a thread's own arena merges with its free neighbours at once, so a
    // model's vocabulary freed on a pool thread runs together into that arena's top, and the arena gives the
    // top back to the system as soon as it passes the trim threshold. Each thread keeps its own arena, so the
    // gateway's and the pool's threads do not queue on one lock; their small blocks of the moment still come
    // from the per-thread cache without any lock.
    ::mallopt(M_MXFAST, 0);
  });
}

void return_free_memory() { ::malloc_trim(0); }

}  // namespace corvane::util
