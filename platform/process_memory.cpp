// Aligned allocations and the process's peak resident memory.
#include <sys/resource.h>

#include <cstdlib>

#include "platform/platform.h"

namespace tarvik {

void* platform_aligned_alloc(size_t size, size_t alignment) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size ? size : 1) != 0) return nullptr;
    return p;
}

void platform_aligned_free(void* p) { free(p); }

uint64_t platform_peak_rss_bytes() {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss <= 0) return 0;
    return uint64_t(usage.ru_maxrss) * 1024;  // Linux reports kibibytes
}

}  // namespace tarvik
