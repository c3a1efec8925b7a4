// How the process's heap is run: answer bodies in mappings of their own and
// a few MiB of free top kept (configureHeap, first thing in main()); and,
// for a burst of many small allocations on the main thread, heap grown ahead
// of use in huge pages (HeapReserve: the start-up's client-list sync stores
// a record per device).
//
// Without effect where malloc is not glibc's own (sanitizers). A
// HeapReserve is made and ended on one thread.
#pragma once

#include <cstddef>

namespace nas {

void configureHeap();

// Hands the heap's free pages back to the system (malloc_trim): after a
// large release, such as a table's old content. It costs a walk over the
// heap's free chunks, so it is called outside every lock of the agent's.
void returnFreeHeap();

// For its life, the heap that sbrk grows is kept `bytes` ahead of use, and
// what it grows by now is advised as huge pages: one fault per 2 MiB touched
// instead of one per 4 KiB. Memory is taken only as it is touched. Only the
// main thread allocates from that heap; on any other thread this does
// nothing. Leaves the mmap threshold at configureHeap()'s.
class HeapReserve {
 public:
  explicit HeapReserve(std::size_t bytes);
  ~HeapReserve();
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

 private:
  bool active_ = false;
};

}  // namespace nas
