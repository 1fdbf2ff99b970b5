// How this process's malloc keeps memory, for a program that loads models of tens of megabytes, runs inference
// on them and frees them again, meeting after meeting:
//   - one arena for every thread. A thread's own arena gives back the free memory at its top only when a large
//     block is freed into it; malloc_trim consolidates such an arena but leaves its top resident. A model loaded
//     on one thread leaves some 12 MB of small blocks (whisper.cpp's vocabulary) at the top of that thread's
//     arena once it is freed, and the next load, on another pool thread, takes fresh pages beside them: the
//     resident set grew by a model's vocabulary with every reload. The main arena is trimmed to its live blocks.
//   - blocks from 256 KB on mapped on their own, so they go back to the system when freed and cost only the pages
//     written (see the definition for the sizes this is chosen around).
// The arena bound applies to the threads that allocate after it: call it first thing in main, before a second
// thread starts. Process-wide; the first call acts, later ones do nothing; any thread.
#pragma once

namespace corvane::util {

void bound_process_allocator();

}  // namespace corvane::util
