// Advice to the kernel about this process's memory (madvise), trimmed to the
// whole pages or huge pages a range holds. Only hints: a kernel that refuses
// one changes nothing else. Thread-safe.
#pragma once

#include <cstddef>

namespace nas {

inline constexpr std::size_t kHugePageBytes = 2u << 20;

// On a virtual machine the first touch of a 4 KiB page costs tens of
// microseconds; where the system offers huge pages on request, this asks
// for them over the whole 2 MiB units of the range.
void adviseHugePages(const void* data, std::size_t bytes);

// Maps the whole pages of the range now, ready for writing, in one call
// rather than a fault per page as they are first written (Linux 5.14).
void populateForWriting(const void* data, std::size_t bytes);

}  // namespace nas
