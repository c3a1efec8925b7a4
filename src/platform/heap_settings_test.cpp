/*
 * Makes a HeapReserve on the main thread and checks from outside that it worked: sbrk shows how
 * far the heap's end moved, and /proc/self/smaps shows whether the grown range carries the huge
 * page advice.
 */
#include "platform/heap_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace nas {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcMalloc = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kGlibcMalloc = false;
#else
constexpr bool kGlibcMalloc = true;
#endif
#else
constexpr bool kGlibcMalloc = true;
#endif

constexpr std::size_t kReserve = 16u << 20;

std::intptr_t heapEnd() { return reinterpret_cast<std::intptr_t>(sbrk(0)); }

// Whether the mapping that holds `address` is advised for huge pages.
bool advisedForHugePages(std::intptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    // Only a mapping's header line, such as "7f00-7fff r--p", parses as hex, dash, hex. A field
    // line like "AnonHugePages:" starts with a hex digit too but fails at the dash.
    if (range >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= static_cast<std::uintptr_t>(address) &&
               static_cast<std::uintptr_t>(address) < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      // The added space lets "hg" match as a whole word even as the last flag.
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

TEST(HeapReserveTest, GrowsTheMainThreadsHeapAheadOfUseInHugePages) {
  if (!kGlibcMalloc) GTEST_SKIP() << "malloc is the sanitizer's own";
  const std::intptr_t before = heapEnd();
  const HeapReserve reserve(kReserve);
  // Grown by the reserve less what its top already held free.
  EXPECT_GE(heapEnd() - before, static_cast<std::intptr_t>(kReserve / 2));
  // A kernel without this file has no transparent huge pages to advise.
  if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
    EXPECT_TRUE(advisedForHugePages(before + kReserve / 2));
  }
}

}  // namespace
}  // namespace nas
