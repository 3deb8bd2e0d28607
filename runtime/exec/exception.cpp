// The Exception class, exceptions, stack traces and the unhandled-exception report.
#include "runtime/exec/exception.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/kinds/array.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/class.h"
#include "runtime/semantics/convert.h"
#include "runtime/seams.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/fiber.h"
#include "runtime/natives/registry.h"
#include "runtime/values/settings.h"
#include "runtime/text/strbuf.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"

namespace tarvik {

HeapCell exception_class_cell = {CELL_STATIC, 0, TYPE_CLASS, 0, 0, 0};

namespace {

ClassRecord exception_class_record;
bool exception_class_built = false;

// ---- Static strings ------------------------------------------------------------------------
// The class's name and its member names live in static cells. Their bytes are writable
// storage of this file (never string literals), so that nothing that writes into a string
// in place can fault on them.

constexpr u32 STATIC_NAME_COUNT = 33;  // class name, 4 methods, 24 constants, 3 fields, spare
HeapCell static_name_cells[STATIC_NAME_COUNT];
char static_name_bytes[1024];
u32 static_name_cells_used = 0;
u32 static_name_bytes_used = 0;

Value static_name(const char* text) {
    HeapCell* c = &static_name_cells[static_name_cells_used++];
    u32 n = u32(strlen(text));
    c->flags = CELL_STATIC;
    c->ref_count = 0;
    c->type = TYPE_STRING;
    c->count = n;
    c->word = hash_cstring(text);
    if (n <= INLINE_STRING_MAX) {
        c->flags |= CELL_INLINE;
        c->payload = 0;
        memcpy(&c->payload, text, n);
    } else {
        char* bytes = &static_name_bytes[static_name_bytes_used];
        memcpy(bytes, text, n + 1);
        static_name_bytes_used += n + 1;
        c->payload = reinterpret_cast<u64>(bytes);
    }
    return cell_value(c);
}

// ---- The four methods as static builtin cells ------------------------------------------------

NativeSignature constructor_signature = {{TYPE_NIL, TYPE_INT, TYPE_STRING, 0, 0, 0, 0, NATIVE_SIG_RECEIVER}};
NativeSignature string_result_signature = {{TYPE_STRING, 0, 0, 0, 0, 0, 0, NATIVE_SIG_RECEIVER}};
NativeEntry constructor_entry;
NativeEntry to_string_entry;
NativeEntry name_entry;
NativeEntry stack_trace_string_entry;

Value native_entry(NativeEntry* e, NativeFn fn, u32 required, NativeSignature* signature) {
    e->flags = CELL_STATIC;
    e->ref_count = 0;
    e->type = TYPE_BUILTIN;
    e->count = required;
    e->word = reinterpret_cast<u64>(fn);
    e->payload = reinterpret_cast<u64>(signature);
    return cell_value(e);
}

// The constant of each error code that has one (code 13 has none).
const char* const CODE_CONSTANT_NAMES[RUNTIME_ERROR_CODE_COUNT] = {
    "NullPtr", "DivByZero", "ModByZero", "InvalidArguments", "OutOfBounds", "IOError",
    "RuntimeError", "InvalidState", "OutOfMemory", "InvalidMemoryAccess", "SizeLimit",
    "GuardCheck", "StackError", nullptr, "UnsafeOperation", "NestingError",
    "IllegalInstruction", "ExecOutOfMemory", "OutOfFibers", "ConstAssign", "ChecksumError",
    "ClassNonStaticCall", "TypeMismatch", "AssertionFailed", "FieldUndeclared",
};

void build_exception_class() {
    init_static_class(&exception_class_cell, &exception_class_record, static_name("Exception"));
    Value c = exception_class();
    class_set_member(c, HASH_CONSTRUCTOR, MEMBER_METHOD,
                     native_entry(&constructor_entry, exception_constructor, 2, &constructor_signature),
                     static_name("constructor"));
    class_set_member(c, HASH_TO_STRING, MEMBER_METHOD,
                     native_entry(&to_string_entry, exception_to_string, 0, &string_result_signature),
                     static_name("toString"));
    class_set_member(c, HASH_NAME, MEMBER_METHOD,
                     native_entry(&name_entry, exception_name, 0, &string_result_signature),
                     static_name("Name"));
    class_set_member(c, HASH_STACK_TRACE_STRING, MEMBER_METHOD,
                     native_entry(&stack_trace_string_entry, exception_stack_trace_string, 0,
                                  &string_result_signature),
                     static_name("StackTraceString"));
    for (u32 code = 0; code < RUNTIME_ERROR_CODE_COUNT; code++) {
        const char* name = CODE_CONSTANT_NAMES[code];
        if (name == nullptr) continue;
        class_set_member(c, hash_cstring(name), MEMBER_CONSTANT, make_immediate_int(code), static_name(name));
    }
    class_set_member(c, HASH_CODE, MEMBER_FIELD, make_immediate_int(0), static_name("Code"));
    class_set_member(c, HASH_ERROR, MEMBER_FIELD, NIL_VALUE, static_name("Error"));
    class_set_member(c, HASH_STACK_TRACE, MEMBER_FIELD, NIL_VALUE, static_name("StackTrace"));
    exception_class_built = true;
}

// ---- Reading an exception ----------------------------------------------------------------

// An array of Values (a typed array holds raw numbers instead).
inline bool is_item_array(Value v) { return is_array(v) && !is_typed_array(v); }

// A member of an exception (instance or exception cell), or 0 when it has none.
Value exception_member(Value exception, u64 hash) {
    if (!is_object_like(exception) || is_cell_of(exception, TYPE_CLASS)) return 0;
    return get_member_by_hash(exception, hash);
}

// The class name of an instance when it is a string, else "Exception".
const char* exception_class_name(Value exception) {
    if (is_instance(exception)) {
        Value name = instance_record(exception)->class_name;
        if (is_string(name)) return string_chars(name);
    }
    return "Exception";
}

void fprint_exception(FILE* out, Value exception) {
    Value code = exception_member(exception, HASH_CODE);
    Value error = exception_member(exception, HASH_ERROR);
    fprintf(out, "Exception (code %lld): %s\n", (long long)(code ? exception_code_value(code) : 0),
            is_string(error) ? string_chars(error) : "");
}

void print_exception_cell(FILE* out, const HeapCell* cell) { fprint_exception(out, cell_value(cell)); }

struct InstallExceptionHooks {
    InstallExceptionHooks() { value_print_hooks.print_exception = print_exception_cell; }
} install_exception_hooks;

// ---- Stack traces --------------------------------------------------------------------------

// The name of a frame that FUNCNAME has not named: the root global holding a function whose
// body is the frame's chunk, and in the main chunk the constant that follows the first
// constant with that function's key (the compiler puts a function's name right after it).
const char* frame_name_from_globals(const CallFrame* frame) {
    if (frame->chunk == nullptr || root_globals == nullptr) return nullptr;
    Value found = 0;
    for (u64 b = 0; b < root_globals->bucket_count && found == 0; b++) {
        for (VarEntry* e = root_globals->buckets[b]; e; e = e->next) {
            if (is_ptr(e->value) && function_constant_chunk(e->value) == frame->chunk) {
                found = e->value;
                break;
            }
        }
    }
    if (found == 0 || main_chunk == nullptr) return nullptr;
    u64 key = value_key(found);
    for (u32 i = 0; i < main_chunk->constant_count; i++) {
        if (value_key(main_chunk->constants[i]) != key) continue;
        if (i + 1 < main_chunk->constant_count && is_string(main_chunk->constants[i + 1]))
            return string_chars(main_chunk->constants[i + 1]);
        return nullptr;
    }
    return nullptr;
}

}  // namespace

void init_exception_class() {
    if (!exception_class_built) build_exception_class();
    if (root_globals) var_table_define(root_globals, HASH_EXCEPTION, exception_class());
}

Value new_exception(u32 code, const char* message) {
    if (!exception_class_built) build_exception_class();
    Value exception = new_instance(exception_class());
    if (!is_instance(exception)) return exception;
    instance_set_field(exception, HASH_CODE, make_immediate_int(code));
    instance_set_field(exception, HASH_ERROR, new_string(message ? message : ""));
    instance_set_field(exception, HASH_STACK_TRACE, build_stack_trace());
    return exception;
}

Value build_stack_trace() {
    FiberRecord* f = current_fiber;
    if (f == nullptr) return NIL_VALUE;
    i32 frames = f->frames ? f->frame_count : 0;
    Value trace = new_array(frames);
    for (i32 i = 0; i < frames; i++) {
        const CallFrame* frame = f->frames[i];
        const char* name = frame->function_name ? frame->function_name : frame_name_from_globals(frame);
        const char* file = (frame->chunk && frame->chunk->file_name) ? frame->chunk->file_name : nullptr;
        char line[256];
        int ip = int(frame->ip), at = int(frame->line);
        if (name && file)
            snprintf(line, sizeof line, "at %s (%s) [ip=%d, line=%d]", name, file, ip, at);
        else if (name)
            snprintf(line, sizeof line, "at %s [ip=%d, line=%d]", name, ip, at);
        else if (file)
            snprintf(line, sizeof line, "at <anon> (%s) [ip=%d, line=%d]", file, ip, at);
        else
            snprintf(line, sizeof line, "at <anon> [ip=%d, line=%d]", ip, at);
        array_push(trace, new_string(line), 0);
    }
    return trace;
}

i64 exception_code_value(Value code) {
    switch (value_tag(code)) {
    case TAG_INT: return immediate_int(code);
    case TAG_CHAR: return immediate_char(code);
    case TAG_BOOL: return immediate_bool(code) ? 1 : 0;
    default: break;
    }
    if (code == 0) return 0;
    const HeapCell* c = as_cell(code);
    switch (c->type) {
    case TYPE_INT: return i64(c->word);
    case TYPE_CHAR: return i64(u32(c->word));
    case TYPE_BOOL: return c->word ? 1 : 0;
    case TYPE_FLOAT: {
        // Truncated toward zero; a NaN has no integer and numbers beyond the i64 range stop
        // at its ends.
        f64 d = cell_float(c);
        if (std::isnan(d)) return 0;
        if (d >= 9223372036854775807.0) return INT64_MAX;
        if (d <= -9223372036854775808.0) return INT64_MIN;
        return i64(d);
    }
    default: return 0;
    }
}

void print_exception(Value exception) { fprint_exception(stdout, exception); }

void report_unhandled_exception() {
    // An end already decided, its report made where the error was raised, only finishes.
    const FiberRecord* f = current_fiber;
    if (!program_end_pending() || f == nullptr || f->pending_exception != 0)
        end_program_after_report(report_unhandled_exception_only());
    finish_program_end();
}

bool end_at_uncaught_exception() {
    FiberRecord* f = current_fiber;
    if (f == nullptr || !(f->flags & FIBER_RAISED) || f->pending_exception == 0 || f->handler_top >= 0) return false;
    if (program_end_pending() && !exit_destructor_pass_running()) return false;
    end_program_after_report(report_unhandled_exception_only());
    const Value exception = f->pending_exception;
    f->pending_exception = 0;
    release_value(exception);
    f->flags |= FIBER_RAISED;
    // Script code may run here (the run that threw has returned): the exit's destructors run
    // now, as where an error's run returns, while what the callers hold is still whole.
    run_exit_destructor_pass();
    return true;
}

u32 report_unhandled_exception_only() {
    FiberRecord* f = current_fiber;
    Value exception = f ? f->pending_exception : 0;
    Value code = 0;
    if (f && exception) {
        code = exception_member(exception, HASH_CODE);
        Value error = exception_member(exception, HASH_ERROR);
        printf("Unhandled exception (code %lld): %s\n", (long long)(code ? exception_code_value(code) : -1),
               is_string(error) ? string_chars(error) : "<no message>");
        Value trace = exception_member(exception, HASH_STACK_TRACE);
        if (is_item_array(trace)) {
            u32 depth = array_count(trace);
            printf("Stack trace (depth: %d):\n", int(depth));
            for (u32 i = 0; i < depth; i++) {
                char buffer[VALUE_TEXT_BUFFER_SIZE];
                printf("  %s\n", value_to_cstring(array_items(trace)[i], buffer, sizeof buffer));
            }
        }
    } else {
        printf("Unhandled exception in fiber %u\n", f ? unsigned(f->id) : 0u);
    }
    if (settings.debugger_enabled) {
        CallFrame* top = fiber_top_frame(f);
        if (top) {
            flush_stdout();
            seams.debugger.post_mortem(top, exception);
        }
    }
    return code ? failure_exit_status(exception_code_value(code)) : EXIT_STATUS_UNCAUGHT_WITHOUT_CODE;
}

// ---- The natives ----------------------------------------------------------------------------

Value exception_constructor(Value* args, u32 argc) {
    Value self = args[0];
    if (argc >= 2 && args[1] != 0) {
        retain_value(args[1]);
        set_member_by_hash(self, HASH_CODE, args[1]);
    }
    if (argc >= 3 && args[2] != 0) {
        retain_value(args[2]);
        set_member_by_hash(self, HASH_ERROR, args[2]);
    }
    set_member_by_hash(self, HASH_STACK_TRACE, build_stack_trace());
    return 0;
}

Value exception_to_string(Value* args, u32) {
    Value self = args[0];
    Value code = exception_member(self, HASH_CODE);
    Value error = exception_member(self, HASH_ERROR);
    char text[320];
    snprintf(text, sizeof text, "%s (code %lld): %s", exception_class_name(self),
             (long long)(code ? exception_code_value(code) : 0), is_string(error) ? string_chars(error) : "");
    return new_string(text);
}

Value exception_name(Value* args, u32) { return new_string(exception_class_name(args[0])); }

Value exception_stack_trace_string(Value* args, u32) {
    Value trace = exception_member(args[0], HASH_STACK_TRACE);
    if (!is_item_array(trace) || array_count(trace) == 0) return new_string("");
    StringBuffer text;
    strbuf_init(&text, 256);
    if (text.data == nullptr) return new_string("");
    bool first = true;
    for (u32 i = 0; i < array_count(trace); i++) {
        Value entry = array_items(trace)[i];
        if (!is_string(entry)) continue;
        if (!first) strbuf_append_char(&text, '\n');
        strbuf_append_bytes(&text, string_chars(entry), string_length(entry));
        first = false;
    }
    Value result = new_string_from(text.data, u32(text.length));
    strbuf_free(&text);
    return result;
}

}  // namespace tarvik
