// The Timers module (module 11): one-shot, repeating and immediate timers.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <cmath>

#include "runtime/native_api.h"
#include "runtime/sched/timers.h"

namespace tarvik {

namespace {

// An amount of milliseconds or seconds: a number as it is; anything else is no number (NaN).
f64 amount(const Value* args, u32 argc, u32 i) {
    Value v = arg(args, argc, i);
    if (is_immediate_int(v) || is_cell_of(v, TYPE_INT) || is_cell_of(v, TYPE_FLOAT) || is_immediate_char(v) ||
        is_immediate_bool(v) || is_cell_of(v, TYPE_CHAR) || is_cell_of(v, TYPE_BOOL))
        return value_to_float(v);
    return NAN;
}

Value timers_set_timeout(Value* args, u32 argc) {
    f64 ms = amount(args, argc, 0);
    if (std::isnan(ms)) return nil_value();
    return arm_timer(now_milliseconds() + (ms > 0 ? ms : 0), 0, args[1]);
}

Value timers_set_at_time(Value* args, u32 argc) {
    f64 seconds = amount(args, argc, 0);
    if (std::isnan(seconds)) return nil_value();
    return arm_timer(monotonic_time_of_wall_clock(seconds), 0, args[1]);
}

Value timers_set_interval(Value* args, u32 argc) {
    f64 ms = amount(args, argc, 0);
    if (!(ms > 0)) return nil_value();
    return arm_timer(now_milliseconds() + ms, ms, args[1]);
}

Value timers_cancel(Value* args, u32 argc) { return make_bool(cancel_timer(arg_int(args, argc, 0))); }

Value timers_is_active(Value* args, u32 argc) { return make_bool(timer_is_active(arg_int(args, argc, 0))); }

Value timers_set_immediate(Value* args, u32) { return arm_timer(now_milliseconds(), 0, args[0]); }

constexpr NativeRow rows[] = {
    /* 0 */ native("SetTimeout", 0, 2, 0, timers_set_timeout,
        sig<TYPE_NIL | TYPE_INT, TYPE_FLOAT | TYPE_INT, TYPE_FUNCTION>),
    /* 1 */ native("SetAtTime", 0, 2, 0, timers_set_at_time,
        sig<TYPE_NIL | TYPE_INT, TYPE_FLOAT | TYPE_INT, TYPE_FUNCTION>),
    /* 2 */ native("SetInterval", 0, 2, 0, timers_set_interval,
        sig<TYPE_NIL | TYPE_INT, TYPE_FLOAT | TYPE_INT, TYPE_FUNCTION>),
    /* 3 */ native("Cancel", 0, 1, 0, timers_cancel,
        sig<TYPE_BOOL, TYPE_FLOAT | TYPE_INT>),
    /* 4 */ native("IsActive", 0, 1, 0, timers_is_active,
        sig<TYPE_BOOL, TYPE_FLOAT | TYPE_INT>),
    /* 5 */ native("SetImmediate", 0, 1, 0, timers_set_immediate,
        sig<TYPE_NIL | TYPE_INT, TYPE_FUNCTION>),
};

}  // namespace

NativeModule MODULE_TIMERS = native_module<MODULE_NUMBER_TIMERS, rows>("Timers");

}  // namespace tarvik
