// Events: 64 one-slot mailboxes with a signalled bit. Fibers wait for one or several events,
// optionally with a time-out, and resume with the payloads that Event.Set (or a native
// callback) stored. A payload is consumed by its waiters: once every fiber waiting for an
// event has taken it, the event is freed.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

struct FiberRecord;

constexpr u32 EVENT_SLOTS = 64;

struct EventTable {
    Value payload[EVENT_SLOTS];  // owned; 0 when empty
    u64 allocated;               // bit n: event n exists
    u64 signalled;               // bit n: event n has been set and not consumed
    u64 waited;                  // a superset of the events some fiber waits for
};
extern EventTable event_table;

// Allocates the lowest free event: its number, or -1 when all 64 exist.
i32 create_event();
// Stores the payload (borrowed; the table retains it), marks the event signalled and queues
// every fiber whose whole wait is now signalled.
void set_event(u8 slot, Value payload);
// Clears the event (payload released): with free_it it stops existing, else it is only
// no longer signalled. Waiting fibers are not woken.
void clear_event(u8 slot, bool free_it);
// Whether every event of the mask is signalled.
bool events_signalled(u64 mask);
// Whether any event exists.
bool events_allocated();
// The wake-up of a fiber waiting for events, its operand stack installed: false when the wait
// is over and its result (a payload, an array of payloads, or nil after the time-out) has
// been pushed; true when it must go on waiting.
bool event_wakeup(FiberRecord* fiber, f64 now);
// Releases every payload and clears the masks (VM exit).
void free_events();

}  // namespace tarvik
