// Timers: a fixed table of 64 slots, each starting its function as a detached fiber when it is
// due. The slot index is the timer id. One-shot timers free their slot when they fire; a
// repeating timer moves its due time forward by exactly one period per firing, so a timer
// that fell behind fires in successive turns until it has caught up.
//
// A timer that fell behind can have several started fibers queued before the first of them
// runs. Each fiber of a repeating timer carries the serial of the arming that started it, and
// the scheduler drops one whose arming is no longer active when its turn comes: once a
// callback cancels its own interval, no firing of it begins afterwards.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

constexpr u32 TIMER_SLOTS = 64;

struct TimerSlot {
    u32 id;          // the slot index
    f64 due;         // due time in monotonic milliseconds
    f64 period;      // repeat period in milliseconds; 0 = one-shot
    Value function;  // started as a detached fiber; owned
    u32 active;      // 1 while armed
    u32 serial;      // this arming: (count of armings << 6) | slot index, never 0
};

extern TimerSlot timer_slots[TIMER_SLOTS];
extern u8 timer_active_count;
// The earliest due time of the active slots; +infinity means "recompute".
extern f64 timer_earliest_due;

// Arms the lowest free slot: the function (retained) is due at `due` and repeats every
// `period` ms when period > 0. A due time that is NaN arms nothing and gives nil; a full table
// raises error 6 and gives nil. Otherwise the id as an integer.
Value arm_timer(f64 due, f64 period, Value function);
// Frees an active slot (its function released). False for ids outside 0..63; true otherwise,
// also for a slot that is not active.
bool cancel_timer(i64 id);
// Whether the slot with this id is armed.
bool timer_is_active(i64 id);
// Whether the arming with this serial is still active (false for 0).
bool timer_serial_active(u32 serial);
// The earliest due time among the active slots (+infinity when there is none).
f64 earliest_timer_due();
// Starts every timer due at or before `now` as a detached fiber, earliest due first (slot
// order among equal due times).
void fire_due_timers(f64 now);
// Releases every timer function and clears the table (VM exit).
void free_timers();

// The monotonic time at which a wall-clock instant (seconds since 1970-01-01 UTC) falls; now
// when it is past.
f64 monotonic_time_of_wall_clock(f64 unix_seconds);

}  // namespace tarvik
