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

// Grows the heap now: small blocks (well under any mmap threshold) are
// taken until one does not fit, whose growth brings the top pad with it, and
// are given back at once. Returns the heap's end before and after.
std::pair<std::uintptr_t, std::uintptr_t> growHeap() {
  constexpr std::size_t kBlock = 64u << 10;
  constexpr int kMostBlocks = 64;  // a top of up to 4 MiB free is looked past
  void* blocks[kMostBlocks] = {};
  const void* before = sbrk(0);
  int taken = 0;
  while (taken < kMostBlocks && sbrk(0) == before) blocks[taken++] = std::malloc(kBlock);
  const void* after = sbrk(0);
  for (int i = 0; i < taken; ++i) std::free(blocks[i]);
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
