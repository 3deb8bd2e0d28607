// The Exception class, exceptions built by raises, stack traces and the unhandled-exception
// report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/kinds/array.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/class.h"
#include "runtime/semantics/convert.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/fiber.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/object_table.h"
#include "runtime/natives/registry.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "tests/unit/death_output.h"
#include "tests/unit/test_helpers.h"

using namespace tarvik;

namespace {

using test::text_of;

using test::CurrentFiber;

Value call_method(u64 hash, Value self) {
    Value method = get_member_by_hash(exception_class(), hash);
    EXPECT_TRUE(is_cell_of(method, TYPE_BUILTIN));
    Value args[1] = {self};
    return native_function(as_cell(method))(args, 1);
}

std::vector<std::string> trace_lines(Value exception) {
    std::vector<std::string> lines;
    Value trace = get_member_by_hash(exception, HASH_STACK_TRACE);
    if (!is_array(trace)) return lines;
    for (u32 i = 0; i < array_count(trace); i++) lines.push_back(text_of(array_items(trace)[i]));
    return lines;
}

}  // namespace

TEST(ExceptionClass, MembersInOrder) {
    init_exception_class();
    Value c = exception_class();
    ASSERT_TRUE(is_class(c));
    EXPECT_TRUE(as_cell(c)->flags & CELL_STATIC);
    ClassRecord* rec = class_record(c);
    EXPECT_EQ(text_of(rec->name), "Exception");
    ASSERT_EQ(rec->member_count, 31);

    struct Row {
        const char* key;
        const char* shown;
        u8 kind;
    };
    const Row methods[] = {{"Constructor", "constructor", MEMBER_METHOD},
                           {"ToString", "toString", MEMBER_METHOD},
                           {"Name", "Name", MEMBER_METHOD},
                           {"StackTraceString", "StackTraceString", MEMBER_METHOD}};
    for (u32 i = 0; i < 4; i++) {
        const ClassMember& m = rec->members[i];
        EXPECT_EQ(m.name_hash, hash_cstring(methods[i].key)) << methods[i].key;
        EXPECT_EQ(text_of(m.name), methods[i].shown);
        EXPECT_EQ(m.kind, methods[i].kind);
        EXPECT_TRUE(is_cell_of(m.value, TYPE_BUILTIN));
        EXPECT_TRUE(as_cell(m.name)->flags & CELL_STATIC);
    }
    const char* constants[] = {"NullPtr", "DivByZero", "ModByZero", "InvalidArguments",
                               "OutOfBounds", "IOError", "RuntimeError", "InvalidState",
                               "OutOfMemory", "InvalidMemoryAccess", "SizeLimit", "GuardCheck",
                               "StackError", "UnsafeOperation", "NestingError",
                               "IllegalInstruction", "ExecOutOfMemory", "OutOfFibers",
                               "ConstAssign", "ChecksumError", "ClassNonStaticCall",
                               "TypeMismatch", "AssertionFailed", "FieldUndeclared"};
    const i64 codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    for (u32 i = 0; i < 24; i++) {
        const ClassMember& m = rec->members[4 + i];
        EXPECT_EQ(m.name_hash, hash_cstring(constants[i]));
        EXPECT_EQ(text_of(m.name), constants[i]);
        EXPECT_EQ(m.kind, MEMBER_CONSTANT);
        EXPECT_EQ(m.value, make_immediate_int(codes[i])) << constants[i];
    }
    const char* fields[] = {"Code", "Error", "StackTrace"};
    const Value defaults[] = {make_immediate_int(0), NIL_VALUE, NIL_VALUE};
    for (u32 i = 0; i < 3; i++) {
        const ClassMember& m = rec->members[28 + i];
        EXPECT_EQ(m.name_hash, hash_cstring(fields[i]));
        EXPECT_EQ(text_of(m.name), fields[i]);
        EXPECT_EQ(m.kind, MEMBER_FIELD);
        EXPECT_EQ(m.value, defaults[i]);
        ClassMember* linked = class_find_member(c, m.name_hash);
        ASSERT_NE(linked, nullptr);
        EXPECT_EQ(linked->slot, i);
    }
    EXPECT_EQ(rec->field_count, 3);
    EXPECT_EQ(rec->cached_constructor, rec->members[0].value);
    // Scripts read the constants as class members.
    EXPECT_EQ(get_member_by_hash(c, hash_cstring("OutOfBounds")), make_immediate_int(4));
    EXPECT_EQ(get_member_by_hash(c, hash_cstring("DescriptorError")), Value(0));
}

TEST(ExceptionClass, NativeEntries) {
    init_exception_class();
    struct Row {
        u64 hash;
        u32 required;
        u32 result;
    };
    const Row rows[] = {{HASH_CONSTRUCTOR, 2, TYPE_NIL},
                        {HASH_TO_STRING, 0, TYPE_STRING},
                        {HASH_NAME, 0, TYPE_STRING},
                        {HASH_STACK_TRACE_STRING, 0, TYPE_STRING}};
    for (const Row& row : rows) {
        NativeEntry* e = as_cell(get_member_by_hash(exception_class(), row.hash));
        EXPECT_TRUE(e->flags & CELL_STATIC);
        EXPECT_EQ(native_required_args(e), row.required);
        EXPECT_EQ(native_optional_args(e), 0u);
        const NativeSignature* sig = native_signature(e);
        ASSERT_NE(sig, nullptr);
        EXPECT_EQ(sig->masks[0], row.result);
        EXPECT_EQ(sig->masks[7], u32(NATIVE_SIG_RECEIVER));
    }
    const NativeSignature* ctor = native_signature(as_cell(get_member_by_hash(exception_class(), HASH_CONSTRUCTOR)));
    EXPECT_EQ(ctor->masks[1], u32(TYPE_INT));
    EXPECT_EQ(ctor->masks[2], u32(TYPE_STRING));
}

TEST(ExceptionClass, DefinedInRootGlobals) {
    VarTable* saved = root_globals;
    root_globals = var_table_new(nullptr);
    init_exception_class();
    EXPECT_EQ(var_table_lookup(root_globals, hash_cstring("Exception")), exception_class());
    var_table_free(root_globals);
    root_globals = saved;
}

TEST(ExceptionClass, InstanceFieldsAndNatives) {
    init_exception_class();  // this test may run alone, before anything has built the class
    CurrentFiber fiber;
    Chunk* chunk = new_chunk();
    chunk_set_file_name(chunk, "app.tvs");
    fiber.push_frame(chunk, 17, 3, "Main");

    Value e = new_instance(exception_class());
    ASSERT_TRUE(is_instance(e));
    EXPECT_EQ(get_member_by_hash(e, HASH_CODE), make_immediate_int(0));
    EXPECT_EQ(get_member_by_hash(e, HASH_ERROR), NIL_VALUE);
    EXPECT_EQ(get_member_by_hash(e, HASH_STACK_TRACE), NIL_VALUE);
    // A derived class that never ran the base constructor has no trace.
    Value s = call_method(HASH_STACK_TRACE_STRING, e);
    EXPECT_EQ(text_of(s), "");
    release_value(s);

    Value message = new_string("disk full");
    Value args[3] = {e, make_immediate_int(5), message};
    Value ctor = get_member_by_hash(exception_class(), HASH_CONSTRUCTOR);
    EXPECT_EQ(native_function(as_cell(ctor))(args, 3), Value(0));  // nothing is pushed
    release_value(message);
    EXPECT_EQ(get_member_by_hash(e, HASH_CODE), make_immediate_int(5));
    EXPECT_EQ(text_of(get_member_by_hash(e, HASH_ERROR)), "disk full");
    EXPECT_EQ(trace_lines(e), std::vector<std::string>{"at Main (app.tvs) [ip=17, line=3]"});

    Value t = call_method(HASH_TO_STRING, e);
    EXPECT_EQ(text_of(t), "Exception (code 5): disk full");
    release_value(t);
    Value n = call_method(HASH_NAME, e);
    EXPECT_EQ(text_of(n), "Exception");
    release_value(n);

    // Error that is not a string: an empty message; a float Code: truncated.
    set_member_by_hash(e, HASH_ERROR, make_immediate_int(99));
    set_member_by_hash(e, HASH_CODE, new_float(-7.9));
    t = call_method(HASH_TO_STRING, e);
    EXPECT_EQ(text_of(t), "Exception (code -7): ");
    release_value(t);

    // The constructor with the receiver only keeps Code and Error and renews the trace.
    fiber.push_frame(chunk, 40, 9, nullptr);
    Value only_self[1] = {e};
    native_function(as_cell(ctor))(only_self, 1);
    EXPECT_EQ(trace_lines(e), (std::vector<std::string>{"at Main (app.tvs) [ip=17, line=3]",
                                                        "at <anon> (app.tvs) [ip=40, line=9]"}));
    s = call_method(HASH_STACK_TRACE_STRING, e);
    EXPECT_EQ(text_of(s), "at Main (app.tvs) [ip=17, line=3]\nat <anon> (app.tvs) [ip=40, line=9]");
    release_value(s);
    release_value(e);
    reset_fiber();
    free_chunk(chunk);
}

TEST(ExceptionClass, StackTraceStringSkipsNonStrings) {
    init_exception_class();
    Value e = new_instance(exception_class());
    Value trace = new_array(3);
    array_push(trace, new_string("at a [ip=1, line=1]"), 0);
    array_push(trace, make_immediate_int(7), 0);
    array_push(trace, new_string("at b [ip=2, line=2]"), 0);
    set_member_by_hash(e, HASH_STACK_TRACE, trace);
    Value s = call_method(HASH_STACK_TRACE_STRING, e);
    EXPECT_EQ(text_of(s), "at a [ip=1, line=1]\nat b [ip=2, line=2]");
    release_value(s);
    release_value(e);
}

TEST(ExceptionClass, NameOfDerivedClass) {
    init_exception_class();
    Value derived = new_class();
    class_record(derived)->name = new_string("ParseError");
    class_set_member(derived, HASH_CODE, MEMBER_FIELD, make_immediate_int(0), 0);
    class_set_member(derived, HASH_ERROR, MEMBER_FIELD, NIL_VALUE, 0);
    Value e = new_instance(derived);
    set_member_by_hash(e, HASH_CODE, make_immediate_int(3));
    set_member_by_hash(e, HASH_ERROR, new_string("bad token"));
    Value n = call_method(HASH_NAME, e);
    EXPECT_EQ(text_of(n), "ParseError");
    Value t = call_method(HASH_TO_STRING, e);
    EXPECT_EQ(text_of(t), "ParseError (code 3): bad token");
    release_value(n);
    release_value(t);
    release_value(e);
    release_value(derived);
}

TEST(ExceptionClass, StackTraceFormats) {
    CurrentFiber fiber;
    Chunk* named = new_chunk();
    chunk_set_file_name(named, "lib.tvs");
    Chunk* plain = new_chunk();
    fiber.push_frame(named, 3, 1, "Main");
    fiber.push_frame(plain, 12, 4, "helper");
    fiber.push_frame(named, 30, 8, nullptr);
    fiber.push_frame(plain, 44, LINE_NONE, nullptr);
    Value trace = build_stack_trace();
    ASSERT_TRUE(is_array(trace));
    ASSERT_EQ(array_count(trace), 4u);
    EXPECT_EQ(text_of(array_items(trace)[0]), "at Main (lib.tvs) [ip=3, line=1]");
    EXPECT_EQ(text_of(array_items(trace)[1]), "at helper [ip=12, line=4]");
    EXPECT_EQ(text_of(array_items(trace)[2]), "at <anon> (lib.tvs) [ip=30, line=8]");
    EXPECT_EQ(text_of(array_items(trace)[3]), "at <anon> [ip=44, line=-1]");
    release_value(trace);
    reset_fiber();
    free_chunk(named);
    free_chunk(plain);
}

TEST(ExceptionClass, StackTraceWithoutFiberIsNil) {
    ASSERT_EQ(current_fiber, nullptr);
    EXPECT_EQ(build_stack_trace(), NIL_VALUE);
}

namespace {
// A function cell as the function records lay out their first fields, for the trace's
// search of the root globals.
struct FunctionHead {
    Value forward;
    Value name;
    void* scope;
    Chunk* chunk;
    u64 rest[8];
};
Value head_name(const HeapCell* c) { return reinterpret_cast<const FunctionHead*>(c->payload)->name; }
}  // namespace

TEST(ExceptionClass, StackTraceNamesFunctionsFromGlobals) {
    auto saved_hook = value_print_hooks.function_name;
    value_print_hooks.function_name = head_name;
    VarTable* saved_globals = root_globals;
    root_globals = var_table_new(nullptr);
    CurrentFiber fiber;

    Chunk* body = new_chunk();
    static FunctionHead head = {};
    head.name = new_string("compute_total");
    head.chunk = body;
    HeapCell fn_cell = {CELL_STATIC, 0, TYPE_FUNCTION, 0, 0, reinterpret_cast<u64>(&head)};
    Value fn = cell_value(&fn_cell);
    var_table_define(root_globals, hash_cstring("compute_total"), fn);

    main_chunk = new_chunk();
    add_constant(main_chunk, make_immediate_int(1));
    add_constant(main_chunk, fn);
    add_constant(main_chunk, new_string("computeTotal"));
    fiber.push_frame(body, 9, 2, nullptr);
    Value trace = build_stack_trace();
    ASSERT_TRUE(is_array(trace));
    EXPECT_EQ(text_of(array_items(trace)[0]), "at computeTotal [ip=9, line=2]");
    release_value(trace);

    // A frame whose chunk no global function owns stays anonymous.
    Chunk* other = new_chunk();
    fiber.rec->frames[0]->chunk = other;
    trace = build_stack_trace();
    EXPECT_EQ(text_of(array_items(trace)[0]), "at <anon> [ip=9, line=2]");
    release_value(trace);

    reset_fiber();
    free_chunk(main_chunk);
    main_chunk = nullptr;
    free_chunk(other);
    free_chunk(body);
    var_table_free(root_globals);
    root_globals = saved_globals;
    release_value(head.name);
    value_print_hooks.function_name = saved_hook;
}

TEST(ExceptionClass, CodeReadAsInteger) {
    Value boxed = new_int(i64(1) << 62);
    Value f1 = new_float(6.99), f2 = new_float(-2.5), nan = new_float(0.0 / 0.0);
    Value text = new_string("5");
    struct Row {
        Value v;
        i64 expected;
    } rows[] = {
        {make_immediate_int(24), 24}, {make_immediate_int(-3), -3}, {make_char('A'), 65},
        {TRUE_VALUE, 1},              {FALSE_VALUE, 0},             {boxed, i64(1) << 62},
        {f1, 6},                      {f2, -2},                     {nan, 0},
        {text, 0},                    {NIL_VALUE, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(exception_code_value(r.v), r.expected);
    for (Value v : {boxed, f1, f2, nan, text}) release_value(v);
}

TEST(ExceptionClass, PrintException) {
    init_exception_class();
    Value e = new_instance(exception_class());
    set_member_by_hash(e, HASH_CODE, make_immediate_int(8));
    set_member_by_hash(e, HASH_ERROR, new_string("Out of memory"));
    testing::internal::CaptureStdout();
    print_exception(e);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exception (code 8): Out of memory\n");
    release_value(e);
}

TEST(ExceptionClass, RaiseStoresPendingException) {
    CurrentFiber fiber;
    Chunk* chunk = new_chunk();
    fiber.push_frame(chunk, 21, 6, "Main");
    raise_error(ERR_DIV_BY_ZERO, "Division by zero");
    EXPECT_TRUE(fiber.rec->flags & FIBER_RAISED);
    Value first = fiber.pending();
    ASSERT_TRUE(is_instance(first));
    EXPECT_EQ(instance_record(first)->class_value, exception_class());
    EXPECT_EQ(get_member_by_hash(first, HASH_CODE), make_immediate_int(1));
    EXPECT_EQ(text_of(get_member_by_hash(first, HASH_ERROR)), "Division by zero");
    EXPECT_EQ(trace_lines(first), std::vector<std::string>{"at Main [ip=21, line=6]"});
    EXPECT_EQ(as_cell(first)->ref_count, 1u);

    // The latest raise wins and the earlier exception is released.
    retain_value(first);
    raise_error(ERR_OUT_OF_BOUNDS, "Index 3 out of bounds (length 2)");
    EXPECT_NE(fiber.pending(), first);
    EXPECT_EQ(as_cell(first)->ref_count, 1u);
    release_value(first);
    EXPECT_EQ(get_member_by_hash(fiber.pending(), HASH_CODE), make_immediate_int(4));
    reset_fiber();
    free_chunk(chunk);
}

// ---- The unhandled-exception report ----------------------------------------------------------

namespace {
// Makes the current fiber's pending exception one with the given Code (0 = none) and message.
void set_pending(CurrentFiber& fiber, Value code, const char* message) {
    Value e = new_instance(exception_class());
    if (code) set_member_by_hash(e, HASH_CODE, code);
    set_member_by_hash(e, HASH_ERROR, new_string(message));
    set_member_by_hash(e, HASH_STACK_TRACE, build_stack_trace());
    fiber.rec->pending_exception = e;
    fiber.rec->flags |= FIBER_RAISED;
}
}  // namespace

TEST(ExceptionReportDeathTest, UncaughtThrowEndsWithCode) {
    init_exception_class();
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            CurrentFiber fiber;
            Chunk* chunk = new_chunk();
            chunk_set_file_name(chunk, "main.tvs");
            fiber.push_frame(chunk, 8, 2, "Main");
            fiber.push_frame(chunk, 30, 11, "check");
            set_pending(fiber, make_immediate_int(5), "cannot open file");
            report_unhandled_exception();
        },
        testing::ExitedWithCode(5),
        exactly("Unhandled exception (code 5): cannot open file\n"
                "Stack trace (depth: 2):\n"
                "  at Main (main.tvs) [ip=8, line=2]\n"
                "  at check (main.tvs) [ip=30, line=11]\n"));
}

TEST(ExceptionReportDeathTest, StatusFromCode) {
    init_exception_class();
    // Code 0 and multiples of 256 would read as success: they end with 1.
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            CurrentFiber fiber;
            set_pending(fiber, new_float(7.9), "float code");
            report_unhandled_exception();
        },
        testing::ExitedWithCode(7), "Unhandled exception \\(code 7\\): float code\n");
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            CurrentFiber fiber;
            set_pending(fiber, make_immediate_int(0), "zero");
            report_unhandled_exception();
        },
        testing::ExitedWithCode(1), "Unhandled exception \\(code 0\\): zero\n");
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            CurrentFiber fiber;
            set_pending(fiber, make_immediate_int(512), "wraps");
            report_unhandled_exception();
        },
        testing::ExitedWithCode(1), "Unhandled exception \\(code 512\\): wraps\n");
}

TEST(ExceptionReportDeathTest, MissingCodeOrExceptionEndsWith6) {
    init_exception_class();
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            CurrentFiber fiber;
            // An object thrown without Code and with a non-string Error.
            Value o = new_object();
            set_member_by_hash(o, HASH_ERROR, make_immediate_int(3));
            fiber.rec->pending_exception = o;
            report_unhandled_exception();
        },
        testing::ExitedWithCode(6), exactly("Unhandled exception (code -1): <no message>\n"));
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            CurrentFiber fiber;
            report_unhandled_exception();
        },
        testing::ExitedWithCode(6), exactly("Unhandled exception in fiber 42\n"));
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            report_unhandled_exception();
        },
        testing::ExitedWithCode(6), exactly("Unhandled exception in fiber 0\n"));
}
