// The numeric core of the Math module on plain types: the double functions shared with
// compiled code, scalar edge rules, integer and bit functions, statistics, combinatorics,
// small matrices, special functions and the PCG32 generator.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/mathcrypto/math_functions.h"
#include "lib/mathcrypto/random_pcg32.h"
#include "math_expected.h"

using namespace tarvik;
using namespace math_expected;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// Same double, bit for bit; any NaN matches any NaN (the sign of NaN is not pinned).
::testing::AssertionResult same_double(double got, uint64_t want_bits) {
    const double want = std::bit_cast<double>(want_bits);
    if (std::isnan(want) && std::isnan(got)) return ::testing::AssertionSuccess();
    if (bits(got) == want_bits) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " (0x" << std::hex << bits(got)
                                         << "), want " << want << " (0x" << want_bits << ")";
}

// An argument read as an integer from a double: truncated; NaN and values outside the
// signed 64-bit range give -2^63.
int64_t int_of(double d) {
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return I64_MIN;
    return int64_t(d);
}

}  // namespace

// ---- Double functions shared with compiled code ----------------------------------------------

using UnaryJitFn = double(__attribute__((ms_abi)) *)(double);
using BinaryJitFn = double(__attribute__((ms_abi)) *)(double, double);
static_assert(std::is_same_v<decltype(&math_deg), UnaryJitFn>);
static_assert(std::is_same_v<decltype(&math_acoth), UnaryJitFn>);
static_assert(std::is_same_v<decltype(&math_log_base), BinaryJitFn>);

// Every float-valued function computed here is checked bit for bit against the values that
// glibc's libm gives through the same expression.
TEST(MathFunctions, MatchLibmExpectations) {
    // Each computes the function into r and says whether it gives a result (false: nil).
    using Fn = std::function<bool(const double* a, double& r)>;
    auto value = [](auto f) { return Fn([f](const double* a, double& r) { r = f(a); return true; }); };
    const std::map<std::string, Fn> functions = {
        {"Deg", value([](const double* a) { return math_deg(a[0]); })},
        {"Rad", value([](const double* a) { return math_rad(a[0]); })},
        {"Fract", value([](const double* a) { return math_fract(a[0]); })},
        {"Clamp01", value([](const double* a) { return math_clamp01(a[0]); })},
        {"Sech", value([](const double* a) { return math_sech(a[0]); })},
        {"Acot", value([](const double* a) { return math_acot(a[0]); })},
        {"Cot", value([](const double* a) { return math_cot(a[0]); })},
        {"Csc", value([](const double* a) { return math_csc(a[0]); })},
        {"Sec", value([](const double* a) { return math_sec(a[0]); })},
        {"Csch", value([](const double* a) { return math_csch(a[0]); })},
        {"Acoth", value([](const double* a) { return math_acoth(a[0]); })},
        {"LogBase", value([](const double* a) { return math_log_base(a[0], a[1]); })},
        {"Trunc", value([](const double* a) { return math_trunc(a[0]); })},
        {"Digamma", value([](const double* a) { return special_digamma(a[0]); })},
        {"MaxF", value([](const double* a) { return math_max_f(a[0], a[1]); })},
        {"MinF", value([](const double* a) { return math_min_f(a[0], a[1]); })},
        {"CopySign", value([](const double* a) { return math_copy_sign(a[0], a[1]); })},
        {"RoundTo", value([](const double* a) { return math_round_to(a[0], int_of(a[1])); })},
        {"Mod", [](const double* a, double& r) { return math_mod(a[0], a[1], &r); }},
        {"Beta", value([](const double* a) { return special_beta(a[0], a[1]); })},
        {"LnBeta", value([](const double* a) { return special_ln_beta(a[0], a[1]); })},
        {"GammaP", value([](const double* a) { return special_gamma_p(a[0], a[1]); })},
        {"GammaQ", value([](const double* a) { return special_gamma_q(a[0], a[1]); })},
        {"Clamp", [](const double* a, double& r) { return math_clamp(a[0], a[1], a[2], &r); }},
        {"Lerp", value([](const double* a) { return math_lerp(a[0], a[1], a[2]); })},
        {"Wrap", value([](const double* a) { return math_wrap(a[0], a[1], a[2]); })},
        {"BetaInc", value([](const double* a) { return special_beta_inc(a[0], a[1], a[2]); })},
        {"Distance", value([](const double* a) { return math_distance(a[0], a[1], a[2], a[3]); })},
    };
    int checked = 0;
    for (const LibmCase& c : LIBM_CASES) {
        auto it = functions.find(c.name);
        if (it == functions.end()) continue;  // a plain libm call: checked through the natives
        SCOPED_TRACE(testing::Message() << c.name << "(" << c.args[0] << ", " << c.args[1] << ", "
                                        << c.args[2] << ", " << c.args[3] << ")");
        double r = 0;
        const bool have = it->second(c.args, r);
        checked++;
        ASSERT_EQ(have, !c.nil);
        if (have) {
            EXPECT_TRUE(same_double(r, c.expected));
        }
    }
    EXPECT_GT(checked, 500);
}

// The reciprocal and inverse functions at their poles and the edge rows of the scalar table.
TEST(MathFunctions, DoubleFunctionEdges) {
    EXPECT_EQ(math_cot(0.0), Inf);
    EXPECT_DOUBLE_EQ(math_acot(0.0), M_PI / 2);
    EXPECT_DOUBLE_EQ(math_acot(-0.0), -M_PI / 2);
    EXPECT_TRUE(std::isnan(math_acoth(0.5)));
    EXPECT_EQ(math_clamp01(-3), 0.0);
    EXPECT_EQ(math_clamp01(7), 1.0);
    EXPECT_TRUE(std::signbit(math_clamp01(-0.0)));
    EXPECT_TRUE(std::isnan(math_clamp01(NaN)));
    EXPECT_EQ(math_fract(-0.25), 0.75);
    EXPECT_TRUE(std::isnan(math_fract(Inf)));
    EXPECT_EQ(math_trunc(-2.7), -2.0);
    EXPECT_TRUE(std::signbit(math_copy_sign(3, -0.0)) && math_copy_sign(3, -0.0) == -3.0);
    EXPECT_TRUE(std::signbit(math_copy_sign(NaN, -1.0)));
    EXPECT_EQ(math_distance(0, 0, 3, 4), 5.0);
    EXPECT_EQ(math_lerp(10, 20, 1.5), 25.0);
}

// ---- Scalar edge tables ----------------------------------------------------------------------

TEST(MathFunctions, FloorAndCeilSaturate) {
    struct Row {
        double x;
        int64_t floor, ceil;
    };
    const Row rows[] = {
        {2.5, 2, 3},
        {-2.5, -3, -2},
        {NaN, 0, 0},
        {1e300, I64_MAX, I64_MAX},
        {-1e300, I64_MIN, I64_MIN},
        {Inf, I64_MAX, I64_MAX},
        {-Inf, I64_MIN, I64_MIN},
        {9007199254740993.0, 9007199254740992, 9007199254740992},  // 2^53 + 1 reads as 2^53
        {9223372036854775808.0, I64_MAX, I64_MAX},                 // 2^63
        {-9223372036854775808.0, I64_MIN, I64_MIN},                // -2^63 is in range
        {9223372036854774784.0, 9223372036854774784, 9223372036854774784},  // largest below 2^63
        {-0.5, -1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.x);
        EXPECT_EQ(math_saturate_to_int(std::floor(r.x)), r.floor);
        EXPECT_EQ(math_saturate_to_int(std::ceil(r.x)), r.ceil);
    }
}

TEST(MathFunctions, SignMaxMinAndClamp) {
    EXPECT_EQ(math_sign(-0.0), 0);
    EXPECT_EQ(math_sign(NaN), 0);
    EXPECT_EQ(math_sign(-7), -1);
    EXPECT_EQ(math_sign(1e-300), 1);
    EXPECT_EQ(math_max_f(NaN, 3), 3.0);
    EXPECT_EQ(math_max_f(3, NaN), 3.0);
    EXPECT_EQ(math_min_f(NaN, 3), 3.0);
    EXPECT_EQ(math_min_f(3, NaN), 3.0);
    EXPECT_TRUE(std::isnan(math_max_f(NaN, NaN)));
    double r = -1;
    EXPECT_TRUE(math_clamp(5, 0, 10, &r));
    EXPECT_EQ(r, 5.0);
    EXPECT_FALSE(math_clamp(5, 10, 0, &r));
    EXPECT_TRUE(math_clamp(NaN, 0, 10, &r));
    EXPECT_EQ(r, 0.0);
    EXPECT_TRUE(math_clamp(5, NaN, 3, &r));  // a NaN bound does not refuse; the other one rules
    EXPECT_EQ(r, 3.0);
    EXPECT_TRUE(math_clamp(-5, 0, NaN, &r));
    EXPECT_EQ(r, 0.0);
}

TEST(MathFunctions, IsClose) {
    struct Row {
        double a, b, rel, abs;
        bool close;
    };
    const double R = MATH_CLOSE_REL_TOL, A = MATH_CLOSE_ABS_TOL;
    const Row rows[] = {
        {1.0, 1.0000001, R, A, true},   // tolerance 1.0000001e-6
        {1.0, 1.000002, R, A, false},
        {0.0, 1e-13, R, A, true},       // the absolute tolerance
        {0.0, 1e-11, R, A, false},
        {Inf, Inf, R, A, false},        // inf - inf is NaN
        {NaN, NaN, R, A, false},
        {NaN, 1.0, R, A, false},
        {1, 2, 0.6, A, true},
        {1, 2, 0.4, A, false},
        {-5, -5, 0.0, 0.0, true},
        {1e300, -1e300, R, A, false},
        {100, 101, NaN, A, false},      // a NaN tolerance yields the other one
        {100, 100.5, NaN, 1.0, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.a << " ~ " << r.b << " rel " << r.rel);
        EXPECT_EQ(math_is_close(r.a, r.b, r.rel, r.abs), r.close);
    }
}

TEST(MathFunctions, Wrap) {
    struct Row {
        double x, lo, hi, want;
    };
    const Row rows[] = {
        {370, 0, 360, 10},  {-10, 0, 360, 350}, {5, 3, 3, 3},    {360, 0, 360, 0},
        {0, 0, 360, 0},     {5, 10, 0, -5},     {-1, -1, 1, -1}, {725.5, 0, 360, 5.5},
        {-0.25, 0, 1, 0.75}, {7, 2, 5, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "Wrap(" << r.x << ", " << r.lo << ", " << r.hi << ")");
        EXPECT_EQ(math_wrap(r.x, r.lo, r.hi), r.want);
    }
    EXPECT_TRUE(std::isnan(math_wrap(Inf, 0, 360)));
}

TEST(MathFunctions, PredicatesOfDoubles) {
    EXPECT_TRUE(math_is_integer(Inf));
    EXPECT_TRUE(math_is_integer(-Inf));
    EXPECT_FALSE(math_is_integer(NaN));
    EXPECT_TRUE(math_is_integer(-3.0));
    EXPECT_FALSE(math_is_integer(2.5));
    EXPECT_TRUE(math_is_even_double(-4.0));
    EXPECT_FALSE(math_is_even_double(2.5));
    EXPECT_FALSE(math_is_even_double(NaN));
    EXPECT_FALSE(math_is_even_double(Inf));
    EXPECT_FALSE(math_is_even_double(3.0));
}

// ---- Integer, bit and rounding functions -----------------------------------------------------

TEST(MathFunctions, BitFunctions) {
    struct Row {
        int64_t x;
        int64_t count, leading, trailing, length;
    };
    const Row rows[] = {
        {-1, 64, 0, 0, 1},  {0, 0, 64, 64, 0},      {255, 8, 56, 0, 8},    {1, 1, 63, 0, 1},
        {8, 1, 60, 3, 4},   {256, 1, 55, 8, 9},     {-8, 61, 0, 3, 4},     {I64_MIN, 1, 0, 63, 64},
        {I64_MAX, 63, 1, 0, 63}, {3, 2, 62, 0, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.x);
        EXPECT_EQ(math_bit_count(uint64_t(r.x)), r.count);
        EXPECT_EQ(math_leading_zeros(uint64_t(r.x)), r.leading);
        EXPECT_EQ(math_trailing_zeros(uint64_t(r.x)), r.trailing);
        EXPECT_EQ(math_bit_length(r.x), r.length);
    }
}

TEST(MathFunctions, GcdAndLcm) {
    struct Row {
        int64_t a, b;
        uint64_t gcd, lcm;
    };
    const Row rows[] = {
        {12, -18, 6, 36},
        {0, 0, 0, 0},
        {0, 5, 5, 0},
        {-7, 0, 7, 0},
        {7, 21, 7, 21},
        {4, 6, 2, 12},
        {-4, 6, 2, 12},
        {1LL << 40, 1LL << 20, 1ULL << 20, 1ULL << 40},     // 64-bit steps
        {600851475143LL, 6857, 6857, 600851475143ULL},
        {4294967291LL, 4294967279LL, 1, 4294967291ULL * 4294967279ULL},  // two 32-bit primes
        {I64_MIN, 0, 1ULL << 63, 0},
        {I64_MIN, 6, 2, (1ULL << 62) * 6},                   // wraps modulo 2^64
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.a << ", " << r.b);
        EXPECT_EQ(math_gcd(r.a, r.b), r.gcd);
        EXPECT_EQ(math_lcm(r.a, r.b), r.lcm);
    }
    // The 32-bit fast path agrees with plain 64-bit Euclid.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; i++) {
        const int64_t a = int64_t(rng() >> (rng() % 64)), b = int64_t(rng() >> (rng() % 64));
        uint64_t x = a < 0 ? 0 - uint64_t(a) : uint64_t(a), y = b < 0 ? 0 - uint64_t(b) : uint64_t(b);
        while (y) {
            const uint64_t t = x % y;
            x = y;
            y = t;
        }
        ASSERT_EQ(math_gcd(a, b), x) << a << ", " << b;
    }
}

TEST(MathFunctions, RoundTo) {
    struct Row {
        double x;
        int64_t d;
        double want;
    };
    const Row rows[] = {
        {3.14159, 2, 3.14},  {2.5, 0, 3.0},       {-2.5, 0, -3.0},  {1.005, 2, 1.0},
        {1234.5678, -1, 1235.0}, {5, 2, 5.0},     {0.123456789, 99, 0.123456789},
        {2.675, 2, 2.68},    {-0.0, 3, -0.0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "RoundTo(" << r.x << ", " << r.d << ")");
        EXPECT_EQ(math_round_to(r.x, r.d), r.want);
    }
}

TEST(MathFunctions, FlooredMod) {
    struct Row {
        double x, y;
        bool have;
        double want;
        bool negative_zero;
    };
    const Row rows[] = {
        {-7, 3, true, 2, false},   {7, -3, true, -2, false},  {-7.5, 2, true, 0.5, false},
        {-6.0, 3, true, -0.0, true}, {5, 0, false, 0, false}, {5, -0.0, false, 0, false},
        {5, 2.0, true, 1.0, false}, {7, 3, true, 1, false},   {-1, -3, true, -1, false},
        {1e300, 7, true, std::fmod(1e300, 7), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "Mod(" << r.x << ", " << r.y << ")");
        double got = 12345;
        ASSERT_EQ(math_mod(r.x, r.y, &got), r.have);
        if (!r.have) continue;
        EXPECT_EQ(got, r.want);
        EXPECT_EQ(std::signbit(got), r.negative_zero || r.want < 0);
    }
    double got;
    EXPECT_TRUE(math_mod(NaN, 3, &got) && std::isnan(got));
    EXPECT_TRUE(math_mod(Inf, 3, &got) && std::isnan(got));
    // Truncation of a result back to an integer stays defined where the double reaches 2^63.
    EXPECT_TRUE(math_mod(-1, 9223372036854775807.0, &got));
    EXPECT_EQ(math_truncate_to_int(got), I64_MAX);
    EXPECT_EQ(math_truncate_to_int(NaN), 0);
    EXPECT_EQ(math_truncate_to_int(-2.9), -2);
}

// ---- Statistics ------------------------------------------------------------------------------

namespace {

double rel_err(double got, double want) {
    if (want == 0) return std::fabs(got);
    return std::fabs(got - want) / std::fabs(want);
}

}  // namespace

TEST(MathFunctions, StatisticsAgreeWithPythonStatistics) {
    for (const StatsSet& s : STATS_SETS) {
        SCOPED_TRACE(s.name);
        const size_t n = size_t(s.n);
        const double* xs = s.items;
        auto at = [xs](size_t i) { return xs[i]; };
        EXPECT_LE(rel_err(stats_mean(n, at), s.mean), 1e-15);
        const double var = stats_variance(n, at);
        EXPECT_LE(rel_err(var, s.variance), 1e-12);
        EXPECT_LE(rel_err(std::sqrt(var), s.stddev), 1e-12);
        std::vector<double> buffer(xs, xs + n);
        EXPECT_EQ(stats_median_in_place(buffer.data(), n), s.median);
        std::vector<ModeKey> keys;
        for (size_t i = 0; i < n; i++)
            keys.push_back(s.ints ? mode_key_of_int(int64_t(xs[i])) : mode_key_of_double(xs[i]));
        const size_t m = stats_mode_index(keys.data(), n);
        ASSERT_LT(m, n);
        EXPECT_EQ(xs[m], s.mode);
    }
}

// Data far from zero: the one-pass formula (mean of squares minus squared mean) gives -512
// for these four timestamps; two passes give the true 1.25.
TEST(MathFunctions, VarianceKeepsPrecisionFarFromZero) {
    const double ts[] = {1700000000, 1700000001, 1700000002, 1700000003};
    auto at = [&](size_t i) { return ts[i]; };
    EXPECT_EQ(stats_variance(4, at), 1.25);
    const double big[] = {1e15 + 1, 1e15 + 2, 1e15 + 3};
    auto at2 = [&](size_t i) { return big[i]; };
    EXPECT_NEAR(stats_variance(3, at2), 2.0 / 3.0, 1e-12);
    const double same[] = {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1};
    auto at3 = [&](size_t i) { return same[i]; };
    EXPECT_GE(stats_variance(7, at3), 0.0);
    // The examples of the reference stay as they were.
    const double ex[] = {2, 4, 4, 4, 5, 5, 7, 9};
    auto at4 = [&](size_t i) { return ex[i]; };
    EXPECT_EQ(stats_variance(8, at4), 4.0);
    EXPECT_EQ(std::sqrt(stats_variance(8, at4)), 2.0);
    const double one[] = {7};
    EXPECT_EQ(stats_variance(1, [&](size_t i) { return one[i]; }), 0.0);
}

TEST(MathFunctions, MedianCases) {
    struct Row {
        std::vector<double> xs;
        double want;
    };
    const Row rows[] = {
        {{3, 1, 2}, 2.0}, {{4, 1, 3, 2}, 2.5}, {{5}, 5.0}, {{-1, -1, 7, 7}, 3.0}, {{1e308, 1e308}, Inf},
    };
    for (const Row& r : rows) {
        std::vector<double> b = r.xs;
        EXPECT_EQ(stats_median_in_place(b.data(), b.size()), r.want);
    }
    // NaNs: their place after the sort is not fixed, but the sort ends and keeps every item.
    std::vector<double> b = {NaN, 3, 1, NaN, 2, 8, NaN};
    stats_median_in_place(b.data(), b.size());
    int nans = 0;
    double sum = 0;
    for (double x : b) {
        if (std::isnan(x)) nans++;
        else sum += x;
    }
    EXPECT_EQ(nans, 3);
    EXPECT_EQ(sum, 14.0);
}

TEST(MathFunctions, ModeRules) {
    auto mode_of_ints = [](std::vector<int64_t> xs) {
        std::vector<ModeKey> k;
        for (int64_t x : xs) k.push_back(mode_key_of_int(x));
        return xs[stats_mode_index(k.data(), k.size())];
    };
    EXPECT_EQ(mode_of_ints({1, 2, 2, 3, 3}), 2);  // tie: 2 occurs first
    EXPECT_EQ(mode_of_ints({5}), 5);
    EXPECT_EQ(mode_of_ints({4, 9, 9, 4}), 4);
    // The int 1 and the float 1.0 are different values; -0.0 equals 0.0; NaN equals nothing.
    std::vector<ModeKey> mixed = {mode_key_of_int(1), mode_key_of_double(1.0), mode_key_of_double(2.0),
                                  mode_key_of_double(2.0)};
    EXPECT_EQ(stats_mode_index(mixed.data(), mixed.size()), 2u);
    std::vector<ModeKey> zeros = {mode_key_of_double(5), mode_key_of_double(-0.0), mode_key_of_double(0.0)};
    EXPECT_EQ(stats_mode_index(zeros.data(), zeros.size()), 1u);
    std::vector<ModeKey> nans = {mode_key_of_double(NaN), mode_key_of_double(NaN), mode_key_of_double(3)};
    EXPECT_EQ(stats_mode_index(nans.data(), nans.size()), 0u);
}

// Long inputs take the sorting path; it must pick what counting every pair picks.
TEST(MathFunctions, ModeOfLongInputsMatchesPairwiseCounting) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 40; round++) {
        const size_t n = 65 + rng() % 400;
        const int range = 1 + int(rng() % 60);
        std::vector<ModeKey> keys;
        for (size_t i = 0; i < n; i++) {
            const int v = int(rng() % range);
            switch (rng() % 4) {
            case 0: keys.push_back(mode_key_of_int(v)); break;
            case 1: keys.push_back(mode_key_of_double(double(v))); break;
            case 2: keys.push_back(mode_key_of_double(v == 0 ? -0.0 : double(v))); break;
            default: keys.push_back(rng() % 8 == 0 ? mode_key_of_double(NaN) : mode_key_of_int(v)); break;
            }
        }
        size_t best = 0, best_count = 0;
        for (size_t i = 0; i < n; i++) {
            size_t c = 1;
            for (size_t j = i + 1; j < n; j++)
                if (keys[i].group != MODE_NEVER_EQUAL && keys[i].group == keys[j].group &&
                    keys[i].bits == keys[j].bits)
                    c++;
            if (c > best_count) {
                best_count = c;
                best = i;
            }
        }
        ASSERT_EQ(stats_mode_index(keys.data(), n), best) << "round " << round;
    }
}

// ---- Combinatorics ---------------------------------------------------------------------------

TEST(MathFunctions, CombinatoricsAgreeWithPythonMath) {
    for (int64_t n = 0; n <= 20; n++) {
        uint64_t f = 0;
        ASSERT_TRUE(math_factorial(n, &f));
        EXPECT_EQ(f, FACTORIALS[n]) << n;
        for (int64_t k = 0; k <= n; k++) {
            uint64_t p = 0, c = 0;
            ASSERT_TRUE(math_permutation(n, k, &p));
            ASSERT_TRUE(math_combination(n, k, &c));
            EXPECT_EQ(p, PERMUTATIONS[n][k]) << n << " P " << k;
            EXPECT_EQ(c, COMBINATIONS[n][k]) << n << " C " << k;
        }
    }
}

TEST(MathFunctions, CombinatoricsOutOfRange) {
    uint64_t r = 0;
    EXPECT_TRUE(math_factorial(-3, &r));
    EXPECT_EQ(r, 1u);
    EXPECT_TRUE(math_factorial(0, &r));
    EXPECT_EQ(r, 1u);
    EXPECT_TRUE(math_factorial(I64_MIN, &r));
    EXPECT_EQ(r, 1u);
    EXPECT_FALSE(math_factorial(21, &r));
    EXPECT_FALSE(math_factorial(4294967301LL, &r));
    EXPECT_FALSE(math_permutation(3, 4, &r));
    EXPECT_FALSE(math_permutation(21, 1, &r));
    EXPECT_FALSE(math_permutation(5, -1, &r));
    EXPECT_FALSE(math_combination(-1, 0, &r));
    EXPECT_FALSE(math_combination(I64_MAX, 2, &r));
    EXPECT_TRUE(math_combination(20, 10, &r));
    EXPECT_EQ(r, 184756u);
}

// ---- Small dense matrices --------------------------------------------------------------------

namespace {

double det_of(std::initializer_list<std::initializer_list<double>> rows) {
    double m[4][4] = {};
    int i = 0;
    for (auto& row : rows) {
        int j = 0;
        for (double v : row) m[i][j++] = v;
        i++;
    }
    return matrix_determinant(m, int(rows.size()));
}

// The inverse of a square matrix, or an empty result when it is singular.
std::vector<std::vector<double>> inverse_of(std::vector<std::vector<double>> rows) {
    const int n = int(rows.size());
    double a[4][8] = {};
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) a[i][j] = rows[i][j];
        a[i][n + i] = 1.0;
    }
    if (!matrix_invert_augmented(a, n)) return {};
    std::vector<std::vector<double>> out(n, std::vector<double>(n));
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) out[i][j] = a[i][n + j];
    return out;
}

}  // namespace

TEST(MathFunctions, DeterminantHandComputed) {
    EXPECT_EQ(det_of({{1, 2}, {3, 4}}), -2.0);
    EXPECT_EQ(det_of({{0, 1}, {1, 0}}), -1.0);          // one row swap
    EXPECT_EQ(det_of({{1e-13, 0}, {0, 1}}), 0.0);       // pivot below 1e-12
    EXPECT_EQ(det_of({{2, 0, 0}, {0, 3, 0}, {0, 0, 4}}), 24.0);
    EXPECT_NEAR(det_of({{6, 1, 1}, {4, -2, 5}, {2, 8, 7}}), -306.0, 1e-12);
    EXPECT_NEAR(det_of({{1, 2, 3}, {4, 5, 6}, {7, 8, 10}}), -3.0, 1e-12);
    EXPECT_EQ(det_of({{1, 2, 3}, {2, 4, 6}, {1, 1, 1}}), 0.0);  // dependent rows
    EXPECT_NEAR(det_of({{3, 2, 0, 1}, {4, 0, 1, 2}, {3, 0, 2, 1}, {9, 2, 3, 1}}), 24.0, 1e-12);
    EXPECT_NEAR(det_of({{0, 0, 0, 1}, {0, 0, 1, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}}), 1.0, 0);  // two swaps
}

TEST(MathFunctions, InverseHandComputed) {
    auto inv = inverse_of({{2, 0}, {0, 4}});
    ASSERT_EQ(inv.size(), 2u);
    EXPECT_EQ(inv[0][0], 0.5);
    EXPECT_EQ(inv[0][1], 0.0);
    EXPECT_EQ(inv[1][0], 0.0);
    EXPECT_EQ(inv[1][1], 0.25);

    // [[4, 7], [2, 6]]^-1 = [[0.6, -0.7], [-0.2, 0.4]]
    inv = inverse_of({{4, 7}, {2, 6}});
    ASSERT_EQ(inv.size(), 2u);
    const double want2[2][2] = {{0.6, -0.7}, {-0.2, 0.4}};
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) EXPECT_NEAR(inv[i][j], want2[i][j], 1e-15);

    // [[1, 2, 3], [0, 1, 4], [5, 6, 0]]^-1 = [[-24, 18, 5], [20, -15, -4], [-5, 4, 1]]
    inv = inverse_of({{1, 2, 3}, {0, 1, 4}, {5, 6, 0}});
    ASSERT_EQ(inv.size(), 3u);
    const double want3[3][3] = {{-24, 18, 5}, {20, -15, -4}, {-5, 4, 1}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_NEAR(inv[i][j], want3[i][j], 1e-12);

    EXPECT_TRUE(inverse_of({{1e-13}}).empty());
    EXPECT_TRUE(inverse_of({{1, 2}, {2, 4}}).empty());
    inv = inverse_of({{1, 1e-13}, {0, 1}});  // the tiny entry is skipped: the identity
    ASSERT_EQ(inv.size(), 2u);
    EXPECT_EQ(inv[0][0], 1.0);
    EXPECT_EQ(inv[0][1], 0.0);
    EXPECT_EQ(inv[1][0], 0.0);
    EXPECT_EQ(inv[1][1], 1.0);
    inv = inverse_of({{-8}});
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv[0][0], -0.125);

    // A 4 x 4 matrix times its inverse is the identity.
    const std::vector<std::vector<double>> m = {{3, 2, 0, 1}, {4, 0, 1, 2}, {3, 0, 2, 1}, {9, 2, 3, 1}};
    inv = inverse_of(m);
    ASSERT_EQ(inv.size(), 4u);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            double s = 0;
            for (int k = 0; k < 4; k++) s += m[i][k] * inv[k][j];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
        }
}

// ---- Special functions -----------------------------------------------------------------------

TEST(MathFunctions, SpecialFunctionsAgreeWithMpmath) {
    for (const SpecialCase& c : SPECIAL_REFERENCE) {
        SCOPED_TRACE(testing::Message() << c.name << "(" << c.a << ", " << c.b << ", " << c.x << ")");
        const std::string name = c.name;
        double got = NaN;
        if (name == "Digamma") got = special_digamma(c.x);
        else if (name == "Beta") got = special_beta(c.a, c.b);
        else if (name == "LnBeta") got = special_ln_beta(c.a, c.b);
        else if (name == "GammaP") got = special_gamma_p(c.a, c.x);
        else if (name == "GammaQ") got = special_gamma_q(c.a, c.x);
        else if (name == "BetaInc") got = special_beta_inc(c.a, c.b, c.x);
        else FAIL() << "unknown function";
        const double err = std::fabs(c.value) < 1.0 ? std::fabs(got - c.value) : rel_err(got, c.value);
        EXPECT_LE(err, c.tolerance) << "got " << got << ", want " << c.value;
    }
}

TEST(MathFunctions, SpecialFunctionEdges) {
    EXPECT_EQ(special_digamma(1), -0.5772156672657285);
    EXPECT_EQ(special_digamma(10), 2.251752589025792);
    EXPECT_EQ(special_digamma(0), -Inf);
    EXPECT_EQ(special_digamma(-1), -Inf);
    EXPECT_EQ(special_digamma(-3), -Inf);
    EXPECT_TRUE(std::isnan(special_digamma(NaN)));
    // Far below zero the recurrence would not end; these return at once.
    EXPECT_TRUE(std::isnan(special_digamma(-Inf)));
    EXPECT_EQ(special_digamma(-1e300), -Inf);
    EXPECT_EQ(special_digamma(-9007199254740992.0), -Inf);
    EXPECT_EQ(special_digamma(-1001), -Inf);
    EXPECT_EQ(special_digamma(Inf), Inf);

    EXPECT_EQ(special_gamma_p(1, 1), 0.6321205588285578);
    EXPECT_EQ(special_gamma_q(1, 1), 0.3678794411714422);
    EXPECT_EQ(special_gamma_p(3, 5), 0.8753479805169189);
    EXPECT_EQ(special_gamma_p(2, 0), 0.0);
    EXPECT_EQ(special_gamma_q(2, 0), 1.0);
    EXPECT_TRUE(std::isnan(special_gamma_p(0, 1)));
    EXPECT_TRUE(std::isnan(special_gamma_p(-1, 1)));
    EXPECT_TRUE(std::isnan(special_gamma_p(1, -1)));
    EXPECT_TRUE(std::isnan(special_gamma_q(1, -1)));
    EXPECT_TRUE(std::isnan(special_gamma_p(2, Inf)));

    EXPECT_EQ(special_beta_inc(2, 3, 0), 0.0);
    EXPECT_EQ(special_beta_inc(2, 3, 1), 1.0);
    EXPECT_TRUE(std::isnan(special_beta_inc(2, 3, 1.5)));
    EXPECT_TRUE(std::isnan(special_beta_inc(2, 3, -0.1)));
    EXPECT_NEAR(special_beta_inc(2, 3, 0.5), 0.6875, 4e-16);
    EXPECT_NEAR(special_beta_inc(1, 1, 0.3), 0.3, 4e-16);

    EXPECT_NEAR(special_beta(2, 3), 1.0 / 12.0, 4 * 1.4e-17);
    EXPECT_EQ(special_ln_beta(1, 1), 0.0);
    EXPECT_GT(special_beta(-0.5, 0.25), 0.0);  // lgamma drops the sign of Gamma
}

// ---- PCG32 -----------------------------------------------------------------------------------

TEST(RandomPcg32, ReferenceVectors) {
    Pcg32 g = pcg32_seeded(42);
    EXPECT_EQ(pcg32_next(g), 1898997482u);
    EXPECT_EQ(pcg32_next(g), 1014631766u);
    EXPECT_EQ(pcg32_next(g), 4096008554u);
    EXPECT_EQ(pcg32_next(g), 633901381u);
    g = pcg32_seeded(0);
    EXPECT_EQ(pcg32_next(g), 174444157u);
    EXPECT_EQ(pcg32_next(g), 2543941438u);
    g = pcg32_seeded(42);
    EXPECT_EQ(pcg32_next_float(g), 0.4421448054629368);
    EXPECT_EQ(g.increment, PCG32_INCREMENT);
}

TEST(RandomPcg32, GeneratedVectors) {
    for (const PcgVector& v : PCG_VECTORS) {
        SCOPED_TRACE(v.seed);
        Pcg32 g = pcg32_seeded(uint64_t(v.seed));
        for (uint32_t want : v.outputs) EXPECT_EQ(pcg32_next(g), want);
        g = pcg32_seeded(uint64_t(v.seed));
        for (double want : v.floats) EXPECT_EQ(pcg32_next_float(g), want);
        g = pcg32_seeded(uint64_t(v.seed));
        for (int64_t want : v.dice) {
            int64_t got = 0;
            ASSERT_TRUE(random_int_in_range(1, 6, [&] { return pcg32_next_u64(g); }, &got));
            EXPECT_EQ(got, want);
        }
        g = pcg32_seeded(uint64_t(v.seed));
        for (int64_t want : v.wide) {
            int64_t got = 0;
            ASSERT_TRUE(random_int_in_range(I64_MIN, I64_MAX, [&] { return pcg32_next_u64(g); }, &got));
            EXPECT_EQ(got, want);
        }
        g = pcg32_seeded(uint64_t(v.seed));
        EXPECT_TRUE(same_double(pcg32_next_normal(g, 0.0, 1.0), bits(v.normals[0])));
        EXPECT_TRUE(same_double(pcg32_next_normal(g, 5.0, 2.0), bits(v.normals[1])));
    }
}

TEST(RandomPcg32, StoredStateRoundTrip) {
    uint8_t bytes[PCG32_STATE_BYTES];
    Pcg32 g = pcg32_seeded(42);
    pcg32_store(g, bytes);
    EXPECT_EQ(bytes[8], 0xb7);  // the increment, little-endian
    EXPECT_EQ(bytes[15], 0xb4);
    Pcg32 h = pcg32_load(bytes);
    EXPECT_EQ(h.state, g.state);
    EXPECT_EQ(h.increment, g.increment);
    EXPECT_EQ(pcg32_next(h), 1898997482u);
}

TEST(RandomPcg32, RangeDraws) {
    // hi < lo draws nothing.
    int draws = 0;
    int64_t r = 99;
    EXPECT_FALSE(random_int_in_range(3, 1, [&] { draws++; return uint64_t(0); }, &r));
    EXPECT_EQ(draws, 0);
    EXPECT_EQ(r, 99);
    // lo == hi takes one draw and gives lo.
    EXPECT_TRUE(random_int_in_range(5, 5, [&] { draws++; return uint64_t(123456); }, &r));
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(r, 5);
    // Draws at or above the largest multiple of the span are rejected.
    const uint64_t span = 6, limit = UINT64_MAX - UINT64_MAX % span;
    std::vector<uint64_t> seq = {UINT64_MAX, limit, limit - 1};
    size_t at = 0;
    EXPECT_TRUE(random_int_in_range(1, 6, [&] { return seq[at++]; }, &r));
    EXPECT_EQ(at, 3u);
    EXPECT_EQ(r, int64_t(1 + (limit - 1) % 6));
    // The full range adds the draw to lo with wrap-around.
    EXPECT_TRUE(random_int_in_range(I64_MIN, I64_MAX, [] { return uint64_t(5); }, &r));
    EXPECT_EQ(r, I64_MIN + 5);
    EXPECT_TRUE(random_int_in_range(-10, 10, [] { return uint64_t(20); }, &r));
    EXPECT_EQ(r, 10);
}

// A state a script has broken (a zero increment pins the generator) must not hang the loops
// that draw again: they give up after a bounded number of draws.
TEST(RandomPcg32, BrokenStatesEndTheirLoops) {
    Pcg32 stuck{0, 0};
    EXPECT_EQ(pcg32_next(stuck), 0u);
    EXPECT_EQ(pcg32_next_float(stuck), 0.0);
    EXPECT_TRUE(std::isnan(pcg32_next_normal(stuck, 0.0, 1.0)));
    int draws = 0;
    int64_t r = 0;
    EXPECT_TRUE(random_int_in_range(0, (int64_t(1) << 62) + 1, [&] { draws++; return UINT64_MAX; }, &r));
    EXPECT_EQ(draws, RANDOM_MAX_REJECTIONS + 1);
    EXPECT_GE(r, 0);
    EXPECT_LE(r, (int64_t(1) << 62) + 1);
}

TEST(RandomPcg32, FloatsFromDraws) {
    EXPECT_EQ(random_unit_from_u64(0), 0.0);
    EXPECT_EQ(random_unit_from_u64(UINT64_MAX), 1.0);        // rounds up to 2^64
    EXPECT_EQ(random_unit_from_u64(UINT64_MAX - 1023), 1.0);
    EXPECT_LT(random_unit_from_u64(UINT64_MAX - 1024), 1.0);
    EXPECT_EQ(random_unit_from_u64(1ULL << 63), 0.5);
    // The normal deviate: the shifted first draw keeps the logarithm finite.
    EXPECT_TRUE(std::isfinite(random_normal_from_u64(0, 0, 0.0, 1.0)));
    EXPECT_EQ(random_normal_from_u64(UINT64_MAX, 7, 3.0, 2.0), 3.0);  // log(1) = 0
    // A generator's float never reaches 1.0, not even with all bits set in both outputs.
    const double top = (double(0xFFFFFFFFu >> 5) * 67108864.0 + double(0xFFFFFFFFu >> 6)) * 1.1102230246251565e-16;
    EXPECT_LT(top, 1.0);
}
