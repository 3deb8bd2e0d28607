// The numeric core of the Math module on plain C++ types: the scalar functions, the integer
// and bit functions, statistics and combinatorics, the small dense matrix kernels and the
// special functions. The natives in math.cpp read their arguments into these types and make
// result values from what these functions return; nothing here touches a Value.
//
// The twelve double functions math_deg .. math_log_base are also called directly by compiled
// code through the JIT's math table, so they keep the Windows x64 calling convention of
// generated code (ms_abi), take and return doubles in registers, allocate nothing and call
// nothing but the C maths library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik {

// ---- Double functions shared with compiled code ----------------------------------------------

__attribute__((ms_abi)) double math_deg(double x);      // x * 57.29577951308232
__attribute__((ms_abi)) double math_rad(double x);      // x * 0.017453292519943295
__attribute__((ms_abi)) double math_fract(double x);    // x - floor(x)
__attribute__((ms_abi)) double math_clamp01(double x);  // 0 below 0, else min(1, x); NaN stays NaN
__attribute__((ms_abi)) double math_sech(double x);     // 1 / cosh(x)
__attribute__((ms_abi)) double math_acot(double x);     // atan(1 / x)
__attribute__((ms_abi)) double math_cot(double x);      // 1 / tan(x)
__attribute__((ms_abi)) double math_csc(double x);      // 1 / sin(x)
__attribute__((ms_abi)) double math_sec(double x);      // 1 / cos(x)
__attribute__((ms_abi)) double math_csch(double x);     // 1 / sinh(x)
__attribute__((ms_abi)) double math_acoth(double x);    // log((1 + x) / (x - 1)) * 0.5
__attribute__((ms_abi)) double math_log_base(double x, double b);  // log(x) / log(b)

// ---- Scalar functions ------------------------------------------------------------------------

// A double made integral (by floor or ceil) converted to a 64-bit integer: NaN gives 0, values
// at or above 2^63 give INT64_MAX, values below -2^63 give INT64_MIN.
int64_t math_saturate_to_int(double d);
// A double truncated toward zero as a 64-bit integer, with the same NaN and range rules.
int64_t math_truncate_to_int(double d);

// The larger / smaller of a and b, where a NaN operand yields the other operand.
double math_max_f(double a, double b);
double math_min_f(double a, double b);

// Clamp of x into [lo, hi]; false (no result) when lo > hi. NaN operands yield the other one.
bool math_clamp(double x, double lo, double hi, double* out);

// Default tolerances of math_is_close.
constexpr double MATH_CLOSE_REL_TOL = 1e-6;
constexpr double MATH_CLOSE_ABS_TOL = 1e-12;
// True when |a - b| <= max(max(|a|, |b|) * rel_tol, abs_tol); a NaN difference is never close.
bool math_is_close(double a, double b, double rel_tol, double abs_tol);

// x wrapped into the span from lo toward hi (lo when the span is empty).
double math_wrap(double x, double lo, double hi);
// Truncation toward zero, as a double.
double math_trunc(double x);
// The magnitude bits of a with the sign bit of b.
double math_copy_sign(double a, double b);
// -1, 0 or 1 by the sign of x (0 for -0.0 and NaN).
int64_t math_sign(double x);
// floor(x) == x: true for every integral double and the infinities, false for NaN.
bool math_is_integer(double x);
// fmod(x, 2.0) == 0 (false for NaN and the infinities).
bool math_is_even_double(double x);
// hypot(x2 - x1, y2 - y1).
double math_distance(double x1, double y1, double x2, double y2);
// (b - a) * t + a.
double math_lerp(double a, double b, double t);

// ---- Integer, bit and rounding functions -----------------------------------------------------

int64_t math_bit_count(uint64_t x);
int64_t math_leading_zeros(uint64_t x);   // 64 for 0
int64_t math_trailing_zeros(uint64_t x);  // 64 for 0
// Bits needed for the magnitude of x (the most negative integer counts as 2^63): 0 for 0.
int64_t math_bit_length(int64_t x);
// Greatest common divisor and least common multiple of the magnitudes, in unsigned 64-bit
// arithmetic. The result of math_lcm wraps modulo 2^64 when it does not fit.
uint64_t math_gcd(int64_t a, int64_t b);
uint64_t math_lcm(int64_t a, int64_t b);
// round(x * 10^d) / 10^d with d clamped to 0..15.
double math_round_to(double x, int64_t digits);
// Floored modulo (the result has the sign of y); false (no result) when y is zero.
bool math_mod(double x, double y, double* out);

// ---- Statistics ------------------------------------------------------------------------------

// The ascending comparison handed to qsort: (a > b) - (b > a); NaN compares equal to all.
int compare_doubles(const void* a, const void* b);

// Arithmetic mean: the items summed in index order, divided by n. n must be at least 1.
template <class At>
double stats_mean(size_t n, At at) {
    double s = 0.0;
    for (size_t i = 0; i < n; i++) s += at(i);
    return s / double(n);
}

// Population variance (divisor n) in two passes: the mean, then the mean of the squared
// deviations from it. Unlike the one-pass formula (sum of squares over n minus the squared
// mean) this keeps its precision when the data sit far from zero, and it is never negative.
template <class At>
double stats_variance(size_t n, At at) {
    const double m = stats_mean(n, at);
    double q = 0.0;
    for (size_t i = 0; i < n; i++) {
        const double d = at(i) - m;
        q += d * d;
    }
    return q / double(n);
}

// Median of n >= 1 doubles: sorts the buffer in place (qsort with compare_doubles), then
// takes the middle item or the mean of the two middle items.
double stats_median_in_place(double* buffer, size_t n);

// An item's equality class for the mode: items are equal when their groups and bits agree,
// except group MODE_NEVER_EQUAL (NaN), which equals nothing.
enum : uint32_t { MODE_GROUP_INT = 0, MODE_GROUP_FLOAT = 1, MODE_NEVER_EQUAL = 2 };
struct ModeKey {
    uint64_t bits;
    uint32_t group;
};
// The key of a double (-0.0 and 0.0 share a key; NaN is never equal) and of an integer.
ModeKey mode_key_of_double(double x);
ModeKey mode_key_of_int(int64_t x);

// Index of the mode: the item whose value occurs most often; among values that occur equally
// often, the one whose first occurrence comes first. n must be at least 1. Returns SIZE_MAX
// when the working memory for a long input cannot be had.
size_t stats_mode_index(const ModeKey* keys, size_t n);

// ---- Combinatorics ---------------------------------------------------------------------------

// Largest n whose factorial fits an unsigned 64-bit integer.
constexpr int64_t MATH_FACTORIAL_MAX = 20;
// n! for n <= 20 (1 for every n below 2); false above 20.
bool math_factorial(int64_t n, uint64_t* out);
// n! / (n - k)! and n! / (k! (n - k)!); false when n < 0, k < 0, n > 20 or k > n.
bool math_permutation(int64_t n, int64_t k, uint64_t* out);
bool math_combination(int64_t n, int64_t k, uint64_t* out);

// ---- Small dense matrices --------------------------------------------------------------------

// Pivots smaller than this in magnitude count as zero.
constexpr double MATRIX_PIVOT_EPSILON = 1e-12;
constexpr int MATRIX_SMALL_MAX = 4;

// Determinant of the n x n matrix in m (2 <= n <= 4) by Gaussian elimination with partial
// pivoting; m is overwritten. 0.0 as soon as a column's largest pivot is below the epsilon.
double matrix_determinant(double m[4][4], int n);
// Gauss-Jordan inversion of the n x n matrix held in columns 0..n-1 of a (1 <= n <= 4); the
// caller puts the identity in columns n..2n-1, where the inverse ends up. False when the
// matrix is singular (a pivot below the epsilon).
bool matrix_invert_augmented(double a[4][8], int n);

// ---- Special functions -----------------------------------------------------------------------

double special_ln_beta(double a, double b);       // lgamma(a) + lgamma(b) - lgamma(a + b)
double special_beta(double a, double b);          // exp(special_ln_beta(a, b))
double special_digamma(double x);                 // psi(x)
double special_gamma_p(double a, double x);       // regularised lower incomplete gamma
double special_gamma_q(double a, double x);       // regularised upper incomplete gamma
double special_beta_inc(double a, double b, double x);  // regularised incomplete beta I_x(a, b)

}  // namespace tarvik
