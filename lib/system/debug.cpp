// The Debug module (module 13): inspection of the runtime and assertions.
//
// Everything prints on standard output. A failed assertion is not a runtime error: it prints
// its report and the stack trace and ends the program with status 3 as VM.Exit(3) would.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <cstdio>

#include "platform/raw_console.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 LINE_UNKNOWN = 0xFFFFFFFFu;

Value debug_stack(Value*, u32) {
    const u32 depth = debug_stack_depth();
    for (u32 i = depth; i-- > 0;) {
        const Value v = debug_stack_slot(i);
        printf(" %016llX  [%d] Value=", static_cast<unsigned long long>(v), int(i));
        print_value(v);
        printf("\n");
    }
    fflush(stdout);
    console_check_output(stdout);
    return nil_value();
}

Value debug_pool(Value*, u32) {
    debug_print_heap();
    fflush(stdout);
    console_check_output(stdout);
    return nil_value();
}

Value debug_value(Value* args, u32 argc) {
    const int32_t saved = trace_enabled;
    trace_enabled = 1;
    print_value_debug(arg(args, argc, 0));
    trace_enabled = saved;
    fflush(stdout);
    console_check_output(stdout);
    return nil_value();
}

// The type number the assertion report shows: -1 for a null word, every array as 64.
i64 report_type(Value v) {
    if (v == 0) return -1;
    return i64(value_type(v));
}

Value assertion_failed(const char* const labels[], const Value* values, u32 n, Value message) {
    const char* file;
    const char* function;
    u32 line = LINE_UNKNOWN;
    const bool framed = debug_frame_position(&file, &line, &function);
    printf("\xE2\x9D\x8C Assertion failed");
    if (framed && line != LINE_UNKNOWN && line >= 1) printf(" on line %u:\n", line);
    else printf(":\n");
    for (u32 i = 0; i < n; i++) {
        printf("  %s (%lld): ", labels[i], static_cast<long long>(report_type(values[i])));
        print_value(values[i] ? values[i] : nil_value());
        printf("\n");
    }
    if (message != 0 && is_string(message)) printf("  Message: %s\n", string_chars(message));
    const Value trace = native_stack_trace();
    if (trace != 0 && is_ptr(trace)) {
        print_array(trace);  // one line, "[at ...]", which ends the report
        printf("\n");
        release_value(trace);
    }
    fflush(stdout);
    console_check_output(stdout);
    native_end_program(3);
    return nil_value();
}

Value debug_assert(Value* args, u32 argc) {
    const Value left = arg(args, argc, 0), right = arg(args, argc, 1);
    if (apply_comparison(left, right, 0)) return make_bool(true);
    if (native_failed()) return NULL_VALUE;
    static const char* const labels[] = {"Left ", "Right"};
    const Value values[2] = {left, right};
    return assertion_failed(labels, values, 2, argc >= 3 ? args[2] : Value(0));
}

Value debug_assert_true(Value* args, u32 argc) {
    const Value cond = arg(args, argc, 0);
    if (value_truthy(cond)) return make_bool(true);
    static const char* const labels[] = {"Condition"};
    return assertion_failed(labels, &cond, 1, argc >= 2 ? args[1] : Value(0));
}

Value debug_stack_ptr(Value*, u32) { return new_int(i64(debug_stack_depth())); }

Value debug_refs(Value* args, u32 argc) {
    const Value v = arg(args, argc, 0);
    if (!is_ptr(v)) return new_int(-1);
    return new_int(i64(u32(as_cell(v)->ref_count - 1u)));
}

Value debug_guard_address(Value* args, u32 argc) {
    mem_guard_address = u64(arg_int(args, argc, 0));
    return nil_value();
}

Value debug_here(Value* args, u32 argc) {
    const auto label = arg_string(args, argc, 0);
    if (label) printf("[Here] %s | ", label->data());
    else printf("[Here] ");
    const char* file;
    const char* function;
    u32 line;
    if (debug_frame_position(&file, &line, &function) && file != nullptr)
        printf("%s:%d in %s\n", file, int(line), function ? function : "<anon>");
    else
        printf("<no active frame>\n");
    fflush(stdout);
    console_check_output(stdout);
    return nil_value();
}

constexpr NativeRow rows[] = {
    /* 0 */ native("Stack", 0, 0, 0, debug_stack,
        sig<TYPE_ANY>),
    /* 1 */ native("Pool", 0, 0, 0, debug_pool,
        sig<TYPE_ANY>),
    /* 2 */ native("Value", 0, 1, 0, debug_value,
        sig<0, TYPE_ANY>),
    /* 3 */ native("Assert", 0, 2, 1, debug_assert,
        sig<0, TYPE_ANY, TYPE_ANY, TYPE_STRING>),
    /* 4 */ native("AssertTrue", 0, 1, 1, debug_assert_true,
        sig<0, TYPE_ANY, TYPE_STRING>),
    /* 5 */ native("StackPtr", 0, 0, 0, debug_stack_ptr,
        sig<TYPE_ANY>),
    /* 6 */ native("Refs", 0, 1, 0, debug_refs,
        sig<0, TYPE_ANY>),
    /* 7 */ native("GuardAddress", 0, 1, 0, debug_guard_address,
        sig<0, TYPE_INT>),
    /* 8 */ native("Here", 0, 0, 1, debug_here,
        sig<TYPE_ANY, TYPE_ANY>),
};

}  // namespace

NativeModule MODULE_DEBUG = native_module<MODULE_NUMBER_DEBUG, rows>("Debug");

}  // namespace tarvik
