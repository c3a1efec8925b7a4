#include "platform/heap_settings.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/memory_advice.h"

namespace nas {
namespace {

constexpr std::size_t kMmapThreshold = 256u << 10;
constexpr std::size_t kDefaultTopPad = 128u << 10;  // glibc's own

// Grows the heap now: blocks of doubling size are taken until one makes it
// grow (bringing the top pad with it), then all are given back. The first
// ones may come from free memory inside the heap; none from a mapping of its
// own, while the mmap threshold is held above them. Returns the heap's end
// before and after.
std::pair<std::uintptr_t, std::uintptr_t> growHeap() {
  constexpr std::size_t kFirstBlock = 64u << 10;
  constexpr std::size_t kLastBlock = 16u << 20;
  constexpr int kMostBlocks = 9;                                // 64 KiB to 16 MiB
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(2 * kLastBlock));  // glibc's largest
  void* blocks[kMostBlocks] = {};
  const void* before = sbrk(0);
  int taken = 0;
  for (std::size_t size = kFirstBlock; size <= kLastBlock && sbrk(0) == before; size *= 2)
    blocks[taken++] = std::malloc(size);
  const void* after = sbrk(0);
  for (int i = 0; i < taken; ++i) std::free(blocks[i]);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  return {reinterpret_cast<std::uintptr_t>(before), reinterpret_cast<std::uintptr_t>(after)};
}

}  // namespace

void configureHeap() {
  // Answer bodies (a router list is some tens of MiB) get mappings of their
  // own, returned to the system when freed. glibc's sliding threshold would
  // instead raise itself to the first such body and keep every later one in
  // the heap, which then stays resident at the size of the largest answer.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // A fixed mmap threshold also fixes the trim threshold at its 128 KiB
  // default. The portal requests of a check free and take back buffers of
  // that order many times a second, and the heap's top was returned to the
  // system and faulted in again for nearly every one.
  mallopt(M_TRIM_THRESHOLD, 4u << 20);
}

void returnFreeHeap() { malloc_trim(0); }

HeapReserve::HeapReserve(std::size_t bytes) {
  if (getpid() != gettid()) return;
  active_ = true;
  // While the pad holds, a trim leaves this much free top, so what is
  // advised below stays the heap's.
  mallopt(M_TOP_PAD, static_cast<int>(bytes));
  const auto [before, after] = growHeap();
  // On a virtual machine the first touch of a 4 KiB page costs tens of
  // microseconds: some 3,700 of them while 100,000 devices are stored.
  if (after > before) adviseHugePages(reinterpret_cast<const void*>(before), after - before);
}

HeapReserve::~HeapReserve() {
  // What was not used is given back at the next trim, as ever.
  if (active_) mallopt(M_TOP_PAD, static_cast<int>(kDefaultTopPad));
}

}  // namespace nas
