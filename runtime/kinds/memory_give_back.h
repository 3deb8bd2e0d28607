// Giving the memory a program has stopped using back to the system: at the scheduler's turns,
// before its waits and before a read of standard input that has to wait
// (runtime/kinds/memory_give_back.cpp; the empty slabs are the heap's part, heap.cpp).
#pragma once

#include <cmath>

#include "runtime/values/value.h"

namespace tarvik {

// The allocator keeps freed memory for what the program builds next (see
// platform_keep_freed_memory): a program that drops a structure and builds another like it
// reuses it instead of faulting it in again, which costs about as much as filling it. Memory
// that stays unused goes back to the system: the empty slabs and the allocator's free memory,
// as VM.CompactMemory gives them back but without draining the free-object FIFO.
//
// Memory is held unused while the allocator and the empty slabs hold at least
// GIVE_BACK_MIN_BYTES free (not counting what went back before and has not been faulted in
// again), that free amount does not change by half of that, and the program does not allocate
// half as much as is free. The runtime looks every 100 ms at most; the free amount costs a walk
// over the allocator's lists, read no more often than keeps those walks under 1% of the time.
// Memory held unused goes back
// - once it has been unused while the program ran (waits not counted) for the run hold, half a
//   second at first: what a program sleeps between two rounds that build, drop and build again
//   does not count here, nor does a late wake-up on a busy machine;
// - before a wait, when the waits that began since it was unused, this one included, come to
//   the wait hold, a second at first: a wait of a second or more gives it back at once, shorter
//   waits add up (a loop of short sleeps gives it back within a few seconds), and rounds that
//   sleep less than a second between them keep their memory;
// - before a wait without end (an I/O wait with nothing else to do, a read of standard input
//   with nothing to read) at once while the holds are at their shortest; otherwise once the
//   waits have lasted the wait hold (a read of standard input waits that long for its input
//   first).
// When the program needs the memory again soon after it went (its resident size grows back by
// half of what went within 30 seconds), both holds double, up to 8 times their first length:
// rounds that sleep longer than a second fault their memory in again after one to three
// give-backs, not every round (rounds that sleep 8 seconds or more, every round). Memory given
// back that stays unused that long halves them again.
constexpr u64 GIVE_BACK_MIN_BYTES = u64(8) << 20;
constexpr u32 WAIT_WITHOUT_END = 0xFFFFFFFFu;

// Called with 0 at every turn of the scheduler and with the length of each wait (in
// milliseconds, WAIT_WITHOUT_END for one without end) before it starts. Between looks a call
// costs a clock reading.
void give_back_unused_memory(u32 wait_ms);

// Before a read of descriptor fd (standard input or a duplicate of it) that would wait: when
// nothing is ready to read there, memory held unused goes back to the system as before a wait
// without end; when the holds have grown, the read's input is waited for up to what remains
// of the wait hold first. With fd -1 (a reader that cannot have its descriptor watched) the
// memory goes back only when it would at once. A descriptor with something to read costs one
// poll.
void give_back_before_blocking_read(int fd);

// The decision alone, on figures the caller reads from the process (separate so that it can
// be driven with made-up figures). Times are milliseconds of the monotonic clock.
class GiveBackPolicy {
public:
    static constexpr f64 LOOK_INTERVAL_MS = 100;
    static constexpr f64 RUN_HOLD_MS = 500;
    static constexpr f64 WAIT_HOLD_MS = 1000;
    static constexpr u32 LONGEST_BACKOFF = 8;
    // Memory given back is needed again soon after when the program faults it in again within
    // this time; it stays unused when it does not.
    static constexpr f64 JUDGE_WINDOW_MS = 30000;
    // Readings of the free amount take at most 1 / READING_SHARE of the time.
    static constexpr f64 READING_SHARE = 100;

    // The free bytes the allocator and the empty slabs hold, and what reading them cost.
    struct HeldReading {
        u64 bytes;
        f64 cost_ms;
    };
    using ReadHeld = HeldReading (*)();

    // A call at `now` before a wait of wait_ms (0: a turn). Counts the wait that ended since
    // the previous call; true when this call needs a look at the process.
    bool wants_look(f64 now, u32 wait_ms);
    // The look, with the resident bytes (0 when unknown) and the bytes allocated since the
    // previous look; read_held is called when the free amount may be read. The result: in how
    // many milliseconds the memory held unused goes back, should the program wait from now on
    // without doing anything: 0 to give it back now, INFINITY when nothing is held unused
    // (for a finite wait or a turn only 0 means anything).
    f64 look(f64 now, u32 wait_ms, u64 rss, u64 allocated, ReadHeld read_held);
    // After giving back, at `now`: the resident bytes before and after, and the free bytes the
    // allocator still counts (memory it gave back stays in its lists).
    void given_back(f64 now, u64 rss_before, u64 rss_after, u64 held_after);

    u32 backoff() const { return backoff_; }
    f64 run_hold() const { return RUN_HOLD_MS * backoff_; }
    f64 wait_hold() const { return WAIT_HOLD_MS * backoff_; }

private:
    void judge(f64 now, u64 rss);

    f64 next_look_ = 0;
    f64 next_reading_ = 0;  // when the free amount may be read again
    u64 held_ = 0;          // the free bytes of the last reading, less what is not resident
    u64 allocated_ = 0;     // bytes allocated since that reading
    u64 rss_at_reading_ = 0;  // the resident bytes at that reading
    f64 quiet_since_ = 0;   // since when the free amount has stood where it is; 0 when unknown
    u64 quiet_free_ = 0;    // the free bytes at the start of that run
    f64 waited_ = 0;        // milliseconds of waits since then, each as long as asked for at most
    f64 idle_ = 0;          // and as long as they lasted: the rest of the time the program ran
    f64 wait_began_ = 0;    // the wait begun at the previous call, if any, and its length
    f64 wait_length_ = 0;
    u64 unbacked_ = 0;      // free bytes the allocator still counted after the last give-back
    u64 rss_base_ = 0;      // and the resident bytes then: growth since is that memory reused
    u32 backoff_ = 1;       // the holds' factor: 1, 2, 4 or 8
    f64 given_at_ = 0;      // when memory last went back, how much, and the resident bytes after
    u64 given_bytes_ = 0;
    u64 rss_after_ = 0;
    bool judged_ = true;    // whether that give-back has been judged (needed again or not)
};

// A VM started again in this process judges its memory afresh (heap_shutdown calls it).
void reset_give_back();

// The heap's part (heap.cpp): bytes of the slabs that hold no cell, and unmapping them (not
// while cells are being destroyed or looked into). The first slab stays.
u64 empty_slab_bytes();
void release_empty_slabs();

}  // namespace tarvik
