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
    // A free run of pages: [start, end), since when it has been free, whether it reads as
    // zeros (given back, or never touched since it was mapped), the age of the mapping it lies
    // in (1 for the pool's first mapping, 2 for the next; 0 outside the pool's mappings), and
    // whether that mapping serves large requests.
    struct Span {
        uintptr_t start;
        uintptr_t end;
        double freed_ms;
        bool zero;
        uint32_t age = 0;
        bool large = false;
    };

    // decay_ms < 0: nothing is ever given back (but give_back_all).
    explicit PagePool(double decay_ms);
    ~PagePool();
    PagePool(const PagePool&) = delete;
    PagePool& operator=(const PagePool&) = delete;

    // Pages for the allocator: size bytes aligned to alignment (both multiples of the page
    // size). At `at` (not null): exactly there, or null when those pages are not all free
    // here. Otherwise from a mapping of the request's kind (LARGE_REQUEST_BYTES or more, or
    // less, so that small requests never cut up the runs large ones need again): the lowest
    // place that begins on a resident page in the oldest mapping that has one, else the lowest
    // place in the oldest mapping that has one (runs side by side count as one), else a new
    // mapping; null only when mapping fails. The same requests in the same order thus get the
    // same places again once freed (however far the system placed the pool's mappings from
    // each other), and no page is faulted in while resident ones that would do wait unused.
    // When the request's kind has no resident place that holds it, a resident place of the
    // other kind that has stayed free for SPILL_AFTER_MS at now_ms serves it before any page
    // is faulted in: a program that drops a spike of large texts and then grows by small
    // values reuses the spike's pages instead of adding to them.
    // *zero tells whether the pages read as zeros; when the caller asks for zeros (*zero true
    // on entry), pages that do not are cleared.
    void* take(void* at, size_t size, size_t alignment, bool* zero, double now_ms = 0);
    // The allocator stops using [start, start + size) at now_ms. Pages of it that are not
    // resident (never written: the end of an allocation rounded up to a size class, say) are
    // kept as zeros, so that the pool clears only what was written when zeros are asked for.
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

    // Bytes of free runs whose pages are resident (free since less than the decay time), and
    // of tickets not given back.
    size_t unused_resident_bytes();
    size_t span_count();
    double decay_ms() const { return decay_ms_; }

    // The purging thread, started at most once, with every signal blocked (signals are the
    // program's); with nothing ever to go back (decay_ms < 0) it does not start. It stops with
    // the pool. start_thread_when_worth_it defers it until runs and tickets of
    // GIVE_BACK_THREAD_BYTES in all have been handed to the pool, whose put or
    // give_back_later then starts it (from the allocator's hook too, once the pool's lock is let
    // go: making a thread allocates, and the allocator allows that there).
    void start_thread();
    void start_thread_when_worth_it();

private:
    void insert(Span s);
    void record(Span* pieces, size_t count);
    void erase(size_t i);
    void insert_at(size_t i, const Span& s);
    struct Piece {
        uintptr_t start;
        uintptr_t end;
    };
    static constexpr size_t MAX_PIECES = 16;
    // The pool's mappings, sorted by address, each with its age.
    struct Mapping {
        uintptr_t start;
        uintptr_t end;
        uint32_t age;
        bool large;
    };
    static constexpr size_t MAX_MAPPINGS = 512;
    void place(Span* s) const;
    void* map_more(size_t size, size_t alignment, bool large);
    size_t range_last(size_t i) const;
    size_t find_fit(size_t size, size_t alignment, double now_ms, uintptr_t* at);
    void carve(size_t i, uintptr_t at, size_t size, Piece* dirty, size_t* dirty_count);
    double next_due() const;
    double give_back(double now_ms, bool all);
    void wake_if_idle();
    void start_thread_if_wanted(size_t bytes);
    void run_thread();

    const double decay_ms_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Span* spans_ = nullptr;  // sorted by start; a mapping of its own (no allocator calls)
    size_t count_ = 0;
    size_t capacity_ = 0;
    Mapping mappings_[MAX_MAPPINGS];
    size_t mapping_count_ = 0;
    size_t mapped_bytes_ = 0;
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

// Requests of this size or more are served from mappings of their own.
constexpr size_t LARGE_REQUEST_BYTES = size_t(1) << 20;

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
