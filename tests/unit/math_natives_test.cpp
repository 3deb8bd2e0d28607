// The Math and Random modules through their registry rows: the entry order, flags,
// signatures and constant cells; every libm-based native against glibc's results; the edge
// tables of the scalar, integer and aggregate natives; statistics against Python's
// statistics module; matrices and vectors; the system-random natives; and seeded generators
// made by Random.New with their four methods.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "runtime/errors/error.h"
#include "lib/mathcrypto/random_pcg32.h"
#include "runtime/semantics/compare.h"
#include "runtime/native_api.h"
#include "math_expected.h"
#include "tests/unit/test_helpers.h"

using namespace tarvik;
using namespace math_expected;

namespace {

using test::make::I;
using test::make::F;
using test::make::A;
using test::make::T;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr i64 I64_MAX = std::numeric_limits<i64>::max();
constexpr i64 I64_MIN = std::numeric_limits<i64>::min();

// ---- Values in and out ----------------------------------------------------------------------

// Arguments owned by a test case and released at its end.
class Args {
public:
    Args() = default;
    Args(std::initializer_list<Value> values) : values_(values) {}
    ~Args() {
        for (Value v : values_) release_value(v);
    }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    Value* data() { return values_.data(); }
    u32 size() const { return u32(values_.size()); }
    Value operator[](size_t i) const { return values_[i]; }

private:
    std::vector<Value> values_;
};

Value N() { return nil_value(); }

NativeEntry* math_entry(const char* name) {
    const i32 f = find_builtin_function(MODULE_NUMBER_MATH, name);
    EXPECT_GE(f, 0) << name;
    return builtin_entry(MODULE_NUMBER_MATH, u32(f));
}

// Calls Math.<name> with the arguments; the result is owned by the caller.
Value call(const char* name, Args& args) {
    NativeEntry* e = math_entry(name);
    return native_function(e)(args.data(), args.size());
}

// A result released at the end of the scope.
class Result {
public:
    explicit Result(Value v) : v_(v) {}
    ~Result() { release_value(v_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Value get() const { return v_; }

private:
    Value v_;
};

Result run(const char* name, std::initializer_list<Value> values) {
    Args args(values);
    return Result(call(name, args));
}

::testing::AssertionResult is_float_bits(Value v, uint64_t bits) {
    if (!is_float(v)) return ::testing::AssertionFailure() << "not a float: " << type_name_of(v);
    const double got = float_of(v), want = std::bit_cast<double>(bits);
    if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
    if (std::bit_cast<uint64_t>(got) == bits) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}
::testing::AssertionResult is_float_value(Value v, double want) {
    return is_float_bits(v, std::bit_cast<uint64_t>(want));
}
::testing::AssertionResult is_int_value(Value v, i64 want) {
    if (!is_int(v)) return ::testing::AssertionFailure() << "not an int: " << type_name_of(v);
    if (int_of(v) != want) return ::testing::AssertionFailure() << "got " << int_of(v) << ", want " << want;
    return ::testing::AssertionSuccess();
}
::testing::AssertionResult is_bool_value(Value v, bool want) {
    if (v != TRUE_VALUE && v != FALSE_VALUE) return ::testing::AssertionFailure() << "not a bool";
    if ((v == TRUE_VALUE) != want) return ::testing::AssertionFailure() << "got " << (v == TRUE_VALUE);
    return ::testing::AssertionSuccess();
}

// A typed row's doubles.
std::vector<double> typed_row(Value v) {
    EXPECT_TRUE(is_typed_array(v));
    if (!is_typed_array(v)) return {};
    const double* d = typed_array_items(v);
    return std::vector<double>(d, d + array_count(v));
}

// A result matrix: a value array of typed rows.
std::vector<std::vector<double>> matrix_of(Value v) {
    EXPECT_TRUE(is_array(v) && !is_typed_array(v));
    if (!is_array(v) || is_typed_array(v)) return {};
    std::vector<std::vector<double>> rows;
    for (u32 i = 0; i < array_count(v); i++) rows.push_back(typed_row(array_items(v)[i]));
    return rows;
}

using Rows = std::vector<std::vector<double>>;

}  // namespace

// ---- Registry rows --------------------------------------------------------------------------

TEST(MathRegistry, EntryNamesInOrder) {
    static const char* const NAMES[149] = {
        "Abs", "AbsF", "Max", "Min", "MaxF", "MinF", "Sqrt", "Floor", "Ceil", "Round", "Clamp", "Sign",
        "Sin", "Cos", "Tan", "Log", "Log10", "Log2", "IEEERemainder", "Log1p", "Expm1", "Exp", "Deg",
        "Rad", "Random", "RandomInt", "Csc", "Sec", "Atan", "Sinh", "Cosh", "Tanh", "Sech", "Csch",
        "Asin", "Acos", "Asinh", "Acosh", "Atanh", "Atan2", "Pow", "Mean", "Median", "Mode",
        "Variance", "Stddev", "LogBase", "Cbrt", "Trunc", "CopySign", "IsNaN", "Cot", "Acot", "Acoth",
        "IsFinite", "IsInteger", "IsEven", "IsOdd", "IsPositive", "IsNegative", "RandBool",
        "RandFloat", "RandChoice", "Hypot", "Distance", "Lerp", "RandomNormal", "Clamp01",
        "Factorial", "Permutation", "IsClose", "Combination", "Fract", "Wrap", "MatAdd", "MatSub",
        "MatTranspose", "MatMul", "MatIdentity", "MatDet", "MatInverse", "MatApply", "MatRotate2D",
        "MatScale2D", "MatTranslate2D", "VecAdd", "VecSub", "VecDot", "VecScale", "VecDistance",
        "VecLength", "VecNormalize", "BitCount", "LeadingZeros", "TrailingZeros", "BitLength", "Gcd",
        "Lcm", "RoundTo", "Mod", "Sum", "Product", "MinOf", "MaxOf", "Gamma", "LnGamma", "Erf", "Erfc",
        "Beta", "LnBeta", "Digamma", "GammaP", "GammaQ", "BetaInc", "PI", "TAU", "E", "Infinity", "NaN",
        "Int8Min", "Int8Max", "Int16Min", "Int16Max", "Int32Min", "Int32Max", "Int64Min", "Int64Max",
        "IntMin", "IntMax", "UInt8Min", "UInt8Max", "UInt16Min", "UInt16Max", "UInt32Min",
        "UInt32Max", "UInt64Min", "UInt64Max", "Float32Min", "Float32Max", "Float32Epsilon",
        "Float64Min", "Float64Max", "Float64Epsilon", "FloatMin", "FloatMax", "FloatEpsilon",
        "Float32Lowest", "Float64Lowest", "FloatLowest",
    };
    const NativeModule* m = builtin_module(MODULE_NUMBER_MATH);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->count, 149);
    EXPECT_STREQ(m->name, "Math");
    for (u32 i = 0; i < 149; i++) {
        EXPECT_STREQ(m->names[i], NAMES[i]) << i;
        EXPECT_EQ(find_builtin_function(MODULE_NUMBER_MATH, NAMES[i]), i32(i));
    }
    // The operand pairs that bytecode carries.
    EXPECT_EQ(find_builtin_function(6, "Sin"), 12);
    EXPECT_EQ(find_builtin_function(6, "Random"), 24);
    EXPECT_EQ(find_builtin_function(6, "IsClose"), 70);
    EXPECT_EQ(find_builtin_function(6, "PI"), 114);
    EXPECT_EQ(find_builtin_module("Random"), 37);
    EXPECT_EQ(find_builtin_function(37, "New"), 0);
}

// Every native's flag word, argument counts and signature, grouped by shape.
TEST(MathRegistry, NativeShapes) {
    constexpr u32 NUM = 0xC, INT = 0x8, FLT = 0x4, BOOL = 0x80, ARR = 0x40, FA = 0x44;
    struct Shape {
        u32 flags, required, optional;
        std::vector<u32> masks;  // result, then the parameters
        std::vector<int> entries;
    };
    const Shape shapes[] = {
        // Round (9) is declared with the float it returns.
        {0x82, 1, 0, {FLT, NUM}, {1, 6, 9, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22, 23, 26, 27, 28, 29, 30,
                                  31, 32, 33, 34, 35, 36, 37, 38, 47, 48, 51, 52, 53, 67, 72, 104, 105,
                                  106, 107, 110}},
        {0x82, 1, 0, {INT, NUM}, {0, 7, 8, 11, 68, 92, 93, 94, 95}},
        {0x82, 1, 0, {BOOL, NUM}, {50, 54, 55, 56, 57, 58, 59}},
        {0x82, 2, 0, {INT, NUM, NUM}, {2, 3, 69, 71, 96, 97}},
        {0x82, 2, 0, {FLT, NUM, NUM}, {4, 5, 18, 39, 40, 46, 49, 63, 98, 108, 109, 111, 112}},
        {0x82, 2, 0, {NUM, NUM, NUM}, {99}},
        {0x82, 3, 0, {FLT, NUM, NUM, NUM}, {10, 65, 73, 113}},
        {0x82, 4, 0, {FLT, NUM, NUM, NUM, NUM}, {64}},
        {0x82, 2, 2, {BOOL, NUM, NUM, NUM, NUM}, {70}},
        {0x202, 0, 0, {FLT}, {24}},
        {0x202, 0, 0, {BOOL}, {60}},
        {0x202, 2, 0, {INT, NUM, NUM}, {25}},
        {0x202, 2, 0, {FLT, NUM, NUM}, {61, 66}},
        {0x2, 1, 0, {0x8000000, ARR}, {62}},
        {0x82, 1, 0, {FLT, ARR}, {41, 42, 44, 45, 79, 90}},
        // Mode (43) is declared as the aggregates that hand back an item: float or int.
        {0x82, 1, 0, {NUM, ARR}, {43, 100, 101, 102, 103}},
        {0x82, 1, 0, {ARR, ARR}, {76, 80}},
        {0x82, 1, 0, {ARR, NUM}, {78, 82}},
        {0x82, 2, 0, {ARR, NUM, NUM}, {83, 84}},
        {0x82, 2, 0, {ARR, ARR, ARR}, {74, 75, 77}},
        {0x82, 2, 0, {FLT, ARR, ARR}, {87, 89}},
        {0x182, 2, 0, {FA, ARR, ARR}, {81, 85, 86}},
        {0x182, 2, 0, {FA, ARR, NUM}, {88}},
        {0x182, 1, 0, {FA, ARR}, {91}},
    };
    std::set<int> seen;
    for (const Shape& s : shapes) {
        for (int n : s.entries) {
            SCOPED_TRACE(n);
            EXPECT_TRUE(seen.insert(n).second) << "listed twice";
            const NativeEntry* e = builtin_entry(MODULE_NUMBER_MATH, u32(n));
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->type, u32(TYPE_BUILTIN));
            EXPECT_EQ(e->flags, s.flags);
            EXPECT_EQ(e->ref_count, 0u);
            EXPECT_EQ(native_required_args(e), s.required);
            EXPECT_EQ(native_optional_args(e), s.optional);
            EXPECT_NE(e->word, 0u);
            const NativeSignature* sig = native_signature(e);
            ASSERT_NE(sig, nullptr);
            for (u32 i = 0; i < 8; i++) EXPECT_EQ(sig->masks[i], i < s.masks.size() ? s.masks[i] : 0u) << "slot " << i;
        }
    }
    EXPECT_EQ(seen.size(), 114u);

    const NativeEntry* r = builtin_entry(MODULE_NUMBER_RANDOM, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->flags, 0x2u);
    EXPECT_EQ(native_required_args(r), 0u);
    EXPECT_EQ(native_optional_args(r), 1u);
    EXPECT_EQ(native_signature(r)->masks[0], u32(TYPE_INSTANCE));
    EXPECT_EQ(native_signature(r)->masks[1], u32(TYPE_INT));
}

TEST(MathRegistry, ConstantCells) {
    struct Row {
        int no;
        u32 type;
        u64 word;
    };
    const Row rows[] = {
        {114, TYPE_FLOAT, 0x400921FB54442D18}, {115, TYPE_FLOAT, 0x401921FB54442D18},
        {116, TYPE_FLOAT, 0x4005BF0A8B145769}, {117, TYPE_FLOAT, 0x7FF0000000000000},
        {118, TYPE_FLOAT, 0x7FF8000000000000}, {119, TYPE_INT, 0xFFFFFFFFFFFFFF80},
        {120, TYPE_INT, 0x7F},                 {121, TYPE_INT, 0xFFFFFFFFFFFF8000},
        {122, TYPE_INT, 0x7FFF},               {123, TYPE_INT, 0xFFFFFFFF80000000},
        {124, TYPE_INT, 0x7FFFFFFF},           {125, TYPE_INT, 0x8000000000000000},
        {126, TYPE_INT, 0x7FFFFFFFFFFFFFFF},   {127, TYPE_INT, 0x8000000000000000},
        {128, TYPE_INT, 0x7FFFFFFFFFFFFFFF},   {129, TYPE_INT, 0x0},
        {130, TYPE_INT, 0xFF},                 {131, TYPE_INT, 0x0},
        {132, TYPE_INT, 0xFFFF},               {133, TYPE_INT, 0x0},
        {134, TYPE_INT, 0xFFFFFFFF},           {135, TYPE_INT, 0x0},
        {136, TYPE_INT, 0x7FFFFFFFFFFFFFFF},   {137, TYPE_FLOAT, 0x3810000000000000},
        {138, TYPE_FLOAT, 0x47EFFFFFE0000000}, {139, TYPE_FLOAT, 0x3E80000000000000},
        {140, TYPE_FLOAT, 0x0010000000000000}, {141, TYPE_FLOAT, 0x7FEFFFFFFFFFFFFF},
        {142, TYPE_FLOAT, 0x3CB0000000000000}, {143, TYPE_FLOAT, 0x0010000000000000},
        {144, TYPE_FLOAT, 0x7FEFFFFFFFFFFFFF}, {145, TYPE_FLOAT, 0x3CB0000000000000},
        {146, TYPE_FLOAT, 0xC7EFFFFFE0000000}, {147, TYPE_FLOAT, 0xFFEFFFFFFFFFFFFF},
        {148, TYPE_FLOAT, 0xFFEFFFFFFFFFFFFF},
    };
    ASSERT_EQ(std::size(rows), 35u);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.no);
        NativeEntry* e = builtin_entry(MODULE_NUMBER_MATH, u32(r.no));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, r.type);
        EXPECT_EQ(e->word, r.word);
        EXPECT_EQ(e->flags, u32(CELL_STATIC));
        EXPECT_EQ(e->count, 0u);
        // A constant is a static cell: counting it changes nothing.
        const Value v = cell_value(e);
        retain_value(v);
        release_value(v);
        EXPECT_EQ(e->ref_count, 0u);
    }
    // The single-precision limits are those of float, held as doubles.
    EXPECT_EQ(std::bit_cast<double>(builtin_entry(6, 138)->word), double(std::numeric_limits<float>::max()));
    EXPECT_EQ(std::bit_cast<double>(builtin_entry(6, 137)->word), double(std::numeric_limits<float>::min()));
    EXPECT_EQ(std::bit_cast<double>(builtin_entry(6, 139)->word), double(std::numeric_limits<float>::epsilon()));
    // NaN is unequal to itself, also as the same cell.
    const Value nan_cell = cell_value(builtin_entry(6, 118));
    EXPECT_FALSE(values_equal(nan_cell, nan_cell));
}

// ---- Libm-based natives ---------------------------------------------------------------------

// Every float-valued native built on the C maths library, with float arguments, gives exactly
// what glibc's libm gives through the same expression.
TEST(MathNatives, FloatFunctionsMatchLibm) {
    std::set<std::string> covered;
    for (const LibmCase& c : LIBM_CASES) {
        SCOPED_TRACE(testing::Message() << c.name << "(" << c.args[0] << ", " << c.args[1] << ", "
                                        << c.args[2] << ", " << c.args[3] << ")");
        NativeEntry* e = builtin_entry(MODULE_NUMBER_MATH, u32(c.entry));
        ASSERT_STREQ(builtin_module(MODULE_NUMBER_MATH)->names[c.entry], c.name);
        Value args[4];
        for (int i = 0; i < c.argc; i++) args[i] = new_float(c.args[i]);
        Result r(native_function(e)(args, u32(c.argc)));
        for (int i = 0; i < c.argc; i++) release_value(args[i]);
        if (c.nil) {
            EXPECT_EQ(r.get(), nil_value());
        } else {
            EXPECT_TRUE(is_float_bits(r.get(), c.expected));
        }
        covered.insert(c.name);
    }
    EXPECT_EQ(covered.size(), 57u);
}

// Ints and nil are read as numbers; a boxed int beyond 2^53 passes through the nearest double.
TEST(MathNatives, NumbersReadFromEveryKind) {
    EXPECT_TRUE(is_float_value(run("Sqrt", {I(16)}).get(), 4.0));
    EXPECT_TRUE(is_float_value(run("Exp", {N()}).get(), 1.0));
    EXPECT_TRUE(is_float_value(run("Sin", {N()}).get(), 0.0));
    EXPECT_TRUE(is_float_value(run("Sqrt", {N()}).get(), 0.0));
    EXPECT_TRUE(is_float_value(run("Clamp", {N(), N(), N()}).get(), 0.0));
    EXPECT_TRUE(is_int_value(run("Max", {N(), I(-3)}).get(), 0));
    EXPECT_TRUE(is_float_value(run("AbsF", {I(I64_MIN)}).get(), 9223372036854775808.0));
    EXPECT_TRUE(is_float_value(run("Sqrt", {make_char('Q')}).get(), 9.0));  // 'Q' is 81
    EXPECT_TRUE(is_float_value(run("Gamma", {I(5)}).get(), 24.0));
    EXPECT_TRUE(is_float_value(run("LnGamma", {I(1)}).get(), 0.0));
    EXPECT_TRUE(is_float_value(run("Erf", {I(0)}).get(), 0.0));
    EXPECT_TRUE(is_float_value(run("Erfc", {I(0)}).get(), 1.0));
    EXPECT_TRUE(is_float_value(run("Atan2", {I(1), I(0)}).get(), M_PI / 2));
    EXPECT_TRUE(is_float_value(run("Distance", {I(0), I(0), I(3), I(4)}).get(), 5.0));
    EXPECT_TRUE(is_float_value(run("Lerp", {I(10), I(20), F(1.5)}).get(), 25.0));
    EXPECT_TRUE(is_float_value(run("CopySign", {I(3), F(-0.0)}).get(), -3.0));
    EXPECT_TRUE(is_float_value(run("Trunc", {F(-2.7)}).get(), -2.0));
    EXPECT_TRUE(is_float_value(run("Fract", {F(-0.25)}).get(), 0.75));
    EXPECT_TRUE(is_float_value(run("Clamp01", {F(-0.0)}).get(), -0.0));
    EXPECT_TRUE(is_float_value(run("Cot", {I(0)}).get(), Inf));
    EXPECT_TRUE(is_float_value(run("Acot", {F(-0.0)}).get(), -M_PI / 2));
    EXPECT_TRUE(is_float_value(run("Pow", {I(2), I(10)}).get(), 1024.0));
}

// ---- Integer-valued scalar natives ----------------------------------------------------------

TEST(MathNatives, IntegerFunctionsAndSaturation) {
    struct Row {
        const char* name;
        double x;
        bool int_arg;  // pass x as an int
        i64 want;
    };
    const Row rows[] = {
        {"Abs", -2.7, false, 2},
        {"Abs", 0, true, 0},
        {"Floor", 2.5, false, 2},
        {"Floor", -2.5, false, -3},
        {"Ceil", -2.5, false, -2},
        {"Floor", NaN, false, 0},
        {"Floor", 1e300, false, I64_MAX},
        {"Ceil", -Inf, false, I64_MIN},
        {"Floor", Inf, false, I64_MAX},
        {"Ceil", 9223372036854775808.0, false, I64_MAX},
        {"Sign", -0.0, false, 0},
        {"Sign", NaN, false, 0},
        {"Sign", -7, true, -1},
        {"Sign", 0.001, false, 1},
        {"BitCount", 3.9, false, 2},
        {"BitCount", -1, true, 64},
        {"LeadingZeros", 0, true, 64},
        {"TrailingZeros", 8, true, 3},
        {"BitLength", -8, true, 4},
        {"BitLength", 256, true, 9},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.name << "(" << r.x << ")");
        Result res = run(r.name, {r.int_arg ? I(i64(r.x)) : F(r.x)});
        EXPECT_TRUE(is_int_value(res.get(), r.want));
    }
    // Ints beyond 2^53 pass through a double in Floor; Abs wraps at the most negative value.
    EXPECT_TRUE(is_int_value(run("Floor", {I((i64(1) << 53) + 1)}).get(), i64(1) << 53));
    EXPECT_TRUE(is_int_value(run("Abs", {I(I64_MIN)}).get(), I64_MIN));
    EXPECT_TRUE(is_int_value(run("Max", {F(1.9), F(1.2)}).get(), 1));
    EXPECT_TRUE(is_int_value(run("Min", {I(-5), F(-5.9)}).get(), -5));
    EXPECT_TRUE(is_int_value(run("Max", {I(I64_MAX), I(I64_MIN)}).get(), I64_MAX));
    EXPECT_TRUE(is_int_value(run("BitLength", {I(I64_MIN)}).get(), 64));
    EXPECT_TRUE(is_int_value(run("Gcd", {I(12), I(-18)}).get(), 6));
    EXPECT_TRUE(is_int_value(run("Gcd", {F(7.9), I(21)}).get(), 7));
    EXPECT_TRUE(is_int_value(run("Lcm", {I(-4), I(6)}).get(), 12));
    EXPECT_TRUE(is_int_value(run("Lcm", {I(0), I(5)}).get(), 0));
    // Results outside the immediate range come back as boxed ints.
    Result big = run("Floor", {F(1e300)});
    EXPECT_TRUE(is_cell_of(big.get(), TYPE_INT));
}

TEST(MathNatives, RoundGivesAFloat) {
    EXPECT_TRUE(is_float_value(run("Round", {F(2.5)}).get(), 3.0));
    EXPECT_TRUE(is_float_value(run("Round", {F(-2.5)}).get(), -3.0));
    EXPECT_TRUE(is_float_value(run("Round", {F(0.49999999999999994)}).get(), 0.0));
    EXPECT_TRUE(is_float_value(run("Round", {I(7)}).get(), 7.0));
}

TEST(MathNatives, Predicates) {
    struct Row {
        const char* name;
        Value arg;
        bool want;
    };
    const Row rows[] = {
        {"IsEven", I(4), true},
        {"IsEven", F(-4.0), true},
        {"IsEven", F(2.5), false},
        {"IsOdd", F(2.5), true},
        {"IsOdd", F(NaN), true},
        {"IsOdd", F(Inf), true},
        {"IsEven", I((i64(1) << 60) + 1), false},  // a boxed int, judged by its lowest bit
        {"IsOdd", I((i64(1) << 60) + 1), true},
        {"IsEven", I(I64_MAX - 1), true},           // exact although far beyond 2^53
        {"IsEven", N(), true},
        {"IsInteger", F(Inf), true},
        {"IsInteger", F(NaN), false},
        {"IsInteger", I(3), true},
        {"IsInteger", F(3.5), false},
        {"IsFinite", F(1e308 * 10), false},
        {"IsFinite", I(5), true},
        {"IsNaN", F(NaN), true},
        {"IsNaN", N(), false},
        {"IsPositive", F(-0.0), false},
        {"IsPositive", F(NaN), false},
        {"IsNegative", F(-0.0), false},
        {"IsNegative", I(-1), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Result res = run(r.name, {r.arg});
        EXPECT_TRUE(is_bool_value(res.get(), r.want));
    }
}

TEST(MathNatives, ClampWrapAndIsClose) {
    EXPECT_TRUE(is_float_value(run("Clamp", {I(5), I(0), I(10)}).get(), 5.0));
    EXPECT_EQ(run("Clamp", {I(5), I(10), I(0)}).get(), nil_value());
    EXPECT_TRUE(is_float_value(run("Clamp", {F(NaN), I(0), I(10)}).get(), 0.0));
    EXPECT_TRUE(is_float_value(run("Wrap", {I(370), I(0), I(360)}).get(), 10.0));
    EXPECT_TRUE(is_float_value(run("Wrap", {I(-10), I(0), I(360)}).get(), 350.0));
    EXPECT_TRUE(is_float_value(run("Wrap", {I(5), I(3), I(3)}).get(), 3.0));
    EXPECT_TRUE(is_float_value(run("Wrap", {I(5), I(10), I(0)}).get(), -5.0));

    struct Row {
        std::vector<Value> args;
        bool want;
    };
    std::vector<Row> rows;
    rows.push_back({{F(1.0), F(1.0000001)}, true});
    rows.push_back({{F(0.0), F(1e-13)}, true});
    rows.push_back({{F(0.0), F(1e-11)}, false});
    rows.push_back({{F(Inf), F(Inf)}, false});
    rows.push_back({{I(1), I(2), F(0.6)}, true});
    rows.push_back({{I(1), I(2), I(1)}, true});              // an int tolerance
    rows.push_back({{I(1), I(2), N()}, false});              // nil keeps the default
    rows.push_back({{F(0.0), F(1e-11), N(), F(1e-10)}, true});
    rows.push_back({{F(0.0), F(1e-11), F(0.0), make_char('A')}, false});  // a char is no tolerance
    rows.push_back({{F(0.0), F(1e-11), TRUE_VALUE}, false});
    for (Row& r : rows) {
        Value raw[4];
        for (size_t i = 0; i < r.args.size(); i++) raw[i] = r.args[i];
        Result res(native_function(math_entry("IsClose"))(raw, u32(r.args.size())));
        EXPECT_TRUE(is_bool_value(res.get(), r.want)) << r.args.size() << " arguments";
        for (size_t i = 0; i < r.args.size(); i++) release_value(raw[i]);
    }
}

TEST(MathNatives, FlooredModAndRoundTo) {
    EXPECT_TRUE(is_int_value(run("Mod", {I(-7), I(3)}).get(), 2));
    EXPECT_TRUE(is_int_value(run("Mod", {I(7), I(-3)}).get(), -2));
    EXPECT_TRUE(is_float_value(run("Mod", {F(-7.5), I(2)}).get(), 0.5));
    EXPECT_TRUE(is_float_value(run("Mod", {F(-6.0), I(3)}).get(), -0.0));
    EXPECT_EQ(run("Mod", {I(5), I(0)}).get(), nil_value());
    EXPECT_EQ(run("Mod", {I(5), F(0.0)}).get(), nil_value());
    EXPECT_EQ(run("Mod", {I(5), N()}).get(), nil_value());
    EXPECT_TRUE(is_float_value(run("Mod", {I(5), F(2.0)}).get(), 1.0));
    EXPECT_TRUE(is_int_value(run("Mod", {I((i64(1) << 60) + 7), I(1000)}).get(), 976));  // through doubles
    EXPECT_TRUE(is_int_value(run("Mod", {I(-1), I(I64_MAX)}).get(), I64_MAX));  // 2^63 as a double, saturated

    EXPECT_TRUE(is_float_value(run("RoundTo", {F(3.14159), I(2)}).get(), 3.14));
    EXPECT_TRUE(is_float_value(run("RoundTo", {F(1.005), I(2)}).get(), 1.0));
    EXPECT_TRUE(is_float_value(run("RoundTo", {F(1234.5678), I(-1)}).get(), 1235.0));
    EXPECT_TRUE(is_float_value(run("RoundTo", {I(5), I(2)}).get(), 5.0));
    EXPECT_TRUE(is_float_value(run("RoundTo", {F(2.5), F(0.9)}).get(), 3.0));
}

// ---- Aggregates -----------------------------------------------------------------------------

TEST(MathNatives, SumAndProduct) {
    EXPECT_TRUE(is_int_value(run("Sum", {A({})}).get(), 0));
    EXPECT_TRUE(is_int_value(run("Sum", {N()}).get(), 0));
    EXPECT_TRUE(is_int_value(run("Sum", {A({I(1), I(2), I(3)})}).get(), 6));
    EXPECT_TRUE(is_float_value(run("Sum", {A({I(1), F(2.5)})}).get(), 3.5));
    EXPECT_EQ(run("Sum", {A({I(1), new_string("x")})}).get(), nil_value());
    EXPECT_EQ(run("Sum", {A({I(1), F(2.0), F(NaN)})}).get(), nil_value());
    EXPECT_EQ(run("Sum", {A({I(1), N()})}).get(), nil_value());
    EXPECT_TRUE(is_float_value(run("Sum", {T({1, 2})}).get(), 3.0));
    EXPECT_TRUE(is_float_value(run("Sum", {T({1, NaN})}).get(), NaN));
    // The ints before the first float are added as integers: 2^53 + 1 + 1 stays exact.
    const i64 p53 = i64(1) << 53;
    EXPECT_TRUE(is_float_value(run("Sum", {A({I(p53), I(1), I(1), F(0.5)})}).get(), 9007199254740994.0));
    EXPECT_TRUE(is_float_value(run("Sum", {A({I(p53), F(0.5), I(1), I(1)})}).get(), 9007199254740992.0));
    EXPECT_TRUE(is_int_value(run("Sum", {A({I(I64_MAX), I(1)})}).get(), I64_MIN));  // wraps as + does

    EXPECT_TRUE(is_int_value(run("Product", {A({})}).get(), 1));
    EXPECT_TRUE(is_int_value(run("Product", {N()}).get(), 1));
    EXPECT_TRUE(is_int_value(run("Product", {A({I(2), I(3), I(-4)})}).get(), -24));
    EXPECT_TRUE(is_float_value(run("Product", {A({I(2), F(0.5), I(3)})}).get(), 3.0));
    EXPECT_TRUE(is_float_value(run("Product", {T({2, 4})}).get(), 8.0));
}

TEST(MathNatives, MinOfAndMaxOf) {
    EXPECT_TRUE(is_int_value(run("MinOf", {A({I(3), I(1), I(2)})}).get(), 1));
    Result first_equal = run("MinOf", {A({I(2), F(2.0)})});
    EXPECT_TRUE(is_int_value(first_equal.get(), 2));
    EXPECT_TRUE(is_float_value(run("MinOf", {A({F(2.0), I(2)})}).get(), 2.0));
    EXPECT_TRUE(is_float_value(run("MinOf", {T({NaN, 1})}).get(), NaN));
    EXPECT_TRUE(is_float_value(run("MinOf", {T({1, NaN})}).get(), 1.0));
    EXPECT_EQ(run("MinOf", {A({})}).get(), nil_value());
    EXPECT_EQ(run("MaxOf", {N()}).get(), nil_value());
    EXPECT_EQ(run("MaxOf", {A({I(1), TRUE_VALUE})}).get(), nil_value());
    EXPECT_TRUE(is_int_value(run("MaxOf", {A({I(-5), I(I64_MAX), F(1e18)})}).get(), I64_MAX));
    EXPECT_TRUE(is_float_value(run("MaxOf", {T({1, 7, 3})}).get(), 7.0));
    // The winning float is handed back as a float of its own: the array's item is untouched.
    Value arr = A({F(1.5), F(9.5)});
    Args args{arr};
    Result m(call("MaxOf", args));
    EXPECT_TRUE(is_float_value(m.get(), 9.5));
    EXPECT_NE(m.get(), array_items(arr)[1]);
}

// ---- Statistics -----------------------------------------------------------------------------

TEST(MathNatives, StatisticsAgreeWithPythonStatistics) {
    auto rel = [](double got, double want) {
        return want == 0 ? std::fabs(got) : std::fabs(got - want) / std::fabs(want);
    };
    for (const StatsSet& s : STATS_SETS) {
        SCOPED_TRACE(s.name);
        for (bool typed : {false, true}) {
            SCOPED_TRACE(typed ? "typed" : "values");
            Value arr = typed ? new_typed_array(s.n) : new_array(s.n);
            for (int i = 0; i < s.n; i++) array_push(arr, s.ints && !typed ? I(i64(s.items[i])) : F(s.items[i]), 0);
            Args args{arr};
            Result mean(call("Mean", args)), median(call("Median", args)), var(call("Variance", args)),
                sd(call("Stddev", args)), mode(call("Mode", args));
            ASSERT_TRUE(is_float(mean.get()) && is_float(median.get()) && is_float(var.get()) && is_float(sd.get()));
            EXPECT_LE(rel(float_of(mean.get()), s.mean), 1e-15);
            EXPECT_EQ(float_of(median.get()), s.median);
            EXPECT_LE(rel(float_of(var.get()), s.variance), 1e-12);
            EXPECT_LE(rel(float_of(sd.get()), s.stddev), 1e-12);
            if (s.ints && !typed) {
                EXPECT_TRUE(is_int_value(mode.get(), i64(s.mode)));  // the item itself: an int
            } else {
                EXPECT_TRUE(is_float_value(mode.get(), s.mode));
            }
        }
    }
}

TEST(MathNatives, StatisticsEdges) {
    for (const char* name : {"Mean", "Median", "Mode", "Variance", "Stddev"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(name, {A({})}).get(), nil_value());
        EXPECT_EQ(run(name, {N()}).get(), nil_value());
        EXPECT_EQ(run(name, {A({I(1), new_string("2")})}).get(), nil_value());
        EXPECT_EQ(run(name, {A({I(1), F(NaN)})}).get(), nil_value());
        EXPECT_EQ(run(name, {A({F(Inf), I(1)})}).get(), nil_value());
        EXPECT_EQ(run(name, {A({I(1), make_char('a')})}).get(), nil_value());
    }
    EXPECT_TRUE(is_float_value(run("Mean", {A({I(1), I(2), I(3), I(4)})}).get(), 2.5));
    EXPECT_TRUE(is_float_value(run("Mean", {T({1, NaN})}).get(), NaN));
    EXPECT_TRUE(is_float_value(run("Median", {A({I(3), I(1), I(2)})}).get(), 2.0));
    EXPECT_TRUE(is_float_value(run("Median", {A({I(4), I(1), I(3), I(2)})}).get(), 2.5));
    EXPECT_TRUE(is_float_value(run("Median", {A({I(5)})}).get(), 5.0));
    EXPECT_TRUE(is_int_value(run("Mode", {A({I(1), I(2), I(2), I(3), I(3)})}).get(), 2));
    EXPECT_TRUE(is_float_value(run("Mode", {T({1, 2, 2, 3, 3})}).get(), 2.0));
    EXPECT_TRUE(is_int_value(run("Mode", {A({I(1), F(1.0)})}).get(), 1));  // 1 and 1.0 differ
    EXPECT_TRUE(is_int_value(run("Mode", {A({F(1.0), I(1), I(1)})}).get(), 1));
    EXPECT_TRUE(is_float_value(run("Variance", {A({I(2), I(4), I(4), I(4), I(5), I(5), I(7), I(9)})}).get(), 4.0));
    EXPECT_TRUE(is_float_value(run("Stddev", {A({I(2), I(4), I(4), I(4), I(5), I(5), I(7), I(9)})}).get(), 2.0));
    EXPECT_TRUE(is_float_value(run("Variance", {A({I(7)})}).get(), 0.0));
    // Far from zero the variance keeps its precision (one pass would give -512 and a NaN
    // deviation here).
    EXPECT_TRUE(is_float_value(
        run("Variance", {A({I(1700000000), I(1700000001), I(1700000002), I(1700000003)})}).get(), 1.25));
    EXPECT_TRUE(is_float_value(
        run("Stddev", {A({I(1700000000), I(1700000001), I(1700000002), I(1700000003)})}).get(),
        std::sqrt(1.25)));
}

// Long inputs: the mode of 5000 items and the median of a shuffled typed array.
TEST(MathNatives, StatisticsOfLongArrays) {
    Value arr = new_array(5000);
    for (int i = 0; i < 5000; i++) array_push(arr, I((i * 7919) % 97), 0);
    Args args{arr};
    Result mode(call("Mode", args));
    // Values 0..96; the first 5000 multiples of 7919 mod 97 hit each residue 51 or 52 times;
    // the winner is the earliest value among those that occur 52 times.
    std::vector<int> counts(97, 0);
    for (int i = 0; i < 5000; i++) counts[(i * 7919) % 97]++;
    int best = -1;
    for (int i = 0; i < 5000 && best < 0; i++)
        if (counts[(i * 7919) % 97] == 52) best = (i * 7919) % 97;
    EXPECT_TRUE(is_int_value(mode.get(), best));

    Value typed = new_typed_array(1001);
    for (int i = 0; i < 1001; i++) array_push(typed, F(double((i * 37) % 1001)), 0);
    Args targs{typed};
    Result median(call("Median", targs));
    EXPECT_TRUE(is_float_value(median.get(), 500.0));
}

TEST(MathNatives, StatisticsRefuseMoreThanTheItemLimit) {
    // A typed array cell claiming one item too many (its items are never read).
    HeapCell fake = {CELL_STATIC | CELL_TYPED, 0, TYPE_ARRAY | TYPE_FLOAT, MAX_COLLECTION_ITEMS + 1, 0, 0};
    for (const char* name : {"Mean", "Median", "Mode", "Variance", "Stddev"}) {
        ScopedErrorTrap trap;
        Value arg = cell_value(&fake);
        const Value r = native_function(math_entry(name))(&arg, 1);
        EXPECT_EQ(r, NULL_VALUE) << name;
        EXPECT_TRUE(trap.raised()) << name;
        EXPECT_EQ(trap.code(), u32(ERR_SIZE_LIMIT)) << name;
    }
}

// ---- Combinatorics --------------------------------------------------------------------------

TEST(MathNatives, Combinatorics) {
    for (i64 n = 0; n <= 20; n++) {
        EXPECT_TRUE(is_int_value(run("Factorial", {I(n)}).get(), i64(FACTORIALS[n]))) << n;
        for (i64 k = 0; k <= n; k++) {
            EXPECT_TRUE(is_int_value(run("Permutation", {I(n), I(k)}).get(), i64(PERMUTATIONS[n][k])));
            EXPECT_TRUE(is_int_value(run("Combination", {I(n), I(k)}).get(), i64(COMBINATIONS[n][k])));
        }
    }
    Result f20 = run("Factorial", {I(20)});
    EXPECT_TRUE(is_cell_of(f20.get(), TYPE_INT));  // 20! is beyond the immediate range
    Result f19 = run("Factorial", {I(19)});
    EXPECT_TRUE(is_immediate_int(f19.get()));
    EXPECT_TRUE(is_int_value(run("Factorial", {I(-3)}).get(), 1));
    EXPECT_TRUE(is_int_value(run("Factorial", {F(5.9)}).get(), 120));
    EXPECT_TRUE(is_int_value(run("Factorial", {N()}).get(), 1));
    EXPECT_EQ(run("Factorial", {I(21)}).get(), nil_value());
    EXPECT_EQ(run("Factorial", {I(4294967301LL)}).get(), nil_value());
    EXPECT_EQ(run("Permutation", {I(3), I(4)}).get(), nil_value());
    EXPECT_EQ(run("Permutation", {I(21), I(1)}).get(), nil_value());
    EXPECT_EQ(run("Combination", {I(-1), I(0)}).get(), nil_value());
    EXPECT_TRUE(is_int_value(run("Combination", {I(20), I(10)}).get(), 184756));
}

// ---- Matrices and vectors -------------------------------------------------------------------

TEST(MathNatives, MatrixSumsAndShapes) {
    Result sum = run("MatAdd", {A({A({I(1), I(2)}), A({I(3), I(4)})}), A({T({0.5, 0.5}), A({F(0.5), F(0.5)})})});
    EXPECT_EQ(matrix_of(sum.get()), (Rows{{1.5, 2.5}, {3.5, 4.5}}));
    Result diff = run("MatSub", {A({A({I(1), I(2)})}), A({A({I(3), I(5)})})});
    EXPECT_EQ(matrix_of(diff.get()), (Rows{{-2, -3}}));
    EXPECT_EQ(run("MatAdd", {A({A({I(1), I(2)}), A({I(3), I(4)})}), A({A({I(1), I(2), I(3)}), A({I(1), I(2), I(3)})})}).get(),
              nil_value());
    // n x 0 matrices add up to n empty rows; they have no transpose.
    Result empty_rows = run("MatAdd", {A({A({}), A({})}), A({A({}), A({})})});
    EXPECT_EQ(matrix_of(empty_rows.get()), (Rows{{}, {}}));
    EXPECT_EQ(run("MatTranspose", {A({A({}), A({})})}).get(), nil_value());
    // Not matrices: rows of different lengths, an empty outer array, a typed outer array, nil.
    for (const char* name : {"MatTranspose", "MatDet", "MatInverse"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(name, {A({A({I(1), I(2)}), A({I(3)})})}).get(), nil_value());
        EXPECT_EQ(run(name, {A({})}).get(), nil_value());
        EXPECT_EQ(run(name, {T({1, 2})}).get(), nil_value());
        EXPECT_EQ(run(name, {N()}).get(), nil_value());
        EXPECT_EQ(run(name, {A({I(1), I(2)})}).get(), nil_value());  // rows that are no arrays
    }
    // A string inside a matrix counts as 0.
    Result t = run("MatTranspose", {A({A({I(1), new_string("x")}), A({F(2.5), I(4)})})});
    EXPECT_EQ(matrix_of(t.get()), (Rows{{1, 2.5}, {0, 4}}));
}

TEST(MathNatives, MatMulIdentityAndTransforms) {
    Result p = run("MatMul", {A({A({I(1), I(2)}), A({I(3), I(4)})}), A({A({I(5), I(6)}), A({I(7), I(8)})})});
    EXPECT_EQ(matrix_of(p.get()), (Rows{{19, 22}, {43, 50}}));
    Result q = run("MatMul", {A({A({I(1), I(2), I(3)})}), A({A({I(1)}), A({I(2)}), A({I(3)})})});
    EXPECT_EQ(matrix_of(q.get()), (Rows{{14}}));
    EXPECT_EQ(run("MatMul", {A({A({I(1), I(2)})}), A({A({I(1), I(2)})})}).get(), nil_value());
    // A 2 x 2 rotation cannot multiply a 3 x 3 translation.
    Result rot = run("MatRotate2D", {I(0)});
    EXPECT_EQ(matrix_of(rot.get()), (Rows{{1, -0.0}, {0, 1}}));
    EXPECT_TRUE(std::signbit(matrix_of(rot.get())[0][1]));
    Result translation = run("MatTranslate2D", {I(2), I(3)});
    retain_value(rot.get());  // the arguments below release these extra references
    retain_value(translation.get());
    EXPECT_EQ(run("MatMul", {rot.get(), translation.get()}).get(), nil_value());

    Result id = run("MatIdentity", {I(3)});
    EXPECT_EQ(matrix_of(id.get()), (Rows{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    EXPECT_EQ(run("MatIdentity", {F(3.0)}).get(), nil_value());
    EXPECT_EQ(run("MatIdentity", {I(0)}).get(), nil_value());
    EXPECT_EQ(run("MatIdentity", {I(129)}).get(), nil_value());
    EXPECT_EQ(run("MatIdentity", {N()}).get(), nil_value());
    Result big = run("MatIdentity", {I(128)});
    EXPECT_EQ(matrix_of(big.get()).size(), 128u);

    Result tr = run("MatTranslate2D", {I(2), I(3)});
    EXPECT_EQ(matrix_of(tr.get()), (Rows{{1, 0, 2}, {0, 1, 3}, {0, 0, 1}}));
    retain_value(tr.get());
    Result moved = run("MatApply", {tr.get(), A({I(1), I(1), I(1)})});
    EXPECT_EQ(typed_row(moved.get()), (std::vector<double>{3, 4, 1}));
    retain_value(tr.get());
    EXPECT_EQ(run("MatApply", {tr.get(), A({I(1), I(1)})}).get(), nil_value());
    Result sc = run("MatScale2D", {F(2.5), I(-1)});
    EXPECT_EQ(matrix_of(sc.get()), (Rows{{2.5, 0}, {0, -1}}));
    EXPECT_EQ(run("MatScale2D", {F(NaN), I(1)}).get(), nil_value());
    EXPECT_EQ(run("MatRotate2D", {N()}).get(), nil_value());
    EXPECT_EQ(run("MatTranslate2D", {I(1), TRUE_VALUE}).get(), nil_value());
}

TEST(MathNatives, DeterminantAndInverse) {
    EXPECT_TRUE(is_float_value(run("MatDet", {A({A({I(5)})})}).get(), 5.0));
    EXPECT_TRUE(is_float_value(run("MatDet", {A({A({F(1e-13)})})}).get(), 1e-13));
    EXPECT_TRUE(is_float_value(run("MatDet", {A({A({F(1e-13), I(0)}), A({I(0), I(1)})})}).get(), 0.0));
    EXPECT_TRUE(is_float_value(run("MatDet", {A({A({I(0), I(1)}), A({I(1), I(0)})})}).get(), -1.0));
    EXPECT_TRUE(is_float_value(run("MatDet", {A({A({I(2), I(0), I(0)}), A({I(0), I(3), I(0)}), A({I(0), I(0), I(4)})})}).get(), 24.0));
    Result d3 = run("MatDet", {A({A({I(6), I(1), I(1)}), A({I(4), I(-2), I(5)}), A({I(2), I(8), I(7)})})});
    ASSERT_TRUE(is_float(d3.get()));
    EXPECT_NEAR(float_of(d3.get()), -306.0, 1e-12);
    Value five = new_array(5);
    for (int i = 0; i < 5; i++) array_push(five, A({I(1), I(2), I(3), I(4), I(5)}), 0);
    EXPECT_EQ(run("MatDet", {five}).get(), nil_value());
    EXPECT_EQ(run("MatDet", {A({A({I(1), I(2)})})}).get(), nil_value());  // not square

    Result inv = run("MatInverse", {A({A({I(2), I(0)}), A({I(0), I(4)})})});
    EXPECT_EQ(matrix_of(inv.get()), (Rows{{0.5, 0}, {0, 0.25}}));
    EXPECT_EQ(run("MatInverse", {A({A({F(1e-13)})})}).get(), nil_value());
    Result skip = run("MatInverse", {A({A({I(1), F(1e-13)}), A({I(0), I(1)})})});
    EXPECT_EQ(matrix_of(skip.get()), (Rows{{1, 0}, {0, 1}}));
    Result inv3 = run("MatInverse", {A({A({I(1), I(2), I(3)}), A({I(0), I(1), I(4)}), A({I(5), I(6), I(0)})})});
    const Rows got = matrix_of(inv3.get());
    const Rows want = {{-24, 18, 5}, {20, -15, -4}, {-5, 4, 1}};
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_NEAR(got[i][j], want[i][j], 1e-12);
    EXPECT_EQ(run("MatInverse", {A({A({I(1), I(2)}), A({I(2), I(4)})})}).get(), nil_value());
}

TEST(MathNatives, Vectors) {
    Result sum = run("VecAdd", {A({I(1), I(2)}), T({0.5, 0.25})});
    EXPECT_EQ(typed_row(sum.get()), (std::vector<double>{1.5, 2.25}));
    Result diff = run("VecSub", {A({I(1), I(2)}), A({I(3), F(0.5)})});
    EXPECT_EQ(typed_row(diff.get()), (std::vector<double>{-2, 1.5}));
    EXPECT_TRUE(is_float_value(run("VecDot", {A({I(1), I(2), I(3)}), A({I(4), I(5), I(6)})}).get(), 32.0));
    EXPECT_EQ(run("VecDistance", {A({I(1), I(2)}), A({I(1), I(2), I(3)})}).get(), nil_value());
    EXPECT_TRUE(is_float_value(run("VecDistance", {A({I(1), I(2)}), A({I(4), I(6)})}).get(), 5.0));
    EXPECT_TRUE(is_float_value(run("VecLength", {A({I(3), I(4)})}).get(), 5.0));
    Result scaled = run("VecScale", {A({I(1), I(2)}), I(2)});
    EXPECT_EQ(typed_row(scaled.get()), (std::vector<double>{2, 4}));
    EXPECT_EQ(run("VecScale", {A({I(1), I(2)}), F(NaN)}).get(), nil_value());
    Result norm = run("VecNormalize", {A({I(3), I(4)})});
    EXPECT_EQ(typed_row(norm.get()), (std::vector<double>{0.6000000000000001, 0.8}));
    EXPECT_EQ(run("VecNormalize", {A({I(0), I(0)})}).get(), nil_value());
    Result huge = run("VecNormalize", {A({F(1e200), F(1e200)})});
    EXPECT_EQ(typed_row(huge.get()), (std::vector<double>{0, 0}));
    // Value vectors follow the strict rule; typed vectors are used as they are.
    for (Value bad : {new_string("s"), TRUE_VALUE, N(), F(NaN)}) {
        Result r = run("VecLength", {A({I(1), bad})});
        EXPECT_EQ(r.get(), nil_value());
    }
    EXPECT_TRUE(is_float_value(run("VecLength", {T({1, NaN})}).get(), NaN));
    EXPECT_EQ(run("VecNormalize", {T({1, NaN})}).get(), nil_value());
    EXPECT_EQ(run("VecAdd", {A({}), A({})}).get(), nil_value());
    EXPECT_EQ(run("VecLength", {N()}).get(), nil_value());
}

// ---- Random numbers from the system generator -----------------------------------------------

TEST(MathNatives, SystemRandomNumbers) {
    std::set<i64> faces;
    bool saw_true = false, saw_false = false;
    for (int i = 0; i < 600; i++) {
        Result u = run("Random", {});
        ASSERT_TRUE(is_float(u.get()));
        EXPECT_GE(float_of(u.get()), 0.0);
        EXPECT_LE(float_of(u.get()), 1.0);
        Result d = run("RandomInt", {I(1), I(6)});
        ASSERT_TRUE(is_int(d.get()));
        EXPECT_GE(int_of(d.get()), 1);
        EXPECT_LE(int_of(d.get()), 6);
        faces.insert(int_of(d.get()));
        Result b = run("RandBool", {});
        saw_true |= b.get() == TRUE_VALUE;
        saw_false |= b.get() == FALSE_VALUE;
        Result f = run("RandFloat", {I(-2), F(3.5)});
        ASSERT_TRUE(is_float(f.get()));
        EXPECT_GE(float_of(f.get()), -2.0);
        EXPECT_LE(float_of(f.get()), 3.5);
        Result n = run("RandomNormal", {I(10), I(2)});
        ASSERT_TRUE(is_float(n.get()));
        EXPECT_TRUE(std::isfinite(float_of(n.get())));
    }
    EXPECT_EQ(faces.size(), 6u);
    EXPECT_TRUE(saw_true && saw_false);
    Result wide = run("RandomInt", {I(I64_MIN), I(I64_MAX)});
    EXPECT_TRUE(is_int(wide.get()));

    EXPECT_TRUE(is_int_value(run("RandomInt", {I(1), I(1)}).get(), 1));
    EXPECT_EQ(run("RandomInt", {I(3), I(1)}).get(), nil_value());
    EXPECT_EQ(run("RandFloat", {I(1), I(1)}).get(), nil_value());
    EXPECT_EQ(run("RandomNormal", {I(0), I(0)}).get(), nil_value());
    EXPECT_EQ(run("RandChoice", {A({})}).get(), nil_value());
    EXPECT_EQ(run("RandChoice", {N()}).get(), nil_value());
    Result from_typed = run("RandChoice", {T({2.5})});
    EXPECT_TRUE(is_float_value(from_typed.get(), 2.5));
    Value s = new_string("only");
    retain_value(s);
    Result from_values = run("RandChoice", {A({s})});
    EXPECT_EQ(from_values.get(), s);  // the item itself, with a reference of its own
    EXPECT_EQ(as_cell(s)->ref_count, 2u);
    release_value(s);
}

// ---- Seeded generators ----------------------------------------------------------------------

namespace {

// The script-visible member names store under these hashes.
static_assert(name_hash_const("Next") == 0xdd15cf0546f602fbull);
static_assert(name_hash_const("NextInt") == 0x9360466be301a4eaull);
static_assert(name_hash_const("NextFloat") == 0x6c74eaf9ba9e2df4ull);
static_assert(name_hash_const("NextNormal") == 0xa1ec232d028e74e5ull);
static_assert(name_hash_const("_state") == 0xe98c43c20fa99612ull);

Value new_generator(std::initializer_list<Value> seed) {
    Args args(seed);
    return native_function(builtin_entry(MODULE_NUMBER_RANDOM, 0))(args.data(), args.size());
}

// Calls the generator's method `name` with the script's arguments (the generator goes first).
Value method(Value g, const char* name, std::initializer_list<Value> script_args = {}) {
    const Value m = get_member_by_hash(g, name_key(name));
    EXPECT_TRUE(m != 0 && native_entry_is_function(as_cell(m))) << name;
    if (m == 0) return nil_value();
    std::vector<Value> args = {g};
    for (Value v : script_args) args.push_back(v);
    const Value r = native_function(as_cell(m))(args.data(), u32(args.size()));
    for (Value v : script_args) release_value(v);
    return r;
}

i64 next(Value g) {
    Result r(method(g, "Next"));
    EXPECT_TRUE(is_int(r.get()));
    return int_of(r.get());
}

}  // namespace

TEST(RandomGenerators, SeedFortyTwo) {
    Result g(new_generator({I(42)}));
    ASSERT_TRUE(is_instance(g.get()));
    EXPECT_EQ(next(g.get()), 1898997482);
    EXPECT_EQ(next(g.get()), 1014631766);
    EXPECT_EQ(next(g.get()), 4096008554);
    EXPECT_EQ(next(g.get()), 633901381);
    Result h(new_generator({I(42)}));
    Result f(method(h.get(), "NextFloat"));
    EXPECT_TRUE(is_float_value(f.get(), 0.4421448054629368));
    Result z(new_generator({I(0)}));
    EXPECT_EQ(next(z.get()), 174444157);
    EXPECT_EQ(next(z.get()), 2543941438);
}

TEST(RandomGenerators, GeneratedVectors) {
    for (const PcgVector& v : PCG_VECTORS) {
        SCOPED_TRACE(v.seed);
        Result g(new_generator({I(v.seed)}));
        for (u32 want : v.outputs) EXPECT_EQ(next(g.get()), i64(want));
        Result h(new_generator({I(v.seed)}));
        for (double want : v.floats) {
            Result f(method(h.get(), "NextFloat"));
            EXPECT_TRUE(is_float_value(f.get(), want));
        }
        Result d(new_generator({I(v.seed)}));
        for (i64 want : v.dice) {
            Result r(method(d.get(), "NextInt", {I(1), I(6)}));
            EXPECT_TRUE(is_int_value(r.get(), want));
        }
        Result w(new_generator({I(v.seed)}));
        for (i64 want : v.wide) {
            Result r(method(w.get(), "NextInt", {I(I64_MIN), I(I64_MAX)}));
            EXPECT_TRUE(is_int_value(r.get(), want));
        }
        Result n(new_generator({I(v.seed)}));
        Result n1(method(n.get(), "NextNormal"));
        EXPECT_TRUE(is_float_value(n1.get(), v.normals[0]));
        Result n2(method(n.get(), "NextNormal", {I(5), I(2)}));
        EXPECT_TRUE(is_float_value(n2.get(), v.normals[1]));
    }
}

TEST(RandomGenerators, SeedsAndState) {
    // Seed -1 is the pattern 0xFFFFFFFFFFFFFFFF; a boxed seed is used whole.
    Result a(new_generator({I(-1)}));
    Pcg32 ref = pcg32_seeded(0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(next(a.get()), i64(pcg32_next(ref)));
    Result b(new_generator({I((i64(1) << 62) + 5)}));
    ref = pcg32_seeded((u64(1) << 62) + 5);
    EXPECT_EQ(next(b.get()), i64(pcg32_next(ref)));
    // The state block: 16 bytes, state then increment, written back after every call.
    const Value state = get_member_by_hash(a.get(), name_hash_const("_state"));
    ASSERT_TRUE(is_block(state));
    EXPECT_EQ(block_count(state) * block_element_size(state), 16u);
    Pcg32 stored = pcg32_load(block_data(state));
    EXPECT_EQ(stored.increment, PCG32_INCREMENT);
    ref = pcg32_seeded(0xFFFFFFFFFFFFFFFFull);
    pcg32_next(ref);
    EXPECT_EQ(stored.state, ref.state);
    // No seed, or nil: seeded from the system; two such generators differ.
    Result c(new_generator({}));
    Result d(new_generator({N()}));
    ASSERT_TRUE(is_instance(c.get()) && is_instance(d.get()));
    const i64 c1 = next(c.get()), c2 = next(c.get()), d1 = next(d.get()), d2 = next(d.get());
    EXPECT_FALSE(c1 == d1 && c2 == d2);
    // All generators share one class, whose members were added once, in order.
    EXPECT_EQ(instance_record(a.get())->class_value, instance_record(c.get())->class_value);
    const ClassRecord* rec = class_record(instance_record(a.get())->class_value);
    ASSERT_EQ(rec->member_count, 5u);
    const u64 hashes[5] = {name_hash_const("Next"), name_hash_const("NextInt"), name_hash_const("NextFloat"),
                           name_hash_const("NextNormal"), name_hash_const("_state")};
    for (int i = 0; i < 5; i++) EXPECT_EQ(rec->members[i].name_hash, hashes[i]) << i;
    EXPECT_EQ(rec->members[4].kind, MEMBER_FIELD);
    const NativeEntry* range = as_cell(rec->members[1].value);
    EXPECT_EQ(native_required_args(range), 2u);
    EXPECT_EQ(native_optional_args(range), 0u);
    EXPECT_EQ(native_signature(range), &OPEN_METHOD_SIGNATURE);
    const NativeEntry* normal = as_cell(rec->members[3].value);
    EXPECT_EQ(native_required_args(normal), 0u);
    EXPECT_EQ(native_optional_args(normal), 2u);
}

TEST(RandomGenerators, RangesAndNormals) {
    Result g(new_generator({I(42)}));
    Pcg32 ref = pcg32_seeded(42);
    // lo == hi gives lo and still takes two outputs.
    Result same(method(g.get(), "NextInt", {I(7), I(7)}));
    EXPECT_TRUE(is_int_value(same.get(), 7));
    pcg32_next(ref);
    pcg32_next(ref);
    // hi < lo gives nil and leaves the state as it was.
    Result none(method(g.get(), "NextInt", {I(3), I(1)}));
    EXPECT_EQ(none.get(), nil_value());
    EXPECT_EQ(next(g.get()), i64(pcg32_next(ref)));
    // Floats never reach 1.
    for (int i = 0; i < 1000; i++) {
        Result f(method(g.get(), "NextFloat"));
        ASSERT_TRUE(is_float(f.get()));
        EXPECT_LT(float_of(f.get()), 1.0);
        EXPECT_GE(float_of(f.get()), 0.0);
    }
    // NextNormal: defaults, a NaN deviation ignored, deviation 0 gives the mean.
    Result g1(new_generator({I(9)})), g2(new_generator({I(9)})), g3(new_generator({I(9)}));
    Result plain(method(g1.get(), "NextNormal"));
    Result shifted(method(g2.get(), "NextNormal", {I(5), F(NaN)}));
    ASSERT_TRUE(is_float(plain.get()) && is_float(shifted.get()));
    EXPECT_EQ(float_of(shifted.get()), float_of(plain.get()) + 5.0);
    Result flat(method(g3.get(), "NextNormal", {F(2.5), I(0)}));
    EXPECT_TRUE(is_float_value(flat.get(), 2.5));
    Result g4(new_generator({I(9)}));
    Result mirrored(method(g4.get(), "NextNormal", {N(), I(-1)}));
    EXPECT_TRUE(is_float_value(mirrored.get(), -float_of(plain.get())));
}

TEST(RandomGenerators, BrokenStateRaisesSix) {
    Result g(new_generator({I(42)}));
    struct Case {
        const char* what;
        Value state;
        bool raises;
    };
    const Case cases[] = {
        {"an int", I(5), true},
        {"nil", N(), true},
        {"a short block", new_block(15, 1), true},
        {"a block of wider elements", new_block(4, 4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_member_by_hash(g.get(), name_hash_const("_state"), c.state);
        for (const char* name : {"Next", "NextFloat", "NextNormal"}) {
            ScopedErrorTrap trap;
            Result r(method(g.get(), name));
            EXPECT_EQ(trap.raised(), c.raises) << name;
            if (c.raises) {
                EXPECT_EQ(trap.code(), u32(ERR_RUNTIME)) << name;
                EXPECT_EQ(r.get(), NULL_VALUE) << name;
            } else {
                EXPECT_NE(r.get(), nil_value()) << name;
            }
        }
    }
    // The zeroed block of the last case pins the generator at 0: no hang, a NaN deviate.
    Result stuck(method(g.get(), "NextNormal"));
    EXPECT_TRUE(is_float_value(stuck.get(), NaN));
    Result zero(method(g.get(), "Next"));
    EXPECT_TRUE(is_int_value(zero.get(), 0));
    Result range(method(g.get(), "NextInt", {I(1), I(6)}));
    EXPECT_TRUE(is_int_value(range.get(), 1));
    // A method applied to something that is no generator.
    ScopedErrorTrap trap;
    Value not_a_generator = new_string("x");
    const Value m = get_member_by_hash(g.get(), name_hash_const("Next"));
    Result r(native_function(as_cell(m))(&not_a_generator, 1));
    EXPECT_TRUE(trap.raised());
    EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
    release_value(not_a_generator);
}
