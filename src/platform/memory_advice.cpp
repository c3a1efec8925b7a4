/*
 * Passes madvise only the whole units inside a range, so that neighbouring memory sharing an edge
 * page is left alone.
 */
#include "platform/memory_advice.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace nas {
namespace {

void adviseWholeUnits(const void* data, std::size_t bytes, std::uintptr_t unit, int advice) {
  std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t end = begin + bytes;
  // Rounds inward, which needs a power-of-two unit: with 4096, bytes 5000 to 15000 become 8192 to
  // 12288. A range holding no whole unit ends up with end <= begin and is skipped.
  begin = (begin + unit - 1) & ~(unit - 1);
  end &= ~(unit - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace

void adviseHugePages(const void* data, std::size_t bytes) {
  adviseWholeUnits(data, bytes, kHugePageBytes, MADV_HUGEPAGE);
}

void populateForWriting(const void* data, std::size_t bytes) {
  static const auto kPage = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  adviseWholeUnits(data, bytes, kPage, MADV_POPULATE_WRITE);
}

}  // namespace nas
