// Aligned allocations, the C library allocator's settings for freed memory, and the process's
// peak and current resident memory.
#include "platform/process_memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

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

namespace {

// Buffers of this size and more get mappings of their own, given back to the system when they
// are freed; smaller ones come from the heap. The allocator's own adaptive threshold, which any
// setting switches off, starts at 128 KiB and rises to this cap as a program frees large
// buffers; starting at the cap keeps a program that rebuilds a buffer of a few megabytes
// round after round from mapping it and faulting its pages in each time.
constexpr int LARGE_BUFFER_BYTES = 32 << 20;
// Free memory at the top of the heap is given back to the system only past this much. A
// program that drops a large structure (whose contents are freed all at once) and then builds
// another like it wants that memory again at once: given back, every page of it would be
// faulted in anew, which costs as much as filling it. What is kept never exceeds the
// program's own earlier peak.
constexpr int KEPT_TOP_BYTES = 512 << 20;

}  // namespace

bool platform_keep_freed_memory() {
    const bool mapped = mallopt(M_MMAP_THRESHOLD, LARGE_BUFFER_BYTES) == 1;
    const bool trimmed = mallopt(M_TRIM_THRESHOLD, KEPT_TOP_BYTES) == 1;
    return mapped && trimmed;
}

void platform_give_back_free_memory() { malloc_trim(0); }

uint64_t platform_resident_bytes() {
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    // Two numbers of pages: the whole size, then the resident part.
    char* at = text;
    while (*at >= '0' && *at <= '9') at++;
    while (*at == ' ') at++;
    uint64_t pages = 0;
    for (; *at >= '0' && *at <= '9'; at++) pages = pages * 10 + uint64_t(*at - '0');
    return pages * uint64_t(sysconf(_SC_PAGESIZE));
}

uint64_t platform_allocator_free_bytes() {
    const struct mallinfo2 info = mallinfo2();
    return info.fordblks;
}

uint64_t platform_peak_rss_bytes() {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss <= 0) return 0;
    return uint64_t(usage.ru_maxrss) * 1024;  // Linux reports kibibytes
}

}  // namespace tarvik
