// Counted allocation, the block-region registry with the memory guard, and the millisecond
// clock. Runtime buffers go through the counted allocators so that sizes are range-checked,
// failures raise runtime errors and every request is added to heap_allocated_total.
#pragma once

#include <cstddef>
#include "runtime/values/value.h"

namespace tarvik {

// Limits shared by the whole runtime.
constexpr u32 MAX_STRING_BYTES = 0x10000000;      // longest string made by the constructors
constexpr u32 MAX_COLLECTION_ITEMS = 10000000;    // items per array, object table, variable table
constexpr u64 MAX_BLOCK_TOTAL_BYTES = u64(1) << 36;  // all registered block bytes stay below this
constexpr i64 MAX_COUNTED_ALLOC = 0x7FFFFFFF;     // largest single counted allocation

// Sum of every size requested from the counted allocators (and the sites that follow the same
// pattern inline). Never reduced: freeing subtracts nothing, a reallocation adds its new size.
extern u64 heap_allocated_total;

// Zeroed buffer of n bytes. n outside 1..0x7FFFFFFF: error 6 and null; out of memory:
// error 8 and null.
void* counted_calloc(i64 n);
// Buffer of n bytes, not zeroed, for callers that write every byte. Same limits and codes as
// counted_calloc.
void* counted_malloc(i64 n);
// Resizes to n bytes (new bytes are not zeroed). Same limits and codes; on failure the old
// pointer is returned and stays valid, so callers must look at the raised error (or use
// their own inline pattern) to tell failure from success.
void* counted_realloc(void* p, i64 n);
// Zeroed buffer of count * size bytes. count or size 0, size above 0x80000000, or a product
// not below 0x80000000: error 6 and null; out of memory: error 8 and null.
void* counted_calloc_array(u64 count, u64 size);
// Length of a NUL-terminated text. null: error 6 and 0; longer than MAX_STRING_BYTES: error 6
// and MAX_STRING_BYTES.
u64 checked_strlen(const char* text);
// NUL-terminated copy. null: error 6 and a new empty string; too long: error 6 and a copy of
// the first MAX_STRING_BYTES bytes; out of memory: error 8 and null.
char* counted_strdup(const char* text);
// Copy of at most min(n, MAX_STRING_BYTES) bytes (stopping at a NUL) plus a NUL.
// null: error 6 and null; out of memory: error 8 and null.
char* counted_strndup(const char* text, u64 n);
// Buffers from the counted allocators go back with a plain free; this is that free.
void counted_free(void* p);

// ---- Block regions ----------------------------------------------------------------------

struct BlockRegion {
    u64 start;
    u64 size;
};

// Registered raw byte regions, sorted by start (equal starts in registration order).
struct BlockRegionRegistry {
    BlockRegion* entries;
    u32 entry_count;
    u32 capacity;      // 0 until first use, then 64, doubling
    u32 region_count;  // "Block regions at exit", "Blocks remaining on free"
    u64 total_bytes;
};
extern BlockRegionRegistry block_region_registry;

// Inserts {start, size} after any entries with the same start. A null start is ignored.
// Failing to grow the registry ends the process with status 8.
void register_block_region(u64 start, u64 size);
// Removes the first entry whose start equals `start`; an unregistered address is no error.
void unregister_block_region(u64 start);
// Gives the first entry whose start equals `start` the size `size` (a block grown or shrunk
// within its storage); an unregistered address is no error.
void resize_block_region(u64 start, u64 size);
// Frees the registry's entry array and zeroes its counters (VM shutdown).
void free_block_region_registry();

// The address the memory guard reports when accessed; all ones when none.
extern u64 mem_guard_address;

// Where the running program is, for the memory guard's report: the function name of the
// current fiber's top frame and that frame's line. The fiber layer installs it; it returns
// false when there is no fiber or no frame.
using GuardLocationFn = bool (*)(const char** function_name, u32* line);
extern GuardLocationFn mem_guard_location_hook;

// 1 when [addr, addr + len) lies inside one registered region. Otherwise raises (null addr:
// error 0; len < 1, wrap-around or outside every region: error 9) and returns 0. Reports an
// access to mem_guard_address first.
int mem_guard_check(void* addr, u32 len);
// The same range test without raising and without the watch: 1 or 0.
int is_registered_range(u64 addr, i32 len);

// ---- Clock ------------------------------------------------------------------------------

// Monotonic clock in milliseconds, with the fraction down to the nanosecond.
f64 now_milliseconds();

}  // namespace tarvik
