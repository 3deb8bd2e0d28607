// The timer table and its firing.
#include "runtime/sched/timers.h"

#include <algorithm>
#include <cmath>

#include "platform/platform.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/fiber.h"
#include "runtime/values/memory.h"

namespace tarvik {

TimerSlot timer_slots[TIMER_SLOTS] = {};
u8 timer_active_count = 0;
f64 timer_earliest_due = INFINITY;

namespace {

u32 armings = 0;  // armings so far, the upper part of each serial

}  // namespace

Value arm_timer(f64 due, f64 period, Value function) {
    if (std::isnan(due) || std::isnan(period)) return nil_value();
    u32 slot = TIMER_SLOTS;
    for (u32 i = 0; i < TIMER_SLOTS; i++) {
        if (timer_slots[i].active == 0) {
            slot = i;
            break;
        }
    }
    if (slot == TIMER_SLOTS) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return nil_value();
    }
    retain_value(function);
    armings = (armings + 1) & ((1u << 26) - 1);
    if (armings == 0) armings = 1;
    timer_slots[slot] = {slot, due, period, function, 1, (armings << 6) | slot};
    // +infinity with other timers active means "recompute": an earlier timer may be armed,
    // so the new due time alone is no minimum then.
    if (timer_active_count == 0) {
        timer_earliest_due = due;
    } else if (!std::isinf(timer_earliest_due) && timer_earliest_due > due) {
        timer_earliest_due = due;
    }
    timer_active_count++;
    return make_immediate_int(slot);
}

namespace {

void clear_slot(u32 i) {
    Value f = timer_slots[i].function;
    timer_slots[i] = TimerSlot{};
    if (timer_active_count > 0) timer_active_count--;
    timer_earliest_due = INFINITY;
    release_value(f);
}

}  // namespace

bool cancel_timer(i64 id) {
    if (id < 0 || id >= i64(TIMER_SLOTS)) return false;
    if (timer_slots[id].active == 0) return true;
    clear_slot(u32(id));
    return true;
}

bool timer_is_active(i64 id) {
    if (u64(id) >= TIMER_SLOTS) return false;
    return timer_slots[id].active != 0;
}

bool timer_serial_active(u32 serial) {
    const TimerSlot& s = timer_slots[serial % TIMER_SLOTS];
    return serial != 0 && s.active != 0 && s.serial == serial;
}

f64 earliest_timer_due() {
    if (timer_active_count == 0) return INFINITY;
    if (std::isinf(timer_earliest_due) && timer_earliest_due > 0) {
        f64 t = INFINITY;
        for (const TimerSlot& s : timer_slots) {
            if (s.active && s.due < t) t = s.due;
        }
        timer_earliest_due = t;
    }
    return timer_earliest_due;
}

void fire_due_timers(f64 now) {
    if (timer_active_count == 0) return;
    // Earliest due first, so that timers that came due together while the VM was busy still
    // run in the order of their due times.
    u32 due[TIMER_SLOTS];
    u32 n = 0;
    for (u32 i = 0; i < TIMER_SLOTS; i++) {
        if (timer_slots[i].active && timer_slots[i].due <= now) due[n++] = i;
    }
    if (n == 0) return;
    std::stable_sort(due, due + n, [](u32 a, u32 b) { return timer_slots[a].due < timer_slots[b].due; });
    for (u32 k = 0; k < n; k++) {
        const u32 i = due[k];
        TimerSlot& s = timer_slots[i];
        // An earlier fiber start cannot change the table (fibers run later), but keep the
        // test honest.
        if (!s.active) continue;
        Value fv = new_fiber(s.function);
        if (is_fiber(fv)) {
            fiber_record(fv)->flags |= FIBER_DETACHED;
            if (s.period > 0) fiber_record(fv)->timer_serial = s.serial;
            enqueue_fiber_quietly(fv);
        }
        release_value(fv);
        if (s.period > 0) {
            s.due += s.period;
        } else {
            clear_slot(i);
        }
    }
    timer_earliest_due = INFINITY;
}

void free_timers() {
    for (u32 i = 0; i < TIMER_SLOTS; i++) {
        if (timer_slots[i].active) {
            Value f = timer_slots[i].function;
            timer_slots[i] = TimerSlot{};
            release_value(f);
        }
    }
    timer_active_count = 0;
    timer_earliest_due = INFINITY;
}

f64 monotonic_time_of_wall_clock(f64 unix_seconds) {
    const u64 units = platform_wall_clock_ns() / 100;  // 100-ns units since 1970
    const f64 wall_ms = f64(units / 10000000) * 1000.0 + f64(units % 10000000) * 100.0 / 1e6;
    const f64 target = unix_seconds * 1000.0;
    f64 ahead = target - wall_ms;
    if (!(ahead > 0)) ahead = 0;
    return now_milliseconds() + ahead;
}

}  // namespace tarvik
