#include "platform/exec_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/platform.h"

namespace tarvik {

size_t platform_exec_size(size_t bytes) {
    const size_t page = platform_page_size();
    if (bytes > SIZE_MAX - (page - 1)) return 0;
    return (bytes + page - 1) & ~(page - 1);
}

void* platform_exec_map(size_t bytes) {
    const size_t size = platform_exec_size(bytes);
    if (size == 0) return nullptr;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool platform_exec_protect(void* p, size_t bytes) {
    if (p == nullptr) return false;
    return mprotect(p, platform_exec_size(bytes), PROT_READ | PROT_EXEC) == 0;
}

void platform_exec_release(void* p, size_t bytes) {
    if (p != nullptr) munmap(p, platform_exec_size(bytes));
}

}  // namespace tarvik
