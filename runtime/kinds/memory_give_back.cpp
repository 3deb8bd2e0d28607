// Giving memory a program no longer uses back to the system: the policy (see
// memory_give_back.h) and the looks at the process it decides on.
#include "runtime/kinds/memory_give_back.h"

#include <algorithm>

#include "platform/platform.h"
#include "platform/process_memory.h"
#include "platform/raw_console.h"
#include "runtime/values/memory.h"

namespace tarvik {

// ---- The policy ------------------------------------------------------------------------------

bool GiveBackPolicy::wants_look(f64 now, u32 wait_ms) {
    // The wait begun at the previous call has ended: while memory is held unused it counts as
    // long as it lasted, and no longer than it was asked to (a late wake-up on a busy machine
    // is no longer idleness).
    if (wait_length_ > 0) {
        if (quiet_since_ > 0) {
            idle_ += now - wait_began_;
            waited_ += std::min(now - wait_began_, wait_length_);
        }
        wait_length_ = 0;
    }
    if (wait_ms != 0) {
        wait_began_ = now;
        wait_length_ = wait_ms == WAIT_WITHOUT_END ? INFINITY : f64(wait_ms);
    }
    if (now >= next_look_) return true;
    if (wait_ms == 0) return false;
    // A wait that may make the waits add up to the wait hold is looked at before it starts.
    if (wait_ms == WAIT_WITHOUT_END) return backoff_ == 1 || (quiet_since_ > 0 && waited_ >= wait_hold());
    return (quiet_since_ > 0 ? waited_ : 0) + f64(wait_ms) >= wait_hold();
}

void GiveBackPolicy::judge(f64 now, u64 rss) {
    if (judged_) return;
    if (rss >= rss_after_ + given_bytes_ / 2) {
        // Needed again soon after: what the program drops, it builds again.
        backoff_ = std::min(backoff_ * 2, LONGEST_BACKOFF);
        judged_ = true;
    } else if (now - given_at_ > JUDGE_WINDOW_MS) {
        backoff_ = std::max(backoff_ / 2, 1u);
        judged_ = true;
    }
}

f64 GiveBackPolicy::look(f64 now, u32 wait_ms, u64 rss, u64 allocated, ReadHeld read_held) {
    next_look_ = now + LOOK_INTERVAL_MS;
    if (rss == 0) return INFINITY;
    judge(now, rss);
    allocated_ += allocated;
    if (now >= next_reading_) {
        const HeldReading reading = read_held();
        next_reading_ = now + reading.cost_ms * (READING_SHARE - 1);
        // What went back last time is still counted free until the program uses it again,
        // which faults it in: the resident size grows by it.
        const u64 reused = rss > rss_base_ ? rss - rss_base_ : 0;
        const u64 unbacked = unbacked_ > reused ? unbacked_ - reused : 0;
        const u64 held = reading.bytes > unbacked ? reading.bytes - unbacked : 0;
        // Memory is unused since the free amount last changed: a program that eats into it is
        // building something, and what it has just dropped has been free only since then. A
        // program that has allocated half as much as is free since the previous reading may
        // have used it and dropped it again in between (a loop of large rounds): not unused
        // either.
        if (quiet_since_ == 0 || held + GIVE_BACK_MIN_BYTES / 2 < quiet_free_ ||
            quiet_free_ + GIVE_BACK_MIN_BYTES / 2 < held || allocated_ >= held / 2) {
            quiet_since_ = now;
            quiet_free_ = held;
            waited_ = 0;
            idle_ = 0;
        }
        held_ = held;
        allocated_ = 0;
        rss_at_reading_ = rss;
    }
    if (held_ < GIVE_BACK_MIN_BYTES) return INFINITY;
    // Until the next reading the free amount is not known: a program that has allocated, or
    // grown by, half the least amount given back since may be eating into it.
    if (allocated_ >= GIVE_BACK_MIN_BYTES / 2 || rss >= rss_at_reading_ + GIVE_BACK_MIN_BYTES / 2) return INFINITY;
    // Unused while the program ran.
    if (now - quiet_since_ - idle_ >= run_hold()) return 0;
    if (wait_ms == WAIT_WITHOUT_END) return backoff_ == 1 ? 0 : std::max(0.0, wait_hold() - waited_);
    if (wait_ms != 0 && waited_ + f64(wait_ms) >= wait_hold()) return 0;
    return INFINITY;
}

void GiveBackPolicy::given_back(f64 now, u64 rss_before, u64 rss_after, u64 held_after) {
    quiet_since_ = 0;
    waited_ = 0;
    idle_ = 0;
    held_ = 0;
    next_reading_ = 0;
    allocated_ = 0;
    unbacked_ = held_after;
    rss_base_ = rss_after;
    if (rss_after + GIVE_BACK_MIN_BYTES <= rss_before) {
        given_at_ = now;
        given_bytes_ = rss_before - rss_after;
        rss_after_ = rss_after;
        judged_ = false;
    }
}

// ---- The process ---------------------------------------------------------------------------

namespace {

GiveBackPolicy policy;
u64 allocated_at_look = 0;  // heap_allocated_total at the last look

GiveBackPolicy::HeldReading read_held() {
    const f64 start = now_milliseconds();
    const u64 bytes = platform_allocator_free_bytes() + empty_slab_bytes();
    return {bytes, now_milliseconds() - start};
}

// The look of a call that wants one: see GiveBackPolicy::look.
f64 look_at_process(f64 now, u32 wait_ms, u64* rss) {
    *rss = platform_resident_bytes();
    const u64 allocated = heap_allocated_total - allocated_at_look;
    allocated_at_look = heap_allocated_total;
    return policy.look(now, wait_ms, *rss, allocated, read_held);
}

void give_back_now(u64 rss_before) {
    release_empty_slabs();
    platform_give_back_free_memory();
    const u64 rss_after = platform_resident_bytes();
    policy.given_back(now_milliseconds(), rss_before, rss_after, read_held().bytes);
}

}  // namespace

void give_back_unused_memory(u32 wait_ms) {
    const f64 now = now_milliseconds();
    if (!policy.wants_look(now, wait_ms)) return;
    u64 rss = 0;
    if (look_at_process(now, wait_ms, &rss) == 0) give_back_now(rss);
}

void give_back_before_blocking_read(int fd) {
    if (fd >= 0 && console_input_ready(fd, 0)) return;
    const f64 now = now_milliseconds();
    policy.wants_look(now, WAIT_WITHOUT_END);
    u64 rss = 0;
    const f64 due = look_at_process(now, WAIT_WITHOUT_END, &rss);
    if (due == INFINITY) return;
    // Input that comes within the hold finds the memory still there.
    if (due > 0 && (fd < 0 || console_input_ready(fd, int(std::min(due, 86400000.0))))) return;
    give_back_now(rss);
}

void reset_give_back() {
    policy = GiveBackPolicy{};
    allocated_at_look = 0;
}

}  // namespace tarvik
