// The Event module (module 25): events that fibers wait for.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include "runtime/errors/error.h"
#include "runtime/exec/boundary.h"
#include "runtime/kinds/fiber.h"
#include "runtime/native_api.h"
#include "runtime/sched/events.h"

namespace tarvik {

namespace {

// The event number of argument i, or -1 after raising error 4 for one outside 0..63.
i32 event_id(const Value* args, u32 argc, u32 i) {
    i64 id = arg_int(args, argc, i);
    if (u64(id) >= EVENT_SLOTS) {
        raise_error(ERR_OUT_OF_BOUNDS, RUNTIME_ERROR_MESSAGES[ERR_OUT_OF_BOUNDS]);
        return -1;
    }
    return i32(id);
}

// The current fiber starts waiting for the events of mask, until `timeout_ms` (when above 0).
Value begin_wait(u64 mask, bool all, i64 timeout_ms) {
    FiberRecord* self = current_fiber;
    if (self == nullptr) return nil_value();
    if (refuse_suspension(all ? "Event.WaitFor" : "Event.WaitOne")) return NULL_VALUE;
    self->wait_mask = mask;
    event_table.waited |= mask;
    if (all) {
        self->flags |= FIBER_WAIT_ALL;
    } else {
        self->flags &= u8(~FIBER_WAIT_ALL);
    }
    self->wake_time = 0;
    if (timeout_ms >= 1) self->wake_time = now_milliseconds() + f64(timeout_ms);
    self->flags |= FIBER_SWITCH;
    return NULL_VALUE;
}

Value event_create(Value*, u32) { return make_immediate_int(create_event()); }

Value event_wait_one(Value* args, u32 argc) {
    i32 id = event_id(args, argc, 0);
    if (id < 0) return nil_value();
    return begin_wait(u64(1) << id, false, argc >= 2 ? arg_int(args, argc, 1) : 0);
}

Value event_set(Value* args, u32 argc) {
    i32 id = event_id(args, argc, 0);
    if (id < 0) return nil_value();
    if (!(event_table.allocated & (u64(1) << id))) {
        raise_error(ERR_INVALID_ARGUMENTS, RUNTIME_ERROR_MESSAGES[ERR_INVALID_ARGUMENTS]);
        return nil_value();
    }
    set_event(u8(id), argc >= 2 && args[1] != 0 ? args[1] : nil_value());
    return nil_value();
}

Value event_wait_for(Value* args, u32 argc) {
    Value list = arg(args, argc, 0);
    if (!is_array(list)) {
        raise_error(ERR_INVALID_ARGUMENTS, RUNTIME_ERROR_MESSAGES[ERR_INVALID_ARGUMENTS]);
        return nil_value();
    }
    const u32 n = array_count(list);
    if (n == 0) return new_array(0);
    u64 mask = 0;
    for (u32 i = 0; i < n; i++) {
        // A typed array holds floats, which are no event numbers.
        Value e = is_typed_array(list) ? 0 : array_items(list)[i];
        i64 id;
        if (is_immediate_int(e)) {
            id = immediate_int(e);
        } else if (is_cell_of(e, TYPE_INT)) {
            id = i64(as_cell(e)->word);
        } else {
            raise_error(ERR_INVALID_ARGUMENTS, RUNTIME_ERROR_MESSAGES[ERR_INVALID_ARGUMENTS]);
            return nil_value();
        }
        if (u64(id) >= EVENT_SLOTS) {
            raise_error(ERR_OUT_OF_BOUNDS, RUNTIME_ERROR_MESSAGES[ERR_OUT_OF_BOUNDS]);
            return nil_value();
        }
        mask |= u64(1) << id;
    }
    return begin_wait(mask, true, argc >= 2 ? arg_int(args, argc, 1) : 0);
}

Value event_free(Value* args, u32 argc) {
    i32 id = event_id(args, argc, 0);
    if (id >= 0) clear_event(u8(id), true);
    return nil_value();
}

Value event_reset(Value* args, u32 argc) {
    i32 id = event_id(args, argc, 0);
    if (id >= 0) clear_event(u8(id), false);
    return nil_value();
}

constexpr NativeRow rows[] = {
    /* 0 */ native("Create", 0, 0, 0, event_create,
        sig<TYPE_INT>),
    /* 1 */ native("WaitOne", 0, 1, 1, event_wait_one,
        sig<TYPE_ANY, TYPE_INT, TYPE_INT>),
    /* 2 */ native("Set", NATIVE_JIT_CALLABLE, 1, 1, event_set,
        sig<TYPE_NIL, TYPE_INT, 0>),
    /* 3 */ native("WaitFor", 0, 1, 1, event_wait_for,
        sig<TYPE_ANY, TYPE_ARRAY, TYPE_INT>),
    /* 4 */ native("Free", 0, 1, 0, event_free,
        sig<TYPE_NIL, TYPE_INT>),
    /* 5 */ native("Reset", 0, 1, 0, event_reset,
        sig<TYPE_NIL, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_EVENT = native_module<MODULE_NUMBER_EVENT, rows>("Event");

}  // namespace tarvik
