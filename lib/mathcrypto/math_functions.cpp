// The numeric core of the Math module (see math_functions.h).
#include "lib/mathcrypto/math_functions.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace tarvik {

namespace {

constexpr double TWO_POW_63 = 9223372036854775808.0;
constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();

inline uint64_t bits_of(double x) { return std::bit_cast<uint64_t>(x); }
inline double double_of(uint64_t b) { return std::bit_cast<double>(b); }

// lgamma without touching the global sign variable that plain lgamma writes.
inline double ln_gamma(double x) {
    int sign;
    return lgamma_r(x, &sign);
}

}  // namespace

// ---- Double functions shared with compiled code ----------------------------------------------

__attribute__((ms_abi)) double math_deg(double x) { return x * 57.29577951308232; }
__attribute__((ms_abi)) double math_rad(double x) { return x * 0.017453292519943295; }
__attribute__((ms_abi)) double math_fract(double x) { return x - std::floor(x); }
__attribute__((ms_abi)) double math_clamp01(double x) {
    if (x < 0.0) return 0.0;
    return x > 1.0 ? 1.0 : x;  // a NaN x fails the comparison and comes back unchanged
}
__attribute__((ms_abi)) double math_sech(double x) { return 1.0 / std::cosh(x); }
__attribute__((ms_abi)) double math_acot(double x) { return std::atan(1.0 / x); }
__attribute__((ms_abi)) double math_cot(double x) { return 1.0 / std::tan(x); }
__attribute__((ms_abi)) double math_csc(double x) { return 1.0 / std::sin(x); }
__attribute__((ms_abi)) double math_sec(double x) { return 1.0 / std::cos(x); }
__attribute__((ms_abi)) double math_csch(double x) { return 1.0 / std::sinh(x); }
__attribute__((ms_abi)) double math_acoth(double x) { return std::log((1.0 + x) / (x - 1.0)) * 0.5; }
__attribute__((ms_abi)) double math_log_base(double x, double b) { return std::log(x) / std::log(b); }

// ---- Scalar functions ------------------------------------------------------------------------

int64_t math_saturate_to_int(double d) {
    if (std::isnan(d)) return 0;
    if (d >= TWO_POW_63) return std::numeric_limits<int64_t>::max();
    if (d < -TWO_POW_63) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
}

int64_t math_truncate_to_int(double d) { return math_saturate_to_int(std::trunc(d)); }

double math_max_f(double a, double b) {
    if (std::isnan(a)) return b;
    return b > a ? b : a;
}

double math_min_f(double a, double b) {
    if (std::isnan(a)) return b;
    return b < a ? b : a;
}

bool math_clamp(double x, double lo, double hi, double* out) {
    if (lo > hi) return false;
    *out = math_min_f(math_max_f(x, lo), hi);
    return true;
}

bool math_is_close(double a, double b, double rel_tol, double abs_tol) {
    const double m = math_max_f(std::fabs(a), std::fabs(b));
    const double tol = math_max_f(m * rel_tol, abs_tol);
    return tol >= std::fabs(a - b);
}

double math_wrap(double x, double lo, double hi) {
    const double r = hi - lo;
    if (r == 0.0) return lo;
    double f = std::fmod(x - lo, r);
    if (f < 0.0) f = f + r;
    return lo + f;
}

double math_trunc(double x) { return x < 0.0 ? std::ceil(x) : std::floor(x); }

double math_copy_sign(double a, double b) {
    constexpr uint64_t SIGN = 0x8000000000000000ull;
    return double_of((bits_of(a) & ~SIGN) | (bits_of(b) & SIGN));
}

int64_t math_sign(double x) { return int64_t(x > 0.0) - int64_t(x < 0.0); }

bool math_is_integer(double x) { return std::floor(x) == x; }

bool math_is_even_double(double x) { return std::fmod(x, 2.0) == 0.0; }

double math_distance(double x1, double y1, double x2, double y2) {
    return std::hypot(x2 - x1, y2 - y1);
}

double math_lerp(double a, double b, double t) { return (b - a) * t + a; }

// ---- Integer, bit and rounding functions -----------------------------------------------------

int64_t math_bit_count(uint64_t x) { return std::popcount(x); }
int64_t math_leading_zeros(uint64_t x) { return std::countl_zero(x); }
int64_t math_trailing_zeros(uint64_t x) { return std::countr_zero(x); }

int64_t math_bit_length(int64_t x) {
    if (x == 0) return 0;
    const uint64_t m = x < 0 ? 0 - uint64_t(x) : uint64_t(x);
    return 64 - std::countl_zero(m);
}

namespace {

inline uint64_t magnitude(int64_t v) { return v < 0 ? 0 - uint64_t(v) : uint64_t(v); }

uint64_t gcd_of_magnitudes(uint64_t a, uint64_t b) {
    while (b != 0) {
        // 32-bit division is several times faster and gives the same remainder.
        const uint64_t r = ((a | b) >> 32) == 0 ? uint64_t(uint32_t(a) % uint32_t(b)) : a % b;
        a = b;
        b = r;
    }
    return a;
}

}  // namespace

uint64_t math_gcd(int64_t a, int64_t b) { return gcd_of_magnitudes(magnitude(a), magnitude(b)); }

uint64_t math_lcm(int64_t a, int64_t b) {
    if (a == 0 || b == 0) return 0;
    const uint64_t ma = magnitude(a), mb = magnitude(b);
    return (ma / gcd_of_magnitudes(ma, mb)) * mb;
}

double math_round_to(double x, int64_t digits) {
    if (digits < 0) digits = 0;
    if (digits > 15) digits = 15;
    const double p = std::pow(10.0, double(digits));
    const double scaled = x * p;
    return std::round(scaled) / p;
}

bool math_mod(double x, double y, double* out) {
    if (y == 0.0) return false;
    double r = std::fmod(x, y);
    if (r != 0.0 && (r < 0.0) == !(y < 0.0)) r = r + y;
    *out = r;
    return true;
}

// ---- Statistics ------------------------------------------------------------------------------

int compare_doubles(const void* a, const void* b) {
    const double x = *static_cast<const double*>(a);
    const double y = *static_cast<const double*>(b);
    return int(x > y) - int(y > x);
}

double stats_median_in_place(double* buffer, size_t n) {
    std::qsort(buffer, n, sizeof(double), compare_doubles);
    const size_t h = n / 2;
    if (n % 2 == 1) return buffer[h];
    return (buffer[h - 1] + buffer[h]) * 0.5;
}

ModeKey mode_key_of_double(double x) {
    if (std::isnan(x)) return ModeKey{0, MODE_NEVER_EQUAL};
    if (x == 0.0) x = 0.0;  // -0.0 equals 0.0
    return ModeKey{bits_of(x), MODE_GROUP_FLOAT};
}

ModeKey mode_key_of_int(int64_t x) { return ModeKey{uint64_t(x), MODE_GROUP_INT}; }

namespace {

inline bool keys_equal(const ModeKey& a, const ModeKey& b) {
    return a.group != MODE_NEVER_EQUAL && a.group == b.group && a.bits == b.bits;
}

// Inputs up to this length are counted pairwise, with no working memory.
constexpr size_t MODE_PAIRWISE_MAX = 64;

size_t mode_index_pairwise(const ModeKey* keys, size_t n) {
    size_t best = 0, best_count = 0;
    for (size_t i = 0; i < n; i++) {
        size_t c = 1;
        for (size_t j = i + 1; j < n; j++)
            if (keys_equal(keys[i], keys[j])) c++;
        if (c > best_count) {
            best_count = c;
            best = i;
        }
    }
    return best;
}

}  // namespace

size_t stats_mode_index(const ModeKey* keys, size_t n) {
    if (n <= MODE_PAIRWISE_MAX) return mode_index_pairwise(keys, n);
    // Longer inputs: sort the indexes by key (then by index), so that each run of equal keys
    // starts at its value's first occurrence, and count the runs.
    std::vector<uint32_t> order;
    try {
        order.resize(n);
    } catch (const std::bad_alloc&) {
        return SIZE_MAX;
    }
    for (size_t i = 0; i < n; i++) order[i] = uint32_t(i);
    std::sort(order.begin(), order.end(), [keys](uint32_t x, uint32_t y) {
        const ModeKey& a = keys[x];
        const ModeKey& b = keys[y];
        if (a.group != b.group) return a.group < b.group;
        if (a.bits != b.bits) return a.bits < b.bits;
        return x < y;
    });
    size_t best = n, best_count = 0;
    for (size_t s = 0; s < n;) {
        size_t e = s + 1;
        while (e < n && keys_equal(keys[order[s]], keys[order[e]])) e++;
        const size_t count = e - s;
        const size_t first = order[s];
        if (count > best_count || (count == best_count && first < best)) {
            best_count = count;
            best = first;
        }
        s = e;
    }
    return best;
}

// ---- Combinatorics ---------------------------------------------------------------------------

namespace {

uint64_t factorial_of(int64_t n) {  // n in 0..20
    uint64_t f = 1;
    for (int64_t i = 2; i <= n; i++) f *= uint64_t(i);
    return f;
}

}  // namespace

bool math_factorial(int64_t n, uint64_t* out) {
    if (n > MATH_FACTORIAL_MAX) return false;
    *out = n < 2 ? 1 : factorial_of(n);
    return true;
}

bool math_permutation(int64_t n, int64_t k, uint64_t* out) {
    if (n < 0 || k < 0 || n > MATH_FACTORIAL_MAX || k > n) return false;
    *out = factorial_of(n) / factorial_of(n - k);
    return true;
}

bool math_combination(int64_t n, int64_t k, uint64_t* out) {
    if (n < 0 || k < 0 || n > MATH_FACTORIAL_MAX || k > n) return false;
    *out = factorial_of(n) / (factorial_of(k) * factorial_of(n - k));
    return true;
}

// ---- Small dense matrices --------------------------------------------------------------------

double matrix_determinant(double m[4][4], int n) {
    double sign = 1.0;
    for (int c = 0; c < n; c++) {
        int p = c;
        double largest = std::fabs(m[c][c]);
        for (int r = c + 1; r < n; r++) {
            const double v = std::fabs(m[r][c]);
            if (v > largest) {
                largest = v;
                p = r;
            }
        }
        if (largest < MATRIX_PIVOT_EPSILON) return 0.0;
        if (p != c) {
            for (int j = 0; j < n; j++) std::swap(m[c][j], m[p][j]);
            sign = -sign;
        }
        for (int i = c + 1; i < n; i++) {
            const double f = -m[i][c] / m[c][c];
            for (int j = c; j < n; j++) m[i][j] = m[c][j] * f + m[i][j];
        }
    }
    double product = m[0][0];
    for (int i = 1; i < n; i++) product = product * m[i][i];
    return sign * product;
}

bool matrix_invert_augmented(double a[4][8], int n) {
    const int width = 2 * n;
    for (int c = 0; c < n; c++) {
        int p = c;
        double largest = std::fabs(a[c][c]);
        for (int r = c + 1; r < n; r++) {
            const double v = std::fabs(a[r][c]);
            if (v > largest) {
                largest = v;
                p = r;
            }
        }
        if (largest < MATRIX_PIVOT_EPSILON) return false;
        if (p != c)
            for (int j = 0; j < width; j++) std::swap(a[c][j], a[p][j]);
        const double pivot = a[c][c];
        for (int j = 0; j < width; j++) a[c][j] = a[c][j] / pivot;
        for (int i = 0; i < n; i++) {
            if (i == c) continue;
            const double f = a[i][c];
            if (std::fabs(f) < MATRIX_PIVOT_EPSILON) continue;
            for (int j = 0; j < width; j++) a[i][j] = a[c][j] * -f + a[i][j];
        }
    }
    return true;
}

// ---- Special functions -----------------------------------------------------------------------

namespace {

constexpr int SPECIAL_MAX_ITERATIONS = 300;
constexpr double SPECIAL_EPSILON = 1e-16;
constexpr double SPECIAL_FLOOR = 1e-300;
// 1.0 / 1e-300 as computed in doubles (one unit in the last place below the double nearest to
// 10^300).
const double SPECIAL_FLOOR_RECIPROCAL = double_of(0x7E37E43C8800759Bull);

constexpr double PI = 3.141592653589793;

// Below this, the digamma recurrence would take more than about a thousand steps (and never
// ends once adding 1 no longer changes x); the reflection formula is used instead.
constexpr double DIGAMMA_REFLECTION_BELOW = -1000.0;

// exp(ln(x) * a - x - lnGamma(a)) * s, the common factor of the incomplete gamma functions.
inline double gamma_front(double a, double x, double gln, double s) {
    return std::exp(std::log(x) * a - x - gln) * s;
}

// Series for the lower incomplete gamma function (x < a + 1): the sum before the front factor.
double gamma_series(double a, double x) {
    double ap = a;
    double del = 1.0 / a;
    double sum = del;
    for (int i = 0; i < SPECIAL_MAX_ITERATIONS; i++) {
        ap = ap + 1.0;
        del = del * (x / ap);
        sum = sum + del;
        if (std::fabs(sum) * SPECIAL_EPSILON > std::fabs(del)) break;
    }
    return sum;
}

// Continued fraction for the upper incomplete gamma function (x >= a + 1), modified Lentz.
double gamma_continued_fraction(double a, double x) {
    double b = x + 1.0 - a;
    double c = SPECIAL_FLOOR_RECIPROCAL;
    double d = 1.0 / b;
    double h = d;
    for (int i = 1; i <= SPECIAL_MAX_ITERATIONS; i++) {
        const double an = (double(i) - a) * -double(i);
        b = b + 2.0;
        d = d * an + b;
        c = an / c + b;
        d = std::fabs(d) < SPECIAL_FLOOR ? SPECIAL_FLOOR_RECIPROCAL : 1.0 / d;
        if (std::fabs(c) < SPECIAL_FLOOR) c = SPECIAL_FLOOR;
        const double del = d * c;
        h = h * del;
        if (std::fabs(del - 1.0) < SPECIAL_EPSILON) break;
    }
    return h;
}

// One Lentz update of the incomplete beta fraction with the coefficient aa.
inline void lentz_step(double aa, double& d, double& c) {
    d = d * aa + 1.0;
    c = aa / c + 1.0;
    d = std::fabs(d) < SPECIAL_FLOOR ? SPECIAL_FLOOR_RECIPROCAL : 1.0 / d;
    if (std::fabs(c) < SPECIAL_FLOOR) c = SPECIAL_FLOOR;
}

double beta_continued_fraction(double a, double b, double x) {
    const double qab = a + b;
    const double qap = a + 1.0;
    const double qam = a - 1.0;
    const double d0 = 1.0 - qab * x / qap;
    double d, h;
    if (std::fabs(d0) < SPECIAL_FLOOR) {
        d = h = SPECIAL_FLOOR_RECIPROCAL;
    } else {
        d = h = 1.0 / d0;
    }
    double c = 1.0;
    for (int m = 1; m <= SPECIAL_MAX_ITERATIONS; m++) {
        const double dm = double(m);
        const double m2 = 2.0 * dm;
        double aa = ((b - dm) * dm * x) / ((qam + m2) * (a + m2));
        lentz_step(aa, d, c);
        h = h * (d * c);
        aa = ((dm + qab) * -(a + dm) * x) / ((m2 + qap) * (a + m2));
        lentz_step(aa, d, c);
        const double del = d * c;
        h = h * del;
        if (std::fabs(del - 1.0) < SPECIAL_EPSILON) break;
    }
    return h;
}

double digamma_by_recurrence(double x) {
    double acc = 0.0;
    while (x < 6.0) {
        acc = acc - 1.0 / x;
        x = x + 1.0;
    }
    const double t = -1.0 / (x * x);
    const double series = ((t * 0.003968253968253968 + 0.008333333333333333) * t + 0.08333333333333333) * t;
    return series + (std::log(x) + (-0.5 / x)) + acc;
}

}  // namespace

double special_ln_beta(double a, double b) {
    const double s = ln_gamma(b) + ln_gamma(a);
    return s - ln_gamma(a + b);
}

double special_beta(double a, double b) { return std::exp(special_ln_beta(a, b)); }

double special_digamma(double x) {
    if (x < DIGAMMA_REFLECTION_BELOW) {
        // psi(x) = psi(1 - x) - pi * cot(pi * x); the poles at the integers give -inf as the
        // recurrence does. -inf itself has no limit: NaN.
        if (std::isinf(x)) return QUIET_NAN;
        const double whole = std::floor(x);
        if (whole == x) return -std::numeric_limits<double>::infinity();
        const double f = x - whole;  // exact; cot has period 1
        return digamma_by_recurrence(1.0 - x) - PI / std::tan(PI * f);
    }
    return digamma_by_recurrence(x);
}

double special_gamma_p(double a, double x) {
    if (0.0 > x || 0.0 >= a) return QUIET_NAN;
    if (x == 0.0) return 0.0;
    const double gln = ln_gamma(a);
    if (x < a + 1.0) return gamma_front(a, x, gln, gamma_series(a, x));
    return 1.0 - gamma_front(a, x, gln, gamma_continued_fraction(a, x));
}

double special_gamma_q(double a, double x) {
    if (0.0 > x || 0.0 >= a) return QUIET_NAN;
    if (x == 0.0) return 1.0;
    const double gln = ln_gamma(a);
    if (x < a + 1.0) return 1.0 - gamma_front(a, x, gln, gamma_series(a, x));
    return gamma_front(a, x, gln, gamma_continued_fraction(a, x));
}

double special_beta_inc(double a, double b, double x) {
    if (x < 0.0 || x > 1.0) return QUIET_NAN;
    if (x == 0.0 || x == 1.0) return x;
    const double lb = (ln_gamma(a + b) - ln_gamma(a)) - ln_gamma(b);
    const double front = std::exp(std::log(1.0 - x) * b + (std::log(x) * a + lb));
    if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_continued_fraction(a, b, x) / a;
    return 1.0 - front * beta_continued_fraction(b, a, 1.0 - x) / b;
}

}  // namespace tarvik
