// The interpreter's private copy of validated code: every group it runs at once (two locals
// and an operator, a local and an operator on the stack top, a local and ARITH_IMM8, a local as
// a native's argument (its result pushed, stored or tested for nil), two line markers; longer
// expressions stored into a local or compared; an element read and what uses the element)
// gives what the same instructions give one by one on the chunk's own code, for integers,
// floats, mixed, boxed and non-numeric operands and division by zero; a jump into a group runs
// the rest of it; the chunk's own code is never changed by running it.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/bytecode/opcodes.h"
#include "runtime/bytecode/validate.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/heap.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/test_helpers.h"

namespace tarvik::interp_test {
namespace {

using test::text_of;

// What a run left: the error code raised (0 for none) and the stack's values as text.
struct Outcome {
    u32 error = 0;
    std::vector<std::string> stack;
    u32 line = 0;
    bool operator==(const Outcome& o) const { return error == o.error && stack == o.stack && line == o.line; }
};

std::string shown(Value v) {
    if (v == 0) return "<null>";
    if (is_immediate_int(v)) return "int " + std::to_string(immediate_int(v));
    if (is_int(v)) return "boxed " + std::to_string(int_of(v));
    if (is_float(v)) {
        char buf[64];
        snprintf(buf, sizeof buf, "float %.17g", float_of(v));
        return buf;
    }
    if (is_string(v)) return "string " + text_of(v);
    if (is_immediate_bool(v)) return immediate_bool(v) ? "true" : "false";
    if (is_immediate_char(v)) return "char " + std::to_string(immediate_char(v));
    if (v == nil_value()) return "nil";
    return "other";
}

class InterpCopyTest : public InterpTest {
protected:
    // Runs text with registers 0..3 set to copies of regs; validated: through the private copy.
    Outcome run(const std::string& text, const std::vector<Value>& regs, bool validated, Chunk** out = nullptr) {
        Outcome o;
        Chunk* c = assemble(text);
        if (c == nullptr) return o;
        if (validated) {
            EXPECT_EQ(validate_chunk(c, 0), 1) << text;
        }
        if (out) *out = c;
        CallFrame* f = push_frame(c);
        for (u32 r = 0; r < regs.size(); r++) {
            retain_value(regs[r]);
            set_reg(f, u8(r), regs[r]);
        }
        ScopedErrorTrap trap;
        fiber_->time_slice = 0;
        fiber_->flags = 0;
        run_interpreter(false);
        o.error = trap.code();
        o.line = f->line;
        while (depth() > 0) {
            Value v = pop();
            o.stack.insert(o.stack.begin(), shown(v));
            release_value(v);
        }
        clear_registers(f);
        reset_fiber();
        return o;
    }

    // The same text through the copy and on the chunk's own code.
    void same_both_ways(const std::string& text, const std::vector<Value>& regs) {
        const Outcome plain = run(text, regs, false);
        const Outcome copied = run(text, regs, true);
        EXPECT_EQ(copied.error, plain.error) << text;
        EXPECT_EQ(copied.stack, plain.stack) << text;
        EXPECT_EQ(copied.line, plain.line) << text;
    }
};

TEST_F(InterpCopyTest, GroupsGiveWhatTheirInstructionsGiveOneByOne) {
    const char* groups[] = {
        // two locals and an operator (both local forms)
        "GET_LOCAL0\nGET_LOCAL1\nADD\nRETURN_NONE",
        "GET_LOCAL 1\nGET_LOCAL 0\nSUB\nRETURN_NONE",
        "GET_LOCAL2\nGET_LOCAL 3\nMUL\nRETURN_NONE",
        "GET_LOCAL 0\nGET_LOCAL2\nDIV\nRETURN_NONE",
        "GET_LOCAL1\nGET_LOCAL1\nMUL\nRETURN_NONE",
        // a local with the stack top
        "GET_LOCAL0\nGET_LOCAL1\nPOP\nGET_LOCAL 1\nADD\nRETURN_NONE",
        "IMM8 7\nGET_LOCAL1\nSUB\nRETURN_NONE",
        "GET_LOCAL3\nIMM8 3\nGET_LOCAL0\nMUL\nADD\nRETURN_NONE",
        "IMM_F32 2.5\nGET_LOCAL 2\nDIV\nRETURN_NONE",
        "CONSTANT 0\nGET_LOCAL0\nADD\nRETURN_NONE\n.string \"ab\"",
        // IMM8, a local and an operator, and the operator after them with the stack top
        "GET_LOCAL0\nIMM8 9\nGET_LOCAL1\nMUL\nADD\nRETURN_NONE",
        "IMM8 -3\nGET_LOCAL 2\nSUB\nRETURN_NONE",
        "GET_LOCAL3\nIMM8 7\nGET_LOCAL0\nADD\nSUB\nRETURN_NONE",
        "GET_LOCAL1\nIMM8 100\nGET_LOCAL 1\nMUL\nMUL\nRETURN_NONE",
        "IMM8 2\nGET_LOCAL2\nMUL\nIMM8 1\nGET_LOCAL3\nSUB\nDIV\nRETURN_NONE",
        // ... with a local read before IMM8
        "GET_LOCAL 2\nIMM8 9\nGET_LOCAL 3\nMUL\nADD\nRETURN_NONE",
        "GET_LOCAL 0\nIMM8 -5\nGET_LOCAL1\nSUB\nMUL\nRETURN_NONE",
        "GET_LOCAL 1\nIMM8 100\nGET_LOCAL 0\nMUL\nSUB\nRETURN_NONE",
        // a local and ARITH_IMM8
        "GET_LOCAL0\nARITH_IMM8 0, 5\nRETURN_NONE",
        "GET_LOCAL 2\nARITH_IMM8 1, -3\nRETURN_NONE",
        // two line markers
        "LINE 4\nLINE 9\nGET_LOCAL0\nRETURN_NONE",
        // a function's entry, met again (the second time its file name is known)
        "top: FILENAME 0\nFUNCNAME 1\nLINE 3\nLINE 4\nGET_LOCAL 2\nIMM8 1\nSUB\nSET_LOCAL 2\nGET_LOCAL2\n"
        "IMM8 -2\nGREATER\nJUMP_IF_FALSE done\nLOOP top\ndone: GET_LOCAL2\nRETURN_NONE\n.string \"f.tvs\"\n"
        ".string \"f\"",
        // an operator whose result goes into a local (the locals are pushed afterwards)
        "GET_LOCAL0\nIMM8 2\nDIV\nSET_LOCAL 3\nGET_LOCAL3\nGET_LOCAL0\nRETURN_NONE",
        "GET_LOCAL1\nDUP\nMUL\nSET_LOCAL1\nGET_LOCAL0\nGET_LOCAL1\nRETURN_NONE",
        "GET_LOCAL0\nDUP\nADD\nSET_LOCAL 1\nGET_LOCAL0\nGET_LOCAL1\nRETURN_NONE",
        "GET_LOCAL2\nIMM_F32 0.5\nSUB\nSET_LOCAL2\nGET_LOCAL2\nGET_LOCAL3\nRETURN_NONE",
        "GET_LOCAL3\nGET_LOCAL0\nIMM8 1\nMUL\nSUB\nSET_LOCAL 0\nGET_LOCAL0\nGET_LOCAL3\nRETURN_NONE",
        "GET_LOCAL0\nCONSTANT 0\nADD\nSET_LOCAL 2\nGET_LOCAL2\nGET_LOCAL0\nRETURN_NONE\n.string \"ab\"",
        "GET_LOCAL1\nIMM8 0\nDIV\nSET_LOCAL0\nGET_LOCAL0\nRETURN_NONE",
        // a float made from locals or a constant and a local, then combined with the number
        // under it and stored
        "GET_LOCAL 2\nGET_LOCAL0\nGET_LOCAL1\nMUL\nADD\nSET_LOCAL 2\nGET_LOCAL2\nGET_LOCAL0\nRETURN_NONE",
        "GET_LOCAL1\nIMM_F32 2.0\nGET_LOCAL 3\nMUL\nDIV\nSET_LOCAL1\nGET_LOCAL1\nGET_LOCAL3\nRETURN_NONE",
        "GET_LOCAL0\nIMM_F32 -1.5\nGET_LOCAL0\nSUB\nSUB\nSET_LOCAL 3\nGET_LOCAL3\nGET_LOCAL0\nRETURN_NONE",
        "CONSTANT 0\nGET_LOCAL2\nGET_LOCAL 2\nDIV\nMUL\nSET_LOCAL0\nGET_LOCAL0\nRETURN_NONE\n.string \"ab\"",
        // two products of locals combined by the operator after them
        "GET_LOCAL0\nGET_LOCAL0\nMUL\nGET_LOCAL1\nGET_LOCAL 1\nMUL\nSUB\nRETURN_NONE",
        "GET_LOCAL3\nGET_LOCAL0\nGET_LOCAL2\nDIV\nADD\nRETURN_NONE",
        "GET_LOCAL 2\nGET_LOCAL0\nGET_LOCAL1\nMUL\nDIV\nRETURN_NONE",
        // longer expressions over locals and constants, stored into a local or compared
        "GET_LOCAL0\nIMM_F32 1.0\nGET_LOCAL1\nDIV\nADD\nSET_LOCAL0\nGET_LOCAL0\nRETURN_NONE",
        "GET_LOCAL0\nGET_LOCAL0\nMUL\nGET_LOCAL1\nGET_LOCAL1\nMUL\nSUB\nGET_LOCAL 2\nADD\nSET_LOCAL 3\n"
        "GET_LOCAL3\nGET_LOCAL0\nRETURN_NONE",
        "IMM_F32 2.0\nGET_LOCAL0\nMUL\nGET_LOCAL1\nMUL\nGET_LOCAL3\nADD\nSET_LOCAL1\nGET_LOCAL1\nGET_LOCAL3\n"
        "RETURN_NONE",
        "GET_LOCAL2\nGET_LOCAL3\nDIV\nSET_LOCAL2\nGET_LOCAL2\nRETURN_NONE",
        "GET_LOCAL 1\nIMM8 3\nMUL\nIMM8 -7\nSUB\nSET_LOCAL0\nGET_LOCAL0\nGET_LOCAL1\nRETURN_NONE",
        "CONSTANT 0\nGET_LOCAL1\nADD\nSET_LOCAL 2\nGET_LOCAL2\nRETURN_NONE\n.float 0.1",
        "GET_LOCAL0\nCONSTANT 0\nMUL\nSET_LOCAL0\nGET_LOCAL0\nRETURN_NONE\n.string \"ab\"",
        "GET_LOCAL0\nGET_LOCAL1\nMUL\nGET_LOCAL2\nGET_LOCAL3\nMUL\nSUB\nGET_LOCAL1\nGET_LOCAL0\nDIV\nADD\n"
        "SET_LOCAL 2\nGET_LOCAL2\nRETURN_NONE",
        "GET_LOCAL0\nGET_LOCAL0\nMUL\nGET_LOCAL1\nGET_LOCAL1\nMUL\nADD\nIMM_F32 4.0\nGREATER\nJUMP_IF_FALSE no\n"
        "IMM8 1\nRETURN_NONE\nno: IMM8 2\nRETURN_NONE",
        "GET_LOCAL2\nIMM8 1\nADD\nGET_LOCAL3\nLESS_EQUAL\nJUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\n"
        "RETURN_NONE",
        "GET_LOCAL1\nGET_LOCAL 0\nSUB\nGET_LOCAL2\nEQUAL\nJUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\n"
        "RETURN_NONE",
        "GET_LOCAL0\nIMM8 2\nMUL\nGET_LOCAL1\nNOT_EQUAL\nJUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\n"
        "RETURN_NONE",
        "GET_LOCAL0\nGET_LOCAL1\nMUL\nARITH_IMM8 1, 5\nSET_LOCAL 2\nGET_LOCAL2\nRETURN_NONE",
        "GET_LOCAL3\nARITH_IMM8 2, -3\nGET_LOCAL 2\nARITH_IMM8 0, 100\nADD\nSET_LOCAL0\nGET_LOCAL0\nRETURN_NONE",
        // a local set to nil where its block ends (both store forms), also before a loop's step
        "NIL\nSET_LOCAL 2\nNIL\nSET_LOCAL1\nGET_LOCAL0\nGET_LOCAL1\nGET_LOCAL2\nRETURN_NONE",
        "top: GET_LOCAL1\nSET_LOCAL 3\nNIL\nSET_LOCAL 3\nLINE 7\nINC_LOCAL 2\nGET_LOCAL2\nIMM8 3\nLESS\n"
        "JUMP_IF_FALSE done\nLOOP top\ndone: GET_LOCAL3\nGET_LOCAL2\nRETURN_NONE",
        // a local as the one argument of a native (Math.Sqrt, String.ToUpper): the result, or
        // the signature check's error for a local of the wrong type
        "GET_LOCAL0\nCALL1_BUILTIN 6, 6\nRETURN_NONE",
        "GET_LOCAL 3\nCALL1_BUILTIN 9, 2\nGET_LOCAL3\nRETURN_NONE",
        "GET_LOCAL1\nCALL1_BUILTIN 6, 6\nGET_LOCAL2\nCALL1_BUILTIN 6, 6\nADD\nSET_LOCAL1\nGET_LOCAL1\nRETURN_NONE",
        // ...and its result stored into a local (the argument's own, another)
        "GET_LOCAL 0\nCALL1_BUILTIN 6, 6\nSET_LOCAL0\nGET_LOCAL0\nGET_LOCAL1\nRETURN_NONE",
        "GET_LOCAL3\nCALL1_BUILTIN 9, 2\nSET_LOCAL 2\nGET_LOCAL2\nGET_LOCAL3\nRETURN_NONE",
        "GET_LOCAL1\nCALL1_BUILTIN 6, 6\nSET_LOCAL3\nGET_LOCAL3\nGET_LOCAL1\nRETURN_NONE",
        // ...or tested for nil with the jump after the test (String.ToUpper gives nil for nil)
        "GET_LOCAL2\nCALL1_BUILTIN 9, 2\nIS_NIL\nJUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\n"
        "RETURN_NONE",
        "GET_LOCAL 0\nCALL1_BUILTIN 9, 2\nIS_NOT_NIL\nJUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\n"
        "RETURN_NONE",
        "top: GET_LOCAL3\nCALL1_BUILTIN 6, 6\nIS_NOT_NIL\nJUMP_IF_FALSE done\nGET_LOCAL2\nIMM8 1\nADD\n"
        "SET_LOCAL2\nGET_LOCAL2\nIMM8 3\nLESS\nJUMP_IF_FALSE done\nLOOP top\ndone: GET_LOCAL2\nRETURN_NONE",
    };
    const Value big = make_immediate_int(IMMEDIATE_INT_MAX);
    // One float cell held by several registers: none of them may be written through.
    const Value shared = new_float(1.25);
    const std::vector<std::vector<Value>> register_sets = {
        {imm(6), imm(-4), imm(3), imm(0)},
        {new_float(1.5), new_float(-0.25), new_float(0.0), new_float(8.0)},
        {imm(5), new_float(2.0), imm(0), new_float(-3.5)},
        {big, big, imm(-1), imm(2)},
        {new_string("x"), imm(1), nil_value(), new_string("yz")},
        {new_boxed_int(i64(1) << 62), imm(2), new_float(0.5), imm(0)},
        {shared, shared, imm(1), shared},
        {imm(4), shared, shared, new_float(0.0)},
    };
    for (const char* text : groups) {
        for (const auto& regs : register_sets) same_both_ways(text, regs);
    }
    for (size_t i = 0; i + 2 < register_sets.size(); i++)
        for (Value v : register_sets[i]) release_value(v);
    release_value(register_sets.back()[3]);
    release_value(shared);
}

// A line marker and a whole statement of arithmetic after it (a store into a local or a
// comparison and its jump) run as one statement form: the same results, errors and line as the
// instructions one by one, for floats, integers (which miss when two meet), mixed, boxed and
// non-numeric operands, zero divisors and float cells shared between registers.
TEST_F(InterpCopyTest, StatementFormsGiveWhatTheirInstructionsGiveOneByOne) {
    const char* statements[] = {
        "LINE 5\nGET_LOCAL0\nIMM_F32 1.0\nGET_LOCAL1\nDIV\nADD\nSET_LOCAL0\nGET_LOCAL0\nGET_LOCAL1\nRETURN_NONE",
        "LINE 6\nGET_LOCAL0\nGET_LOCAL0\nMUL\nGET_LOCAL1\nGET_LOCAL1\nMUL\nSUB\nGET_LOCAL 2\nADD\nSET_LOCAL 3\n"
        "GET_LOCAL3\nGET_LOCAL0\nGET_LOCAL2\nRETURN_NONE",
        "LINE 7\nGET_LOCAL1\nGET_LOCAL0\nMUL\nIMM_F32 1.0\nGET_LOCAL0\nSUB\nMUL\nSET_LOCAL0\nGET_LOCAL0\nGET_LOCAL1\n"
        "GET_LOCAL3\nRETURN_NONE",
        "LINE 8\nGET_LOCAL 2\nGET_LOCAL3\nDIV\nSET_LOCAL2\nGET_LOCAL2\nGET_LOCAL3\nRETURN_NONE",
        "LINE 9\nGET_LOCAL 1\nIMM8 3\nMUL\nIMM8 -7\nSUB\nSET_LOCAL0\nGET_LOCAL0\nGET_LOCAL1\nRETURN_NONE",
        "LINE 10\nCONSTANT 0\nGET_LOCAL1\nADD\nONE\nMUL\nSET_LOCAL 2\nGET_LOCAL2\nRETURN_NONE\n.float 0.1",
        "LINE 11\nGET_LOCAL0\nNEG\nGET_LOCAL1\nMUL\nGET_LOCAL0\nGET_LOCAL1\nSUB\nNEG\nADD\nSET_LOCAL3\nGET_LOCAL3\n"
        "GET_LOCAL0\nRETURN_NONE",
        "LINE 12\nGET_LOCAL0\nGET_LOCAL1\nMUL\nARITH_IMM8 1, 5\nSET_LOCAL 2\nGET_LOCAL2\nGET_LOCAL0\nRETURN_NONE",
        "LINE 13\nGET_LOCAL3\nARITH_IMM8 3, 0\nSET_LOCAL 2\nGET_LOCAL2\nRETURN_NONE",
        "LINE 14\nGET_LOCAL0\nIMM_F32 2.0\nDIV\nGET_LOCAL 2\nIMM16 300\nSUB\nMUL\nSET_LOCAL1\nGET_LOCAL1\nGET_LOCAL0\n"
        "RETURN_NONE",
        // compared: each comparison with its jump
        "LINE 20\nGET_LOCAL0\nGET_LOCAL0\nMUL\nGET_LOCAL1\nGET_LOCAL1\nMUL\nADD\nIMM_F32 4.0\nGREATER\n"
        "JUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\nRETURN_NONE",
        "LINE 21\nGET_LOCAL2\nIMM8 1\nADD\nGET_LOCAL3\nLESS_EQUAL\nJUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\n"
        "RETURN_NONE",
        "LINE 22\nGET_LOCAL1\nGET_LOCAL 0\nSUB\nGET_LOCAL2\nEQUAL\nJUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\n"
        "RETURN_NONE",
        "LINE 23\nGET_LOCAL0\nIMM_F32 0.5\nMUL\nGET_LOCAL1\nNOT_EQUAL\nJUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\n"
        "RETURN_NONE",
        "LINE 24\nGET_LOCAL3\nGET_LOCAL 2\nDIV\nGET_LOCAL1\nLESS\nJUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\n"
        "RETURN_NONE",
        "LINE 25\nIMM_F32 -1.5\nGET_LOCAL0\nSUB\nIMM8 3\nGREATER_EQUAL\nJUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\n"
        "RETURN_NONE",
        // Math.Sqrt inside (a negative number gives NaN, anything but a number its error)
        "LINE 45\nGET_LOCAL0\nCALL1_BUILTIN 6, 6\nGET_LOCAL1\nMUL\nSET_LOCAL 2\nGET_LOCAL2\nGET_LOCAL0\nRETURN_NONE",
        "LINE 46\nGET_LOCAL1\nGET_LOCAL 3\nGET_LOCAL3\nCALL1_BUILTIN 6, 6\nMUL\nDIV\nSET_LOCAL0\nGET_LOCAL0\nRETURN_NONE",
        // statements one after the other (run in one call; a later one may miss alone)
        "LINE 40\nGET_LOCAL0\nGET_LOCAL1\nMUL\nSET_LOCAL 2\nLINE 41\nGET_LOCAL 2\nGET_LOCAL3\nDIV\nSET_LOCAL0\nLINE 42\n"
        "GET_LOCAL0\nIMM_F32 0.5\nADD\nSET_LOCAL 3\nGET_LOCAL0\nGET_LOCAL2\nGET_LOCAL3\nRETURN_NONE",
        "LINE 43\nGET_LOCAL3\nGET_LOCAL1\nSUB\nSET_LOCAL 2\nLINE 44\nGET_LOCAL 2\nGET_LOCAL0\nMUL\nGET_LOCAL3\n"
        "GREATER\nJUMP_IF_FALSE no\nGET_LOCAL2\nRETURN_NONE\nno: IMM8 2\nRETURN_NONE",
        // a local copied into another between arithmetic statements (a float as it is; an
        // integer or anything else by its own instructions)
        "LINE 47\nGET_LOCAL0\nGET_LOCAL1\nMUL\nSET_LOCAL 2\nLINE 48\nGET_LOCAL3\nSET_LOCAL0\nLINE 49\nGET_LOCAL0\n"
        "GET_LOCAL 2\nADD\nIMM_F32 2.0\nLESS\nJUMP_IF_FALSE no\nGET_LOCAL0\nGET_LOCAL2\nRETURN_NONE\nno: IMM8 2\n"
        "RETURN_NONE",
        // a counted loop around a statement (the form runs many times, then returns)
        "IMM8 0\nSET_LOCAL 4\ntop: LINE 30\nGET_LOCAL0\nGET_LOCAL1\nIMM_F32 0.5\nMUL\nADD\nSET_LOCAL0\nINC_LOCAL 4\n"
        "GET_LOCAL 4\nIMM8 40\nLESS\nJUMP_IF_FALSE done\nLOOP top\ndone: GET_LOCAL0\nRETURN_NONE",
    };
    const Value big = make_immediate_int(IMMEDIATE_INT_MAX);
    const Value shared = new_float(1.25);
    const Value nan = new_float(std::bit_cast<f64>(u64(0xFFF8000000000000)));
    const std::vector<std::vector<Value>> register_sets = {
        {imm(6), imm(-4), imm(3), imm(0)},
        {new_float(1.5), new_float(-0.25), new_float(0.0), new_float(8.0)},
        {imm(5), new_float(2.0), imm(0), new_float(-3.5)},
        {new_float(0.75), imm(3), new_float(-0.0), imm(2)},
        {big, new_float(2.0), imm(-1), imm(2)},
        {new_string("x"), new_float(1.0), nil_value(), new_string("yz")},
        {new_boxed_int(i64(1) << 62), new_float(2.0), new_float(0.5), imm(0)},
        {nan, new_float(std::bit_cast<f64>(u64(0x7FF8000000000000))), new_float(3.0), new_float(2.0)},
        {shared, shared, imm(1), shared},
        {imm(4), shared, shared, new_float(0.0)},
    };
    for (const char* text : statements) {
        for (const auto& regs : register_sets) same_both_ways(text, regs);
    }
    for (size_t i = 0; i + 2 < register_sets.size(); i++)
        for (Value v : register_sets[i]) release_value(v);
    release_value(register_sets.back()[3]);
    release_value(shared);
}

// A chain of two statements whose second keeps missing (a string operand): the second gets its
// marker back and the first runs alone from then on, each giving what its instructions give.
TEST_F(InterpCopyTest, AChainedStatementThatKeepsMissingIsGivenBack) {
    const char* text =
        "IMM8 0\nSET_LOCAL 4\ntop: LINE 3\nGET_LOCAL0\nIMM_F32 0.5\nADD\nSET_LOCAL0\nLINE 4\nGET_LOCAL1\nGET_LOCAL 2\n"
        "ADD\nSET_LOCAL1\nINC_LOCAL 4\nGET_LOCAL 4\nIMM8 50\nLESS\nJUMP_IF_FALSE done\nLOOP top\ndone: GET_LOCAL0\n"
        "GET_LOCAL1\nRETURN_NONE";
    const u32 first = 4, second = 4 + 3 + 1 + 5 + 1 + 1;  // LINE, GET_LOCAL0, IMM_F32, ADD, SET_LOCAL0
    Chunk* c = nullptr;
    const Value s = new_string("s");
    const Value t = new_string("t");
    const Outcome o = run(text, {new_float(1.0), s, t, imm(0)}, true, &c);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->run_code, nullptr);
    EXPECT_EQ(c->code[second], OP_LINE);
    EXPECT_NE(c->run_code[first], OP_LINE);
    EXPECT_EQ(c->run_code[second], OP_LINE);
    EXPECT_EQ(o.error, 0u);
    ASSERT_EQ(o.stack.size(), 2u);
    EXPECT_EQ(o.stack[0], "float 26");
    EXPECT_EQ(o.stack[1].substr(0, 10), "string stt");
    release_value(s);
    release_value(t);
}

// The form is made and used, and a statement that keeps missing (integers meeting) gets its
// line marker back in the copy; the chunk's own code never changes.
TEST_F(InterpCopyTest, StatementFormsAreUsedAndGivenBackAfterMisses) {
    const char* text =
        "IMM8 0\nSET_LOCAL 4\ntop: LINE 3\nGET_LOCAL0\nGET_LOCAL1\nIMM_F32 0.5\nMUL\nADD\nSET_LOCAL0\nINC_LOCAL 4\n"
        "GET_LOCAL 4\nIMM8 100\nLESS\nJUMP_IF_FALSE done\nLOOP top\ndone: GET_LOCAL0\nRETURN_NONE";
    const u32 marker = 4;  // IMM8 0 (2 bytes), SET_LOCAL 4 (2 bytes)
    for (const bool floats : {true, false}) {
        Chunk* c = nullptr;
        const Value x = floats ? new_float(1.0) : imm(1);
        const Value y = floats ? new_float(2.0) : imm(2);
        // Integers meet integers at the multiply only when both are: 0.5 is a float, so make
        // the integer case an integer statement.
        const Outcome o = run(floats ? text : std::string(text).replace(std::string(text).find("IMM_F32 0.5"), 11, "IMM8 3"),
                              {x, y, imm(0), imm(0)}, true, &c);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(c->run_code, nullptr);
        EXPECT_EQ(c->code[marker], OP_LINE);
        EXPECT_EQ(c->run_code[marker] == OP_LINE, !floats) << "floats " << floats;
        EXPECT_EQ(o.error, 0u);
        ASSERT_EQ(o.stack.size(), 1u);
        EXPECT_EQ(o.stack[0], floats ? "float 101" : "int 601");
        release_value(x);
        release_value(y);
    }
}

TEST_F(InterpCopyTest, IntegerConstantOperandsGiveWhatTheOperatorGives) {
    // IMM16 / IMM32 before an operator, IMM8 before a comparison (and the JUMP_IF_FALSE after
    // it) and ARITH_IMM8 after a local read take the constant straight to the integer on the
    // stack: the same as the operator on two registers.
    const char* ops[] = {"ADD", "SUB", "MUL", "DIV", "MOD", "EQUAL", "NOT_EQUAL", "LESS", "LESS_EQUAL", "GREATER",
                         "GREATER_EQUAL"};
    const char* tails[] = {"\nRETURN_NONE", "\nJUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\nRETURN_NONE"};
    const i64 constants[] = {7, -3, 1000003, -40000, 0, 2147483647};
    const Value values[] = {imm(12345), imm(-77), imm(0), make_immediate_int(IMMEDIATE_INT_MAX),
                            make_immediate_int(-IMMEDIATE_INT_MAX - 1), new_float(2.5), new_string("s")};
    for (u32 k = 0; k < std::size(ops); k++) {
        for (const i64 c : constants) {
            for (const Value x : values) {
              for (const char* tail : tails) {
                if (k < 5 && tail != tails[0]) continue;  // JUMP_IF_FALSE only after a comparison
                const std::string reference = std::string("GET_LOCAL0\nGET_LOCAL1\n") + ops[k] + tail;
                const Outcome want = run(reference, {x, imm(c)}, false);
                const char* form = c >= -128 && c <= 127 ? "IMM8" : c >= -32768 && c <= 32767 ? "IMM16" : "IMM32";
                const std::string with_constant =
                    "GET_LOCAL0\n" + std::string(form) + " " + std::to_string(c) + "\n" + ops[k] + tail;
                for (const bool validated : {false, true}) {
                    const Outcome got = run(with_constant, {x}, validated);
                    EXPECT_EQ(got.error, want.error) << with_constant;
                    if (want.error == 0) {
                        EXPECT_EQ(got.stack, want.stack) << with_constant;
                    }
                }
                if (c >= -128 && c <= 127 && k < 5) {
                    const std::string fused = "GET_LOCAL0\nARITH_IMM8 " + std::to_string(k) + ", " + std::to_string(c) +
                                              "\nRETURN_NONE";
                    for (const bool validated : {false, true}) {
                        const Outcome got = run(fused, {x}, validated);
                        EXPECT_EQ(got.error, want.error) << fused;
                        // After a raise what is left on the stack is nobody's to read.
                        if (want.error == 0) {
                            EXPECT_EQ(got.stack, want.stack) << fused;
                        }
                    }
                }
              }
            }
        }
    }
    for (const Value v : values) release_value(v);
}

TEST_F(InterpCopyTest, ElementGroupsGiveWhatTheirInstructionsGiveOneByOne) {
    // An element read (index from a local or from the stack) and what uses the element: a jump
    // on its truth, a comparison with a local or a constant (with its jump, or its result
    // pushed), a store into a local or into an element of an array; also jumps into the middle
    // of such groups. Registers: 0 the container, 1 the index, 2 a value, 3 a target array.
    const char* groups[] = {
        "LINE 5\nGET_LOCAL1\nGET_INDEX_LOCAL 0\nRETURN_NONE",
        "LINE 5\nGET_LOCAL 1\nGET_ARR_LI 0\nRETURN_NONE",
        "LINE 5\nGET_LOCAL1\nGET_ARR_LI 0\nJUMP_IF_TRUE yes\nIMM8 2\nRETURN_NONE\nyes: IMM8 1\nRETURN_NONE",
        "LINE 5\nGET_LOCAL 1\nGET_INDEX_LOCAL 0\nJUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\nRETURN_NONE",
        "LINE 5\nGET_LOCAL1\nGET_INDEX_LOCAL 0\nGET_LOCAL2\nEQUAL\nJUMP_IF_TRUE yes\nIMM8 2\nRETURN_NONE\n"
        "yes: IMM8 1\nRETURN_NONE",
        "LINE 5\nGET_LOCAL1\nGET_INDEX_LOCAL 0\nGET_LOCAL 2\nLESS\nJUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\n"
        "no: IMM8 2\nRETURN_NONE",
        "LINE 5\nGET_LOCAL 1\nGET_ARR_LI 0\nIMM8 3\nGREATER_EQUAL\nRETURN_NONE",
        "LINE 5\nGET_LOCAL1\nGET_ARR_LI 0\nIMM8 -2\nNOT_EQUAL\nJUMP_IF_TRUE yes\nIMM8 2\nRETURN_NONE\n"
        "yes: IMM8 1\nRETURN_NONE",
        "LINE 5\nGET_LOCAL1\nGET_INDEX_LOCAL 0\nGET_LOCAL2\nLESS_EQUAL\nSET_LOCAL2\nGET_LOCAL2\nRETURN_NONE",
        "LINE 5\nGET_LOCAL1\nGET_INDEX_LOCAL 0\nSET_LOCAL2\nGET_LOCAL2\nRETURN_NONE",
        "LINE 5\nGET_LOCAL 1\nGET_INDEX_LOCAL 0\nSET_LOCAL 1\nGET_LOCAL1\nRETURN_NONE",
        "LINE 5\nGET_LOCAL1\nGET_INDEX_LOCAL 0\nSET_ARR_LL 3, 1\nGET_ARR_LL 3, 1\nRETURN_NONE",
        "LINE 5\nGET_LOCAL1\nGET_ARR_LI 0\nSET_ARR_LL 0, 1\nGET_ARR_LL 0, 1\nRETURN_NONE",
        // the index on the stack
        "LINE 5\nGET_LOCAL1\nNEG\nNEG\nGET_INDEX_LOCAL 0\nGET_LOCAL2\nEQUAL\nJUMP_IF_FALSE no\nIMM8 1\n"
        "RETURN_NONE\nno: IMM8 2\nRETURN_NONE",
        "LINE 5\nGET_LOCAL1\nNEG\nNEG\nGET_ARR_LI 0\nJUMP_IF_TRUE yes\nIMM8 2\nRETURN_NONE\nyes: IMM8 1\n"
        "RETURN_NONE",
        "LINE 5\nGET_LOCAL1\nNEG\nNEG\nGET_INDEX_LOCAL 0\nIMM8 0\nGREATER\nRETURN_NONE",
        "LINE 5\nGET_LOCAL1\nNEG\nNEG\nGET_INDEX_LOCAL 0\nSET_LOCAL 2\nGET_LOCAL2\nRETURN_NONE",
        "LINE 5\nGET_LOCAL1\nNEG\nNEG\nGET_ARR_LI 0\nSET_ARR_LL 3, 1\nGET_ARR_LL 3, 1\nRETURN_NONE",
        // jumps onto the element read, the comparison's operand, the comparison, the store
        "LINE 5\nGET_LOCAL1\nJUMP mid\nGET_LOCAL1\nmid: GET_INDEX_LOCAL 0\nGET_LOCAL2\nEQUAL\nJUMP_IF_FALSE no\n"
        "IMM8 1\nRETURN_NONE\nno: IMM8 2\nRETURN_NONE",
        "LINE 5\nIMM8 3\nJUMP operand\nGET_LOCAL1\nGET_INDEX_LOCAL 0\noperand: GET_LOCAL2\nLESS\n"
        "JUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\nRETURN_NONE",
        "LINE 5\nIMM8 3\nGET_LOCAL2\nJUMP cmp\nGET_LOCAL1\nGET_INDEX_LOCAL 0\nGET_LOCAL2\ncmp: GREATER\n"
        "JUMP_IF_FALSE no\nIMM8 1\nRETURN_NONE\nno: IMM8 2\nRETURN_NONE",
        "LINE 5\nIMM8 9\nJUMP store\nGET_LOCAL1\nGET_INDEX_LOCAL 0\nstore: SET_LOCAL2\nGET_LOCAL2\nRETURN_NONE",
    };
    // Fresh registers for every run: stores change the arrays.
    auto items = [](Value a) {
        const Value values[] = {imm(3), imm(0), TRUE_VALUE, FALSE_VALUE, nil_value(), new_float(2.5),
                                new_string("s"), new_boxed_int(i64(1) << 62), imm(-2), 0};
        for (const Value v : values) array_push(a, v, 0);
        return a;
    };
    auto container = [&](u32 kind) -> Value {
        switch (kind) {
        case 0: return items(new_array(16));
        case 1: {  // frozen
            const Value a = items(new_array(16));
            as_cell(a)->flags |= CELL_FROZEN;
            return a;
        }
        case 2: {  // typed
            const Value a = new_typed_array(16);
            for (i64 i = 0; i < 10; i++) array_push(a, imm(i - 3), 0);
            return a;
        }
        case 3: return new_string("abcdefghij");
        default: return imm(5);
        }
    };
    auto index = [](u32 kind) -> Value {
        const i64 ints[] = {0, 1, 2, 4, 5, 6, 7, 8, 9, -1, -11, 10, 12};
        if (kind < std::size(ints)) return imm(ints[kind]);
        if (kind == std::size(ints)) return new_float(1.5);
        if (kind == std::size(ints) + 1) return new_string("1");
        return nil_value();
    };
    auto value = [](u32 kind) -> Value {
        switch (kind) {
        case 0: return imm(3);
        case 1: return new_float(2.5);
        default: return new_string("s");
        }
    };
    auto target = [&](u32 kind) -> Value {
        const Value t = new_array(16);
        for (u32 i = 0; i < 12; i++) array_push(t, imm(100 + i), 0);
        if (kind == 1) as_cell(t)->flags |= CELL_FROZEN;
        return t;
    };
    auto outcome = [&](const char* text, u32 c, u32 i, u32 v, u32 t, bool validated) {
        const std::vector<Value> regs = {container(c), index(i), value(v), target(t)};
        const Outcome o = run(text, regs, validated);
        for (const Value r : regs) release_value(r);
        return o;
    };
    for (const char* text : groups) {
        for (u32 c = 0; c < 5; c++)
            for (u32 i = 0; i < 16; i++)
                for (u32 v = 0; v < 3; v++)
                    for (u32 t = 0; t < 2; t++) {
                        const Outcome plain = outcome(text, c, i, v, t, false);
                        const Outcome copied = outcome(text, c, i, v, t, true);
                        const std::string where =
                            std::string(text) + " / " + std::to_string(c) + " " + std::to_string(i) + " " +
                            std::to_string(v) + " " + std::to_string(t);
                        EXPECT_EQ(copied.error, plain.error) << where;
                        EXPECT_EQ(copied.stack, plain.stack) << where;
                        EXPECT_EQ(copied.line, plain.line) << where;
                    }
    }
}

TEST_F(InterpCopyTest, AJumpIntoAGroupRunsTheRestOfIt) {
    // JUMP lands on the second local read of a two-locals group, then on the operator of a
    // local-and-operator group: the stack top meets the local as the operator says.
    const char* texts[] = {
        "IMM8 10\nJUMP mid\nGET_LOCAL0\nmid: GET_LOCAL1\nSUB\nRETURN_NONE",
        "IMM8 10\nGET_LOCAL1\nJUMP tail\nGET_LOCAL0\ntail: SUB\nRETURN_NONE",
        // onto the store of an operator-and-store group
        "IMM8 7\nJUMP store\nIMM8 3\nIMM8 4\nSUB\nstore: SET_LOCAL0\nGET_LOCAL0\nRETURN_NONE",
        // onto the local read, and onto the second operator, of a constant-local-operator group
        "IMM8 1\nIMM8 2\nJUMP mid\nIMM8 9\nmid: GET_LOCAL1\nMUL\nADD\nRETURN_NONE",
        "IMM8 10\nIMM8 3\nJUMP last\nIMM8 4\nGET_LOCAL1\nMUL\nlast: SUB\nRETURN_NONE",
        "IMM8 1\nJUMP mid\nGET_LOCAL 0\nmid: IMM8 2\nGET_LOCAL1\nMUL\nADD\nRETURN_NONE",
        "IMM8 1\nIMM8 2\nIMM8 3\nJUMP last\nGET_LOCAL 0\nIMM8 2\nGET_LOCAL1\nMUL\nlast: MUL\nADD\nRETURN_NONE",
    };
    const std::vector<Value> regs = {imm(100), imm(3)};
    for (const char* text : texts) {
        const Outcome copied = run(text, regs, true);
        EXPECT_EQ(copied.error, 0u) << text;
        ASSERT_EQ(copied.stack.size(), 1u) << text;
        EXPECT_EQ(copied.stack[0], "int 7") << text;
        same_both_ways(text, regs);
    }
}

TEST_F(InterpCopyTest, RunningLeavesTheChunksOwnCodeAsItWas) {
    const std::string text = "LINE 1\nLINE 2\nGET_LOCAL0\nGET_LOCAL1\nADD\nGET_LOCAL 1\nMUL\nGET_LOCAL0\nARITH_IMM8 0, 1\n"
                             "ADD\nRETURN_NONE";
    Chunk* c = nullptr;
    const Outcome o = run(text, {imm(2), imm(5)}, true, &c);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(o.error, 0u);
    ASSERT_EQ(o.stack.size(), 1u);
    EXPECT_EQ(o.stack[0], "int 38");  // (2 + 5) * 5 + (2 + 1)
    EXPECT_EQ(o.line, 2u);
    Chunk* fresh = assemble(text);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(c->code_length, fresh->code_length);
    EXPECT_EQ(memcmp(c->code, fresh->code, c->code_length), 0);
    for (u32 i = 0; i < c->code_length; i++) EXPECT_LT(c->code[i], 224u) << i;
    // The run went through a copy that holds internal forms (so the comparisons above with
    // the chunk's own code compare two different paths).
    ASSERT_NE(c->run_code, nullptr);
    EXPECT_NE(memcmp(c->code, c->run_code, c->code_length), 0);
}

TEST_F(InterpCopyTest, CodeThatGrewAfterItsCopyRunsAsItIsNow) {
    Chunk* c = nullptr;
    Outcome o = run("GET_LOCAL0\nGET_LOCAL1\nADD\nRETURN_NONE", {imm(2), imm(5)}, true, &c);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(o.stack.size(), 1u);
    EXPECT_EQ(o.stack[0], "int 7");
    // The RETURN_NONE becomes a NEG, and a RETURN_NONE follows: the copy no longer matches.
    c->code[c->code_length - 1] = OP_NEG;
    emit_byte(c, OP_RETURN_NONE);
    CallFrame* f = push_frame(c);
    fiber_->flags = 0;
    set_reg(f, 0, imm(2));
    set_reg(f, 1, imm(5));
    run_interpreter(false);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(pop(), imm(-7));
    clear_registers(f);
}

// A return into a caller of another chunk resumes the caller's code as it is at that moment:
// its copy while that matches (made on the spot when the return is the first entry), its own
// code once code was appended after the copy was made. The caller waits at the ADD of
// GET_LOCAL0 GET_LOCAL1 ADD (inside a group of the copy) with 2 on the stack; the callee
// returns 40.
TEST_F(InterpCopyTest, ReturnsIntoAnotherChunkResumeItsCodeAsItIsNow) {
    const std::string caller_text = "GET_LOCAL0\nGET_LOCAL1\nADD\nRETURN_NONE";
    struct Case {
        const char* what;
        bool validate;
        bool run_before;  // the copy was made by an earlier run
        bool grow;        // then the RETURN_NONE became NEG and a RETURN_NONE was appended
        const char* result;
        bool copy_made;
    };
    const Case cases[] = {
        {"never validated: its own code", false, false, false, "int 42", false},
        {"first entered by the return: copy made then", true, false, false, "int 42", true},
        {"copy made before", true, true, false, "int 42", true},
        {"code grew after its copy: its own code", true, true, true, "int -42", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Chunk* caller = nullptr;
        if (k.run_before) {
            run(caller_text, {imm(1), imm(1)}, true, &caller);
        } else {
            caller = assemble(caller_text);
            if (k.validate) {
                EXPECT_EQ(validate_chunk(caller, 0), 1);
            }
        }
        ASSERT_NE(caller, nullptr);
        if (k.grow) {
            caller->code[caller->code_length - 1] = OP_NEG;
            emit_byte(caller, OP_RETURN_NONE);
        }
        Chunk* callee = assemble("IMM8 40\nRETURN");
        ASSERT_NE(callee, nullptr);
        fiber_->flags = 0;
        fiber_->state = 0;
        fiber_->time_slice = 0;
        CallFrame* f = push_frame(caller);
        f->ip = 2;
        operand_stack.base[operand_stack.depth++] = imm(2);
        push_frame(callee);
        run_interpreter(false);
        EXPECT_EQ(fiber_->frame_count, 0);
        ASSERT_EQ(depth(), 1u);
        EXPECT_EQ(shown(pop()), k.result);
        EXPECT_EQ(caller->run_code != nullptr, k.copy_made);
        reset_fiber();
    }
}

}  // namespace
}  // namespace tarvik::interp_test
