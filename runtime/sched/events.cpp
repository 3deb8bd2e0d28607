// The event table, the wake-up of fibers waiting for events, and freeing consumed events.
#include "runtime/sched/events.h"

#include <bit>

#include "runtime/errors/error.h"
#include "runtime/exec/interp.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/object_table.h"

namespace tarvik {

EventTable event_table = {};

namespace {

inline u64 bit(u32 n) { return u64(1) << n; }

// Calls visit(fiber record) for every fiber of the fiber table.
template <typename Visit>
void for_each_fiber(Visit visit) {
    if (fiber_table == nullptr) return;
    ObjectTableIterator it = object_table_iterator(fiber_table);
    while (object_table_next(&it)) {
        if (is_live_fiber(it.value)) visit(fiber_record(it.value));
    }
}

// Frees event n unless a fiber other than `self` still waits for it.
void free_unless_shared(u32 n, const FiberRecord* self) {
    bool shared = false;
    for_each_fiber([&](FiberRecord* f) {
        // A cancelled (finished) fiber takes nothing any more.
        if (f != self && f->state != FIBER_STATE_FINISHED && (f->wait_mask & bit(n))) shared = true;
    });
    if (!shared) clear_event(u8(n), true);
}

// Pushes an owned value onto the installed stack (error 12 and the value dropped when full).
void push_result(Value v) {
    if (operand_stack_room()) {
        operand_stack.base[operand_stack.depth++] = v;
    } else {
        release_value(v);
        raise_error(ERR_STACK, RUNTIME_ERROR_MESSAGES[ERR_STACK]);
    }
}

}  // namespace

i32 create_event() {
    const u64 free_mask = ~event_table.allocated;
    if (free_mask == 0) return -1;
    const u32 n = u32(std::countr_zero(free_mask));
    Value old = event_table.payload[n];
    event_table.payload[n] = 0;
    release_value(old);
    event_table.signalled &= ~bit(n);
    event_table.allocated |= bit(n);
    return i32(n);
}

void set_event(u8 slot, Value payload) {
    if (slot >= EVENT_SLOTS) return;
    retain_value(payload);
    Value old = event_table.payload[slot];
    event_table.payload[slot] = payload;
    release_value(old);
    event_table.signalled |= bit(slot);
    if (!(event_table.waited & bit(slot))) return;
    // Rebuild the waited mask exactly, and queue every fiber whose whole wait is signalled.
    u64 waited = 0;
    if (fiber_table != nullptr) {
        ObjectTableIterator it = object_table_iterator(fiber_table);
        while (object_table_next(&it)) {
            if (!is_live_fiber(it.value)) continue;
            FiberRecord* f = fiber_record(it.value);
            waited |= f->wait_mask;
            if (f->wait_mask != 0 && (f->wait_mask & event_table.signalled) == f->wait_mask)
                enqueue_fiber_quietly(it.value);
        }
    }
    event_table.waited = waited;
}

void clear_event(u8 slot, bool free_it) {
    if (slot >= EVENT_SLOTS) return;
    Value old = event_table.payload[slot];
    event_table.payload[slot] = 0;
    event_table.signalled &= ~bit(slot);
    if (free_it) event_table.allocated &= ~bit(slot);
    release_value(old);
}

bool events_signalled(u64 mask) { return (mask & event_table.signalled) == mask; }

bool events_allocated() { return event_table.allocated != 0; }

bool event_wakeup(FiberRecord* f, f64 now) {
    const u64 mask = f->wait_mask;
    if (!events_signalled(mask)) {
        if (f->wake_time <= 0 || now < f->wake_time) return true;
        // Timed out: the wait ends with nil, and its events are given up.
        f->wait_mask = 0;
        f->wake_time = 0;
        f->flags &= u8(~FIBER_WAIT_ALL);
        for (u64 m = mask; m != 0; m &= m - 1) free_unless_shared(u32(std::countr_zero(m)), f);
        push_result(nil_value());
        return false;
    }
    f->wait_mask = 0;
    f->wake_time = 0;
    if (!(f->flags & FIBER_WAIT_ALL)) {
        const u32 n = u32(std::countr_zero(mask));
        Value p = event_table.payload[n];
        Value result = p != 0 ? p : nil_value();
        retain_value(result);
        free_unless_shared(n, f);
        push_result(result);
        return false;
    }
    f->flags &= u8(~FIBER_WAIT_ALL);
    Value array = new_array(i32(std::popcount(mask)));
    for (u64 m = mask; m != 0; m &= m - 1) {
        const u32 n = u32(std::countr_zero(m));
        Value p = event_table.payload[n];
        array_push(array, p != 0 ? p : nil_value(), 1);
    }
    for (u64 m = mask; m != 0; m &= m - 1) free_unless_shared(u32(std::countr_zero(m)), f);
    push_result(array);
    return false;
}

void free_events() {
    for (u32 n = 0; n < EVENT_SLOTS; n++) {
        Value old = event_table.payload[n];
        event_table.payload[n] = 0;
        release_value(old);
    }
    event_table.allocated = 0;
    event_table.signalled = 0;
    event_table.waited = 0;
}

}  // namespace tarvik
