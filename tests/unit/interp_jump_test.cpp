// Jumps, branches, switch tables and loops on assembled chunks: conditional truth, the
// jump-offset conventions, ?? , JUMP_TABLE against the chain of == comparisons it replaces,
// the fused compare-and-jump forms against the unfused comparison, counted loops, FOREACH
// over arrays, strings, objects and classes, which instructions tick, and a micro-benchmark
// of the dispatch.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/semantics/compare.h"
#include "runtime/semantics/convert.h"
#include "runtime/errors/error.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/heap.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/test_helpers.h"

namespace tarvik::interp_test {
namespace {

using test::describe;

using Make = Value (*)();

// A fresh single frame over chunk with the given registers (taken over), run for one slice.
class JumpTest : public InterpTest {
protected:
    CallFrame* start(Chunk* c, std::vector<std::pair<u8, Value>> registers = {}, u32 slice = 0) {
        while (depth()) release_value(pop());
        reset_fiber();
        fiber_->flags = 0;
        fiber_->state = 0;
        CallFrame* f = push_frame(c);
        for (auto& [r, v] : registers) set_reg(f, r, v);
        fiber_->time_slice = slice;
        run_interpreter(false);
        return f;
    }
    // The single value the run left on the stack.
    Value result() {
        EXPECT_EQ(depth(), 1u);
        return depth() ? top() : 0;
    }
};

// ---- Conditional jumps ------------------------------------------------------------------------------

TEST_F(JumpTest, ConditionalJumpsTakeTheTruthOfTheValue) {
    struct Case {
        const char* what;
        Make make;
        bool truth;
    };
    const Case cases[] = {
        {"int 0", [] { return make_immediate_int(0); }, false},
        {"int -1", [] { return make_immediate_int(-1); }, true},
        {"false", [] { return FALSE_VALUE; }, false},
        {"true", [] { return TRUE_VALUE; }, true},
        {"nil", [] { return nil_value(); }, false},
        {"null", [] { return Value(0); }, false},
        {"empty string", [] { return new_string(""); }, false},
        {"\"0\"", [] { return new_string("0"); }, true},
        {"empty array", [] { return new_array(0); }, false},
        {"float 0.0", [] { return new_float(0.0); }, false},
        {"float NaN", [] { return new_float(std::nan("")); }, true},
        {"char 0", [] { return make_char(0); }, false},
        {"boxed int", [] { return new_int(i64(1) << 62); }, true},
        {"empty object", [] { return new_object(); }, false},
    };
    Chunk* if_false = assemble("GET_LOCAL 0\nJUMP_IF_FALSE yes\nIMM8 0\nRETURN_NONE\nyes: IMM8 1\nRETURN_NONE");
    Chunk* if_true = assemble("GET_LOCAL 0\nJUMP_IF_TRUE yes\nIMM8 0\nRETURN_NONE\nyes: IMM8 1\nRETURN_NONE");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Value v = k.make();
        i32 live_before = live_cell_count;
        retain_value(v);
        start(if_false, {{0, v}});
        EXPECT_EQ(result(), make_immediate_int(k.truth ? 0 : 1));
        retain_value(v);
        start(if_true, {{0, v}});
        EXPECT_EQ(result(), make_immediate_int(k.truth ? 1 : 0));
        while (depth()) release_value(pop());
        EXPECT_EQ(live_cell_count, live_before);  // the popped condition was released
        release_value(v);
    }
}

TEST_F(JumpTest, ConditionalJumpOnAnEmptyStackRaisesAndCountsAsNil) {
    ScopedErrorTrap trap;
    start(assemble("JUMP_IF_FALSE yes\nIMM8 0\nRETURN_NONE\nyes: IMM8 1\nRETURN_NONE"));
    EXPECT_EQ(trap.code(), u32(ERR_STACK));
    EXPECT_EQ(result(), make_immediate_int(1));
}

TEST_F(JumpTest, JumpOffsetsCountFromTheNextInstruction) {
    // JUMP 0 and LOOP 0 both go to the next instruction; JUMP 2 skips the two-byte IMM8.
    start(assemble("JUMP 0\nLOOP 0\nIMM8 1\nJUMP 2\nIMM8 2\nIMM8 3\nRETURN_NONE"));
    ASSERT_EQ(depth(), 2u);
    EXPECT_EQ(slot(0), make_immediate_int(1));
    EXPECT_EQ(slot(1), make_immediate_int(3));
    // LOOP back over three instructions.
    const std::string text = "IMM8 0\nSET_LOCAL 0\nhead: INC_LOCAL 0\nCMP_JUMP_LC 0, <, 4, out\nLOOP head\nout: GET_LOCAL 0\nRETURN_NONE";
    start(assemble(text));
    EXPECT_EQ(result(), make_immediate_int(4));
}

TEST_F(JumpTest, NullCoalescingKeepsTheLeftUnlessItIsNilOrNull) {
    struct Case {
        const char* what;
        Make a, b;
        const char* expected;
    };
    const Case cases[] = {
        {"nil ?? 5", [] { return nil_value(); }, [] { return make_immediate_int(5); }, "int 5"},
        {"null ?? 5", [] { return Value(0); }, [] { return make_immediate_int(5); }, "int 5"},
        {"0 ?? 5", [] { return make_immediate_int(0); }, [] { return make_immediate_int(5); }, "int 0"},
        {"false ?? 5", [] { return FALSE_VALUE; }, [] { return make_immediate_int(5); }, "bool false"},
        {"\"a\" ?? nil", [] { return new_string("a"); }, [] { return nil_value(); }, "string a"},
        {"nil ?? \"b\"", [] { return nil_value(); }, [] { return new_string("b"); }, "string b"},
    };
    Chunk* c = assemble("GET_LOCAL 0\nGET_LOCAL 1\nNULL_COALESCING\nRETURN_NONE");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        i32 live_before = live_cell_count;
        start(c, {{0, k.a()}, {1, k.b()}});
        EXPECT_EQ(describe(result()), k.expected);
        if (is_ptr(top()) && !(as_cell(top())->flags & CELL_STATIC)) {
            EXPECT_EQ(as_cell(top())->ref_count, 1u);  // moved, not retained
        }
        while (depth()) release_value(pop());
        EXPECT_EQ(live_cell_count, live_before);
    }
}

// ---- JUMP_TABLE -------------------------------------------------------------------------------------

// The result of a switch over cases 10, 11, 12 run as a table and as the chain of DUP, case
// value, EQUAL and JUMP_IF_TRUE that the unoptimised compiler emits.
const char* const TABLE_10_12 = R"(
    GET_LOCAL 0
    JUMP_TABLE 10, 12, c10, c11, c12, other
    c10: IMM8 10
    RETURN_NONE
    c11: IMM8 11
    RETURN_NONE
    c12: IMM8 12
    RETURN_NONE
    other: IMM8 -1
    RETURN_NONE
)";
const char* const CHAIN_10_12 = R"(
    GET_LOCAL 0
    DUP
    IMM8 10
    EQUAL
    JUMP_IF_TRUE c10
    DUP
    IMM8 11
    EQUAL
    JUMP_IF_TRUE c11
    DUP
    IMM8 12
    EQUAL
    JUMP_IF_TRUE c12
    POP
    IMM8 -1
    RETURN_NONE
    c10: POP
    IMM8 10
    RETURN_NONE
    c11: POP
    IMM8 11
    RETURN_NONE
    c12: POP
    IMM8 12
    RETURN_NONE
)";

TEST_F(JumpTest, JumpTableSelectsExactlyWhatTheComparisonChainSelects) {
    struct Case {
        const char* what;
        Make make;
        i64 expected;
    };
    const Case cases[] = {
        {"10", [] { return make_immediate_int(10); }, 10},
        {"11", [] { return make_immediate_int(11); }, 11},
        {"12", [] { return make_immediate_int(12); }, 12},
        {"9", [] { return make_immediate_int(9); }, -1},
        {"13", [] { return make_immediate_int(13); }, -1},
        {"float 11.0", [] { return new_float(11.0); }, 11},
        {"float 11.9", [] { return new_float(11.9); }, -1},
        {"float NaN", [] { return new_float(std::nan("")); }, -1},
        {"float inf", [] { return new_float(INFINITY); }, -1},
        {"char 11", [] { return make_char(11); }, 11},
        {"boxed 2^32 + 11", [] { return new_int((i64(1) << 32) + 11); }, -1},
        {"boxed 2^62", [] { return new_int(i64(1) << 62); }, -1},
        {"string \"11\"", [] { return new_string("11"); }, -1},
        {"nil", [] { return nil_value(); }, -1},
        {"null", [] { return Value(0); }, -1},
        {"true", [] { return TRUE_VALUE; }, -1},
        {"array", [] { return new_array(0); }, -1},
    };
    Chunk* table = assemble(TABLE_10_12);
    Chunk* chain = assemble(CHAIN_10_12);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Value v = k.make();
        retain_value(v);
        start(table, {{0, v}});
        EXPECT_EQ(result(), make_immediate_int(k.expected));
        retain_value(v);
        start(chain, {{0, v}});
        EXPECT_EQ(result(), make_immediate_int(k.expected));
        release_value(v);
    }
}

TEST_F(JumpTest, JumpTableBounds) {
    // Cases 0..2 where 0 is a case: nil and strings still take the default; bools select.
    const char* text = R"(
        GET_LOCAL 0
        JUMP_TABLE 0, 2, c0, c1, c2, other
        c0: IMM8 0
        RETURN_NONE
        c1: IMM8 1
        RETURN_NONE
        c2: IMM8 2
        RETURN_NONE
        other: IMM8 -1
        RETURN_NONE
    )";
    // Fewer targets than the range: a key past the targets takes the default.
    const char* short_table = R"(
        GET_LOCAL 0
        JUMP_TABLE -5, 5, a, b, other
        a: IMM8 1
        RETURN_NONE
        b: IMM8 2
        RETURN_NONE
        other: IMM8 -1
        RETURN_NONE
    )";
    // The widest bounds.
    const char* wide = R"(
        GET_LOCAL 0
        JUMP_TABLE 2147483647, 2147483647, top, other
        top: IMM8 1
        RETURN_NONE
        other: IMM8 -1
        RETURN_NONE
    )";
    struct Case {
        const char* text;
        Make make;
        i64 expected;
    };
    const Case cases[] = {
        {text, [] { return FALSE_VALUE; }, 0},
        {text, [] { return TRUE_VALUE; }, 1},
        {text, [] { return nil_value(); }, -1},
        {text, [] { return new_string("x"); }, -1},
        {text, [] { return make_immediate_int(-1); }, -1},
        {text, [] { return new_float(-0.0); }, 0},
        {short_table, [] { return make_immediate_int(-5); }, 1},
        {short_table, [] { return make_immediate_int(-4); }, 2},
        {short_table, [] { return make_immediate_int(-3); }, -1},
        {short_table, [] { return make_immediate_int(5); }, -1},
        {short_table, [] { return make_immediate_int(-6); }, -1},
        {wide, [] { return make_immediate_int(2147483647); }, 1},
        {wide, [] { return make_immediate_int(2147483648); }, -1},
        {wide, [] { return make_immediate_int(-2147483649ll); }, -1},
    };
    for (const Case& k : cases) {
        Value v = k.make();
        SCOPED_TRACE(describe(v));
        start(assemble(k.text), {{0, v}});
        EXPECT_EQ(result(), make_immediate_int(k.expected));
    }
}

// ---- Compare-and-jump ---------------------------------------------------------------------------

struct Operand {
    const char* name;
    Make make;
};
const Operand OPERANDS[] = {
    {"-129", [] { return make_immediate_int(-129); }},
    {"-1", [] { return make_immediate_int(-1); }},
    {"0", [] { return make_immediate_int(0); }},
    {"5", [] { return make_immediate_int(5); }},
    {"127", [] { return make_immediate_int(127); }},
    {"2^31-1", [] { return make_immediate_int(2147483647); }},
    {"2^60-1", [] { return make_immediate_int(IMMEDIATE_INT_MAX); }},
    {"boxed 2^62", [] { return new_int(i64(1) << 62); }},
    {"boxed 2^53+1", [] { return new_int((i64(1) << 53) + 1); }},  // not exact as a double
    {"boxed i64 min", [] { return new_int(std::numeric_limits<i64>::min()); }},
    {"4.5", [] { return new_float(4.5); }},
    {"5.0", [] { return new_float(5.0); }},
    {"-0.0", [] { return new_float(-0.0); }},
    {"NaN", [] { return new_float(std::nan("")); }},
    {"-inf", [] { return new_float(-INFINITY); }},
    {"true", [] { return TRUE_VALUE; }},
    {"false", [] { return FALSE_VALUE; }},
    {"'A'", [] { return make_char('A'); }},
    {"\"5\"", [] { return new_string("5"); }},
    {"\"\"", [] { return new_string(""); }},
    {"nil", [] { return nil_value(); }},
    {"null", [] { return Value(0); }},
    {"array", [] { return new_array(0); }},
};
const char* const COMPARE_OPS[] = {"EQUAL", "NOT_EQUAL", "LESS", "GREATER", "LESS_EQUAL", "GREATER_EQUAL"};
const char* const COMPARE_TEXT[] = {"==", "!=", "<", ">", "<=", ">="};

// 1 when the comparison held (fell through), 0 when it jumped.
const char* const TAIL = "\nIMM8 1\nRETURN_NONE\nno: IMM8 0\nRETURN_NONE";

TEST_F(JumpTest, FusedRegisterCompareAgreesWithTheUnfusedComparison) {
    for (u32 kind = 0; kind < 6; kind++) {
        Chunk* fused = assemble(std::string("CMP_JUMP_LL 0, 1, ") + COMPARE_TEXT[kind] + ", no" + TAIL);
        Chunk* unfused = assemble(std::string("GET_LOCAL 0\nGET_LOCAL 1\n") + COMPARE_OPS[kind] +
                                  "\nJUMP_IF_FALSE no" + TAIL);
        Chunk* fused_same = assemble(std::string("CMP_JUMP_LL 0, 0, ") + COMPARE_TEXT[kind] + ", no" + TAIL);
        Chunk* unfused_same = assemble(std::string("GET_LOCAL 0\nGET_LOCAL 0\n") + COMPARE_OPS[kind] +
                                       "\nJUMP_IF_FALSE no" + TAIL);
        for (const Operand& x : OPERANDS) {
            for (const Operand& y : OPERANDS) {
                SCOPED_TRACE(std::string(x.name) + " " + COMPARE_TEXT[kind] + " " + y.name);
                start(unfused, {{0, x.make()}, {1, y.make()}});
                Value expected = result();
                start(fused, {{0, x.make()}, {1, y.make()}});
                EXPECT_EQ(result(), expected);
            }
            SCOPED_TRACE(std::string(x.name) + " " + COMPARE_TEXT[kind] + " itself");
            start(unfused_same, {{0, x.make()}});
            Value expected = result();
            start(fused_same, {{0, x.make()}});
            EXPECT_EQ(result(), expected);
        }
    }
}

TEST_F(JumpTest, FusedConstantCompareAgreesWithTheUnfusedComparison) {
    const i64 small_constants[] = {-128, -1, 0, 5, 127};
    const i64 wide_constants[] = {std::numeric_limits<i32>::min(), -100000, 0, 5, 2147483647};
    for (u32 kind = 0; kind < 6; kind++) {
        for (int wide = 0; wide < 2; wide++) {
            for (int i = 0; i < 5; i++) {
                const i64 c = wide ? wide_constants[i] : small_constants[i];
                const std::string cs = std::to_string(c);
                Chunk* fused = assemble(std::string(wide ? "CMP_JUMP_LC32 0, " : "CMP_JUMP_LC 0, ") +
                                        COMPARE_TEXT[kind] + ", " + cs + ", no" + TAIL);
                Chunk* unfused = assemble("GET_LOCAL 0\nIMM32 " + cs + "\n" + COMPARE_OPS[kind] +
                                          "\nJUMP_IF_FALSE no" + TAIL);
                for (const Operand& x : OPERANDS) {
                    SCOPED_TRACE(std::string(x.name) + " " + COMPARE_TEXT[kind] + " " + cs);
                    start(unfused, {{0, x.make()}});
                    Value expected = result();
                    start(fused, {{0, x.make()}});
                    EXPECT_EQ(result(), expected);
                }
            }
        }
    }
}

TEST_F(JumpTest, CompareAndJumpSpecificCases) {
    struct Case {
        const char* text;
        Make make;
        i64 expected;  // 1 fell through, 0 jumped
    };
    const Case cases[] = {
        {"CMP_JUMP_LC 0, <, 5, no", [] { return make_immediate_int(4); }, 1},
        {"CMP_JUMP_LC 0, <, 5, no", [] { return make_immediate_int(5); }, 0},
        {"CMP_JUMP_LC 0, <, 5, no", [] { return new_float(std::nan("")); }, 0},
        {"CMP_JUMP_LC 0, !=, 5, no", [] { return new_float(std::nan("")); }, 1},
        // Non-numbers compare as the unfused comparison does: a string is never equal to a
        // number, and orderings between them are false.
        {"CMP_JUMP_LC 0, !=, 0, no", [] { return new_string("abc"); }, 1},
        {"CMP_JUMP_LC 0, ==, 0, no", [] { return nil_value(); }, 0},
        {"CMP_JUMP_LC 0, <, 10, no", [] { return nil_value(); }, 0},
        // A boxed integer compares exactly, not through a double.
        {"CMP_JUMP_LC32 0, >, 2147483647, no", [] { return new_int(i64(1) << 62); }, 1},
        // A kind above 5 is false: the jump is taken.
        {"CMP_JUMP_LC 0, 6, 5, no", [] { return make_immediate_int(5); }, 0},
        {"CMP_JUMP_LC32 0, 255, 5, no", [] { return new_float(5.0); }, 0},
        {"CMP_JUMP_LL 0, 0, 7, no", [] { return make_immediate_int(5); }, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        start(assemble(std::string(k.text) + TAIL), {{0, k.make()}});
        EXPECT_EQ(result(), make_immediate_int(k.expected));
    }
}

// ---- Counted loops -----------------------------------------------------------------------------

// sum = 0; for i in a..b { sum += i }; the result is sum and the body count.
const char* const ITER_SUM = R"(
        IMM8 0
        SET_LOCAL 2          ; sum
        IMM8 0
        SET_LOCAL 3          ; body runs
        ITER_BEGIN 0, 1, done
    body:
        GET_LOCAL 2
        GET_LOCAL 0
        ADD
        SET_LOCAL 2
        INC_LOCAL 3
        ITER_NEXT 0, 1, body
    done:
        GET_LOCAL 2
        GET_LOCAL 3
        RETURN_NONE
)";

TEST_F(JumpTest, IterLoopsRunFromTheCounterToTheEndInclusive) {
    struct Case {
        i64 from, to, sum, runs;
    };
    const Case cases[] = {{1, 10, 55, 10}, {2, 2, 2, 1}, {3, 2, 0, 0}, {-3, 3, 0, 7}, {5, -5, 0, 0}};
    Chunk* c = assemble(ITER_SUM);
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.from) + ".." + std::to_string(k.to));
        start(c, {{0, make_immediate_int(k.from)}, {1, make_immediate_int(k.to)}});
        ASSERT_EQ(depth(), 2u);
        EXPECT_EQ(slot(0), make_immediate_int(k.sum));
        EXPECT_EQ(slot(1), make_immediate_int(k.runs));
    }
}

TEST_F(JumpTest, IterBeginRefusesBoundsThatAreNotIntegers) {
    const std::string text = std::string("IMM8 1\nRETURN\ncaught: RETURN\nentry:") + ITER_SUM;
    struct Case {
        Make counter, end;
        const char* message;
    };
    const Case cases[] = {
        {[] { return new_float(1.0); }, [] { return make_immediate_int(3); }, "iter range bound out of range (got float)"},
        {[] { return make_immediate_int(1); }, [] { return nil_value(); }, "iter range bound out of range (got nil)"},
        {[] { return new_int(i64(1) << 62); }, [] { return make_immediate_int(3); }, "iter range bound out of range (got int)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        while (depth()) release_value(pop());
        reset_fiber();
        fiber_->flags = 0;
        Chunk* c = assemble(text);
        CallFrame* outer = push_frame(c);
        outer->ip = label(text, "caught");
        // The handler belongs to an outer frame; the loop runs in the frame above it.
        TryHandler& h = fiber_->handlers[++fiber_->handler_top];
        h = TryHandler{};
        h.catch_ip = label(text, "caught");
        h.finally_ip = h.catch_ip;
        h.frame_count = 1;
        CallFrame* f = push_frame(c);
        f->ip = label(text, "entry");
        set_reg(f, 0, k.counter());
        set_reg(f, 1, k.end());
        run_interpreter(false);
        ASSERT_EQ(depth(), 1u);
        Value e = top();
        EXPECT_EQ(exception_code_value(get_member_by_hash(e, HASH_CODE)), ERR_INVALID_ARGUMENTS);
        Value message = get_member_by_hash(e, HASH_ERROR);
        ASSERT_TRUE(is_string(message));
        EXPECT_STREQ(string_chars(message), k.message);
        fiber_->handler_top = -1;
    }
}

// ---- FOREACH -------------------------------------------------------------------------------------------

// for (value, key in r2) { push key, push value }; then push the value and key registers.
const char* const FOREACH_PAIRS = R"(
        IMM8 -1
        SET_LOCAL 3
    head:
        FOREACH 0, 1, 2, 3, end
        GET_LOCAL 1
        GET_LOCAL 0
        LOOP head
    end:
        GET_LOCAL 0
        GET_LOCAL 1
        RETURN_NONE
)";

// The (key, value) pairs a FOREACH_PAIRS run left, with the final register values checked.
std::vector<std::pair<std::string, std::string>> collected_pairs(JumpTest* t) {
    std::vector<std::pair<std::string, std::string>> out;
    u32 n = operand_stack.depth;
    EXPECT_GE(n, 2u);
    if (n < 2) return out;
    EXPECT_EQ(operand_stack.base[n - 2], nil_value());  // value register after the loop
    EXPECT_EQ(operand_stack.base[n - 1], nil_value());  // key register after the loop
    for (u32 i = 0; i + 1 < n - 2; i += 2)
        out.emplace_back(describe(operand_stack.base[i]), describe(operand_stack.base[i + 1]));
    (void)t;
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(JumpTest, ForeachWalksArraysWithPositionsAsKeys) {
    Value a = new_array(0);
    array_push(a, make_immediate_int(10), 0);
    array_push(a, new_string("x"), 0);
    array_push(a, new_float(2.5), 0);
    start(assemble(FOREACH_PAIRS), {{2, a}});
    EXPECT_EQ(collected_pairs(this), (Pairs{{"int 0", "int 10"}, {"int 1", "string x"}, {"int 2", "float 2.5"}}));

    Value typed = new_typed_array(0);
    array_push(typed, new_float(1.5), 0);
    array_push(typed, make_immediate_int(4), 0);
    start(assemble(FOREACH_PAIRS), {{2, typed}});
    EXPECT_EQ(collected_pairs(this), (Pairs{{"int 0", "float 1.5"}, {"int 1", "float 4"}}));
}

TEST_F(JumpTest, ForeachWalksStringsByte) {
    start(assemble(FOREACH_PAIRS), {{2, new_string("h\xC3\xA9")}});
    Pairs pairs = collected_pairs(this);
    ASSERT_EQ(pairs.size(), 3u);
    ASSERT_EQ(depth(), 8u);
    EXPECT_EQ(slot(1), make_char(104));
    EXPECT_EQ(slot(3), make_char(195));
    EXPECT_EQ(slot(5), make_char(169));
    EXPECT_EQ(slot(0), make_immediate_int(0));
    EXPECT_EQ(slot(4), make_immediate_int(2));
}

TEST_F(JumpTest, ForeachWalksObjectMembersWithTheirNames) {
    Value o = new_object();
    ObjectTable* t = reinterpret_cast<ObjectTable*>(as_cell(o)->payload);
    const char* names[] = {"alpha", "beta", "gamma"};
    for (int i = 0; i < 3; i++) {
        Value key = new_string(names[i]);
        object_table_set(t, key, string_hash(key), make_immediate_int(i + 1), 1);
    }
    start(assemble(FOREACH_PAIRS), {{2, o}});
    Pairs pairs = collected_pairs(this);
    std::set<std::pair<std::string, std::string>> got(pairs.begin(), pairs.end());
    EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{
                       {"string alpha", "int 1"}, {"string beta", "int 2"}, {"string gamma", "int 3"}}));
    EXPECT_EQ(pairs.size(), 3u);
}

TEST_F(JumpTest, ForeachOverNothingToWalkEndsAtOnce) {
    Value cls = new_class();
    Value inst = new_instance(cls);
    struct Case {
        const char* what;
        Value v;
    };
    retain_value(cls);
    const Case cases[] = {
        {"empty object", new_object()},
        {"empty array", new_array(0)},
        {"empty string", new_string("")},
        {"class", cls},
        {"instance", inst},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        start(assemble(FOREACH_PAIRS), {{2, k.v}});
        EXPECT_TRUE(collected_pairs(this).empty());
        EXPECT_EQ(depth(), 2u);
    }
    release_value(cls);
}

TEST_F(JumpTest, ForeachWithoutAKeyRegister) {
    const char* text = R"(
        IMM8 -1
        SET_LOCAL 3
    head:
        FOREACH 0, 255, 2, 3, end
        GET_LOCAL 0
        LOOP head
    end:
        RETURN_NONE
    )";
    Value a = new_array(0);
    array_push(a, make_immediate_int(7), 0);
    array_push(a, make_immediate_int(8), 0);
    CallFrame* f = start(assemble(text), {{2, a}, {1, make_immediate_int(99)}});
    ASSERT_EQ(depth(), 2u);
    EXPECT_EQ(slot(0), make_immediate_int(7));
    EXPECT_EQ(slot(1), make_immediate_int(8));
    (void)f;
}

// Hand-made bytecode may name the iterable's register as the index, key or value register
// too. The iterable is held by that register alone here, so a write into it before the step
// has read the item would free the array or string under the read. One step runs; then the
// four registers are pushed.
TEST_F(JumpTest, ForeachWithTheIterableInAnotherOperandsRegister) {
    auto words = [] {
        Value a = new_array(0);
        array_push(a, new_string("ten"), 0);
        array_push(a, new_string("twenty"), 0);
        array_push(a, new_string("thirty"), 0);
        return a;
    };
    auto floats = [] {
        Value a = new_typed_array(0);
        array_push(a, new_float(1.5), 0);
        array_push(a, new_float(2.5), 0);
        return a;
    };
    auto object = [] {
        Value o = new_object();
        Value key = new_string("only");
        object_table_set(object_table_of(o), key, string_hash(key), new_string("member"), 1);
        return o;
    };
    struct Case {
        const char* foreach;                 // the FOREACH operands: value, key, iterable, index
        Value (*make)();                     // the iterable, put in register 2
        std::vector<std::string> registers;  // registers 0 to 3 after the step ("*": any int)
    };
    const Case cases[] = {
        // The index register is the iterable: read as index 0, so the step takes item 1.
        {"0, 1, 2, 2", words, {"string twenty", "int 1", "int 1", "int -1"}},
        {"0, 1, 2, 2", floats, {"float 2.5", "int 1", "int 1", "int -1"}},
        {"0, 1, 2, 2", [] { return new_string("abc"); }, {"char b", "int 1", "int 1", "int -1"}},
        // (An object's index is its member's slot + 1, which the table's random seed decides.)
        {"0, 1, 2, 2", object, {"string member", "string only", "*", "int -1"}},
        // The key register is the iterable.
        {"0, 2, 2, 3", words, {"string ten", "nil null", "int 0", "int 0"}},
        {"0, 2, 2, 3", object, {"string member", "nil null", "string only", "*"}},
        // The value register is the iterable.
        {"2, 1, 2, 3", words, {"nil null", "int 0", "string ten", "int 0"}},
        // One register for all four: the key is written last.
        {"2, 2, 2, 2", words, {"nil null", "nil null", "int 1", "int -1"}},
        {"2, 2, 2, 2", [] { return new_string("xyz"); }, {"nil null", "nil null", "int 1", "int -1"}},
    };
    for (const Case& k : cases) {
        const std::string text = std::string("FOREACH ") + k.foreach +
                                 ", end\nGET_LOCAL 0\nGET_LOCAL 1\nGET_LOCAL 2\nGET_LOCAL 3\nRETURN_NONE\n"
                                 "end: RETURN_NONE";
        SCOPED_TRACE(text);
        start(assemble(text), {{0, nil_value()}, {1, nil_value()}, {2, k.make()}, {3, imm(-1)}});
        ASSERT_EQ(depth(), 4u);
        std::vector<std::string> got;
        for (u32 i = 0; i < 4; i++) {
            const bool any = k.registers[i] == "*" && is_immediate_int(slot(i));
            got.push_back(any ? "*" : describe(slot(i)));
        }
        EXPECT_EQ(got, k.registers);
        EXPECT_EQ(fiber_->flags & FIBER_RAISED, 0u);
    }
}

TEST_F(JumpTest, ForeachOverANumberRaisesCode3) {
    {
        ScopedErrorTrap trap;
        start(assemble(FOREACH_PAIRS), {{2, make_immediate_int(5)}});
        EXPECT_EQ(trap.code(), u32(ERR_INVALID_ARGUMENTS));
        EXPECT_TRUE(collected_pairs(this).empty());  // the body never ran
    }

    // The message names the type.
    const std::string text = std::string("IMM8 1\nRETURN\ncaught: RETURN\nentry:") + FOREACH_PAIRS;
    while (depth()) release_value(pop());
    reset_fiber();
    Chunk* c = assemble(text);
    push_frame(c)->ip = label(text, "caught");
    TryHandler& h = fiber_->handlers[++fiber_->handler_top];
    h = TryHandler{};
    h.catch_ip = label(text, "caught");
    h.finally_ip = h.catch_ip;
    h.frame_count = 1;
    CallFrame* f = push_frame(c);
    f->ip = label(text, "entry");
    set_reg(f, 2, make_immediate_int(5));
    fiber_->flags = 0;
    run_interpreter(false);
    ASSERT_EQ(depth(), 1u);
    Value message = get_member_by_hash(top(), HASH_ERROR);
    ASSERT_TRUE(is_string(message));
    EXPECT_STREQ(string_chars(message), "foreach expects an array, string or object (got int)");
    fiber_->handler_top = -1;
}

// ---- Which instructions tick -------------------------------------------------------------------------

TEST_F(JumpTest, TakenJumpsLoopsAndLoopStepsTickOthersDoNot) {
    // Each prefix runs once, then an endless counting loop uses the rest of a slice of 20: the
    // counter shows how many ticks the prefix took. r5 = 1, r6 = 2, r7 = "ab", r8 = "".
    struct Case {
        const char* prefix;
        i64 ticks;
    };
    const Case cases[] = {
        {"JUMP n1\nn1:", 1},
        {"LOOP 0", 1},
        {"FALSE\nJUMP_IF_FALSE n1\nn1:", 1},
        {"TRUE\nJUMP_IF_FALSE n1\nn1:", 0},
        {"TRUE\nJUMP_IF_TRUE n1\nn1:", 1},
        {"FALSE\nJUMP_IF_TRUE n1\nn1:", 0},
        {"CMP_JUMP_LL 5, 6, ==, n1\nn1:", 0},
        {"CMP_JUMP_LL 5, 6, <, n1\nn1:", 0},
        {"CMP_JUMP_LC 5, ==, 9, n1\nn1:", 0},
        {"CMP_JUMP_LC32 5, ==, 9, n1\nn1:", 0},
        {"IMM8 1\nJUMP_TABLE 0, 2, n1, n1, n1, n1\nn1:", 0},
        {"NIL\nIMM8 1\nNULL_COALESCING\nPOP", 0},
        {"ITER_BEGIN 6, 5, n1\nn1:", 1},  // 2 > 1: exits
        {"ITER_BEGIN 5, 6, n1\nn1:", 0},  // enters the body
        {"ITER_NEXT 5, 6, n1\nn1:", 1},   // 1 < 2: loops back
        {"ITER_NEXT 6, 6, n1\nn1:", 0},   // done
        {"IMM8 -1\nSET_LOCAL 9\nFOREACH 10, 11, 7, 9, n1\nn1:", 0},  // a step into the body
        {"IMM8 -1\nSET_LOCAL 9\nFOREACH 10, 11, 8, 9, n1\nn1:", 0},  // done at once
        {"JUMP n1\nn1: JUMP n2\nn2: FALSE\nJUMP_IF_FALSE n3\nn3:", 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.prefix);
        const std::string text = std::string(k.prefix) + "\ncount: INC_LOCAL 0\nLOOP count";
        CallFrame* f = start(assemble(text),
                             {{0, make_immediate_int(0)}, {5, make_immediate_int(1)}, {6, make_immediate_int(2)},
                              {7, new_string("ab")}, {8, new_string("")}},
                             20);
        EXPECT_EQ(f->registers[0], make_immediate_int(20 - k.ticks));
        EXPECT_EQ(f->ip, label(text, "count"));
    }
}

// ---- Dispatch micro-benchmark ------------------------------------------------------------------------

// Not a pass/fail measure: prints the time per iteration of two tight loops of 10^7 turns.
TEST_F(JumpTest, MicroBenchmarkCountedLoop) {
    const char* compare_loop = R"(
        IMM8 0
        SET_LOCAL 0
    head:
        CMP_JUMP_LC32 0, <, 10000000, done
        INC_LOCAL 0
        LOOP head
    done:
        GET_LOCAL 0
        RETURN_NONE
    )";
    const char* iter_loop = R"(
        IMM8 0
        SET_LOCAL 2
        ITER_BEGIN 0, 1, done
    body:
        GET_LOCAL 2
        GET_LOCAL 0
        ADD
        SET_LOCAL 2
        ITER_NEXT 0, 1, body
    done:
        GET_LOCAL 2
        RETURN_NONE
    )";
    struct Bench {
        const char* name;
        const char* text;
        i64 expected;
        double instructions_per_turn;
    };
    const Bench benches[] = {
        {"CMP_JUMP_LC32 + INC_LOCAL + LOOP", compare_loop, 10000000, 3},
        {"ITER_NEXT + GET_LOCAL x2 + ADD + SET_LOCAL (sum 1..10^7)", iter_loop, 50000005000000, 5},
    };
    for (const Bench& b : benches) {
        Chunk* c = assemble(b.text);
        auto t0 = std::chrono::steady_clock::now();
        start(c, {{0, make_immediate_int(1)}, {1, make_immediate_int(10000000)}}, LIFTED_TIME_SLICE);
        auto t1 = std::chrono::steady_clock::now();
        EXPECT_EQ(int_of(result()), b.expected);
        double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        printf("[ bench    ] %s: %.1f ms, %.2f ns per turn, %.2f ns per instruction\n", b.name, ns / 1e6,
               ns / 1e7, ns / 1e7 / b.instructions_per_turn);
    }
}

}  // namespace
}  // namespace tarvik::interp_test
