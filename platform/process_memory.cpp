// Aligned allocations, the process's allocator and its give-back of unused pages (the pool of
// platform/page_pool.h), and the process's peak resident memory.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/page_pool.h"
#include "platform/platform.h"

#ifdef TARVIK_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace tarvik {

size_t platform_page_size() {
    static const size_t size = [] {
        const long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? size_t(n) : size_t(4096);
    }();
    return size;
}

void* platform_aligned_alloc(size_t size, size_t alignment) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size ? size : 1) != 0) return nullptr;
    return p;
}

void platform_aligned_free(void* p) { free(p); }

namespace {

// The process's pool, made before main and never destroyed (the allocator uses it until the
// process ends).
alignas(PagePool) unsigned char pool_storage[sizeof(PagePool)];
PagePool* pool = nullptr;

double now_ms() { return double(platform_monotonic_ns()) / 1e6; }

#ifdef TARVIK_JEMALLOC
// The allocator takes every run of pages it needs from the pool and hands every run it stops
// using straight back (no decay of its own). One arena, so that every thread's pages come from
// here; no arena of its own for very large allocations, which would give them back at once;
// retain:false, so that it keeps no pages in reserve.
void* hook_alloc(extent_hooks_t*, void* at, size_t size, size_t alignment, bool* zero, bool* commit, unsigned) {
    void* p = pool->take(at, size, alignment, zero, now_ms());
    if (p) *commit = true;
    return p;
}

bool hook_dalloc(extent_hooks_t*, void* addr, size_t size, bool, unsigned) {
    pool->put(addr, size, now_ms());
    return false;
}

void hook_destroy(extent_hooks_t*, void* addr, size_t size, bool, unsigned) { pool->put(addr, size, now_ms()); }

// Pages are always committed; any run may be split or joined (they are plain mappings).
bool hook_commit(extent_hooks_t*, void*, size_t, size_t, size_t, unsigned) { return false; }
bool hook_split(extent_hooks_t*, void*, size_t, size_t, size_t, bool, unsigned) { return false; }
bool hook_merge(extent_hooks_t*, void*, size_t, void*, size_t, bool, unsigned) { return false; }

extent_hooks_t pool_hooks = {hook_alloc, hook_dalloc, hook_destroy, hook_commit, nullptr, nullptr, nullptr,
                             hook_split, hook_merge};

// Installed when the runtime starts (platform_start_memory_give_back), by the thread that
// starts it: until then the allocator keeps every page it frees for its next allocations
// (decay -1); from then on it hands them to the pool, the ones it kept first. With the
// give-back off too: the pool keeps them then, and the allocator takes them from there for
// requests of any size (its own cache would not use a large free run for a small request, and
// grew). The control interface's first call sets up records of its own (some 150,000
// instructions and 30 pages); until the hooks are in, the allocator maps every run it needs
// with a call of its own, which costs about as much.
void point_allocator_at_pool() {
    extent_hooks_t* hooks = &pool_hooks;
    ssize_t at_once = 0;
    if (mallctl("arena.0.extent_hooks", nullptr, nullptr, &hooks, sizeof hooks) != 0) return;
    mallctl("arena.0.muzzy_decay_ms", nullptr, nullptr, &at_once, sizeof at_once);
    mallctl("arena.0.dirty_decay_ms", nullptr, nullptr, &at_once, sizeof at_once);
}
#endif

void after_fork_in_child() { page_pool_after_fork_in_child(pool); }

// Before main: the pool, and what TARVIK_GIVE_BACK says.
[[gnu::constructor]] void make_pool() {
    const char* off = getenv("TARVIK_GIVE_BACK");
    const bool give_back = !(off && strcmp(off, "0") == 0);
    pool = new (pool_storage) PagePool(give_back ? GIVE_BACK_DECAY_MS : -1);
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
}

}  // namespace

#ifdef TARVIK_JEMALLOC
}  // namespace tarvik
// Read by the allocator when it starts (before any constructor of ours runs). Its thread cache
// keeps freed blocks of up to 64 KiB (8 of each size above its small ones) for the next
// allocation of their size, so that a text or block of tens of kilobytes built and dropped
// again and again costs no trip through the extent hooks; what it keeps is at most about what
// its default (blocks up to 32 KiB, 20 of each size) kept.
extern "C" {
const char* malloc_conf =
    "narenas:1,retain:false,dirty_decay_ms:-1,muzzy_decay_ms:-1,oversize_threshold:0,background_thread:false,"
    "tcache_max:65536,tcache_nslots_large:8";
}
namespace tarvik {
#endif

bool platform_start_memory_give_back() {
    pool->start_thread_when_worth_it();
#ifdef TARVIK_JEMALLOC
    static bool pointed = false;
    if (!pointed) {
        point_allocator_at_pool();
        pointed = true;
    }
    return true;
#else
    return false;
#endif
}

void platform_give_back_free_memory() {
#ifdef TARVIK_JEMALLOC
    // Small blocks this thread keeps cached for its next allocations go back to their runs
    // first, so that runs they emptied reach the pool (or, before the allocator uses the pool
    // or with the give-back off, go back to the system with what the allocator keeps).
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    mallctl("arena.0.purge", nullptr, nullptr, nullptr, 0);
#else
    malloc_trim(0);
#endif
    pool->give_back_all();
}

void platform_give_back_later(GiveBackTicket* ticket, void* start, size_t length) {
    pool->give_back_later(ticket, start, length, now_ms());
}

bool platform_withdraw_give_back(GiveBackTicket* ticket) { return pool->withdraw(ticket); }

void* platform_take_pages(size_t size, size_t alignment) {
    bool zero = false;
    return pool->take(nullptr, size, alignment, &zero, now_ms());
}

void platform_return_pages(void* start, size_t size) { pool->put(start, size, now_ms()); }

PagePool& platform_page_pool() { return *pool; }

uint64_t platform_peak_rss_bytes() {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss <= 0) return 0;
    return uint64_t(usage.ru_maxrss) * 1024;  // Linux reports kibibytes
}

}  // namespace tarvik
