// The Time module (module 17): wall-clock and monotonic time, calendar fields and formatting.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_TIME;

constexpr NativeRow rows[] = {
    /*  0 */ native("Now", NATIVE_JIT_CALLABLE, 0, 0, native_unavailable<M, 0>,
        sig<TYPE_INT>),
    /*  1 */ native("Millis", NATIVE_JIT_CALLABLE, 0, 0, native_unavailable<M, 1>,
        sig<TYPE_INT>),
    /*  2 */ native("Format", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 1, 1, native_unavailable<M, 2>,
        sig<TYPE_STRING, TYPE_INT, TYPE_STRING>),
    /*  3 */ native("Parse", NATIVE_JIT_CALLABLE, 1, 1, native_unavailable<M, 3>,
        sig<TYPE_INT, TYPE_STRING, TYPE_STRING>),
    /*  4 */ native("AddSeconds", NATIVE_PURE, 2, 0, native_unavailable<M, 4>,
        sig<TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT>),
    /*  5 */ native("AddMinutes", NATIVE_PURE, 2, 0, native_unavailable<M, 5>,
        sig<TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT>),
    /*  6 */ native("AddHours", NATIVE_PURE, 2, 0, native_unavailable<M, 6>,
        sig<TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT>),
    /*  7 */ native("AddDays", NATIVE_PURE, 2, 0, native_unavailable<M, 7>,
        sig<TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT>),
    /*  8 */ native("AddWeeks", NATIVE_PURE, 2, 0, native_unavailable<M, 8>,
        sig<TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT>),
    /*  9 */ native("DiffDays", NATIVE_PURE, 2, 0, native_unavailable<M, 9>,
        sig<TYPE_INT, TYPE_INT, TYPE_INT>),
    /* 10 */ native("Year", NATIVE_PURE, 1, 0, native_unavailable<M, 10>,
        sig<TYPE_INT, TYPE_INT>),
    /* 11 */ native("Month", NATIVE_PURE, 1, 0, native_unavailable<M, 11>,
        sig<TYPE_INT, TYPE_INT>),
    /* 12 */ native("Day", NATIVE_PURE, 1, 0, native_unavailable<M, 12>,
        sig<TYPE_INT, TYPE_INT>),
    /* 13 */ native("Hour", NATIVE_PURE, 1, 0, native_unavailable<M, 13>,
        sig<TYPE_INT, TYPE_INT>),
    /* 14 */ native("Minute", NATIVE_PURE, 1, 0, native_unavailable<M, 14>,
        sig<TYPE_INT, TYPE_INT>),
    /* 15 */ native("Second", NATIVE_PURE, 1, 0, native_unavailable<M, 15>,
        sig<TYPE_INT, TYPE_INT>),
    /* 16 */ native("Weekday", NATIVE_PURE, 1, 0, native_unavailable<M, 16>,
        sig<TYPE_INT, TYPE_INT>),
    /* 17 */ native("FromMillis", NATIVE_PURE, 1, 0, native_unavailable<M, 17>,
        sig<TYPE_INT, TYPE_INT>),
    /* 18 */ native("TimeZoneOffsetMins", 0, 0, 1, native_unavailable<M, 18>,
        sig<TYPE_INT, TYPE_INT>),
    /* 19 */ native("Ticks", NATIVE_JIT_CALLABLE, 0, 0, native_unavailable<M, 19>,
        sig<TYPE_INT>),
    /* 20 */ native("TicksToMs", NATIVE_PURE, 1, 0, native_unavailable<M, 20>,
        sig<TYPE_FLOAT, TYPE_INT>),
    /* 21 */ native("TicksToUs", NATIVE_PURE, 1, 0, native_unavailable<M, 21>,
        sig<TYPE_FLOAT, TYPE_INT>),
    /* 22 */ native("NowMillis", NATIVE_JIT_CALLABLE, 0, 0, native_unavailable<M, 22>,
        sig<TYPE_INT>),
    /* 23 */ native("ToMillis", NATIVE_PURE, 1, 0, native_unavailable<M, 23>,
        sig<TYPE_INT, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_TIME = native_module<MODULE_NUMBER_TIME, rows>("Time");

}  // namespace tarvik
