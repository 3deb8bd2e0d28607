// How many of the pages a range of memory lies in are resident (mincore): what the give-back
// tests look at.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvik::test {

inline size_t page_bytes() { return size_t(sysconf(_SC_PAGESIZE)); }

// Resident pages of the pages [p, p + bytes) lies in; size_t(-1) when mincore fails.
inline size_t resident_pages(const void* p, size_t bytes) {
    const size_t page = page_bytes();
    const uintptr_t start = reinterpret_cast<uintptr_t>(p) / page * page;
    const size_t pages = (reinterpret_cast<uintptr_t>(p) + bytes - start + page - 1) / page;
    std::vector<unsigned char> v(pages);
    if (mincore(reinterpret_cast<void*>(start), pages * page, v.data()) != 0) return size_t(-1);
    size_t n = 0;
    for (unsigned char c : v) n += c & 1;
    return n;
}

}  // namespace tarvik::test
