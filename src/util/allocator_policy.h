// How this process's malloc keeps memory, for a program that loads models of tens of megabytes, runs inference
// on them and frees them again, meeting after meeting, while its gateway serves many clients on many threads:
//   - no fast bins, so that small blocks merge with their free neighbours when freed. A thread's own arena gives
//     back the free memory at its top only when a large free chunk forms there; malloc_trim consolidates an
//     arena but leaves a thread arena's top resident. A model loaded on one thread leaves some 12 MB of small
//     blocks (whisper.cpp's vocabulary) in that thread's arena once it is freed; with fast bins they stayed
//     apart, resident, and the next load, on another pool thread, took fresh pages beside them: the resident
//     set grew by a model's vocabulary with every reload. Merged as they are freed, they reach the arena's top
//     and go back to the system. Every thread keeps its own arena, so threads do not queue on one lock.
//   - blocks from 256 KB on mapped on their own, so they go back to the system when freed and cost only the pages
//     written (see the definition for the sizes this is chosen around).
// Call it first thing in main, before a second thread starts. Process-wide; the first call acts, later ones do
// nothing; any thread.
#pragma once

namespace corvane::util {

void bound_process_allocator();

// Gives the free memory of every arena back to the system (malloc_trim): once a burst of work has ended, when
// what it freed would otherwise stay resident among the blocks still in use in the arenas of the threads that
// did it. Takes each arena's lock in turn for the time it takes; not for a hot path. Any thread.
void return_free_memory();

}  // namespace corvane::util
