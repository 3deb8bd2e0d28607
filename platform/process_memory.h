// What the process holds in memory now: its resident bytes and the free memory the C library
// allocator keeps, read by the heap's give-back of memory a program no longer uses.
#pragma once

#include <cstdint>

namespace tarvik {

// Resident bytes of the process now (/proc/self/statm); 0 when unknown.
uint64_t platform_resident_bytes();
// Bytes the C library allocator holds free (its own figure: free memory it already gave back
// to the system inside free blocks still counts); 0 when unknown.
uint64_t platform_allocator_free_bytes();

}  // namespace tarvik
