// Runtime errors: the raise routines, the end of the program on an error no handler can take,
// the location prefix of the diagnostics, and resetting a fiber.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/kinds/array.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/kinds/class.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/string.h"
#include "tests/unit/death_output.h"
#include "tests/unit/test_helpers.h"

using namespace tarvik;

namespace {

// A fiber made current for the test; handler_top -1 means no try block anywhere: a raise
// then ends the process.
struct CurrentFiber : test::CurrentFiber {
    explicit CurrentFiber(i32 handler_top) : test::CurrentFiber(handler_top, 7) {}
};

// The Error text of the pending exception after a raise on a fiber with a handler.
std::string raised_message(const CurrentFiber& fiber, u32 expected_code) {
    Value e = fiber.rec->pending_exception;
    EXPECT_TRUE(fiber.rec->flags & FIBER_RAISED);
    EXPECT_EQ(get_member_by_hash(e, HASH_CODE), make_immediate_int(expected_code));
    Value error = get_member_by_hash(e, HASH_ERROR);
    return is_string(error) ? std::string(string_chars(error), string_length(error)) : "";
}

}  // namespace

TEST(RuntimeErrorDeathTest, UnhandledErrorEndsTheProgram) {
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            CurrentFiber fiber(-1);
            Chunk* chunk = new_chunk();
            chunk_set_file_name(chunk, "main.tvs");
            fiber.push_frame(chunk, 8, 2, "Main");
            fiber.push_frame(chunk, 30, 11, "divide");
            raise_error(ERR_DIV_BY_ZERO, RUNTIME_ERROR_MESSAGES[ERR_DIV_BY_ZERO]);
            printf("not reached\n");
        },
        testing::ExitedWithCode(1),
        exactly("Unhandled exception! IP=30 Line: 11 Code: 1, Message: 'Division by zero'\n"
                "Stack trace (depth: 2):\n"
                "  at Main (main.tvs) [ip=8, line=2]\n"
                "  at divide (main.tvs) [ip=30, line=11]\n"));
}

TEST(RuntimeErrorDeathTest, StatusIsTheCode) {
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            CurrentFiber fiber(-1);
            Chunk* chunk = new_chunk();
            fiber.push_frame(chunk, 5, LINE_NONE, nullptr);
            raise_index_error(9, 3);
        },
        testing::ExitedWithCode(4),
        exactly("Unhandled exception! IP=5 Line: -1 Code: 4, Message: 'Index 9 out of bounds (length 3)'\n"
                "Stack trace (depth: 1):\n"
                "  at <anon> [ip=5, line=-1]\n"));
    // Code 0 (null-pointer access) must not read as success.
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            CurrentFiber fiber(-1);
            raise_error(ERR_NULL_PTR, RUNTIME_ERROR_MESSAGES[ERR_NULL_PTR]);
        },
        testing::ExitedWithCode(1),
        exactly("Unhandled exception! IP=0 Line: -1 Code: 0, Message: 'Null-pointer access'\n"
                "Stack trace (depth: 0):\n"));
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            CurrentFiber fiber(-1);
            raise_error(ERR_FIELD_UNDECLARED, "undeclared");
        },
        testing::ExitedWithCode(24), "Code: 24, Message: 'undeclared'");
}

TEST(RuntimeErrorDeathTest, TraceDumpsTheOperandStack) {
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            trace_enabled = 1;
            CurrentFiber fiber(-1);
            operand_stack.base[0] = make_immediate_int(7);
            operand_stack.base[1] = TRUE_VALUE;
            operand_stack.depth = 2;
            raise_error(ERR_STACK, RUNTIME_ERROR_MESSAGES[ERR_STACK]);
        },
        testing::ExitedWithCode(12),
        exactly("Unhandled exception! IP=0 Line: -1 Code: 12, Message: 'Stack full or empty'\n"
                "Stack trace (depth: 0):\n"
                " 0000000000000006  [1] Value=R:1 true\n"
                " 000000000000001D  [0] Value=R:1 7\n"));
}

TEST(RuntimeErrorDeathTest, NoCurrentFiberIsFatal) {
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            raise_error(ERR_IO, "I/O-error");
        },
        testing::ExitedWithCode(5),
        exactly("Fatal: No current fiber to raise exception on!\n - Exception (code 5): I/O-error\n"));
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            raise_error(ERR_NULL_PTR, "nothing");
        },
        testing::ExitedWithCode(1), "code 0\\): nothing");
}

TEST(RuntimeError, FailureExitStatus) {
    const std::pair<i64, u32> rows[] = {{0, 1}, {1, 1}, {4, 4}, {24, 24}, {255, 255},
                                        {256, 1}, {257, 257}, {-1, 0xFFFFFFFFu}};
    for (auto [code, status] : rows) EXPECT_EQ(failure_exit_status(code), status) << code;
}

TEST(RuntimeError, TrapRecordsTheFirstCode) {
    ScopedErrorTrap trap;
    raise_error(ERR_IO, "first");
    raise_error(ERR_STACK, "second");
    EXPECT_TRUE(trap.raised());
    EXPECT_EQ(trap.code(), u32(ERR_IO));
}

TEST(RuntimeError, TypeErrorTexts) {
    CurrentFiber fiber(0);
    Value array = new_array(0);
    Value typed = new_typed_array(0);
    Value text = new_string("abc");
    Value number = new_float(1.5);
    const std::pair<Value, const char*> rows[] = {
        {make_immediate_int(3), "int"}, {TRUE_VALUE, "bool"},   {make_char('x'), "char"},
        {array, "array"},               {typed, "array"},       {0, "<unknown>"},
        {NIL_VALUE, "nil"},             {text, "string"},       {number, "float"},
    };
    for (auto [got, name] : rows) {
        raise_type_error(ERR_INVALID_ARGUMENTS, "x", got);
        EXPECT_EQ(raised_message(fiber, ERR_INVALID_ARGUMENTS), std::string("x (got ") + name + ")");
    }
    // The message is composed in 192 bytes.
    std::string what(300, 'w');
    raise_type_error(ERR_TYPE_MISMATCH, what.c_str(), make_immediate_int(1));
    EXPECT_EQ(raised_message(fiber, ERR_TYPE_MISMATCH), what.substr(0, 191));
    for (Value v : {array, typed, text, number}) release_value(v);
}

TEST(RuntimeError, IndexErrorTexts) {
    CurrentFiber fiber(0);
    const struct {
        i64 index, length;
        const char* text;
    } rows[] = {{5, 3, "Index 5 out of bounds (length 3)"},
                {-1, 0, "Index -1 out of bounds (length 0)"},
                {INT64_MIN, INT64_MAX,
                 "Index -9223372036854775808 out of bounds (length 9223372036854775807)"}};
    for (const auto& r : rows) {
        raise_index_error(r.index, r.length);
        EXPECT_EQ(raised_message(fiber, ERR_OUT_OF_BOUNDS), r.text);
    }
}

TEST(RuntimeError, DiagnosticsTakeTheTopFrameLocation) {
    Chunk* named = new_chunk();
    chunk_set_file_name(named, "game.tvs");
    Chunk* plain = new_chunk();
    struct Row {
        Chunk* chunk;
        u32 line;
        const char* expected;
    } rows[] = {{named, 12, "Error: [game.tvs:12] boom\n"},
                {plain, 40, "Error: [Line 40] boom\n"},
                {plain, LINE_NONE, "Error: boom\n"}};
    i32 saved_color = color_enabled, saved_emoji = emoji_enabled, saved_quiet = quiet_diagnostics;
    color_enabled = emoji_enabled = quiet_diagnostics = 0;
    {
        CurrentFiber fiber(0);
        CallFrame* frame = fiber.push_frame(named, 0, 0, nullptr);
        for (const Row& r : rows) {
            frame->chunk = r.chunk;
            frame->line = r.line;
            testing::internal::CaptureStderr();
            print_error("boom\n");
            EXPECT_EQ(testing::internal::GetCapturedStderr(), r.expected);
        }
        // A fiber without frames gives no location.
        fiber.rec->frame_count = 0;
        testing::internal::CaptureStderr();
        print_warning("careful\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: careful\n");
    }
    color_enabled = saved_color;
    emoji_enabled = saved_emoji;
    quiet_diagnostics = saved_quiet;
    free_chunk(named);
    free_chunk(plain);
}

TEST(RuntimeError, ResetFiberReleasesStackAndFrames) {
    CurrentFiber fiber(0);
    Value kept = new_string("a string held by the test");
    retain_value(kept);  // one for the stack slot
    retain_value(kept);  // one for a register
    retain_value(kept);  // one for the frame's function slot
    operand_stack.base[0] = kept;
    operand_stack.base[1] = make_immediate_int(3);
    operand_stack.depth = 2;
    Chunk* chunk = new_chunk();
    CallFrame* frame = fiber.push_frame(chunk, 4, 2, "Main");
    frame->registers[0] = kept;
    frame->registers[1] = NIL_VALUE;
    frame->registers_in_use = 2;
    frame->function = kept;
    fiber.push_frame(chunk, 9, 3, nullptr);
    EXPECT_EQ(as_cell(kept)->ref_count, 4u);

    reset_fiber();
    EXPECT_EQ(as_cell(kept)->ref_count, 1u);
    EXPECT_EQ(operand_stack.depth, 0u);
    EXPECT_EQ(operand_stack.base[0], Value(0));
    EXPECT_EQ(fiber.rec->stack_depth, 0u);
    EXPECT_EQ(fiber.rec->frame_count, 0);
    EXPECT_EQ(frame->registers_in_use, 0);
    EXPECT_EQ(frame->registers[0], Value(0));
    EXPECT_EQ(frame->function, Value(0));
    EXPECT_EQ(fiber.rec->handler_top, 0);  // handlers stay
    release_value(kept);
    free_chunk(chunk);
}

TEST(RuntimeError, FiberRecordCreation) {
    FiberRecord* rec = new_fiber_record(16, 100);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->handler_top, -1);
    EXPECT_NE(rec->frames, nullptr);
    // Only the first frame and the first stack slots are made; the limits are kept.
    EXPECT_EQ(rec->frames_made, 1u);
    EXPECT_EQ(rec->frame_capacity, 16u);
    EXPECT_EQ(rec->stack_capacity, FIRST_STACK_SLOTS);
    EXPECT_EQ(rec->stack_limit, 100u);
    EXPECT_EQ(rec->frame_count, 0);
    EXPECT_EQ(rec->flags, 0);
    EXPECT_EQ(rec->state, u32(FIBER_STATE_NEW));
    Value cell = new_fiber_cell(rec);
    EXPECT_TRUE(is_fiber(cell));
    release_value(cell);

    ScopedErrorTrap trap;
    FiberRecord* no_frames = new_fiber_record(0, 10);
    EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
    ASSERT_NE(no_frames, nullptr);
    EXPECT_EQ(no_frames->frames, nullptr);
    EXPECT_NE(no_frames->stack, nullptr);
    release_value(new_fiber_cell(no_frames));
}
