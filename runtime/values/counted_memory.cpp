// Counted allocators, the block-region registry, the memory guard and the millisecond clock.
#include "runtime/values/memory.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/exit_status.h"
#include "runtime/errors/error.h"

namespace tarvik {

u64 heap_allocated_total = 0;
BlockRegionRegistry block_region_registry = {nullptr, 0, 0, 0, 0};
u64 mem_guard_address = ~u64(0);
GuardLocationFn mem_guard_location_hook = nullptr;

// ---- Counted allocators -------------------------------------------------------------------

void* counted_calloc(i64 n) {
    if (n < 1 || n > MAX_COUNTED_ALLOC) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return nullptr;
    }
    void* p = calloc(1, size_t(n));
    if (!p) {
        raise_error(ERR_OUT_OF_MEMORY, RUNTIME_ERROR_MESSAGES[ERR_OUT_OF_MEMORY]);
        return nullptr;
    }
    heap_allocated_total += u64(n);
    return p;
}

void* counted_malloc(i64 n) {
    if (n < 1 || n > MAX_COUNTED_ALLOC) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return nullptr;
    }
    void* q = malloc(size_t(n));
    if (!q) {
        raise_error(ERR_OUT_OF_MEMORY, RUNTIME_ERROR_MESSAGES[ERR_OUT_OF_MEMORY]);
        return nullptr;
    }
    heap_allocated_total += u64(n);
    return q;
}

void* counted_realloc(void* p, i64 n) {
    if (n < 1 || n > MAX_COUNTED_ALLOC) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return p;
    }
    void* q = realloc(p, size_t(n));
    if (!q) {
        raise_error(ERR_OUT_OF_MEMORY, RUNTIME_ERROR_MESSAGES[ERR_OUT_OF_MEMORY]);
        return p;
    }
    heap_allocated_total += u64(n);
    return q;
}

void* counted_calloc_array(u64 count, u64 size) {
    // The product is tested by division so that it cannot wrap around.
    if (count == 0 || size == 0 || size > 0x80000000ull || count > 0x7FFFFFFFull / size) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return nullptr;
    }
    return counted_calloc(i64(count * size));
}

u64 checked_strlen(const char* text) {
    if (!text) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return 0;
    }
    // Look at most one byte past the limit to tell a too-long text from one at the limit.
    size_t len = strnlen(text, size_t(MAX_STRING_BYTES) + 1);
    if (len > MAX_STRING_BYTES) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return MAX_STRING_BYTES;
    }
    return u64(len);
}

namespace {

char* copy_text(const char* text, u64 n) {
    char* p = static_cast<char*>(counted_calloc(i64(n + 1)));
    if (p && n) memcpy(p, text, n);
    return p;
}

}  // namespace

char* counted_strdup(const char* text) {
    if (!text) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return copy_text("", 0);
    }
    return copy_text(text, checked_strlen(text));
}

char* counted_strndup(const char* text, u64 n) {
    if (!text) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return nullptr;
    }
    u64 limit = n < MAX_STRING_BYTES ? n : MAX_STRING_BYTES;
    return copy_text(text, u64(strnlen(text, size_t(limit))));
}

void counted_free(void* p) { free(p); }

// ---- Block regions ------------------------------------------------------------------------

namespace {

// Index of the first entry whose start is greater than `start`.
u32 upper_bound_start(u64 start) {
    const BlockRegion* e = block_region_registry.entries;
    u32 lo = 0, hi = block_region_registry.entry_count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (e[mid].start <= start)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Index of the first entry whose start is not below `start`.
u32 lower_bound_start(u64 start) {
    const BlockRegion* e = block_region_registry.entries;
    u32 lo = 0, hi = block_region_registry.entry_count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (e[mid].start < start)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

void register_block_region(u64 start, u64 size) {
    if (start == 0) return;
    BlockRegionRegistry& r = block_region_registry;
    if (r.entry_count == r.capacity) {
        u32 capacity = r.capacity ? r.capacity * 2 : 64;
        void* grown = (capacity > r.capacity)
                          ? realloc(r.entries, size_t(capacity) * sizeof(BlockRegion))
                          : nullptr;
        if (!grown) {
            print_error("Error: cannot grow the block-region registry (%u entries).\n", capacity);
            end_process(EXIT_STATUS_OUT_OF_MEMORY);
        }
        r.entries = static_cast<BlockRegion*>(grown);
        r.capacity = capacity;
    }
    u32 at = upper_bound_start(start);
    memmove(&r.entries[at + 1], &r.entries[at], size_t(r.entry_count - at) * sizeof(BlockRegion));
    r.entries[at] = {start, size};
    r.entry_count++;
    r.region_count++;
    r.total_bytes += size;
}

void unregister_block_region(u64 start) {
    BlockRegionRegistry& r = block_region_registry;
    if (r.entry_count == 0) return;
    u32 at = lower_bound_start(start);
    if (at >= r.entry_count || r.entries[at].start != start) return;
    r.total_bytes -= r.entries[at].size;
    r.region_count--;
    r.entry_count--;
    memmove(&r.entries[at], &r.entries[at + 1], size_t(r.entry_count - at) * sizeof(BlockRegion));
}

void resize_block_region(u64 start, u64 size) {
    BlockRegionRegistry& r = block_region_registry;
    if (r.entry_count == 0) return;
    u32 at = lower_bound_start(start);
    if (at >= r.entry_count || r.entries[at].start != start) return;
    r.total_bytes = r.total_bytes - r.entries[at].size + size;
    r.entries[at].size = size;
}

void free_block_region_registry() {
    free(block_region_registry.entries);
    block_region_registry = {nullptr, 0, 0, 0, 0};
}

// ---- Memory guard -------------------------------------------------------------------------

namespace {

// The range test shared by the guard and is_registered_range; addr is non-null, len >= 1 and
// addr + len does not wrap.
bool range_is_registered(u64 addr, u64 len) {
    const BlockRegionRegistry& r = block_region_registry;
    if (r.entry_count == 0) return false;
    u64 end = addr + len;
    // The last entry whose start is at most addr.
    u32 after = upper_bound_start(addr);
    if (after > 0) {
        const BlockRegion& e = r.entries[after - 1];
        if (end <= e.start + e.size) return true;
    }
    for (u32 i = 0; i < r.entry_count; i++) {
        const BlockRegion& e = r.entries[i];
        if (e.start <= addr && end <= e.start + e.size) return true;
    }
    return false;
}

void report_guard_hit(void* addr) {
    const char* function_name = nullptr;
    u32 line = 0;
    if (!mem_guard_location_hook || !mem_guard_location_hook(&function_name, &line)) line = 0;
    if (!function_name) function_name = "<anon>";
    printf("[Mem-guard] R/W-operation on memory address %016" PRIX64 " in function %s, line %d\n",
           u64(reinterpret_cast<uintptr_t>(addr)), function_name, int(line));
    if (isatty(STDIN_FILENO)) {
        printf("Press Enter to continue...");
        fflush(stdout);
        (void)getchar();
    }
    fflush(stdout);
    mem_guard_address = ~u64(0);
}

}  // namespace

int mem_guard_check(void* addr, u32 len) {
    u64 a = u64(reinterpret_cast<uintptr_t>(addr));
    if (a == mem_guard_address) report_guard_hit(addr);
    if (a == 0) {
        raise_error(ERR_NULL_PTR, RUNTIME_ERROR_MESSAGES[ERR_NULL_PTR]);
        return 0;
    }
    i32 n = i32(len);
    if (n < 1 || a + u64(n) < a) {
        raise_error(ERR_INVALID_MEMORY_ACCESS, RUNTIME_ERROR_MESSAGES[ERR_INVALID_MEMORY_ACCESS]);
        return 0;
    }
    if (range_is_registered(a, u64(n))) return 1;
    raise_error(ERR_INVALID_MEMORY_ACCESS, RUNTIME_ERROR_MESSAGES[ERR_INVALID_MEMORY_ACCESS]);
    return 0;
}

int is_registered_range(u64 addr, i32 len) {
    if (addr == 0 || len < 1 || addr + u64(len) < addr) return 0;
    return range_is_registered(addr, u64(len)) ? 1 : 0;
}

// ---- Clock --------------------------------------------------------------------------------

f64 now_milliseconds() {
    // The counter is in nanoseconds (frequency 10^9): whole seconds and the remainder are
    // converted separately in integers, the remainder to whole nanoseconds, which then count
    // as a fraction of a millisecond.
    const u64 f = 1000000000ull;
    u64 c = platform_monotonic_ns();
    u64 whole_ms = (c / f) * 1000;
    u64 remainder_ns = (c % f) * 1000000000ull / f;
    return f64(whole_ms) + f64(remainder_ns) / 1e6;
}

}  // namespace tarvik
