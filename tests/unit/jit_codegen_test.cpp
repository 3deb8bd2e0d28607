// The code generator on hand-written IR: each function is compiled, entered through its
// ms_abi entry as the interpreter enters it, and its result compared with what the
// interpreter's operators give (wrapping integer arithmetic, truncating division, the guarded
// -2^63 / -1, unordered float comparisons false except for !=). Also the limits of the frame
// (spilled int registers, float registers), the IR length bounds and the one-attempt rule,
// the error exits with the codes they raise, the return conversions, and the class check of a
// field store through a register that is not a parameter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "jit/codegen.h"
#include "jit/ir.h"
#include "jit_ir_asm.h"
#include "runtime/bytecode/chunk.h"
#include "runtime/errors/error.h"
#include "runtime/exec/closure.h"
#include "runtime/exec/exception.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/function.h"
#include "runtime/kinds/vartable.h"
#include "runtime/values/settings.h"
#include "test_helpers.h"

using namespace tarvik;
using tarvik::test::CurrentFiber;

namespace {

constexpr i64 I64_MIN = std::numeric_limits<i64>::min();
constexpr i64 I64_MAX = std::numeric_limits<i64>::max();

// A function with the given IR (assembled from text, or raw bytes), declared parameter and
// return types; released with its chunk at the end of the test.
struct Compiled {
    Value function = 0;
    FunctionRecord* rec = nullptr;

    Compiled(const std::vector<u8>& ir, std::vector<u32> params, u32 return_mask) {
        Chunk* chunk = new_chunk();
        jit_asm::put_jit_ir(chunk, ir);
        function = new_function("f", u8(params.size()), chunk);
        rec = function_record(function);
        for (u32 i = 0; i < params.size(); i++) rec->param_masks[i] = params[i];
        rec->return_mask = return_mask;
        rec->flags |= FN_HAS_JIT_IR;
        compute_param_counts(rec);
    }
    static std::vector<u8> text(const std::string& source) {
        jit_asm::Assembly a = jit_asm::assemble(source);
        EXPECT_TRUE(a.ok) << a.error << "\n" << source;
        return a.ir;
    }
    ~Compiled() { release_value(function); }

    bool compile() {
        const u32 saved = settings.jit_enabled;
        settings.jit_enabled = 1;
        jit_compile_if_eligible(function);
        settings.jit_enabled = saved;
        return rec->jit_code != nullptr;
    }
    Value run(std::vector<Value> args) { return rec->jit_code(args.data(), i64(args.size())); }
};

Value int_value(i64 v) { return make_immediate_int(v); }

// Runs `body` as f(a: int, b: int): int and gives the untagged result.
i64 int_op(const std::string& body, i64 a, i64 b) {
    Compiled f(Compiled::text(body), {TYPE_INT, TYPE_INT}, TYPE_INT);
    EXPECT_TRUE(f.compile()) << body;
    if (!f.rec->jit_code) return 0;
    const Value r = f.run({int_value(a), int_value(b)});
    const i64 v = is_immediate_int(r) ? i64(r) >> 2 : is_cell_of(r, TYPE_INT) ? i64(as_cell(r)->word) : -999;
    release_value(r);
    return v;
}

f64 float_result(Value r) {
    EXPECT_TRUE(is_float(r));
    const f64 d = is_float(r) ? float_of(r) : 0.0;
    release_value(r);
    return d;
}

TEST(JitCodegen, IntegerArithmeticMatchesTheInterpreter) {
    struct Case {
        const char* body;
        i64 a, b, expected;
    } cases[] = {
        {"ARITH_II r2, ADD, r0, r1\nRET r2", I64_MAX >> 3, 1, (I64_MAX >> 3) + 1},
        {"ARITH_II r2, ADD, r0, r1\nRET r2", -5, 3, -2},
        {"ARITH_II r2, SUB, r0, r1\nRET r2", 3, 10, -7},
        {"ARITH_II r1, SUB, r0, r1\nRET r1", 3, 10, -7},  // the destination is b's register
        {"ARITH_II r1, ADD, r0, r1\nRET r1", 3, 10, 13},
        {"ARITH_II r2, MUL, r0, r1\nRET r2", -6, 7, -42},
        {"ARITH_II r2, DIV, r0, r1\nRET r2", -7, 2, -3},
        {"ARITH_II r2, MOD, r0, r1\nRET r2", -7, 2, -1},
        {"ARITH_II r2, MOD, r0, r1\nRET r2", 7, -2, 1},
        {"ARITH_II r2, SHL, r0, r1\nRET r2", 3, 64, 3},  // the count is taken modulo 64
        {"ARITH_II r2, SHL, r0, r1\nRET r2", 3, 65, 6},
        {"ARITH_II r2, SHR, r0, r1\nRET r2", -8, 1, -4},
        {"ARITH_II r2, AND, r0, r1\nRET r2", 12, 10, 8},
        {"ARITH_II r2, OR, r0, r1\nRET r2", 12, 10, 14},
        {"ARITH_II r2, XOR, r0, r1\nRET r2", 12, 10, 6},
        {"ARITH_IMM8 r2, SUB, r0, -3\nRET r2", 4, 0, 7},
        {"ARITH_IMM8 r2, MUL, r0, -3\nRET r2", 4, 0, -12},
        {"ARITH_IMM8 r2, DIV, r0, -2\nRET r2", 9, 0, -4},
        {"ARITH_IMM8 r2, MOD, r0, 4\nRET r2", -9, 0, -1},
        {"ARITH_IMM8 r2, SHL, r0, 66\nRET r2", 1, 0, 4},
        {"NEG_I r2, r0\nRET r2", 5, 0, -5},
        {"MULHI r2, r0, r1\nRET r2", I64_MAX >> 3, 16, 0},
        {"FMA r2, r0, r1, r1\nRET r2", 6, 7, 49},
        // Results outside the immediate range come back boxed, with every bit.
        {"ARITH_IMM8 r2, SHL, r0, 62\nRET r2", 1, 0, i64(1) << 62},
        {"ARITH_II r2, MUL, r0, r1\nRET r2", i64(1) << 40, i64(1) << 22, i64(1) << 62},
    };
    CurrentFiber fiber;
    for (const Case& c : cases) EXPECT_EQ(int_op(c.body, c.a, c.b), c.expected) << c.body << " " << c.a << ", " << c.b;
}

TEST(JitCodegen, TheMostNegativeIntDividedByMinusOneDoesNotFault) {
    // -2^63 is built in the function (an argument that large arrives boxed and stays
    // interpreted): / -1 gives itself, % -1 gives 0, as in the interpreter.
    CurrentFiber fiber;
    EXPECT_EQ(int_op("IMM r2, 0x8000000000000000\nARITH_II r3, DIV, r2, r1\nRET r3", 0, -1), I64_MIN);
    EXPECT_EQ(int_op("IMM r2, 0x8000000000000000\nARITH_II r3, MOD, r2, r1\nRET r3", 0, -1), 0);
    EXPECT_EQ(int_op("IMM r2, 0x8000000000000000\nARITH_IMM8 r3, DIV, r2, -1\nRET r3", 0, 0), I64_MIN);
    EXPECT_EQ(int_op("IMM r2, 0x8000000000000000\nNEG_I r3, r2\nRET r3", 0, 0), I64_MIN);
}

TEST(JitCodegen, DivisionByZeroRaisesAndReturnsNil) {
    struct Case {
        const char* body;
        i64 code;
        const char* message;
    } cases[] = {
        {"ARITH_II r2, DIV, r0, r1\nRET r2", ERR_DIV_BY_ZERO, "Division by zero"},
        {"ARITH_II r2, MOD, r0, r1\nRET r2", ERR_MOD_BY_ZERO, "Modulo by zero"},
        {"ARITH_IMM8 r2, DIV, r0, 0\nRET r2", ERR_DIV_BY_ZERO, "Division by zero"},
        {"ARITH_IMM8 r2, MOD, r0, 0\nRET r2", ERR_MOD_BY_ZERO, "Modulo by zero"},
    };
    for (const Case& c : cases) {
        CurrentFiber fiber;
        Compiled f(Compiled::text(c.body), {TYPE_INT, TYPE_INT}, TYPE_INT);
        ASSERT_TRUE(f.compile()) << c.body;
        EXPECT_EQ(f.run({int_value(7), int_value(0)}), nil_value()) << c.body;
        ASSERT_TRUE(fiber.rec->flags & FIBER_RAISED) << c.body;
        const Value e = fiber.rec->pending_exception;
        EXPECT_EQ(exception_code_value(get_member_by_hash(e, HASH_CODE)), c.code) << c.body;
        EXPECT_EQ(tarvik::test::error_text(e), c.message) << c.body;
        tarvik::test::clear_raised(fiber.rec);
    }
    // A float division by a zero of either sign raises as the interpreter's division does, also
    // when the result takes the divisor's register; a NaN or infinite divisor divides.
    struct FloatCase {
        const char* body;
        f64 divisor;
        bool raises;
        f64 expected;
    } float_cases[] = {
        {"ARITH_FF f2, DIV, f0, f1\nRET f2", 0.0, true, 0.0},
        {"ARITH_FF f2, DIV, f0, f1\nRET f2", -0.0, true, 0.0},
        {"ARITH_FF f1, DIV, f0, f1\nRET f1", 0.0, true, 0.0},
        {"FIMM f2, 0.0\nARITH_FF f2, DIV, f0, f2\nRET f2", 5.0, true, 0.0},
        {"ARITH_FF f2, DIV, f0, f1\nRET f2", std::numeric_limits<f64>::infinity(), false, 0.0},
        {"ARITH_FF f2, DIV, f0, f1\nRET f2", 0.5, false, 14.0},
        {"ARITH_FF f1, DIV, f0, f1\nRET f1", -2.0, false, -3.5},
    };
    for (const FloatCase& c : float_cases) {
        CurrentFiber fiber;
        Compiled f(Compiled::text(c.body), {TYPE_FLOAT, TYPE_FLOAT}, TYPE_FLOAT);
        ASSERT_TRUE(f.compile()) << c.body;
        const Value a = new_float(7.0), b = new_float(c.divisor);
        const Value r = f.run({a, b});
        release_value(a);
        release_value(b);
        if (!c.raises) {
            EXPECT_FALSE(fiber.rec->flags & FIBER_RAISED) << c.body << " " << c.divisor;
            EXPECT_EQ(float_result(r), c.expected) << c.body << " " << c.divisor;
            continue;
        }
        EXPECT_EQ(r, nil_value()) << c.body << " " << c.divisor;
        ASSERT_TRUE(fiber.rec->flags & FIBER_RAISED) << c.body << " " << c.divisor;
        const Value e = fiber.rec->pending_exception;
        EXPECT_EQ(exception_code_value(get_member_by_hash(e, HASH_CODE)), ERR_DIV_BY_ZERO) << c.body;
        EXPECT_EQ(tarvik::test::error_text(e), "Division by zero") << c.body;
        tarvik::test::clear_raised(fiber.rec);
    }
    // A NaN divisor is no zero: the quotient is NaN.
    CurrentFiber fiber;
    Compiled f(Compiled::text("ARITH_FF f2, DIV, f0, f1\nRET f2"), {TYPE_FLOAT, TYPE_FLOAT}, TYPE_FLOAT);
    ASSERT_TRUE(f.compile());
    const Value a = new_float(7.0), b = new_float(std::nan(""));
    EXPECT_TRUE(std::isnan(float_result(f.run({a, b}))));
    EXPECT_FALSE(fiber.rec->flags & FIBER_RAISED);
    release_value(a);
    release_value(b);
}

// f(x: float, y: float): int gives 1 when `x cc y` holds (the body of the condition runs).
i64 float_condition(const char* cc, f64 x, f64 y) {
    const std::string body = std::string("IMM8 r2, 0\nFCMP_JUMP f0, f1, ") + cc + ", done\nIMM8 r2, 1\ndone:\nRET r2";
    Compiled f(Compiled::text(body), {TYPE_FLOAT, TYPE_FLOAT}, TYPE_INT);
    EXPECT_TRUE(f.compile()) << body;
    if (!f.rec->jit_code) return -1;
    const Value a = new_float(x), b = new_float(y);
    const Value r = f.run({a, b});
    release_value(a);
    release_value(b);
    return i64(r) >> 2;
}

TEST(JitCodegen, FloatComparisonsAnswerAsTheInterpreterWithNaN) {
    const f64 nan = std::nan("");
    const char* conditions[] = {"EQ", "NEQ", "LT", "GT", "LE", "GE"};
    const f64 pairs[][2] = {{1.0, 2.0}, {2.0, 1.0}, {1.0, 1.0}, {nan, 1.0}, {1.0, nan}, {nan, nan}, {-0.0, 0.0}};
    CurrentFiber fiber;
    for (const auto& p : pairs) {
        const f64 x = p[0], y = p[1];
        const bool expected[] = {x == y, x != y, x < y, x > y, x <= y, x >= y};
        for (u32 i = 0; i < 6; i++)
            EXPECT_EQ(float_condition(conditions[i], x, y), expected[i] ? 1 : 0) << x << " " << conditions[i] << " " << y;
    }
}

TEST(JitCodegen, FloatArithmeticAndConversions) {
    CurrentFiber fiber;
    struct Case {
        const char* body;
        f64 a, b, expected;
    } cases[] = {
        {"ARITH_FF f2, SUB, f0, f1\nRET f2", 1.5, 4.0, -2.5},
        {"ARITH_FF f1, SUB, f0, f1\nRET f1", 1.5, 4.0, -2.5},  // the destination is b's register
        {"ARITH_FF f1, DIV, f0, f1\nRET f1", 1.0, 4.0, 0.25},
        {"ARITH_FF f1, ADD, f0, f1\nRET f1", 1.0, 4.0, 5.0},
        {"ARITH_FF f2, MUL, f0, f1\nRET f2", 1.5, 4.0, 6.0},
        {"FFMA f2, f0, f1, f1\nRET f2", 3.0, 0.5, 2.0},
        {"NEG_F f2, f0\nRET f2", 2.0, 0.0, -2.0},
        {"FIMM f2, 2.5\nARITH_FF f3, MUL, f2, f0\nRET f3", 2.0, 0.0, 5.0},
    };
    for (const Case& c : cases) {
        Compiled f(Compiled::text(c.body), {TYPE_FLOAT, TYPE_FLOAT}, TYPE_FLOAT);
        ASSERT_TRUE(f.compile()) << c.body;
        const Value a = new_float(c.a), b = new_float(c.b);
        EXPECT_EQ(float_result(f.run({a, b})), c.expected) << c.body;
        release_value(a);
        release_value(b);
    }
    // NEG_F flips the sign as the interpreter negates: +0.0 gives -0.0 and -0.0 gives +0.0.
    Compiled neg(Compiled::text("NEG_F f1, f0\nRET f1"), {TYPE_FLOAT}, TYPE_FLOAT);
    ASSERT_TRUE(neg.compile());
    for (const f64 in : {0.0, -0.0, 2.5, -1e300}) {
        const Value v = new_float(in);
        const f64 out = float_result(neg.run({v}));
        EXPECT_EQ(std::signbit(out), !std::signbit(in)) << in;
        EXPECT_EQ(out, -in) << in;
        release_value(v);
    }
    // F2I truncates toward zero; NaN and out-of-range values give -2^63.
    const struct {
        f64 in;
        i64 out;
    } truncations[] = {{2.9, 2}, {-2.9, -2}, {std::nan(""), I64_MIN}, {1e300, I64_MIN}};
    Compiled f2i(Compiled::text("F2I r1, f0\nRET r1"), {TYPE_FLOAT}, TYPE_INT);
    ASSERT_TRUE(f2i.compile());
    for (const auto& t : truncations) {
        const Value a = new_float(t.in);
        const Value r = f2i.run({a});
        const i64 got = is_immediate_int(r) ? i64(r) >> 2 : i64(as_cell(r)->word);
        EXPECT_EQ(got, t.out) << t.in;
        release_value(r);
        release_value(a);
    }
}

TEST(JitCodegen, ReturnsConvertByTheDeclaredType) {
    CurrentFiber fiber;
    struct Case {
        u32 mask;
        i64 register_value;
        Value expected;
    } cases[] = {
        {TYPE_BOOL, 1, Value(6)},
        {TYPE_BOOL, 0, Value(2)},
        {TYPE_CHAR, 65, Value((65 << 2) | 3)},
        {TYPE_INT, -3, make_immediate_int(-3)},
    };
    for (const Case& c : cases) {
        Compiled f(Compiled::text("IMM r0, " + std::to_string(c.register_value) + "\nRET r0"), {}, c.mask);
        ASSERT_TRUE(f.compile());
        EXPECT_EQ(f.run({}), c.expected) << c.mask << " " << c.register_value;
    }
    Compiled nil_return(Compiled::text("RET_NIL"), {}, TYPE_INT);
    ASSERT_TRUE(nil_return.compile());
    EXPECT_EQ(nil_return.run({}), nil_value());
    // A body that jumps to its end returns nil.
    Compiled falls_off(Compiled::text("IMM8 r1, 1\nCMP_JUMP r0, r1, EQ, end\nRET r0\nend:"), {TYPE_INT}, TYPE_INT);
    ASSERT_TRUE(falls_off.compile());
    EXPECT_EQ(falls_off.run({int_value(5)}), nil_value());
    EXPECT_EQ(falls_off.run({int_value(1)}), make_immediate_int(1));
    // A float result is a new cell the caller owns.
    Compiled boxed(Compiled::text("FIMM f0, 1.25\nRET f0"), {}, TYPE_FLOAT);
    ASSERT_TRUE(boxed.compile());
    const Value r = boxed.run({});
    ASSERT_TRUE(is_float(r));
    EXPECT_EQ(as_cell(r)->ref_count, 1u);
    release_value(r);
}

// A loop over registers r0..r(n-1): each set to its number, then summed into r0, so every
// register (host or spilled) is written and read.
std::string all_registers(u32 n, bool calls) {
    std::string s;
    // Each value written twice (IMM, then an add of 0), so it is no constant the code could use
    // as an immediate instead of a register.
    for (u32 r = 1; r < n; r++)
        s += "IMM r" + std::to_string(r) + ", " + std::to_string(r) + "\nARITH_IMM8 r" + std::to_string(r) + ", ADD, r" +
             std::to_string(r) + ", 0\n";
    for (u32 r = 1; r < n; r++) s += "ARITH_II r0, ADD, r0, r" + std::to_string(r) + "\n";
    if (calls) s += "CALL_BUILTIN_I r1, r1, 22\n";  // an intrinsic call makes the function call out
    return s + "RET r0";
}

TEST(JitCodegen, RegisterLimitsOfTheFrame) {
    CurrentFiber fiber;
    struct Case {
        u32 registers;
        bool calls;
        bool compiles;
    } cases[] = {
        {37, true, true}, {38, true, false},   // 5 host registers + 32 spill slots
        {42, false, true}, {43, false, false},  // 10 host registers + 32 spill slots
        {6, false, true}, {3, true, true},
    };
    for (const Case& c : cases) {
        Compiled f(Compiled::text(all_registers(c.registers, c.calls)), {TYPE_INT}, TYPE_INT);
        EXPECT_EQ(f.compile(), c.compiles) << c.registers << (c.calls ? " with calls" : " leaf");
        if (!f.rec->jit_code) continue;
        const i64 expected = 100 + i64(c.registers) * (c.registers - 1) / 2;
        EXPECT_EQ(f.run({int_value(100)}), make_immediate_int(expected)) << c.registers;
    }
    // Float registers are never spilled: a function compiles while the float values it holds at
    // one time fit the vector registers of its map (8 when it calls out, 12 when it does not),
    // whatever numbers the IR gives them. (Each value is doubled once, so it is no constant the
    // code could read from memory instead of a register.)
    struct FloatCase {
        u32 live;   // float values all held at once
        u32 first;  // the IR number of the first of them
        bool calls;
        bool compiles;
    } floats[] = {{8, 0, true, true}, {9, 0, true, false}, {12, 0, false, true}, {13, 0, false, false},
                  {8, 40, true, true}, {12, 50, false, true}, {13, 50, false, false}};
    for (const FloatCase& c : floats) {
        std::string body;
        auto f_reg = [&](u32 i) { return "f" + std::to_string(c.first + i); };
        for (u32 i = 0; i < c.live; i++)
            body += "FIMM " + f_reg(i) + ", " + std::to_string(i + 1) + ".0\nARITH_FF " + f_reg(i) + ", ADD, " + f_reg(i) +
                    ", " + f_reg(i) + "\n";
        for (u32 i = 1; i < c.live; i++) body += "ARITH_FF " + f_reg(0) + ", ADD, " + f_reg(0) + ", " + f_reg(i) + "\n";
        if (c.calls) body += "CALL_BUILTIN " + f_reg(0) + ", " + f_reg(0) + ", 9\n";  // floor: calls out
        body += "RET " + f_reg(0);
        Compiled f(Compiled::text(body), {}, TYPE_FLOAT);
        EXPECT_EQ(f.compile(), c.compiles) << c.live << " float values from f" << c.first;
        if (f.rec->jit_code) {
            EXPECT_EQ(float_result(f.run({})), f64(c.live * (c.live + 1))) << c.live;
        }
    }
    // Many float registers in sequence, each dead before the next is written, fit one map.
    std::string chain = "FIMM f0, 1.0\n";
    for (u32 i = 1; i < 30; i++)
        chain += "ARITH_FF f" + std::to_string(i) + ", ADD, f" + std::to_string(i - 1) + ", f" + std::to_string(i - 1) + "\n";
    chain += "CALL_BUILTIN f29, f29, 9\nRET f29";
    Compiled doubling(Compiled::text(chain), {}, TYPE_FLOAT);
    ASSERT_TRUE(doubling.compile());
    EXPECT_EQ(float_result(doubling.run({})), std::ldexp(1.0, 29));
}

// Float registers share vector registers only while their values never coexist: a value read
// only by the return, or only after a call, or again on the next turn of a loop, keeps its own
// register across the short-lived values written in between.
TEST(JitCodegen, SharedVectorRegistersKeepLiveValues) {
    CurrentFiber fiber;
    // Fourteen short-lived values: more than either map holds, so they must share.
    std::string temporaries;
    for (u32 i = 0; i < 14; i++) {
        const std::string t = "f" + std::to_string(10 + i);
        temporaries += "FIMM " + t + ", " + std::to_string(i) + ".5\nARITH_FF " + t + ", MUL, " + t + ", " + t + "\n";
    }
    struct Case {
        const char* what;
        std::string body;
        f64 expected;  // with x = 3.0, y = 0.25
    } cases[] = {
        {"a parameter read only by the return", temporaries + "RET f0", 3.0},
        {"the second parameter read only by the return", temporaries + "RET f1", 0.25},
        {"a parameter read by the return after a call", temporaries + "CALL_BUILTIN f9, f1, 9\nRET f0", 3.0},
        {"a value written before the temporaries, returned after them",
         "ARITH_FF f5, ADD, f0, f1\n" + temporaries + "RET f5", 3.25},
        {"a sum carried round a loop",
         "FIMM f5, 0.0\nIMM8 r2, 0\nIMM8 r3, 3\ntop:\n" + temporaries +
             "ARITH_FF f5, ADD, f5, f0\nARITH_IMM8 r2, ADD, r2, 1\nCMP_LOOP r2, r3, LT, top\nRET f5",
         9.0},
        {"a value carried round a loop through a copy",
         "IMM8 r2, 0\nIMM8 r3, 2\nFIMM f5, 0.0\ntop:\nFMOV f6, f5\n" + temporaries +
             "ARITH_FF f5, ADD, f6, f1\nARITH_IMM8 r2, ADD, r2, 1\nCMP_LOOP r2, r3, LT, top\nRET f5",
         0.5},
    };
    for (const Case& c : cases) {
        Compiled f(Compiled::text(c.body), {TYPE_FLOAT, TYPE_FLOAT}, TYPE_FLOAT);
        ASSERT_TRUE(f.compile()) << c.what;
        const Value a = new_float(3.0), b = new_float(0.25);
        EXPECT_EQ(float_result(f.run({a, b})), c.expected) << c.what;
        release_value(a);
        release_value(b);
    }
}

// A float or value field store through a register that is not a parameter (no guard at the
// entry covers it) checks the instance's class: the slot is the named class's, and another
// class's instance would have a different field there. The store raises instead of writing
// Other's second field; an instance of the class itself is stored into.
TEST(JitCodegen, FieldStoresThroughOtherRegistersCheckTheClass) {
    CurrentFiber fiber;
    // The classes are globals of the root table, where the function's names resolve.
    const bool made_root = root_globals == nullptr;
    if (made_root) root_globals = var_table_new(nullptr);
    auto make_class = [](const char* name, const char* first, const char* second) {
        const Value c = new_class();
        class_record(c)->name = new_string(name);
        class_set_member(c, name_hash_const(first), MEMBER_FIELD, new_float(1.0), new_string(first));
        class_set_member(c, name_hash_const(second), MEMBER_FIELD, new_float(2.0), new_string(second));
        var_table_define(root_globals, name_hash_const(name), c);
        return c;
    };
    const Value cell = make_class("JitStoreCell", "v", "f");    // f is the second field
    const Value other = make_class("JitStoreOther", "f", "a");  // f is the first
    char hashes[80];
    snprintf(hashes, sizeof hashes, "0x%llx, 0x%llx", (unsigned long long)name_hash_const("JitStoreCell"),
             (unsigned long long)name_hash_const("f"));
    char new_cell[40];
    snprintf(new_cell, sizeof new_cell, "NEW r2, 0x%llx\n", (unsigned long long)name_hash_const("JitStoreCell"));
    // the float store, and the store of a value (a new JitStoreCell instance)
    const std::string cases[] = {"FIMM f2, 2.25\nSTORE_OBJ_F r1, f2, ", std::string(new_cell) + "STORE_OBJ_BOX r1, r2, "};
    for (const std::string& store : cases) {
        // f(x: instance): r1 = x, then x.f = value through r1.
        const std::string body = "MOV r1, r0\n" + store + hashes + "\nIMM8 r3, 0\nRET r3";
        Compiled f(Compiled::text(body), {TYPE_INSTANCE}, TYPE_INT);
        ASSERT_TRUE(f.compile()) << body;
        const Value o = new_instance(other);
        EXPECT_EQ(f.run({o}), nil_value()) << body;
        ASSERT_TRUE(fiber.rec->flags & FIBER_RAISED) << body;
        tarvik::test::clear_raised(fiber.rec);
        EXPECT_EQ(float_of(instance_record(o)->fields[0]), 1.0) << body;
        EXPECT_EQ(float_of(instance_record(o)->fields[1]), 2.0) << body;
        release_value(o);
        const Value c = new_instance(cell);
        EXPECT_EQ(f.run({c}), make_immediate_int(0)) << body;
        EXPECT_FALSE(fiber.rec->flags & FIBER_RAISED) << body;
        const Value stored = instance_record(c)->fields[1];
        if (is_float(stored)) EXPECT_EQ(float_of(stored), 2.25) << body;
        else EXPECT_TRUE(is_instance(stored) && instance_record(stored)->class_value == cell) << body;
        EXPECT_EQ(float_of(instance_record(c)->fields[0]), 1.0) << body;
        release_value(c);
    }
    if (made_root) {
        var_table_free(root_globals);
        root_globals = nullptr;
    } else {
        var_table_define(root_globals, name_hash_const("JitStoreCell"), nil_value());
        var_table_define(root_globals, name_hash_const("JitStoreOther"), nil_value());
    }
}

TEST(JitCodegen, LengthBoundsAndTheOneAttemptRule) {
    CurrentFiber fiber;
    for (u32 length : {4096u, 4097u}) {
        std::vector<u8> ir(length - 2, IR_NOP);
        ir.push_back(IR_RET);
        ir.push_back(0);
        Compiled f(ir, {TYPE_INT}, TYPE_INT);
        EXPECT_EQ(f.compile(), length == 4096) << length;
    }
    // A refused function is tried once: FN_JIT_TRIED stays, no code appears later.
    Compiled pow(Compiled::text("ARITH_II r1, POW, r0, r0\nRET r1"), {TYPE_INT}, TYPE_INT);
    EXPECT_FALSE(pow.compile());
    EXPECT_TRUE(pow.rec->flags & FN_JIT_TRIED);
    EXPECT_FALSE(pow.compile());
    // Nothing compiles with the JIT switched off.
    Compiled off(Compiled::text("RET r0"), {TYPE_INT}, TYPE_INT);
    jit_compile_if_eligible(off.function);
    EXPECT_EQ(off.rec->jit_code, nullptr);
    EXPECT_FALSE(off.rec->flags & FN_JIT_TRIED);
}

// Compiled code, its JIT record and its class guards belong to the one record that was
// compiled. A closure copies the record of its prototype but none of these: freeing closures
// releases nothing of the prototype's code, and the closures run interpreted.
TEST(JitCodegen, ClosuresOfACompiledFunctionOwnNoneOfItsCode) {
    CurrentFiber fiber;
    Compiled f(Compiled::text("ARITH_II r2, ADD, r0, r1\nRET r2"), {TYPE_INT, TYPE_INT}, TYPE_INT);
    ASSERT_TRUE(f.compile());
    for (int round = 0; round < 3; round++) {
        const Value a = new_closure(f.function, nullptr);
        const Value b = new_closure(f.function, nullptr);
        ASSERT_TRUE(is_function(a) && is_function(b));
        for (Value c : {a, b}) {
            const FunctionRecord* r = function_record(c);
            EXPECT_EQ(r->jit_code, nullptr);
            EXPECT_EQ(r->jit_info, nullptr);
            EXPECT_EQ(r->jit_class_guards, nullptr);
            EXPECT_EQ(r->jit_code_size, 0u);
            EXPECT_TRUE(r->flags & FN_JIT_TRIED);  // and never compiled on its own
            EXPECT_TRUE(r->flags & FN_CLOSURE);
        }
        release_value(a);
        EXPECT_NE(f.rec->jit_code, nullptr);
        EXPECT_EQ(i64(f.run({int_value(20), int_value(22)})) >> 2, 42);
        release_value(b);
    }
    EXPECT_EQ(i64(f.run({int_value(1), int_value(2)})) >> 2, 3);
}

TEST(JitCodegen, MalformedOrInconsistentIrIsRefused) {
    CurrentFiber fiber;
    const std::vector<std::vector<u8>> bodies = {
        {IR_JUMP, 0x40, 0x00, IR_RET, 0},                  // a jump past the end
        {76, IR_RET, 0},                                   // an opcode above 75
        {IR_LOAD_ARR, 1, 0, 0, IR_RET, 1},                 // an int register read as an array
        {IR_CMP_JUMP, 0, 0, 9, 0, 0, IR_RET, 0},           // a condition above 5
        {IR_LOAD_THIS_I, 1, 1, 2, 3, 4, 5, 6, 7, 8, IR_RET, 1},  // a receiver in a plain function
    };
    for (const auto& ir : bodies) {
        Compiled f(ir, {TYPE_INT}, TYPE_INT);
        EXPECT_FALSE(f.compile()) << int(ir[0]);
    }
}

// Register r of the int file and register r of the float file are two registers: writing one
// leaves the other, and each read takes its own file.
TEST(JitCodegen, TheTwoRegisterFilesAreApart) {
    CurrentFiber fiber;
    Compiled both(Compiled::text("IMM8 r2, 7\nFIMM f2, 2.0\nI2F f3, r2\nARITH_FF f4, ADD, f3, f2\nRET f4"),
                  {TYPE_FLOAT, TYPE_FLOAT}, TYPE_FLOAT);
    ASSERT_TRUE(both.compile());
    EXPECT_EQ(float_result(both.run({new_float(1.0), new_float(2.0)})), 9.0);
    // A float parameter arrives in the float file: its int register keeps the int written there.
    Compiled param(Compiled::text("IMM8 r1, 5\nI2F f3, r1\nARITH_FF f4, ADD, f3, f1\nRET f4"), {TYPE_FLOAT, TYPE_FLOAT},
                   TYPE_FLOAT);
    ASSERT_TRUE(param.compile());
    EXPECT_EQ(float_result(param.run({new_float(1.0), new_float(0.5)})), 5.5);
}

// A tested comparison (IMM8 t, 0; CMP_JUMP a, b; IMM8 t, 1; IMM8 z, 0; CMP_JUMP t, z, NEQ) is
// translated as one compare and branch, which sets t around the compare: where t is itself a
// compare operand the rows are translated one by one, and give what they mean. Each body
// returns t + 120 or 100 as the rows say; t is a, b, or neither, and the test jumps over a
// lone JUMP (the `if (c) break;` form) or to its target.
TEST(JitCodegen, AFusedCompareOverItsOwnTestedRegisterGivesWhatTheRowsMean) {
    CurrentFiber fiber;
    struct Case {
        const char* compare;  // the first compare
        const char* jump;     // the tested jump's target: over the JUMP, or l3
        i64 expected;
    } cases[] = {
        {"CMP_JUMP r5, r7, LT, l1", "l2", 121},  // 0 < 1: t is set to 1
        {"CMP_JUMP r7, r5, GT, l1", "l2", 121},
        {"CMP_JUMP r5, r7, GT, l1", "l2", 100},  // 0 > 1 is false: t stays 0
        {"CMP_JUMP r6, r7, LT, l1", "l2", 121},  // t is no operand: fused
        {"CMP_JUMP r5, r7, LT, l1", "l3", 121},
        {"CMP_JUMP r5, r7, GT, l1", "l3", 120},
    };
    for (const Case& k : cases) {
        const std::string body = std::string("IMM8 r7, 1\nIMM8 r6, 0\nIMM8 r5, 0\n") + k.compare +
                                 "\nIMM8 r5, 1\nl1: IMM8 r8, 0\nCMP_JUMP r5, r8, NEQ, " + k.jump +
                                 "\nJUMP l3\nl2: IMM8 r2, 100\nRET r2\nl3: ARITH_IMM8 r2, ADD, r5, 120\nRET r2";
        EXPECT_EQ(int_op(body, 0, 0), k.expected) << body;
    }
}

}  // namespace

// A loop that keeps what it tested of a float field (the field holds a float cell) or the
// field's value in a register, and straight code that tested the field in an earlier load:
// runtime code run by a slow store puts an int into the field, and the next read raises 22
// "Type mismatch" as any compiled read of an int field declared float does, through the
// instances a loop shares (p and q may be one), through one alone, and in straight code. A
// read that trusted the earlier test would take the int for a cell pointer.
TEST(JitCodegen, ALoopSeesAFieldChangedByRuntimeCode) {
    const std::string exe = test::tarvikvm_path();
    if (exe.empty()) GTEST_SKIP() << "tarvikvm is not built next to the tests";
    const std::string src = std::string(testing::TempDir()) + "/loop_fields_" + std::to_string(getpid()) + ".tvs";
    {
        FILE* f = fopen(src.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("global victim = nil;\n"
              "class Swap { let armed: int = 1; fn Destructor() { setX(victim, 7); } }\n"
              "class P { let x: float = 0.0; let y: float = 0.0; }\n"
              // b has the slot number of P.y: a loop storing it keeps nothing of any field y.
              "class Q { let a: int = 0; let b: int = 0; }\n"
              "fn setX(o, v) { o.x = v; return 0; }\n"
              "fn setY(o, v) { o.y = v; return 0; }\n"
              "fn shared(p: P, q: P, r: P, t: Q, n: int): float {\n"
              "    let s = 0.0;\n"
              "    for (let i = 0; i < n; i++) { s += p.x + q.x; r.y = 1.0; t.b += 1; }\n"
              "    return s;\n}\n"
              "fn single(p: P, r: P, t: Q, n: int): float {\n"
              "    let s = 0.0;\n"
              "    for (let i = 0; i < n; i++) { s += p.x; r.y = 1.0; t.b += 1; }\n"
              "    return s;\n}\n"
              // Straight code: the library call ends the register holding p.x, not the test.
              "fn straight(p: P, r: P): float {\n"
              "    let a = p.x;\n    let b = Math.Pow(a, 1.0);\n    r.y = 1.0;\n    return p.x + b;\n}\n"
              "fn Main() {\n"
              "    for (let k = 0; k < 3; k++) {\n"
              "        let p = new P();\n        let r = new P();\n        p.x = 0.5;\n"
              "        victim = p;\n        setY(r, new Swap());\n"
              "        try {\n"
              "            Console.WriteLine(k == 0   ? shared(p, new P(), r, new Q(), 3)\n"
              "                              : k == 1 ? single(p, r, new Q(), 3) : straight(p, r));\n"
              "        } catch (e) {\n            Console.WriteLine(\"error \", e.Code);\n        }\n"
              "    }\n    return 0;\n}\n",
              f);
        fclose(f);
    }
    const test::ChildRun compiled = test::run_child("'" + exe + "' --jit '" + src + "' 2>&1");
    EXPECT_EQ(compiled.status, 0) << compiled.out;
    EXPECT_EQ(compiled.out, "error 22\nerror 22\nerror 22\n");
    // The interpreter reads the int.
    const test::ChildRun interpreted = test::run_child("'" + exe + "' '" + src + "' 2>&1");
    EXPECT_EQ(interpreted.out, "14.5\n14.5\n7.5\n");
    remove(src.c_str());
}
