// The Time module (module 17): wall-clock and monotonic time, calendar fields and formatting.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/builtin_modules.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_TIME;

NativeEntry entries[24] = {
    /*  0 Now */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 0, 0, (native_unavailable<M, 0>),
        TYPE_INT),
    /*  1 Millis */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 0, 0, (native_unavailable<M, 1>),
        TYPE_INT),
    /*  2 Format */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 1, 1, (native_unavailable<M, 2>),
        TYPE_STRING, TYPE_INT, TYPE_STRING),
    /*  3 Parse */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 1, 1, (native_unavailable<M, 3>),
        TYPE_INT, TYPE_STRING, TYPE_STRING),
    /*  4 AddSeconds */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 4>),
        TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT),
    /*  5 AddMinutes */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 5>),
        TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT),
    /*  6 AddHours */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 6>),
        TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT),
    /*  7 AddDays */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 7>),
        TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT),
    /*  8 AddWeeks */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 8>),
        TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT),
    /*  9 DiffDays */ NATIVE_ENTRY(NATIVE_PURE, 2, 0, (native_unavailable<M, 9>),
        TYPE_INT, TYPE_INT, TYPE_INT),
    /* 10 Year */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 10>),
        TYPE_INT, TYPE_INT),
    /* 11 Month */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 11>),
        TYPE_INT, TYPE_INT),
    /* 12 Day */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 12>),
        TYPE_INT, TYPE_INT),
    /* 13 Hour */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 13>),
        TYPE_INT, TYPE_INT),
    /* 14 Minute */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 14>),
        TYPE_INT, TYPE_INT),
    /* 15 Second */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 15>),
        TYPE_INT, TYPE_INT),
    /* 16 Weekday */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 16>),
        TYPE_INT, TYPE_INT),
    /* 17 FromMillis */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 17>),
        TYPE_INT, TYPE_INT),
    /* 18 TimeZoneOffsetMins */ NATIVE_ENTRY(0, 0, 1, (native_unavailable<M, 18>),
        TYPE_INT, TYPE_INT),
    /* 19 Ticks */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 0, 0, (native_unavailable<M, 19>),
        TYPE_INT),
    /* 20 TicksToMs */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 20>),
        TYPE_FLOAT, TYPE_INT),
    /* 21 TicksToUs */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 21>),
        TYPE_FLOAT, TYPE_INT),
    /* 22 NowMillis */ NATIVE_ENTRY(NATIVE_JIT_CALLABLE, 0, 0, (native_unavailable<M, 22>),
        TYPE_INT),
    /* 23 ToMillis */ NATIVE_ENTRY(NATIVE_PURE, 1, 0, (native_unavailable<M, 23>),
        TYPE_INT, TYPE_INT),
};

const char* const names[24] = {
    "Now", "Millis", "Format", "Parse", "AddSeconds", "AddMinutes", "AddHours", "AddDays",
    "AddWeeks", "DiffDays", "Year", "Month", "Day", "Hour", "Minute", "Second", "Weekday",
    "FromMillis", "TimeZoneOffsetMins", "Ticks", "TicksToMs", "TicksToUs", "NowMillis", "ToMillis",
};

}  // namespace

NativeModule MODULE_TIME = {"Time", entries, names, 24};

}  // namespace tarvik
