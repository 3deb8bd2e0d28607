// The Time module (module 17): wall-clock and monotonic time, calendar fields and formatting.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <strings.h>
#include <time.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "lib/system/time_parse.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_TIME;

constexpr i64 LAST_CALENDAR_SECOND = 32535215999;  // 3000-12-31 23:59:59 UTC

// The UTC breakdown for times from 1970 to the end of the year 3000.
bool utc_breakdown(i64 t, struct tm* out) {
    if (t < 0 || t > LAST_CALENDAR_SECOND) return false;
    const time_t tt = time_t(t);
    return gmtime_r(&tt, out) != nullptr;
}

i64 monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return i64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Value time_now(Value*, u32) { return new_int(i64(time(nullptr))); }

Value time_nowmillis(Value*, u32) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return new_int(i64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

Value time_millis(Value*, u32) { return new_int(monotonic_ns() / 1000000); }
Value time_ticks(Value*, u32) { return new_int(monotonic_ns()); }
Value time_tickstoms(Value* args, u32 argc) { return new_float(f64(arg_int(args, argc, 0)) / 1000000.0); }
Value time_tickstous(Value* args, u32 argc) { return new_float(f64(arg_int(args, argc, 0)) / 1000.0); }
Value time_frommillis(Value* args, u32 argc) { return new_int(arg_int(args, argc, 0) / 1000); }
Value time_tomillis(Value* args, u32 argc) { return new_int(i64(u64(arg_int(args, argc, 0)) * 1000u)); }

// Only the conversions every C library knows are let through to strftime; anything else
// (an unknown letter, a modifier, a lone "%" at the end) makes the pattern invalid.
bool pattern_is_valid(std::string_view pattern) {
    static constexpr std::string_view KNOWN = "aAbBcCdDeFgGhHIjmMnprRStTuUVwWyYzZ%";
    for (size_t i = 0; i < pattern.size(); i++) {
        if (pattern[i] != '%') continue;
        if (i + 1 >= pattern.size() || KNOWN.find(pattern[i + 1]) == std::string_view::npos) return false;
        i++;
    }
    return true;
}

Value time_format(Value* args, u32 argc) {
    std::string_view pattern = "%Y-%m-%d %H:%M:%S";
    if (const auto given = arg_string(args, argc, 1)) {
        if (given->size() > 128) return nil_value();
        pattern = *given;
        if (pattern == "short") {
            pattern = "%Y-%m-%d";
        } else if (pattern == "long" || pattern == "log") {
            pattern = "%Y-%m-%d %H:%M:%S";
        } else if (pattern == "time") {
            pattern = "%H:%M:%S";
        } else if (pattern == "iso") {
            pattern = "%Y-%m-%dT%H:%M:%SZ";
        }
    }
    if (pattern.empty()) return new_string("");
    if (!pattern_is_valid(pattern)) return nil_value();
    struct tm tm;
    if (!utc_breakdown(arg_int(args, argc, 0), &tm)) return nil_value();
    const std::string p(pattern);
    char out[512];
    const size_t n = strftime(out, sizeof out, p.c_str(), &tm);
    if (n == 0) return nil_value();
    return new_string_from(std::string_view(out, n));
}

// ---- Parsing --------------------------------------------------------------------------------

Value time_parse(Value* args, u32 argc) {
    const auto text = arg_string(args, argc, 0);
    if (!text) return nil_value();
    std::string_view format = "%Y-%m-%dT%H:%M:%S";
    if (const auto f = arg_string(args, argc, 1)) {
        if (*f == "RFC") {
            format = "%a, %d %b %Y %H:%M:%S";
        } else if (*f == "DATE_ONLY") {
            format = "%Y-%m-%d";
        } else if (*f != "ISO") {
            format = *f;
        }
    }
    i64 t;
    return parse_time_text(*text, format, &t) ? new_int(t) : nil_value();
}

// ---- Arithmetic and fields ----------------------------------------------------------------

template <i64 FACTOR>
Value time_add(Value* args, u32 argc) {
    const Value amount = arg(args, argc, 1);
    f64 a;
    if (!number_as_f64(amount, &a)) return nil_value();
    const f64 product = a * f64(FACTOR);
    if (!(std::fabs(product) <= 9e15)) return nil_value();
    const i64 k = i64(product);
    i64 out;
    if (__builtin_add_overflow(arg_int(args, argc, 0), k, &out)) return nil_value();
    return new_int(out);
}

Value time_diffdays(Value* args, u32 argc) {
    return new_int(i64((u64(arg_int(args, argc, 0)) - u64(arg_int(args, argc, 1)))) / 86400);
}

template <int FIELD>
Value time_field(Value* args, u32 argc) {
    struct tm tm;
    if (!utc_breakdown(arg_int(args, argc, 0), &tm)) return nil_value();
    switch (FIELD) {
    case 0: return new_int(tm.tm_year + 1900);
    case 1: return new_int(tm.tm_mon + 1);
    case 2: return new_int(tm.tm_mday);
    case 3: return new_int(tm.tm_hour);
    case 4: return new_int(tm.tm_min);
    case 5: return new_int(tm.tm_sec);
    default: return new_int(tm.tm_wday);
    }
}

Value time_timezoneoffsetmins(Value* args, u32 argc) {
    // The offset in force at that time, daylight saving included.
    const time_t t = arg_given(args, argc, 0) ? time_t(arg_int(args, argc, 0)) : time(nullptr);
    tzset();  // TZ may have been changed by the program
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) return new_int(0);
    return new_int(i64(local.tm_gmtoff) / 60);
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Now", NATIVE_JIT_CALLABLE, 0, 0, time_now,
        sig<TYPE_INT>),
    /*  1 */ native("Millis", NATIVE_JIT_CALLABLE, 0, 0, time_millis,
        sig<TYPE_INT>),
    /*  2 */ native("Format", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 1, 1, time_format,
        sig<TYPE_STRING, TYPE_INT, TYPE_STRING>),
    /*  3 */ native("Parse", NATIVE_JIT_CALLABLE, 1, 1, time_parse,
        sig<TYPE_INT, TYPE_STRING, TYPE_STRING>),
    /*  4 */ native("AddSeconds", NATIVE_PURE, 2, 0, (time_add<1>),
        sig<TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT>),
    /*  5 */ native("AddMinutes", NATIVE_PURE, 2, 0, (time_add<60>),
        sig<TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT>),
    /*  6 */ native("AddHours", NATIVE_PURE, 2, 0, (time_add<3600>),
        sig<TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT>),
    /*  7 */ native("AddDays", NATIVE_PURE, 2, 0, (time_add<86400>),
        sig<TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT>),
    /*  8 */ native("AddWeeks", NATIVE_PURE, 2, 0, (time_add<604800>),
        sig<TYPE_INT, TYPE_INT, TYPE_FLOAT | TYPE_INT>),
    /*  9 */ native("DiffDays", NATIVE_PURE, 2, 0, time_diffdays,
        sig<TYPE_INT, TYPE_INT, TYPE_INT>),
    /* 10 */ native("Year", NATIVE_PURE, 1, 0, (time_field<0>),
        sig<TYPE_INT, TYPE_INT>),
    /* 11 */ native("Month", NATIVE_PURE, 1, 0, (time_field<1>),
        sig<TYPE_INT, TYPE_INT>),
    /* 12 */ native("Day", NATIVE_PURE, 1, 0, (time_field<2>),
        sig<TYPE_INT, TYPE_INT>),
    /* 13 */ native("Hour", NATIVE_PURE, 1, 0, (time_field<3>),
        sig<TYPE_INT, TYPE_INT>),
    /* 14 */ native("Minute", NATIVE_PURE, 1, 0, (time_field<4>),
        sig<TYPE_INT, TYPE_INT>),
    /* 15 */ native("Second", NATIVE_PURE, 1, 0, (time_field<5>),
        sig<TYPE_INT, TYPE_INT>),
    /* 16 */ native("Weekday", NATIVE_PURE, 1, 0, (time_field<6>),
        sig<TYPE_INT, TYPE_INT>),
    /* 17 */ native("FromMillis", NATIVE_PURE, 1, 0, time_frommillis,
        sig<TYPE_INT, TYPE_INT>),
    /* 18 */ native("TimeZoneOffsetMins", 0, 0, 1, time_timezoneoffsetmins,
        sig<TYPE_INT, TYPE_INT>),
    /* 19 */ native("Ticks", NATIVE_JIT_CALLABLE, 0, 0, time_ticks,
        sig<TYPE_INT>),
    /* 20 */ native("TicksToMs", NATIVE_PURE, 1, 0, time_tickstoms,
        sig<TYPE_FLOAT, TYPE_INT>),
    /* 21 */ native("TicksToUs", NATIVE_PURE, 1, 0, time_tickstous,
        sig<TYPE_FLOAT, TYPE_INT>),
    /* 22 */ native("NowMillis", NATIVE_JIT_CALLABLE, 0, 0, time_nowmillis,
        sig<TYPE_INT>),
    /* 23 */ native("ToMillis", NATIVE_PURE, 1, 0, time_tomillis,
        sig<TYPE_INT, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_TIME = native_module<MODULE_NUMBER_TIME, rows>("Time");

}  // namespace tarvik
