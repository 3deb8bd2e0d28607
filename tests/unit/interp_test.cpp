// The interpreter core on assembled chunks: constants, stack and register instructions, the
// copy rule and in-place increments, globals with their warnings, the operator and comparison
// instructions against the operator functions, returns and nested runs, the time slice, the
// flag check with unwinding, and the handlers of instructions not carried out yet.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/exec/call.h"
#include "runtime/kinds/class.h"
#include "runtime/semantics/compare.h"
#include "runtime/semantics/convert.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/errors/exception.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/values/heap.h"
#include "runtime/bytecode/opcodes.h"
#include "runtime/semantics/operators.h"
#include "runtime/kinds/string.h"
#include "runtime/seams.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/test_helpers.h"

namespace tarvik::interp_test {
namespace {

using test::str;
using test::text_of;
using test::describe;
using test::error_text;


// Same type and same value: floats by bit pattern (NaN equals NaN here), strings by bytes.
bool same_value(Value a, Value b) {
    if (a == b) return true;
    if (is_float(a) && is_float(b)) return as_cell(a)->word == as_cell(b)->word;
    if (is_int(a) && is_int(b)) return int_of(a) == int_of(b);
    if (is_string(a) && is_string(b)) return text_of(a) == text_of(b);
    return false;
}

// Installs a try handler owned by frame number frame_count - 1, catching at catch_ip.
void install_handler(FiberRecord* f, u32 frame_count, u32 catch_ip) {
    TryHandler& h = f->handlers[++f->handler_top];
    h = TryHandler{};
    h.catch_ip = catch_ip;
    h.finally_ip = catch_ip;
    h.frame_count = frame_count;
    h.stack_depth = operand_stack.depth;
    h.registers_in_use = f->frame_count > 0 ? f->frames[frame_count - 1]->registers_in_use : 0;
}

i64 error_code(Value exception) { return exception_code_value(get_member_by_hash(exception, HASH_CODE)); }

// ---- Constants, immediates, stack -------------------------------------------------------------

TEST_F(InterpTest, ConstantsAndImmediatesPushTheirValues) {
    CallFrame* f = run_text(R"(
        NOP
        CONSTANT 0
        NIL
        TRUE
        FALSE
        ONE
        NEG_ONE
        IMM8 -5
        IMM16 -1
        IMM32 -100000
        IMM_F32 1.5
        IMM_CHAR 0x263A
        RETURN_NONE
        .int 7
    )");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(depth(), 11u);
    EXPECT_EQ(slot(0), imm(7));
    EXPECT_EQ(slot(1), nil_value());
    EXPECT_EQ(slot(2), TRUE_VALUE);
    EXPECT_EQ(slot(3), FALSE_VALUE);
    EXPECT_EQ(slot(4), imm(1));
    EXPECT_EQ(slot(5), imm(-1));
    EXPECT_EQ(slot(6), imm(-5));
    EXPECT_EQ(slot(7), imm(-1));
    EXPECT_EQ(slot(8), imm(-100000));
    ASSERT_TRUE(is_float(slot(9)));
    EXPECT_EQ(float_of(slot(9)), 1.5);
    EXPECT_EQ(slot(10), make_char(0x263A));
    // RETURN_NONE of the last frame finishes the fiber.
    EXPECT_EQ(fiber_->frame_count, 0);
    EXPECT_EQ(fiber_->state, u32(FIBER_STATE_FINISHED));
    EXPECT_TRUE(fiber_->flags & FIBER_SWITCH);
}

TEST_F(InterpTest, StringConstantIsPushedAsAFreshCopyEachTime) {
    Chunk* c = assemble("CONSTANT 0\nCONSTANT 0\nRETURN_NONE\n.string \"hello world\"");
    push_frame(c);
    run_interpreter(false);
    ASSERT_EQ(depth(), 2u);
    Value pooled = c->constants[0];
    EXPECT_NE(slot(0), slot(1));
    EXPECT_NE(slot(0), pooled);
    EXPECT_EQ(text_of(slot(0)), "hello world");
    EXPECT_EQ(text_of(slot(1)), "hello world");
    EXPECT_EQ(as_cell(pooled)->ref_count, 1u);
}

TEST_F(InterpTest, DupAndPopOnAnEmptyStackRaiseCode12) {
    ScopedErrorTrap trap;
    run_text("DUP\nRETURN_NONE");
    EXPECT_EQ(trap.code(), u32(ERR_STACK));
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), nil_value());  // DUP pushes nil after the error
}

TEST_F(InterpTest, PopOnEmptyStackRaisesAndContinues) {
    ScopedErrorTrap trap;
    run_text("POP\nIMM8 3\nRETURN_NONE");
    EXPECT_EQ(trap.code(), u32(ERR_STACK));
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), imm(3));
}

TEST_F(InterpTest, PushOntoAFullStackRaises12PushesNothingAndContinues) {
    // The third push fails; no float is made for IMM_F32 and no copy for CONSTANT; the run
    // goes on and the last push fits again.
    Chunk* c = assemble(R"(
        IMM8 1
        IMM8 2
        IMM8 3
        IMM_F32 2.5
        CONSTANT 0
        POP
        IMM8 9
        RETURN_NONE
        .string "a long string constant"
    )");
    push_frame(c);
    fiber_->stack_limit = operand_stack.capacity = 2;  // as made with a two-slot stack
    i32 live_before = live_cell_count;
    ScopedErrorTrap trap;
    run_interpreter(false);
    EXPECT_EQ(trap.code(), u32(ERR_STACK));
    EXPECT_EQ(error_trap.count, 3u);
    ASSERT_EQ(depth(), 2u);
    EXPECT_EQ(slot(0), imm(1));
    EXPECT_EQ(slot(1), imm(9));
    EXPECT_EQ(live_cell_count, live_before);
}

TEST_F(InterpTest, RunRefusesWhenTheStackReserveDoesNotFit) {
    Chunk* c = assemble("IMM8 1\nRETURN_NONE");
    c->stack_reserve = 10;
    fiber_->stack_limit = operand_stack.capacity = 9;
    CallFrame* f = push_frame(c);
    ScopedErrorTrap trap;
    run_interpreter(false);
    EXPECT_EQ(trap.code(), u32(ERR_STACK));
    EXPECT_EQ(depth(), 0u);  // nothing ran
    EXPECT_EQ(f->ip, 0u);
    EXPECT_EQ(fiber_->frame_count, 1);
}

// A fiber's stack starts small and grows as pushes need it, up to its limit, where the push
// raises 12 exactly as a stack made at full size would.
TEST_F(InterpTest, TheStackGrowsOnDemandUpToItsLimit) {
    std::string text;
    for (int i = 0; i < 101; i++) text += "IMM8 " + std::to_string(i % 100) + "\n";
    text += "RETURN_NONE";
    Chunk* c = assemble(text);
    push_frame(c);
    fiber_->stack_limit = 100;
    ASSERT_EQ(operand_stack.capacity, FIRST_STACK_SLOTS);
    ScopedErrorTrap trap;
    run_interpreter(false);
    EXPECT_EQ(trap.code(), u32(ERR_STACK));
    EXPECT_EQ(error_trap.count, 1u) << "only the push past the limit fails";
    ASSERT_EQ(depth(), 100u);
    EXPECT_EQ(operand_stack.capacity, 100u);
    EXPECT_EQ(fiber_->stack_capacity, 100u);
    EXPECT_EQ(fiber_->stack, operand_stack.base) << "the record follows the moved stack";
    for (u32 i = 0; i < 100; i++) EXPECT_EQ(slot(i), imm(i64(i))) << i;
}

// The entry check grows the stack to the chunk's reserve when the limit allows it.
TEST_F(InterpTest, RunGrowsTheStackToTheReserveWithinTheLimit) {
    Chunk* c = assemble("IMM8 1\nRETURN_NONE");
    c->stack_reserve = 200;
    fiber_->stack_limit = 200;
    push_frame(c);
    ScopedErrorTrap trap;
    run_interpreter(false);
    EXPECT_EQ(trap.code(), 0u);
    EXPECT_GE(operand_stack.capacity, 200u);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), imm(1));
}

// ---- Registers, the copy rule, INC/DEC ---------------------------------------------------------

TEST_F(InterpTest, GetAndSetLocalMoveValuesAndRaiseRegistersInUse) {
    Chunk* c = assemble(R"(
        IMM8 10
        SET_LOCAL0
        IMM8 11
        SET_LOCAL3
        IMM8 12
        SET_LOCAL 40
        GET_LOCAL3
        GET_LOCAL 40
        GET_LOCAL0
        GET_LOCAL 41      ; never written: pushes null
        loop: LOOP loop
    )");
    CallFrame* f = push_frame(c);
    fiber_->time_slice = 1;
    run_interpreter(false);
    EXPECT_EQ(f->registers[0], imm(10));
    EXPECT_EQ(f->registers[3], imm(11));
    EXPECT_EQ(f->registers[40], imm(12));
    EXPECT_EQ(f->registers_in_use, 41);
    ASSERT_EQ(depth(), 4u);
    EXPECT_EQ(slot(0), imm(11));
    EXPECT_EQ(slot(1), imm(12));
    EXPECT_EQ(slot(2), imm(10));
    EXPECT_EQ(slot(3), 0u);
}

TEST_F(InterpTest, StoringAFloatCopiesItSoIncrementingTheCopyLeavesTheOriginal) {
    Chunk* c = assemble(R"(
        GET_LOCAL 0
        SET_LOCAL 1
        INC_LOCAL 1
        GET_LOCAL 2
        SET_LOCAL 3
        INC_LOCAL 3
        loop: LOOP loop
    )");
    CallFrame* f = push_frame(c);
    set_reg(f, 0, new_float(1.5));
    set_reg(f, 2, new_int(i64(1) << 62));
    fiber_->time_slice = 1;
    run_interpreter(false);
    EXPECT_EQ(float_of(f->registers[0]), 1.5);
    EXPECT_EQ(float_of(f->registers[1]), 2.5);
    EXPECT_NE(f->registers[0], f->registers[1]);
    EXPECT_EQ(int_of(f->registers[2]), i64(1) << 62);
    EXPECT_EQ(int_of(f->registers[3]), (i64(1) << 62) + 1);
}

TEST_F(InterpTest, IncAndDecLocal) {
    struct Case {
        const char* what;
        Value (*make)();
        bool increment;
        bool expect_float;
        i64 expect_int;
        f64 expect_float_value;
    };
    const Case cases[] = {
        {"5 + 1", [] { return imm(5); }, true, false, 6, 0},
        {"5 - 1", [] { return imm(5); }, false, false, 4, 0},
        {"2^60-1 + 1 boxes", [] { return imm(IMMEDIATE_INT_MAX); }, true, false, i64(1) << 60, 0},
        {"-2^60 - 1 boxes", [] { return imm(IMMEDIATE_INT_MIN); }, false, false, IMMEDIATE_INT_MIN - 1, 0},
        {"boxed max + 1 wraps", [] { return new_int(std::numeric_limits<i64>::max()); }, true, false,
         std::numeric_limits<i64>::min(), 0},
        {"boxed min - 1 wraps", [] { return new_int(std::numeric_limits<i64>::min()); }, false, false,
         std::numeric_limits<i64>::max(), 0},
        {"float + 1", [] { return new_float(1.5); }, true, true, 0, 2.5},
        {"float - 1", [] { return new_float(1.5); }, false, true, 0, 0.5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Chunk* c = assemble(k.increment ? "INC_LOCAL 0\nloop: LOOP loop" : "DEC_LOCAL 0\nloop: LOOP loop");
        fiber_->frame_count = 0;
        CallFrame* f = push_frame(c);
        set_reg(f, 0, k.make());
        fiber_->time_slice = 1;
        run_interpreter(false);
        Value r = f->registers[0];
        if (k.expect_float) {
            ASSERT_TRUE(is_float(r));
            EXPECT_EQ(float_of(r), k.expect_float_value);
        } else {
            ASSERT_TRUE(is_int(r));
            EXPECT_EQ(int_of(r), k.expect_int);
            EXPECT_EQ(is_immediate_int(r), fits_immediate_int(k.expect_int));
        }
        release_value(r);
        f->registers[0] = 0;
    }
}

TEST_F(InterpTest, IncAndDecOfNonNumbersRaiseCode3WithTheTypeName) {
    struct Case {
        Value (*make)();
        const char* message;
    };
    const Case cases[] = {
        {[] { return Value(0); }, "Cannot increment non-numeric value (got <unknown>)"},
        {[] { return nil_value(); }, "Cannot increment non-numeric value (got nil)"},
        {[] { return TRUE_VALUE; }, "Cannot increment non-numeric value (got bool)"},
        {[] { return make_char('a'); }, "Cannot increment non-numeric value (got char)"},
        {[] { return str("s"); }, "Cannot increment non-numeric value (got string)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        const std::string text = "INC_LOCAL 0\nIMM8 1\nRETURN\ncaught: RETURN";
        Chunk* c = assemble(text);
        fiber_->frame_count = 0;
        fiber_->flags = 0;
        CallFrame* f = push_frame(c);
        set_reg(f, 0, k.make());
        install_handler(fiber_, 1, label(text, "caught"));
        run_interpreter(false);
        ASSERT_EQ(depth(), 1u);
        Value e = pop();
        EXPECT_EQ(error_code(e), ERR_INVALID_ARGUMENTS);
        EXPECT_EQ(error_text(e), k.message);
        release_value(e);
        fiber_->handler_top = -1;
    }
    // The decrement message.
    ScopedErrorTrap trap;
    fiber_->frame_count = 0;
    CallFrame* f = push_frame(assemble("DEC_LOCAL 0\nRETURN_NONE"));
    set_reg(f, 0, str("x"));
    run_interpreter(false);
    EXPECT_EQ(trap.code(), u32(ERR_INVALID_ARGUMENTS));
}

TEST_F(InterpTest, IncrementNeverWritesACellThatOthersShare) {
    // A float cell shared by two registers (as a call argument or an element read into a local
    // would be) and a static cell (as a class constant or a registry constant is).
    static HeapCell static_float = {CELL_STATIC | CELL_LIVE, 1, TYPE_FLOAT, 0, std::bit_cast<u64>(3.25), 0};
    Chunk* c = assemble("INC_LOCAL 1\nDEC_LOCAL 2\nINC_LOCAL 3\nloop: LOOP loop");
    CallFrame* f = push_frame(c);
    Value shared = new_float(1.5);
    Value boxed = new_int(i64(1) << 61);
    set_reg(f, 0, shared);
    retain_value(shared);
    set_reg(f, 1, shared);
    set_reg(f, 2, cell_value(&static_float));
    set_reg(f, 4, boxed);
    retain_value(boxed);
    set_reg(f, 3, boxed);
    fiber_->time_slice = 1;
    run_interpreter(false);
    EXPECT_EQ(float_of(f->registers[0]), 1.5);
    EXPECT_EQ(float_of(f->registers[1]), 2.5);
    EXPECT_NE(f->registers[0], f->registers[1]);
    EXPECT_EQ(as_cell(shared)->ref_count, 1u);
    EXPECT_EQ(cell_float(&static_float), 3.25);
    EXPECT_EQ(float_of(f->registers[2]), 2.25);
    EXPECT_EQ(int_of(f->registers[4]), i64(1) << 61);
    EXPECT_EQ(int_of(f->registers[3]), (i64(1) << 61) + 1);
}

// ---- Globals ---------------------------------------------------------------------------------

TEST_F(InterpTest, DefiningAGlobalTwicePrintsTheReboundWarningAndKeepsTheSecondValue) {
    testing::internal::CaptureStderr();
    run_text(R"(
        IMM8 1
        DEFINE_GLOBAL 0
        IMM8 2
        DEFINE_GLOBAL 0
        GET_GLOBAL 0
        GET_GLOBAL 1
        RETURN_NONE
        .string "counter"
        .string "nowhere"
    )");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Global 'counter' already defined. Rebound.\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("shadows"), std::string::npos) << err;
    ASSERT_EQ(depth(), 2u);
    EXPECT_EQ(slot(0), imm(2));
    EXPECT_EQ(slot(1), nil_value());  // reading an undefined global is not an error
    EXPECT_EQ(var_table_lookup(root_globals, name_hash_const("counter")), imm(2));
}

TEST_F(InterpTest, DefiningInAModuleANameTheRootHoldsPrintsTheShadowWarning) {
    var_table_define(root_globals, name_hash_const("shared"), imm(1));
    VarTable* module = module_scope();
    Chunk* c = assemble(R"(
        IMM8 5
        DEFINE_GLOBAL 0
        GET_GLOBAL 0
        RETURN_NONE
        .string "shared"
    )");
    push_frame(c, module);
    testing::internal::CaptureStderr();
    run_interpreter(false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Global 'shared' shadows an outer definition.\n"), std::string::npos) << err;
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), imm(5));
    EXPECT_EQ(var_table_lookup(root_globals, name_hash_const("shared")), imm(1));
    EXPECT_EQ(var_table_lookup(module, name_hash_const("shared")), imm(5));
    var_table_define(root_globals, name_hash_const("shared"), nil_value());
}

TEST_F(InterpTest, SetGlobalAssignsTheNearestHolderAndWarnsForUndefinedNames) {
    var_table_define(root_globals, name_hash_const("outer_name"), imm(1));
    VarTable* module = module_scope();
    Chunk* c = assemble(R"(
        IMM8 7
        SET_GLOBAL 0
        IMM_F32 0.5
        SET_GLOBAL 1
        GET_GLOBAL 1
        RETURN_NONE
        .string "outer_name"
        .string "undefined_name"
    )");
    push_frame(c, module);
    i32 live_before = live_cell_count;
    testing::internal::CaptureStderr();
    run_interpreter(false);
    std::string err = testing::internal::GetCapturedStderr();
    char expected[96];
    snprintf(expected, sizeof expected, "Attempt to set undefined variable with hash %llX\n",
             (unsigned long long)name_hash_const("undefined_name"));
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_EQ(var_table_lookup(root_globals, name_hash_const("outer_name")), imm(7));
    EXPECT_EQ(var_table_find_own(module, name_hash_const("outer_name")), nullptr);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), nil_value());  // nothing was created
    EXPECT_EQ(live_cell_count, live_before);  // the dropped float was released
    var_table_define(root_globals, name_hash_const("outer_name"), nil_value());
}

TEST_F(InterpTest, SetGlobalOfAFrozenValueRaises19AndAssignsNothing) {
    var_table_define(root_globals, name_hash_const("target"), imm(1));
    CallFrame* f = push_frame(assemble("GET_LOCAL 0\nSET_GLOBAL 0\nRETURN_NONE\n.string \"target\""));
    Value frozen = new_float(2.0);
    as_cell(frozen)->flags |= CELL_FROZEN;
    set_reg(f, 0, frozen);
    ScopedErrorTrap trap;
    run_interpreter(false);
    EXPECT_EQ(trap.code(), u32(ERR_CONST_ASSIGN));
    EXPECT_EQ(var_table_lookup(root_globals, name_hash_const("target")), imm(1));
    var_table_define(root_globals, name_hash_const("target"), nil_value());
}

TEST_F(InterpTest, DefineGlobalCopiesABoxedScalar) {
    CallFrame* f = push_frame(assemble("GET_LOCAL 0\nDEFINE_GLOBAL 0\nRETURN_NONE\n.string \"pi_copy\""));
    Value pi = new_float(3.14);
    set_reg(f, 0, pi);
    run_interpreter(false);
    Value stored = var_table_lookup(root_globals, name_hash_const("pi_copy"));
    ASSERT_TRUE(is_float(stored));
    EXPECT_NE(stored, pi);
    EXPECT_EQ(float_of(stored), 3.14);
    var_table_define(root_globals, name_hash_const("pi_copy"), nil_value());
}

// ---- Operators against the operator functions ------------------------------------------------

struct Operand {
    const char* name;
    Value (*make)();
};
const Operand OPERANDS[] = {
    {"7", [] { return imm(7); }},
    {"-2", [] { return imm(-2); }},
    {"0", [] { return imm(0); }},
    {"2^59", [] { return imm(i64(1) << 59); }},
    {"2^60-1", [] { return imm(IMMEDIATE_INT_MAX); }},
    {"-2^60", [] { return imm(IMMEDIATE_INT_MIN); }},
    {"boxed 2^62", [] { return new_int(i64(1) << 62); }},
    {"boxed i64 max", [] { return new_int(std::numeric_limits<i64>::max()); }},
    {"boxed i64 min", [] { return new_int(std::numeric_limits<i64>::min()); }},
    {"2.5", [] { return new_float(2.5); }},
    {"0.0", [] { return new_float(0.0); }},
    {"-0.0", [] { return new_float(-0.0); }},
    {"NaN", [] { return new_float(std::nan("")); }},
    {"inf", [] { return new_float(INFINITY); }},
    {"true", [] { return TRUE_VALUE; }},
    {"false", [] { return FALSE_VALUE; }},
    {"'a'", [] { return make_char('a'); }},
    {"\"ab\"", [] { return new_string("ab"); }},
    {"\"abc\"", [] { return new_string("abc"); }},
    {"nil", [] { return nil_value(); }},
    {"null", [] { return Value(0); }},
};

// Runs "GET_LOCAL 0, GET_LOCAL 1, <op>, RETURN_NONE" with a and b in registers 0 and 1 (both
// borrowed) and leaves the result, if any, on the stack.
void run_binary(InterpTest* t, FiberRecord* fiber, Chunk* c, Value a, Value b) {
    fiber->frame_count = 0;
    fiber->flags = 0;
    fiber->state = 0;
    EXPECT_TRUE(fiber_frame_room(fiber));
    CallFrame* f = fiber->frames[fiber->frame_count++];
    *f = CallFrame{};
    f->chunk = c;
    f->globals = root_globals;
    retain_value(a);
    store_register(f, f->registers, 0, a);
    retain_value(b);
    store_register(f, f->registers, 1, b);
    (void)t;
    run_interpreter(false);
}

TEST_F(InterpTest, ArithmeticAndBitwiseOpcodesAgreeWithTheOperatorFunctions) {
    const char* names[] = {"ADD", "SUB", "MUL", "DIV", "MOD", "POW", "AND", "OR", "XOR", "SHL", "SHR"};
    for (u32 op = 0; op < 11; op++) {
        Chunk* c = assemble(std::string("GET_LOCAL 0\nGET_LOCAL 1\n") + names[op] + "\nRETURN_NONE");
        for (const Operand& x : OPERANDS) {
            for (const Operand& y : OPERANDS) {
                SCOPED_TRACE(std::string(x.name) + " " + names[op] + " " + y.name);
                Value a = x.make();
                Value b = y.make();
                // What the operator function gives (and raises).
                Value expected;
                u32 expected_code;
                {
                    ScopedErrorTrap trap;
                    expected = apply_binary_operator(a, b, op);
                    expected_code = trap.raised() ? trap.code() : 0xFFFFFFFF;
                }
                // DIV and MOD test a numeric zero divisor before anything else and then push
                // nothing.
                bool zero_check = (op == 3 || op == 4) &&
                                  (is_immediate_int(b) || is_immediate_char(b) || is_immediate_bool(b) ||
                                   is_int(b) || is_float(b)) &&
                                  value_to_float(b) == 0.0;
                if (zero_check) {
                    release_value(expected);
                    expected = 0;
                    expected_code = op == 3 ? ERR_DIV_BY_ZERO : ERR_MOD_BY_ZERO;
                }
                i32 live_before = live_cell_count;
                u32 got_code;
                {
                    ScopedErrorTrap trap;
                    run_binary(this, fiber_, c, a, b);
                    got_code = trap.raised() ? trap.code() : 0xFFFFFFFF;
                }
                EXPECT_EQ(got_code, expected_code);
                if (expected == 0) {
                    EXPECT_EQ(depth(), 0u);
                } else {
                    ASSERT_EQ(depth(), 1u);
                    Value got = pop();
                    EXPECT_TRUE(same_value(got, expected)) << describe(got) << " vs " << describe(expected);
                    release_value(got);
                }
                // Registers were released by RETURN_NONE: the run kept no reference.
                EXPECT_EQ(live_cell_count, live_before);
                release_value(expected);
                release_value(a);
                release_value(b);
            }
        }
    }
}

TEST_F(InterpTest, IntegerFastPathResults) {
    struct Case {
        const char* code;
        i64 a, b, expected;
    };
    const i64 p59 = i64(1) << 59;
    const Case cases[] = {
        {"ADD", p59, p59, i64(1) << 60},  // boxed
        {"ADD", IMMEDIATE_INT_MAX, 0, IMMEDIATE_INT_MAX},
        {"SUB", IMMEDIATE_INT_MIN, 1, IMMEDIATE_INT_MIN - 1},
        {"MUL", IMMEDIATE_INT_MAX, IMMEDIATE_INT_MAX, i64(u64(IMMEDIATE_INT_MAX) * u64(IMMEDIATE_INT_MAX))},
        {"DIV", 7, -2, -3},
        {"MOD", 7, -2, 1},
        {"MOD", -7, 2, -1},
        {"SHL", 1, 64, 1},
        {"SHL", 1, 62, i64(1) << 62},
        {"SHR", -8, 1, -4},
        {"AND", -1, 12, 12},
        {"XOR", 5, 3, 6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.code) + " " + std::to_string(k.a) + " " + std::to_string(k.b));
        Chunk* c = assemble(std::string("GET_LOCAL 0\nGET_LOCAL 1\n") + k.code + "\nRETURN_NONE");
        run_binary(this, fiber_, c, imm(k.a), imm(k.b));
        ASSERT_EQ(depth(), 1u);
        Value r = pop();
        EXPECT_EQ(int_of(r), k.expected);
        EXPECT_EQ(is_immediate_int(r), fits_immediate_int(k.expected));
        release_value(r);
    }
}

TEST_F(InterpTest, DivisionByZeroRaisesBeforeTheOperatorAndPushesNothing) {
    struct Case {
        const char* code;
        Value (*a)();
        Value (*b)();
        u32 code_expected;
        bool pushes;
    };
    const Case cases[] = {
        {"DIV", [] { return imm(7); }, [] { return imm(0); }, ERR_DIV_BY_ZERO, false},
        {"MOD", [] { return imm(7); }, [] { return imm(0); }, ERR_MOD_BY_ZERO, false},
        {"DIV", [] { return new_float(7.0); }, [] { return imm(0); }, ERR_DIV_BY_ZERO, false},
        {"MOD", [] { return imm(7); }, [] { return new_float(0.0); }, ERR_MOD_BY_ZERO, false},
        {"DIV", [] { return new_string("x"); }, [] { return imm(0); }, ERR_DIV_BY_ZERO, false},
        {"DIV", [] { return imm(7); }, [] { return new_string("x"); }, ERR_INVALID_ARGUMENTS, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        Chunk* c = assemble(std::string("GET_LOCAL 0\nGET_LOCAL 1\n") + k.code + "\nRETURN_NONE");
        Value a = k.a(), b = k.b();
        ScopedErrorTrap trap;
        run_binary(this, fiber_, c, a, b);
        EXPECT_EQ(trap.code(), k.code_expected);
        EXPECT_EQ(depth(), k.pushes ? 1u : 0u);
        while (depth()) release_value(pop());
        release_value(a);
        release_value(b);
    }
}

TEST_F(InterpTest, UnaryOperators) {
    struct Case {
        const char* code;
        Value (*make)();
        const char* expected;  // describe() of the result, or "" when nothing is pushed
        u32 error;
    };
    const Case cases[] = {
        {"NEG", [] { return imm(5); }, "int -5", 0},
        {"NEG", [] { return imm(IMMEDIATE_INT_MIN); }, "int 1152921504606846976", 0},
        {"NEG", [] { return new_int(std::numeric_limits<i64>::min()); }, "int -9223372036854775808", 0},
        {"NEG", [] { return new_float(0.0); }, "float 0", 0},
        {"NEG", [] { return new_float(2.5); }, "float -2.5", 0},
        {"NEG", [] { return new_string("s"); }, "", ERR_INVALID_ARGUMENTS},
        {"NOT", [] { return imm(0); }, "bool true", 0},
        {"NOT", [] { return new_string(""); }, "bool true", 0},
        {"NOT", [] { return new_string("0"); }, "bool false", 0},
        {"NOT", [] { return Value(0); }, "bool true", 0},
        {"BITNOT", [] { return imm(0); }, "int -1", 0},
        {"BITNOT", [] { return new_int(i64(1) << 62); }, "int -4611686018427387905", 0},
        {"BITNOT", [] { return new_float(1.0); }, "", ERR_INVALID_ARGUMENTS},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        Chunk* c = assemble(std::string("GET_LOCAL 0\n") + k.code + "\nRETURN_NONE");
        Value v = k.make();
        ScopedErrorTrap trap;
        run_binary(this, fiber_, c, v, 0);
        EXPECT_EQ(trap.raised() ? trap.code() : 0u, k.error);
        if (*k.expected) {
            ASSERT_EQ(depth(), 1u);
            Value r = pop();
            EXPECT_EQ(describe(r), k.expected);
            release_value(r);
        } else {
            EXPECT_EQ(depth(), 0u);
        }
        release_value(v);
    }
    // NEG of 0.0 is -0.0.
    Chunk* c = assemble("GET_LOCAL 0\nNEG\nRETURN_NONE");
    Value zero = new_float(0.0);
    run_binary(this, fiber_, c, zero, 0);
    Value r = pop();
    EXPECT_TRUE(std::signbit(float_of(r)));
    release_value(r);
    release_value(zero);
}

TEST_F(InterpTest, NegOfAStringRaisesWithTheTypeName) {
    const std::string text = "GET_LOCAL 0\nNEG\nIMM8 1\nRETURN\ncaught: RETURN";
    CallFrame* f = push_frame(assemble(text));
    set_reg(f, 0, str("s"));
    install_handler(fiber_, 1, label(text, "caught"));
    run_interpreter(false);
    ASSERT_EQ(depth(), 1u);
    Value e = pop();
    EXPECT_EQ(error_text(e), "Cannot negate non-numeric value (got string)");
    release_value(e);
}

TEST_F(InterpTest, ComparisonOpcodesAgreeWithApplyComparison) {
    const char* names[] = {"EQUAL", "NOT_EQUAL", "LESS", "GREATER", "LESS_EQUAL", "GREATER_EQUAL"};
    for (u32 kind = 0; kind < 6; kind++) {
        Chunk* c = assemble(std::string("GET_LOCAL 0\nGET_LOCAL 1\n") + names[kind] + "\nRETURN_NONE");
        for (const Operand& x : OPERANDS) {
            for (const Operand& y : OPERANDS) {
                SCOPED_TRACE(std::string(x.name) + " " + names[kind] + " " + y.name);
                Value a = x.make();
                Value b = y.make();
                bool expected = apply_comparison(a, b, kind);
                run_binary(this, fiber_, c, a, b);
                ASSERT_EQ(depth(), 1u);
                EXPECT_EQ(pop(), make_bool(expected));
                release_value(a);
                release_value(b);
            }
        }
    }
}

TEST_F(InterpTest, NilTests) {
    struct Case {
        Value (*make)();
        bool is_nil;
    };
    const Case cases[] = {
        {[] { return nil_value(); }, true},
        {[] { return Value(0); }, false},  // the null word is not nil here
        {[] { return imm(0); }, false},
        {[] { return FALSE_VALUE; }, false},
        {[] { return new_string(""); }, false},
    };
    Chunk* is_nil_chunk = assemble("GET_LOCAL 0\nIS_NIL\nRETURN_NONE");
    Chunk* not_nil_chunk = assemble("GET_LOCAL 0\nIS_NOT_NIL\nRETURN_NONE");
    for (const Case& k : cases) {
        Value v = k.make();
        run_binary(this, fiber_, is_nil_chunk, v, 0);
        EXPECT_EQ(pop(), make_bool(k.is_nil));
        run_binary(this, fiber_, not_nil_chunk, v, 0);
        EXPECT_EQ(pop(), make_bool(!k.is_nil));
        release_value(v);
    }
}

TEST_F(InterpTest, ApproximateEquality) {
    struct Case {
        Value (*a)();
        Value (*b)();
        bool expected;
    };
    const Case cases[] = {
        {[] { return new_string("Hello"); }, [] { return new_string("hELLO"); }, true},
        {[] { return new_string("Hello"); }, [] { return new_string("Hellp"); }, false},
        {[] { return imm(100); }, [] { return new_float(100.9); }, true},
        {[] { return imm(100); }, [] { return new_float(101.5); }, false},
        {[] { return imm(0); }, [] { return new_float(1e-10); }, true},
        {[] { return new_float(INFINITY); }, [] { return new_float(INFINITY); }, true},
        {[] { return new_float(INFINITY); }, [] { return new_float(-INFINITY); }, false},
        {[] { return new_float(std::nan("")); }, [] { return new_float(std::nan("")); }, false},
        {[] { return new_int(i64(1) << 62); }, [] { return new_float(4.6e18); }, true},
        {[] { return TRUE_VALUE; }, [] { return TRUE_VALUE; }, false},
        {[] { return make_char('a'); }, [] { return make_char('a'); }, false},
        {[] { return nil_value(); }, [] { return nil_value(); }, false},
    };
    Chunk* c = assemble("GET_LOCAL 0\nGET_LOCAL 1\nAPPROX_EQ\nRETURN_NONE");
    for (const Case& k : cases) {
        Value a = k.a(), b = k.b();
        run_binary(this, fiber_, c, a, b);
        EXPECT_EQ(pop(), make_bool(k.expected)) << describe(a) << " ~ " << describe(b);
        release_value(a);
        release_value(b);
    }
}

TEST_F(InterpTest, IsOperatorWalksTheBaseChain) {
    // Class A, class B with base A (linked by its resolved base), class C whose base is only
    // named (resolved by name through the globals).
    Value a = new_class();
    Value b = new_class();
    Value cls_c = new_class();
    class_record(b)->base = a;
    retain_value(a);
    class_record(cls_c)->base_name_hash = name_hash_const("BaseByName");
    retain_value(b);
    var_table_define(root_globals, name_hash_const("BaseByName"), b);
    Value inst_b = new_instance(b);
    Value inst_c = new_instance(cls_c);
    struct Case {
        Value x, y;
        bool expected;
    };
    const Case cases[] = {
        {inst_b, a, true},  {a, inst_b, true},  {inst_b, b, true},   {inst_c, a, true},
        {inst_c, b, true},  {b, a, true},       {a, b, false},       {inst_b, cls_c, false},
        {imm(5), imm(5), true}, {imm(5), imm(6), false}, {0, 0, true}, {0, a, false},
        {inst_b, inst_b, true},
    };
    Chunk* c = assemble("GET_LOCAL 0\nGET_LOCAL 1\nCMP_IS\nRETURN_NONE");
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(i);
        run_binary(this, fiber_, c, cases[i].x, cases[i].y);
        EXPECT_EQ(pop(), make_bool(cases[i].expected));
    }
    var_table_define(root_globals, name_hash_const("BaseByName"), nil_value());
    release_value(inst_b);
    release_value(inst_c);
    release_value(cls_c);
    release_value(b);
    release_value(a);
}

TEST_F(InterpTest, ConcatJoinsTexts) {
    struct Case {
        const char* code;
        std::vector<Value (*)()> operands;
        const char* expected;
    };
    const Case cases[] = {
        {"CONCAT", {[] { return new_string("ab"); }, [] { return imm(12); }}, "ab12"},
        {"CONCAT", {[] { return nil_value(); }, [] { return nil_value(); }}, "nullnull"},
        {"CONCAT", {[] { return make_char('x'); }, [] { return new_float(2.5); }}, "x2.5"},
        {"CONCAT_N 3", {[] { return new_string("a"); }, [] { return TRUE_VALUE; }, [] { return imm(-1); }}, "atrue-1"},
        {"CONCAT_N 2", {[] { return new_string("0123456789"); }, [] { return new_string("abcdef"); }},
         "0123456789abcdef"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        std::string text;
        for (size_t i = 0; i < k.operands.size(); i++) text += "GET_LOCAL " + std::to_string(i) + "\n";
        Chunk* c = assemble(text + k.code + "\nRETURN_NONE");
        fiber_->frame_count = 0;
        fiber_->flags = 0;
        CallFrame* f = push_frame(c);
        for (size_t i = 0; i < k.operands.size(); i++) set_reg(f, u8(i), k.operands[i]());
        run_interpreter(false);
        ASSERT_EQ(depth(), 1u);
        Value r = pop();
        EXPECT_EQ(text_of(r), k.expected);
        EXPECT_EQ((as_cell(r)->flags & CELL_INLINE) != 0, strlen(k.expected) <= 7);
        release_value(r);
    }
}

TEST_F(InterpTest, FusedMultiplyAdd) {
    Chunk* c = assemble("ARITH_FMA_LLL 3, 0, 1, 2\nloop: LOOP loop");
    struct Case {
        Value (*a)();
        Value (*b)();
        Value (*c)();
        Value (*expected)();
        u32 error;
    };
    const Case cases[] = {
        {[] { return imm(3); }, [] { return imm(4); }, [] { return imm(5); }, [] { return imm(17); }, 0},
        {[] { return imm(IMMEDIATE_INT_MAX); }, [] { return imm(2); }, [] { return imm(2); },
         [] { return new_int(i64(1) << 61); }, 0},
        // A boxed register computes with the number 2^62, not its bit pattern, and integers
        // wrap as MUL and ADD wrap them (2^63 is the smallest integer).
        {[] { return new_int(i64(1) << 62); }, [] { return imm(2); }, [] { return imm(0); },
         [] { return new_int(INT64_MIN); }, 0},
        // Two roundings: 0.1 * 10.0 rounds to 1.0 before -1.0 is added (a fused operation would
        // leave 2^-54).
        {[] { return new_float(0.1); }, [] { return new_float(10.0); }, [] { return new_float(-1.0); },
         [] { return new_float(0.0); }, 0},
        {[] { return imm(1); }, [] { return TRUE_VALUE; }, [] { return imm(1); }, [] { return imm(99); },
         ERR_TYPE_MISMATCH},
    };
    for (const Case& k : cases) {
        fiber_->frame_count = 0;
        fiber_->flags = 0;
        CallFrame* f = push_frame(c);
        set_reg(f, 0, k.a());
        set_reg(f, 1, k.b());
        set_reg(f, 2, k.c());
        set_reg(f, 3, imm(99));
        fiber_->time_slice = 1;
        ScopedErrorTrap trap;
        run_interpreter(false);
        EXPECT_EQ(trap.raised() ? trap.code() : 0u, k.error);
        Value expected = k.expected();
        EXPECT_TRUE(same_value(f->registers[3], expected))
            << describe(f->registers[3]) << " vs " << describe(expected);
        release_value(expected);
        clear_registers(f);
    }
}


// ---- Returns and nested runs -------------------------------------------------------------------

TEST_F(InterpTest, ReturnIntoTheCallerContinuesItWithTheResultAndTicks) {
    Chunk* a = assemble("DEFINE_GLOBAL 0\nIMM8 7\nRETURN\n.string \"ret_g\"");
    Chunk* b = assemble("IMM8 42\nRETURN");
    push_frame(a);
    push_frame(b);
    run_interpreter(false);
    EXPECT_EQ(var_table_lookup(root_globals, name_hash_const("ret_g")), imm(42));
    EXPECT_EQ(fiber_->frame_count, 0);
    EXPECT_EQ(fiber_->state, u32(FIBER_STATE_FINISHED));
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), imm(7));
    var_table_define(root_globals, name_hash_const("ret_g"), nil_value());

    // With a slice of one tick the return into the caller uses it up: the run stops in the
    // caller, before its first instruction, with the result on the stack.
    release_value(pop());
    fiber_->state = 0;
    fiber_->flags = 0;
    CallFrame* fa = push_frame(a);
    push_frame(b);
    fiber_->time_slice = 1;
    run_interpreter(false);
    EXPECT_EQ(fiber_->frame_count, 1);
    EXPECT_EQ(fa->ip, 0u);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), imm(42));
    run_interpreter(false);
    EXPECT_EQ(fiber_->frame_count, 0);
    EXPECT_EQ(top(), imm(7));
    var_table_define(root_globals, name_hash_const("ret_g"), nil_value());
}

TEST_F(InterpTest, NestedRunEndsAsSoonAsItsEntryFrameReturns) {
    Chunk* a = assemble("IMM8 1\nRETURN");
    Chunk* b = assemble("IMM8 20\nRETURN\nIMM8 99\nRETURN");
    Chunk* c = assemble("IMM8 30\nRETURN");
    CallFrame* fa = push_frame(a);
    CallFrame* fb = push_frame(b);
    push_frame(c);
    fiber_->time_slice = LIFTED_TIME_SLICE;
    run_interpreter(true);  // C returns: the run ends though B has more code
    EXPECT_EQ(fiber_->frame_count, 2);
    EXPECT_EQ(fb->ip, 0u);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), imm(30));
    EXPECT_EQ(fiber_->flags & (FIBER_SWITCH | FIBER_RAISED), 0);
    EXPECT_NE(fiber_->state, u32(FIBER_STATE_FINISHED));
    run_interpreter(true);  // now B runs from its saved ip and returns
    EXPECT_EQ(fiber_->frame_count, 1);
    EXPECT_EQ(fa->ip, 0u);
    ASSERT_EQ(depth(), 2u);
    EXPECT_EQ(top(), imm(20));
    EXPECT_EQ(current_globals, fa->globals);
}

TEST_F(InterpTest, NestedRunAlsoEndsAtTheSliceEndUnlessLifted) {
    push_frame(assemble("IMM8 1\nRETURN"));
    CallFrame* fb = push_frame(assemble("head: INC_LOCAL 0\nLOOP head"));
    set_reg(fb, 0, imm(0));
    fiber_->time_slice = 5;
    run_interpreter(true);
    EXPECT_EQ(fiber_->frame_count, 2);
    EXPECT_EQ(fb->registers[0], imm(5));
    EXPECT_EQ(fb->ip, 0u);
}

TEST_F(InterpTest, ReturnNilAndReturnLocal) {
    push_frame(assemble("IMM8 1\nRETURN"));
    push_frame(assemble("RETURN_NIL"));
    run_interpreter(true);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(pop(), nil_value());

    CallFrame* fb = push_frame(assemble("RETURN_L 3"));
    Value s = str("moved");
    set_reg(fb, 3, s);
    run_interpreter(true);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), s);
    EXPECT_EQ(as_cell(s)->ref_count, 1u);  // the register's reference moved, none was added
    EXPECT_EQ(fb->registers[3], 0u);
}

TEST_F(InterpTest, ReturnNoneEndsTheRunEvenWithFramesLeft) {
    CallFrame* fa = push_frame(assemble("IMM8 1\nRETURN"));
    push_frame(assemble("IMM8 5\nPOP\nRETURN_NONE"));
    run_interpreter(false);
    EXPECT_EQ(fiber_->frame_count, 1);
    EXPECT_EQ(fa->ip, 0u);
    EXPECT_EQ(depth(), 0u);
    EXPECT_NE(fiber_->state, u32(FIBER_STATE_FINISHED));
}

TEST_F(InterpTest, TheLastReturnHandsTheResultToTheAwaiter) {
    FiberRecord* other = new_fiber_record(FRAMES, 16);
    Value other_cell = new_fiber_cell(other);
    fiber_->awaiter = other;
    other->awaited = fiber_;
    other->state = FIBER_STATE_WAIT_FIBER;
    fiber_->function = str("entry function stand-in");
    run_text("IMM8 5\nRETURN");
    EXPECT_EQ(other->resume_value, imm(5));
    EXPECT_EQ(depth(), 0u);
    EXPECT_EQ(fiber_->awaiter, nullptr);
    EXPECT_EQ(fiber_->function, 0u);
    EXPECT_EQ(fiber_->state, u32(FIBER_STATE_FINISHED));
    EXPECT_TRUE(fiber_->flags & FIBER_SWITCH);
    release_value(other_cell);
}

TEST_F(InterpTest, ReturnReleasesTheFrameAndDropsItsHandlers) {
    CallFrame* fa = push_frame(assemble("IMM8 1\nRETURN"));
    (void)fa;
    CallFrame* fb = push_frame(assemble("RETURN_NIL"));
    Value reg = str("register");
    Value fn = str("function stand-in");
    Value pending = str("pending");
    set_reg(fb, 7, reg);
    retain_value(reg);
    retain_value(fn);
    fb->function = fn;
    install_handler(fiber_, 1, 0);  // frame A's: stays
    install_handler(fiber_, 2, 0);  // frame B's: dropped with B
    fiber_->handlers[1].pending_value = pending;
    retain_value(pending);
    run_interpreter(true);
    EXPECT_EQ(fiber_->handler_top, 0);
    EXPECT_EQ(as_cell(reg)->ref_count, 1u);
    EXPECT_EQ(as_cell(fn)->ref_count, 1u);
    EXPECT_EQ(as_cell(pending)->ref_count, 1u);
    EXPECT_EQ(fb->registers_in_use, 0);
    EXPECT_EQ(fb->function, 0u);
    release_value(reg);
    release_value(fn);
    release_value(pending);
}

// ---- Time slice ---------------------------------------------------------------------------------

TEST_F(InterpTest, EndlessLoopReturnsAfterItsSliceAndResumesAtTheLoopHead) {
    const std::string text = "IMM8 0\nSET_LOCAL 0\nhead: INC_LOCAL 0\nLOOP head";
    CallFrame* f = push_frame(assemble(text));
    fiber_->time_slice = 5;
    run_interpreter(false);
    EXPECT_EQ(f->registers[0], imm(5));
    EXPECT_EQ(f->ip, label(text, "head"));
    run_interpreter(false);
    EXPECT_EQ(f->registers[0], imm(10));
    fiber_->time_slice = 0;  // the default slice
    run_interpreter(false);
    EXPECT_EQ(f->registers[0], imm(10 + i64(DEFAULT_TIME_SLICE)));
    EXPECT_EQ(f->ip, label(text, "head"));
    EXPECT_EQ(fiber_->frame_count, 1);
}

TEST_F(InterpTest, LoopOfCompareAndJumpTicksOnlyAtTheLoop) {
    const std::string text = R"(
        head: CMP_JUMP_LC 0, <, 100, exit
        INC_LOCAL 0
        LOOP head
        exit: RETURN_NONE
    )";
    CallFrame* f = push_frame(assemble(text));
    set_reg(f, 0, imm(0));
    fiber_->time_slice = 7;
    run_interpreter(false);
    EXPECT_EQ(f->registers[0], imm(7));
    EXPECT_EQ(f->ip, label(text, "head"));
}

// ---- The flag check -----------------------------------------------------------------------------

TEST_F(InterpTest, SwitchLeavesTheRunAtTheNextCheckAndStaysSet) {
    const std::string text = "IMM8 1\nJUMP next\nnext: IMM8 2\nRETURN_NONE";
    CallFrame* f = push_frame(assemble(text));
    fiber_->flags = FIBER_SWITCH;
    run_interpreter(false);
    EXPECT_EQ(f->ip, label(text, "next"));
    ASSERT_EQ(depth(), 1u);
    EXPECT_TRUE(fiber_->flags & FIBER_SWITCH);
    fiber_->flags = 0;
    run_interpreter(false);  // resumes at the saved ip
    EXPECT_EQ(depth(), 2u);
    EXPECT_EQ(top(), imm(2));
}

TEST_F(InterpTest, RaisedWithoutAHandlerLeavesTheRunWithTheExceptionPending) {
    // A run entered with an error already raised runs no instruction: with no handler it
    // leaves at once, at the same position.
    const std::string text = "IMM8 1\nJUMP next\nnext: IMM8 2\nRETURN_NONE";
    CallFrame* f = push_frame(assemble(text));
    fiber_->flags = FIBER_RAISED;
    fiber_->pending_exception = str("pending");
    run_interpreter(false);
    EXPECT_EQ(f->ip, 0u);
    EXPECT_EQ(depth(), 0u);
    EXPECT_TRUE(fiber_->flags & FIBER_RAISED);
    EXPECT_TRUE(is_string(fiber_->pending_exception));
    EXPECT_EQ(fiber_->frame_count, 1);
}

TEST_F(InterpTest, RaisedOnEntryGoesStraightToTheHandler) {
    // The scheduler resumes a fiber it raised error 18 on: the catch body runs first, with the
    // pending exception, and nothing of the code at the saved position runs before it.
    const std::string text = "IMM8 1\nIMM8 2\nRETURN\ncaught: RETURN";
    push_frame(assemble(text));
    install_handler(fiber_, 1, label(text, "caught"));
    fiber_->flags = FIBER_RAISED;
    Value pending = str("pending");
    fiber_->pending_exception = pending;
    run_interpreter(false);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), pending);
    EXPECT_FALSE(fiber_->flags & FIBER_RAISED);
    EXPECT_EQ(fiber_->pending_exception, Value(0));
    release_value(pop());
    fiber_->handler_top = -1;
}

TEST_F(InterpTest, RaiseUnwindsFramesAndStackToTheHandler) {
    const std::string outer = "IMM8 5\nRETURN\ncaught: GET_LOCAL 2\nRETURN";
    CallFrame* fa = push_frame(assemble(outer));
    set_reg(fa, 0, imm(1));
    set_reg(fa, 1, imm(2));
    install_handler(fiber_, 1, label(outer, "caught"));  // saved registers in use: 2
    set_reg(fa, 2, str("temporary"));                     // made after the try began
    CallFrame* fb = push_frame(assemble("IMM8 1\nIMM8 2\nINC_LOCAL 0\nIMM8 3\nRETURN"));
    Value doomed = str("frame B register");
    set_reg(fb, 0, doomed);
    retain_value(doomed);
    run_interpreter(false);
    // B was popped, the stack cut back, A's temporary register set to nil, and the catch body
    // got the exception.
    EXPECT_EQ(fiber_->frame_count, 0);
    ASSERT_EQ(depth(), 2u);
    EXPECT_EQ(error_code(slot(0)), ERR_INVALID_ARGUMENTS);
    EXPECT_EQ(error_text(slot(0)), "Cannot increment non-numeric value (got string)");
    EXPECT_EQ(slot(1), nil_value());
    EXPECT_EQ(as_cell(doomed)->ref_count, 1u);
    EXPECT_FALSE(fiber_->flags & FIBER_RAISED);
    EXPECT_EQ(fiber_->pending_exception, 0u);
    release_value(doomed);
}

TEST_F(InterpTest, NestedRunLeavesWhenTheHandlerBelongsToAnOuterFrame) {
    const std::string outer = "IMM8 5\nRETURN\ncaught: RETURN";
    push_frame(assemble(outer));
    install_handler(fiber_, 1, label(outer, "caught"));
    const std::string inner = "IMM8 1\nINC_LOCAL 0\nIMM8 3\nRETURN";
    CallFrame* fb = push_frame(assemble(inner));
    set_reg(fb, 0, nil_value());
    run_interpreter(true);
    EXPECT_TRUE(fiber_->flags & FIBER_RAISED);
    EXPECT_EQ(fiber_->frame_count, 2);
    EXPECT_EQ(fb->ip, 4u);  // after the INC_LOCAL that raised
    EXPECT_EQ(fiber_->handler_top, 0);
    EXPECT_EQ(depth(), 1u);  // a nested run does not unwind what belongs to its caller
    EXPECT_TRUE(fiber_->pending_exception != 0);
}

// A destructor that runs while an exception unwinds the frame holding the instance: its script
// body runs to the end (the exception in flight is not visible to it) and the handler still
// receives the exception.
bool destructor_saw_raised = false;
void run_destructor_nested(Value instance, Value method) {
    FiberRecord* f = current_fiber;
    destructor_saw_raised = (f->flags & FIBER_RAISED) != 0;
    const u32 depth_before = operand_stack.depth;
    const i32 frames_before = f->frame_count;
    retain_value(instance);
    retain_value(method);
    call_method(instance, method, 0);
    if (f->frame_count > frames_before) {
        const u32 slice = f->time_slice;
        f->time_slice = LIFTED_TIME_SLICE;
        run_interpreter(true);
        f->time_slice = slice;
    }
    if (!(f->flags & (FIBER_RAISED | FIBER_SWITCH)) && operand_stack.depth > depth_before) release_value(pop_value());
}

TEST_F(InterpTest, DestructorRunDuringUnwindingDoesNotMeetTheExceptionInFlight) {
    Chunk* body = tasm::assemble_chunk("JUMP n\nn: IMM8 1\nDEFINE_GLOBAL 0\nRETURN_NIL\n.string \"destroyed\"");
    ASSERT_NE(body, nullptr);
    Value dtor = new_function("Destructor", 0, body);
    function_record(dtor)->scope = nullptr;
    function_record(dtor)->flags |= FN_METHOD;
    compute_param_counts(function_record(dtor));
    Value cls = new_class();
    class_set_member(cls, HASH_DESTRUCTOR, MEMBER_METHOD, dtor, new_string("Destructor"));
    DestructorSeam saved_hook = seams.destructors;
    seams.destructors.call = run_destructor_nested;

    const std::string outer = "IMM8 5\nRETURN\ncaught: RETURN";
    push_frame(assemble(outer));
    install_handler(fiber_, 1, label(outer, "caught"));
    CallFrame* fb = push_frame(assemble("INC_LOCAL 0\nRETURN_NIL"));
    set_reg(fb, 0, str("not a number"));
    set_reg(fb, 1, new_instance(cls));  // only this register holds it
    testing::internal::CaptureStderr();
    run_interpreter(false);
    std::string err = testing::internal::GetCapturedStderr();
    seams.destructors = saved_hook;

    EXPECT_FALSE(destructor_saw_raised);
    EXPECT_EQ(var_table_lookup(root_globals, name_hash_const("destroyed")), imm(1));
    EXPECT_EQ(err.find("[boundary]"), std::string::npos) << err;
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(error_code(top()), ERR_INVALID_ARGUMENTS);
    var_table_define(root_globals, name_hash_const("destroyed"), nil_value());
    release_value(cls);
}

// ---- Calls and fiber instructions through the call logic ------------------------------------------

TEST_F(InterpTest, CallInstructionsPassTheirOperandsAndReturnIntoTheCaller) {
    Chunk* body = tasm::assemble_chunk("GET_LOCAL0\nGET_LOCAL1\nSUB\nRETURN");
    ASSERT_NE(body, nullptr);
    Value fn = new_function("sub2", 2, body);  // the function owns its body
    FunctionRecord* rec = function_record(fn);
    rec->scope = nullptr;
    for (u32 i = 0; i < 2; i++) rec->param_masks[i] = 0xFFFFFFFFu & ~u32(TYPE_OPTIONAL);
    compute_param_counts(rec);
    retain_value(fn);
    var_table_define(root_globals, name_hash_const("sub2"), fn);
    CallFrame* f = push_frame(assemble(R"(
        IMM8 10
        IMM8 3
        GET_LOCAL 0
        CALL 2
        IMM8 20
        IMM8 5
        CALL_GLOBAL 0, 2
        RETURN_NONE
        .string "sub2"
    )"));
    set_reg(f, 0, fn);
    run_interpreter(false);
    ASSERT_EQ(depth(), 2u);
    EXPECT_EQ(slot(0), imm(7));
    EXPECT_EQ(slot(1), imm(15));
    var_table_define(root_globals, name_hash_const("sub2"), nil_value());
}

TEST_F(InterpTest, YieldEndsTheRunAfterTheInstruction) {
    const std::string text = "IMM8 5\nYIELD\nafter: IMM8 6\nRETURN_NONE";
    CallFrame* f = push_frame(assemble(text));
    run_interpreter(false);
    EXPECT_EQ(f->ip, label(text, "after"));
    EXPECT_TRUE(fiber_->flags & FIBER_SWITCH);
    EXPECT_EQ(fiber_->state, u32(FIBER_STATE_YIELD));
    EXPECT_EQ(depth(), 0u);  // nobody resumed this fiber: the value is dropped
}

// ---- Opcodes outside the instruction set ---------------------------------------------------------

TEST_F(InterpTest, AnOpcodeAboveTheInstructionSetRaises16AndStopsTheRun) {
    for (u32 op : {173u, 200u, 255u}) {
        SCOPED_TRACE(op);
        Chunk* c = new_chunk();
        chunks_.push_back(c);
        emit_bytes(c, OP_IMM8, 1);
        emit_byte(c, u8(op));
        emit_bytes(c, OP_IMM8, 2);
        emit_byte(c, OP_RETURN_NONE);
        reset_fiber();
        fiber_->flags = 0;
        CallFrame* f = push_frame(c);
        ScopedErrorTrap trap;
        run_interpreter(false);
        EXPECT_EQ(trap.code(), u32(ERR_ILLEGAL_INSTRUCTION));
        EXPECT_EQ(f->ip, 2u);  // at the bad byte
        ASSERT_EQ(depth(), 1u);
        EXPECT_EQ(pop(), imm(1));
    }
}

}  // namespace
}  // namespace tarvik::interp_test
