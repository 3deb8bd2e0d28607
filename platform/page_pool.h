// Giving memory back to the system page by page: a run of pages goes back once it has stayed
// unused for the decay time, whatever the rest of the process does, and a run reused within
// that time is never given back and faulted in again.
//
// PagePool keeps the free runs of pages of the process's allocator: in release builds the
// allocator (jemalloc) gets every page it uses from the pool and hands every page it stops
// using straight back to it (page_pool.cpp), so that the pool alone decides when pages go
// back. It also takes runs that another owner keeps mapped (the heap's empty slabs) as
// tickets: those go back after the same time unless the owner withdraws them first.
//
// The free runs are kept as allocators keep them: in address order (to join neighbours and to
// take pages at a given address) and by size (to find the run that fits best in logarithmic
// time, however many there are), and the resident ones also by the time they were freed (to
// find the next one due). Handing a run back costs no system call. Address space follows the
// pages: a run that goes back is unmapped when it and the free address space around it make a
// megabyte or more; requests take address space given back before any is mapped anew.
//
// A purging thread gives back what is due while the program runs, waits or blocks anywhere;
// it sleeps until the next run comes due and costs nothing while nothing is unused. It starts
// once the program has freed a megabyte: a short run never makes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <pthread.h>

#include "platform/give_back_ticket.h"

namespace tarvik {

class PagePool {
public:
    // decay_ms < 0: nothing is ever given back (but give_back_all).
    explicit PagePool(double decay_ms);
    ~PagePool();
    PagePool(const PagePool&) = delete;
    PagePool& operator=(const PagePool&) = delete;

    // Pages for the allocator: size bytes aligned to alignment (both multiples of the page
    // size); null only when the system has no memory for them.
    //
    // At `at` (not null): exactly there, or null when those pages are neither free here nor
    // unmapped address space that can be mapped at once (a block grows in place over the pages
    // after it).
    //
    // Otherwise: requests of LARGE_REQUEST_BYTES or more are large, the others small, and each
    // kind has address space of its own (small requests never cut up the runs large ones need
    // again). The run that fits best (the shortest that holds the request, the lowest of equal
    // ones) among the resident free runs of the request's kind; else among the resident runs of
    // the other kind that have stayed free for SPILL_AFTER_MS at now_ms (a program that drops a
    // spike of large texts and then grows by small values reuses the spike's pages instead of
    // faulting in more); else, for a large request, one of the longest resident large runs
    // that ends where the address space is unmapped, grown there (a block freed at the end of
    // its mapping grows into the room after it); else among runs that read as zeros (given
    // back, or never touched),
    // the request's kind first; else a new mapping. A new mapping for a large request is of its
    // own size and lies where the address space after it stays free, so that the block grows
    // in place; one for small requests is as large as those made for small requests so far,
    // at least FIRST_SMALL_MAPPING_BYTES and at most SMALL_MAPPING_BYTES (or the request's own
    // size when that is more), or of the request's own size when the system refuses that.
    //
    // *zero tells whether the pages read as zeros; when the caller asks for zeros (*zero true
    // on entry), pages that do not are cleared.
    void* take(void* at, size_t size, size_t alignment, bool* zero, double now_ms = 0);
    // The allocator stops using [start, start + size) at now_ms: its pages count as resident
    // and go back once they have stayed unused for the decay time. No system call.
    void put(void* start, size_t size, double now_ms);

    // Gives back every run (and ticket) free for at least the decay time at now_ms; returns
    // when the next one comes due (infinity when none will). The lock is not held while pages
    // go back.
    double give_back_due(double now_ms);
    // Gives back every free run and every ticket now.
    void give_back_all();

    // A run another owner keeps mapped, unused from now_ms on.
    void give_back_later(GiveBackTicket* t, void* start, size_t length, double now_ms);
    // The owner uses the run again: true when its pages went back (they read as zeros now),
    // false when they are as the owner left them. Waits while they are going back.
    bool withdraw(GiveBackTicket* t);

    // Bytes of free runs whose pages count as resident (free since less than the decay time),
    // and of tickets not given back.
    size_t unused_resident_bytes();
    size_t span_count();
    // Bytes of the mappings the pool made and holds (its runs' address space, free or in use).
    size_t mapped_bytes();
    // Runs looked at so far in finding places (what a look for a place costs, for tests).
    size_t steps();
    double decay_ms() const { return decay_ms_; }

    // The purging thread, started at most once, with every signal blocked (signals are the
    // program's); with nothing ever to go back (decay_ms < 0) it does not start. It stops with
    // the pool. start_thread_when_worth_it defers it until runs and tickets of
    // GIVE_BACK_THREAD_BYTES in all have been handed to the pool, whose put or
    // give_back_later then starts it (from the allocator's hook too, once the pool's lock is let
    // go: making a thread allocates, and the allocator allows that there).
    void start_thread();
    void start_thread_when_worth_it();

    struct Run;

private:
    // A mapping the pool made (extended in place, cut where parts were unmapped), of one kind.
    struct Region {
        uintptr_t start;
        uintptr_t end;
        bool large;
    };

    Run* new_run();
    void free_run(Run* r);
    void link(Run* r);
    void unlink(Run* r);
    void add(uintptr_t start, uintptr_t end, bool zero, double freed_ms, bool large);
    Run* containing(uintptr_t at) const;
    Run* next_of(Run* r) const;
    Run* prev_of(Run* r) const;
    Run* best_fit(int tree, size_t size, size_t alignment, double spill_before, uintptr_t* at) const;
    bool carve(uintptr_t at, size_t size, uintptr_t* dirty_from, uintptr_t* dirty_to, bool* dirty_many);
    bool cover_at(uintptr_t at, size_t size);
    Run* extend_resident(size_t size, size_t alignment, uintptr_t* at);
    bool map_new(size_t size, size_t alignment, bool large);
    void* map_large_at_hint(size_t bytes);

    size_t region_index(uintptr_t at) const;  // the first region ending above at
    bool region_kind(uintptr_t at, bool* large) const;
    void region_add(uintptr_t start, uintptr_t end, bool large);
    void region_remove(uintptr_t start, uintptr_t end);

    double next_due() const;
    double give_back(double now_ms, bool all);
    void wake_if_idle();
    void start_thread_if_wanted(size_t bytes);
    void run_thread();

    const double decay_ms_;
    std::mutex mutex_;
    std::condition_variable changed_;

    // The runs: one tree by address, four by size (small or large, resident or zeros) and one
    // by freed time (the resident ones). Their records come from mappings of the pool's own
    // (no allocator calls: the allocator may be what called us).
    Run* by_address_ = nullptr;
    Run* by_size_[4] = {};
    Run* by_time_ = nullptr;
    Run* spare_runs_ = nullptr;     // records freed, for reuse
    Run* fresh_runs_ = nullptr;     // the newest mapping's records never used yet
    Run* fresh_runs_end_ = nullptr;
    void* run_mappings_ = nullptr;
    static constexpr size_t RUN_MAPPING_BYTES = size_t(64) << 10;
    size_t count_ = 0;
    size_t resident_bytes_ = 0;
    mutable size_t steps_ = 0;
    uint64_t seed_ = 0x9E3779B97F4A7C15ull;

    Region* regions_ = nullptr;  // sorted by start; a mapping of its own
    size_t region_count_ = 0;
    size_t region_capacity_ = 0;
    size_t mapped_bytes_ = 0;
    size_t small_mapped_ = 0;  // bytes of all mappings ever made for small requests
    // Where large mappings are placed: from large_next_ on, each with free address space after
    // it, within [large_from_, large_to_) (0: not looked for yet; 1: no such place).
    uintptr_t large_from_ = 0;
    uintptr_t large_to_ = 0;
    uintptr_t large_next_ = 0;

    GiveBackTicket* first_ = nullptr;  // tickets in the order they were handed over
    GiveBackTicket* last_ = nullptr;
    std::atomic<bool> thread_wanted_{false};   // start_thread_when_worth_it was called
    std::atomic<size_t> unused_since_start_{0};  // bytes of runs and tickets handed over until then
    std::atomic<bool> thread_started_{false};  // start_thread ran (or is running)
    bool thread_running_ = false;              // thread_ exists (joined by the destructor)
    bool thread_idle_ = false;  // waiting with nothing due
    bool stopping_ = false;
    pthread_t thread_{};

    friend void page_pool_after_fork_in_child(PagePool*);
};

// Requests of this size or more are large: served from address space of their own.
constexpr size_t LARGE_REQUEST_BYTES = size_t(1) << 20;

// The mappings made for small requests (the allocator asks for a few pages at a time): the
// first of FIRST_SMALL_MAPPING_BYTES (an empty program uses about a tenth of it), each next as
// large as those before it together, up to SMALL_MAPPING_BYTES. Address space counts against a
// limit on it even when it is never touched.
constexpr size_t FIRST_SMALL_MAPPING_BYTES = size_t(1) << 20;
constexpr size_t SMALL_MAPPING_BYTES = size_t(4) << 20;

// A large mapping is placed with at least this much free address space after it (or as much
// as its own size, if more), into which the block it holds grows in place; further on, the
// next large mapping goes. Address space that is not mapped costs nothing (nor counts against
// a limit on it), but the allocator's own records of which pages are where come in steps of a
// gigabyte of address space (4 MiB each, mapped once and kept): large mappings lie close
// enough to share them.
constexpr size_t LARGE_ROOM_BYTES = size_t(32) << 20;

// Free address space (runs given back, joined with free neighbours that read as zeros) of
// this size or more is unmapped when it goes back: smaller pieces stay mapped, so that
// giving back many small runs does not cut the mappings into as many pieces.
constexpr size_t UNMAP_BYTES = size_t(1) << 20;

// How long a run stays reserved for requests of its own kind (see PagePool::take): rounds
// that free their large values and build their small ones first find them whole again.
constexpr double SPILL_AFTER_MS = 1000;

// Runs of the same kind that lie side by side and were freed within this time of each other
// are kept as one (the earlier time counts): the pool stays small, and a run goes back at
// most this much before its own time.
constexpr double GIVE_BACK_MERGE_MS = 500;

// What a process hands to the pool before its purging thread is made: a program that frees
// less (most short runs, also as they end) costs no thread; what it freed stays with it.
constexpr size_t GIVE_BACK_THREAD_BYTES = size_t(1) << 20;

// How long a run of pages stays unused before it goes back (TARVIK_GIVE_BACK=0: never).
constexpr double GIVE_BACK_DECAY_MS = 10000;

// A child made by fork() has none of its parent's threads: the pool's lock is made anew there.
void page_pool_after_fork_in_child(PagePool* pool);

}  // namespace tarvik
