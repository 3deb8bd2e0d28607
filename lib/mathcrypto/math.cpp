// The Math module (module 6): numbers: scalar functions, statistics, matrices, vectors, random
// numbers and the numeric constants.
//
// The numeric work is done on plain types in math_functions and random_pcg32; the natives
// here read their arguments, call it and make the result values. The table at the end is the
// module's row of the built-in registry. Calls of natives carry the module and entry numbers
// in the bytecode, so the entry order must never change.
#include <cmath>
#include <cstring>

#include "lib/mathcrypto/math_functions.h"
#include "lib/mathcrypto/random_pcg32.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

// ---- Reading arguments ---------------------------------------------------------------------
// The registry has checked the count and the kinds before a native runs, so the required
// arguments are present. Immediate ints and float cells are read inline; the rest (boxed
// ints, nil, chars, bools) through the general conversions.

// Argument i read as a number: an int as the nearest double, a float as it is, nil as 0.0.
inline f64 num(const Value* args, u32 i) {
    const Value v = args[i];
    if (is_immediate_int(v)) return f64(immediate_int(v));
    if (is_ptr(v) && as_cell(v)->type == TYPE_FLOAT) return cell_float(as_cell(v));
    return value_to_float(v);
}

// Argument i read as an integer: an int as it is, a float truncated toward zero, nil as 0.
inline i64 integer(const Value* args, u32 i) {
    const Value v = args[i];
    if (is_immediate_int(v)) return immediate_int(v);
    return value_to_int(v);
}

// An unsigned 64-bit result taken as a signed int (2^63 and above wrap to negative values).
inline Value new_int_bits(u64 v) { return new_int(i64(v)); }

// An array argument: nil (or anything that is not an array) counts as an empty array.
struct ArrayArg {
    const HeapCell* cell;  // null when empty by absence
    u32 count;
    bool typed;
    const f64* doubles() const { return reinterpret_cast<const f64*>(cell->payload); }
    const Value* items() const { return reinterpret_cast<const Value*>(cell->payload); }
};

inline ArrayArg array_arg(const Value* args, u32 i) {
    const Value v = args[i];
    if (!is_array(v)) return {nullptr, 0, false};
    const HeapCell* c = as_cell(v);
    return {c, c->count, (c->flags & CELL_TYPED) != 0};
}

// The strict element rule of value arrays: an int (immediate or boxed) or a float cell whose
// value is finite; anything else (null, nil, bool, char, NaN, infinities, other kinds) fails.
inline bool strict_number(Value v, f64* out) { return number_as_f64(v, out) && std::isfinite(*out); }

// An item that has passed the strict rule, as a double.
inline f64 checked_item(Value v) {
    if (is_immediate_int(v)) return f64(immediate_int(v));
    const HeapCell* c = as_cell(v);
    return c->type == TYPE_INT ? f64(i64(c->word)) : cell_float(c);
}

// Whether every item of a value array meets the strict rule.
bool all_strict(const ArrayArg& a) {
    const Value* items = a.items();
    f64 x;
    for (u32 i = 0; i < a.count; i++)
        if (!strict_number(items[i], &x)) return false;
    return true;
}

// An array item handed back to the script: boxed scalars are copied (they are never shared
// between owners), anything else gets one more reference; an empty slot gives nil.
inline Value item_result(Value item) {
    if (item == 0) return nil_value();
    if (is_boxed_scalar(item)) return copy_boxed_scalar(item);
    return retained(item);
}

// ---- Scalar functions ----------------------------------------------------------------------

// A float function of one number (the C maths library or a shared double function).
template <auto F>
Value unary_float(Value* args, u32) {
    return new_float(F(num(args, 0)));
}
template <auto F>
Value binary_float(Value* args, u32) {
    return new_float(F(num(args, 0), num(args, 1)));
}

inline f64 lib_sqrt(f64 x) { return std::sqrt(x); }
inline f64 lib_sin(f64 x) { return std::sin(x); }
inline f64 lib_cos(f64 x) { return std::cos(x); }
inline f64 lib_tan(f64 x) { return std::tan(x); }
inline f64 lib_log(f64 x) { return std::log(x); }
inline f64 lib_log10(f64 x) { return std::log10(x); }
inline f64 lib_log2(f64 x) { return std::log2(x); }
inline f64 lib_log1p(f64 x) { return std::log1p(x); }
inline f64 lib_expm1(f64 x) { return std::expm1(x); }
inline f64 lib_exp(f64 x) { return std::exp(x); }
inline f64 lib_atan(f64 x) { return std::atan(x); }
inline f64 lib_sinh(f64 x) { return std::sinh(x); }
inline f64 lib_cosh(f64 x) { return std::cosh(x); }
inline f64 lib_tanh(f64 x) { return std::tanh(x); }
inline f64 lib_asin(f64 x) { return std::asin(x); }
inline f64 lib_acos(f64 x) { return std::acos(x); }
inline f64 lib_asinh(f64 x) { return std::asinh(x); }
inline f64 lib_acosh(f64 x) { return std::acosh(x); }
inline f64 lib_atanh(f64 x) { return std::atanh(x); }
inline f64 lib_cbrt(f64 x) { return std::cbrt(x); }
inline f64 lib_fabs(f64 x) { return std::fabs(x); }
inline f64 lib_round(f64 x) { return std::round(x); }
inline f64 lib_tgamma(f64 x) { return std::tgamma(x); }
inline f64 lib_lgamma(f64 x) {
    int sign;
    return lgamma_r(x, &sign);  // lgamma without writing the global sign
}
inline f64 lib_erf(f64 x) { return std::erf(x); }
inline f64 lib_erfc(f64 x) { return std::erfc(x); }
inline f64 lib_remainder(f64 x, f64 y) { return std::remainder(x, y); }
inline f64 lib_atan2(f64 y, f64 x) { return std::atan2(y, x); }
inline f64 lib_pow(f64 x, f64 y) { return std::pow(x, y); }
inline f64 lib_hypot(f64 x, f64 y) { return std::hypot(x, y); }

// The shared double functions keep the calling convention of compiled code; these plain
// wrappers make them template arguments of the same kind as the library functions.
inline f64 deg(f64 x) { return math_deg(x); }
inline f64 rad(f64 x) { return math_rad(x); }
inline f64 fract(f64 x) { return math_fract(x); }
inline f64 clamp01(f64 x) { return math_clamp01(x); }
inline f64 sech(f64 x) { return math_sech(x); }
inline f64 acot(f64 x) { return math_acot(x); }
inline f64 cot(f64 x) { return math_cot(x); }
inline f64 csc(f64 x) { return math_csc(x); }
inline f64 sec(f64 x) { return math_sec(x); }
inline f64 csch(f64 x) { return math_csch(x); }
inline f64 acoth(f64 x) { return math_acoth(x); }
inline f64 log_base(f64 x, f64 b) { return math_log_base(x, b); }

Value math_abs(Value* args, u32) {
    const i64 x = integer(args, 0);
    return new_int(x < 0 ? i64(0 - u64(x)) : x);  // the most negative value stays as it is
}

Value math_max(Value* args, u32) {
    const i64 a = integer(args, 0), b = integer(args, 1);
    return new_int(a > b ? a : b);
}

Value math_min(Value* args, u32) {
    const i64 a = integer(args, 0), b = integer(args, 1);
    return new_int(a < b ? a : b);
}

Value math_floor(Value* args, u32) { return new_int(math_saturate_to_int(std::floor(num(args, 0)))); }
Value math_ceil(Value* args, u32) { return new_int(math_saturate_to_int(std::ceil(num(args, 0)))); }
Value math_sign_native(Value* args, u32) { return new_int(math_sign(num(args, 0))); }

Value math_clamp_native(Value* args, u32) {
    f64 r;
    if (!math_clamp(num(args, 0), num(args, 1), num(args, 2), &r)) return nil_value();
    return new_float(r);
}

Value math_is_close_native(Value* args, u32 argc) {
    f64 rel = MATH_CLOSE_REL_TOL, abs = MATH_CLOSE_ABS_TOL;
    if (argc >= 3 && (is_int(args[2]) || is_float(args[2]))) rel = num(args, 2);
    if (argc >= 4 && (is_int(args[3]) || is_float(args[3]))) abs = num(args, 3);
    return make_bool(math_is_close(num(args, 0), num(args, 1), rel, abs));
}

Value math_wrap_native(Value* args, u32) {
    return new_float(math_wrap(num(args, 0), num(args, 1), num(args, 2)));
}

Value math_distance_native(Value* args, u32) {
    return new_float(math_distance(num(args, 0), num(args, 1), num(args, 2), num(args, 3)));
}

Value math_lerp_native(Value* args, u32) { return new_float(math_lerp(num(args, 0), num(args, 1), num(args, 2))); }
Value math_trunc_native(Value* args, u32) { return new_float(math_trunc(num(args, 0))); }
Value math_copy_sign_native(Value* args, u32) { return new_float(math_copy_sign(num(args, 0), num(args, 1))); }
Value math_max_f_native(Value* args, u32) { return new_float(math_max_f(num(args, 0), num(args, 1))); }
Value math_min_f_native(Value* args, u32) { return new_float(math_min_f(num(args, 0), num(args, 1))); }

Value math_is_nan(Value* args, u32) { return make_bool(std::isnan(num(args, 0))); }
Value math_is_finite(Value* args, u32) { return make_bool(std::isfinite(num(args, 0))); }
Value math_is_integer_native(Value* args, u32) { return make_bool(math_is_integer(num(args, 0))); }
Value math_is_positive(Value* args, u32) { return make_bool(num(args, 0) > 0.0); }
Value math_is_negative(Value* args, u32) { return make_bool(num(args, 0) < 0.0); }

// An int is judged by its lowest bit at every magnitude; anything else through fmod.
Value math_is_even(Value* args, u32) {
    if (is_int(args[0])) return make_bool((int_of(args[0]) & 1) == 0);
    return make_bool(math_is_even_double(num(args, 0)));
}

Value math_is_odd(Value* args, u32) {
    if (is_int(args[0])) return make_bool((int_of(args[0]) & 1) != 0);
    return make_bool(!math_is_even_double(num(args, 0)));
}

// ---- Integer, bit and rounding functions ---------------------------------------------------

Value math_bit_count_native(Value* args, u32) { return new_int(math_bit_count(u64(integer(args, 0)))); }
Value math_leading_zeros_native(Value* args, u32) { return new_int(math_leading_zeros(u64(integer(args, 0)))); }
Value math_trailing_zeros_native(Value* args, u32) { return new_int(math_trailing_zeros(u64(integer(args, 0)))); }
Value math_bit_length_native(Value* args, u32) { return new_int(math_bit_length(integer(args, 0))); }
Value math_gcd_native(Value* args, u32) { return new_int_bits(math_gcd(integer(args, 0), integer(args, 1))); }
Value math_lcm_native(Value* args, u32) { return new_int_bits(math_lcm(integer(args, 0), integer(args, 1))); }

Value math_round_to_native(Value* args, u32) { return new_float(math_round_to(num(args, 0), integer(args, 1))); }

// Floored modulo: an int when both arguments are ints (computed through doubles), else a
// float; nil for a zero divisor.
Value math_mod_native(Value* args, u32) {
    f64 r;
    if (!math_mod(num(args, 0), num(args, 1), &r)) return nil_value();
    if (is_int(args[0]) && is_int(args[1])) return new_int(math_truncate_to_int(r));
    return new_float(r);
}

// Sum and Product: a typed array in doubles; a value array in 64-bit integers (wrapping, as
// integer arithmetic does) until the first float, then in doubles from the integer so far.
template <bool Product>
Value aggregate(Value* args, u32) {
    const ArrayArg a = array_arg(args, 0);
    if (a.count == 0) return new_int(Product ? 1 : 0);
    if (a.typed) {
        const f64* xs = a.doubles();
        f64 s = Product ? 1.0 : 0.0;
        for (u32 i = 0; i < a.count; i++) s = Product ? s * xs[i] : s + xs[i];
        return new_float(s);
    }
    const Value* items = a.items();
    u64 acc = Product ? 1 : 0;
    u32 i = 0;
    for (; i < a.count; i++) {
        const Value v = items[i];
        if (is_immediate_int(v)) {
            acc = Product ? acc * u64(immediate_int(v)) : acc + u64(immediate_int(v));
        } else if (is_cell_of(v, TYPE_INT)) {
            acc = Product ? acc * as_cell(v)->word : acc + as_cell(v)->word;
        } else {
            break;
        }
    }
    if (i == a.count) return new_int(i64(acc));
    f64 s = f64(i64(acc));
    for (; i < a.count; i++) {
        f64 x;
        if (!strict_number(items[i], &x)) return nil_value();
        s = Product ? s * x : s + x;
    }
    return new_float(s);
}

// MinOf and MaxOf: the first item that no later item beats strictly.
template <bool Max>
Value extreme(Value* args, u32) {
    const ArrayArg a = array_arg(args, 0);
    if (a.count == 0) return nil_value();
    if (a.typed) {
        const f64* xs = a.doubles();
        f64 m = xs[0];
        for (u32 i = 1; i < a.count; i++)
            if (Max ? xs[i] > m : xs[i] < m) m = xs[i];
        return new_float(m);
    }
    const Value* items = a.items();
    u32 best = 0;
    f64 m;
    if (!strict_number(items[0], &m)) return nil_value();
    for (u32 i = 1; i < a.count; i++) {
        f64 x;
        if (!strict_number(items[i], &x)) return nil_value();
        if (Max ? x > m : x < m) {
            m = x;
            best = i;
        }
    }
    return item_result(items[best]);
}

// ---- Statistics ----------------------------------------------------------------------------

// The common front of the statistics: nil for an empty array, error 10 above the item limit,
// nil when a value array holds an item outside the strict rule. False when the native is
// done; *result is then what it returns.
bool statistics_front(const ArrayArg& a, Value* result) {
    if (a.count == 0) {
        *result = nil_value();
        return false;
    }
    if (a.count > MAX_COLLECTION_ITEMS) {
        *result = native_raise_code(ERR_SIZE_LIMIT);
        return false;
    }
    if (!a.typed && !all_strict(a)) {
        *result = nil_value();
        return false;
    }
    return true;
}

// Calls f(n, at) with an item reader over either kind of array.
template <class F>
f64 over_items(const ArrayArg& a, F f) {
    if (a.typed) {
        const f64* xs = a.doubles();
        return f(size_t(a.count), [xs](size_t i) { return xs[i]; });
    }
    const Value* items = a.items();
    return f(size_t(a.count), [items](size_t i) { return checked_item(items[i]); });
}

Value math_mean(Value* args, u32) {
    const ArrayArg a = array_arg(args, 0);
    Value r;
    if (!statistics_front(a, &r)) return r;
    return new_float(over_items(a, [](size_t n, auto at) { return stats_mean(n, at); }));
}

f64 variance_of(const ArrayArg& a) {
    return over_items(a, [](size_t n, auto at) { return stats_variance(n, at); });
}

Value math_variance(Value* args, u32) {
    const ArrayArg a = array_arg(args, 0);
    Value r;
    if (!statistics_front(a, &r)) return r;
    return new_float(variance_of(a));
}

Value math_stddev(Value* args, u32) {
    const ArrayArg a = array_arg(args, 0);
    Value r;
    if (!statistics_front(a, &r)) return r;
    return new_float(std::sqrt(variance_of(a)));
}

Value math_median(Value* args, u32) {
    const ArrayArg a = array_arg(args, 0);
    Value r;
    if (!statistics_front(a, &r)) return r;
    f64* buffer = static_cast<f64*>(counted_calloc_array(a.count, sizeof(f64)));
    if (buffer == nullptr) return NULL_VALUE;  // error 8 raised
    if (a.typed) {
        std::memcpy(buffer, a.doubles(), size_t(a.count) * sizeof(f64));
    } else {
        const Value* items = a.items();
        for (u32 i = 0; i < a.count; i++) buffer[i] = checked_item(items[i]);
    }
    const f64 m = stats_median_in_place(buffer, a.count);
    counted_free(buffer);
    return new_float(m);
}

// The most frequent item; among equally frequent values the one that occurs first. Ints and
// floats are different values (1 is not 1.0).
Value math_mode(Value* args, u32) {
    const ArrayArg a = array_arg(args, 0);
    Value r;
    if (!statistics_front(a, &r)) return r;
    constexpr u32 ON_STACK = 64;
    ModeKey small[ON_STACK];
    ModeKey* keys = small;
    if (a.count > ON_STACK) {
        keys = static_cast<ModeKey*>(counted_calloc_array(a.count, sizeof(ModeKey)));
        if (keys == nullptr) return NULL_VALUE;  // error 8 raised
    }
    if (a.typed) {
        const f64* xs = a.doubles();
        for (u32 i = 0; i < a.count; i++) keys[i] = mode_key_of_double(xs[i]);
    } else {
        const Value* items = a.items();
        for (u32 i = 0; i < a.count; i++)
            keys[i] = is_int(items[i]) ? mode_key_of_int(int_of(items[i])) : mode_key_of_double(float_of(items[i]));
    }
    const size_t best = stats_mode_index(keys, a.count);
    if (keys != small) counted_free(keys);
    if (best == SIZE_MAX) return native_raise_code(ERR_OUT_OF_MEMORY);
    if (a.typed) return new_float(a.doubles()[best]);
    return item_result(a.items()[best]);
}

// ---- Combinatorics -------------------------------------------------------------------------

Value math_factorial_native(Value* args, u32) {
    u64 r;
    if (!math_factorial(integer(args, 0), &r)) return nil_value();
    return new_int_bits(r);
}

Value math_permutation_native(Value* args, u32) {
    u64 r;
    if (!math_permutation(integer(args, 0), integer(args, 1), &r)) return nil_value();
    return new_int_bits(r);
}

Value math_combination_native(Value* args, u32) {
    u64 r;
    if (!math_combination(integer(args, 0), integer(args, 1), &r)) return nil_value();
    return new_int_bits(r);
}

// ---- Random numbers from the system generator ----------------------------------------------

Value math_random(Value*, u32) { return new_float(random_unit_from_u64(random_system_u64())); }

Value math_random_int(Value* args, u32) {
    i64 r;
    if (!random_int_in_range(integer(args, 0), integer(args, 1), random_system_u64, &r)) return nil_value();
    return new_int(r);
}

Value math_rand_bool(Value*, u32) { return make_bool((random_system_u32() & 1) != 0); }

Value math_rand_float(Value* args, u32) {
    const f64 lo = num(args, 0), hi = num(args, 1);
    if (lo >= hi) return nil_value();
    return new_float((hi - lo) * random_unit_from_u64(random_system_u64()) + lo);
}

Value math_rand_choice(Value* args, u32) {
    const ArrayArg a = array_arg(args, 0);
    if (a.count == 0) return nil_value();
    const u32 i = random_system_u32() % a.count;
    if (a.typed) return new_float(a.doubles()[i]);
    return item_result(a.items()[i]);
}

Value math_random_normal(Value* args, u32) {
    const f64 mean = num(args, 0), deviation = num(args, 1);
    if (deviation <= 0.0) return nil_value();
    const u64 d1 = random_system_u64();
    const u64 d2 = random_system_u64();
    return new_float(random_normal_from_u64(d1, d2, mean, deviation));
}

// ---- Matrices and vectors ------------------------------------------------------------------
// A matrix is a value array of n >= 1 rows, each an array (typed or not) of the same count k.
// Matrix items are read as numbers with no element rule; vector items of value arrays must
// meet the strict rule. Results are typed arrays of doubles; every unusable input gives nil.

struct Matrix {
    const Value* rows;
    u32 n, k;
};

bool read_matrix(Value v, Matrix* m) {
    if (!is_array(v) || (as_cell(v)->flags & CELL_TYPED)) return false;
    const u32 n = array_count(v);
    if (n < 1) return false;
    const Value* rows = array_items(v);
    if (!is_array(rows[0])) return false;
    const u32 k = array_count(rows[0]);
    for (u32 i = 1; i < n; i++)
        if (!is_array(rows[i]) || array_count(rows[i]) != k) return false;
    *m = {rows, n, k};
    return true;
}

// Item j of an array (typed or not) read as a number.
inline f64 item_at(Value array, u32 j) {
    const HeapCell* c = as_cell(array);
    if (c->flags & CELL_TYPED) return reinterpret_cast<const f64*>(c->payload)[j];
    const Value v = reinterpret_cast<const Value*>(c->payload)[j];
    if (is_immediate_int(v)) return f64(immediate_int(v));
    if (is_ptr(v) && as_cell(v)->type == TYPE_FLOAT) return cell_float(as_cell(v));
    return value_to_float(v);
}

inline f64 matrix_at(const Matrix& m, u32 i, u32 j) { return item_at(m.rows[i], j); }

// A new typed array of n zeros; null (with the error raised) when it cannot be allocated.
Value new_typed_row(u32 n) {
    Value row = new_typed_array(i32(n));
    if (n > 0 && array_capacity(row) < n) {
        release_value(row);
        return NULL_VALUE;
    }
    as_cell(row)->count = n;
    return row;
}

inline f64* row_doubles(Value row) { return typed_array_items(row); }

// A new value array of n typed rows of k zeros each; null (error raised) on allocation failure.
Value new_matrix(u32 n, u32 k) {
    Value outer = new_array(i32(n));
    if (array_capacity(outer) < n) {
        release_value(outer);
        return NULL_VALUE;
    }
    Value* items = array_items(outer);
    for (u32 i = 0; i < n; i++) {
        Value row = new_typed_row(k);
        if (row == NULL_VALUE) {
            release_value(outer);
            return NULL_VALUE;
        }
        items[i] = row;
        as_cell(outer)->count = i + 1;
    }
    return outer;
}

inline f64* matrix_row(Value m, u32 i) { return row_doubles(array_items(m)[i]); }

template <bool Subtract>
Value matrix_sum(Value* args, u32) {
    Matrix a, b;
    if (!read_matrix(args[0], &a) || !read_matrix(args[1], &b)) return nil_value();
    if (a.n != b.n || a.k != b.k) return nil_value();
    Value r = new_matrix(a.n, a.k);
    if (r == NULL_VALUE) return r;
    for (u32 i = 0; i < a.n; i++) {
        f64* out = matrix_row(r, i);
        for (u32 j = 0; j < a.k; j++)
            out[j] = Subtract ? matrix_at(a, i, j) - matrix_at(b, i, j) : matrix_at(a, i, j) + matrix_at(b, i, j);
    }
    return r;
}

Value math_mat_transpose(Value* args, u32) {
    Matrix m;
    if (!read_matrix(args[0], &m) || m.k < 1) return nil_value();
    Value r = new_matrix(m.k, m.n);
    if (r == NULL_VALUE) return r;
    for (u32 i = 0; i < m.n; i++)
        for (u32 j = 0; j < m.k; j++) matrix_row(r, j)[i] = matrix_at(m, i, j);
    return r;
}

Value math_mat_mul(Value* args, u32) {
    Matrix a, b;
    if (!read_matrix(args[0], &a) || !read_matrix(args[1], &b)) return nil_value();
    if (a.k < 1 || b.k < 1 || a.k != b.n) return nil_value();
    Value r = new_matrix(a.n, b.k);
    if (r == NULL_VALUE) return r;
    for (u32 i = 0; i < a.n; i++) {
        f64* out = matrix_row(r, i);
        for (u32 j = 0; j < b.k; j++) {
            f64 s = 0.0;
            for (u32 t = 0; t < a.k; t++) {
                const f64 p = matrix_at(a, i, t) * matrix_at(b, t, j);
                s = s + p;
            }
            out[j] = s;
        }
    }
    return r;
}

constexpr i64 MATRIX_IDENTITY_MAX = 128;

Value math_mat_identity(Value* args, u32) {
    if (!is_int(args[0])) return nil_value();
    const i64 n = int_of(args[0]);
    if (n < 1 || n > MATRIX_IDENTITY_MAX) return nil_value();
    Value r = new_matrix(u32(n), u32(n));
    if (r == NULL_VALUE) return r;
    for (u32 i = 0; i < u32(n); i++) matrix_row(r, i)[i] = 1.0;
    return r;
}

Value math_mat_det(Value* args, u32) {
    Matrix m;
    if (!read_matrix(args[0], &m)) return nil_value();
    if (m.n == 1) {
        if (m.k != 1) return nil_value();
        return new_float(matrix_at(m, 0, 0));
    }
    if (m.k != m.n || m.n > u32(MATRIX_SMALL_MAX)) return nil_value();
    f64 store[4][4] = {};
    for (u32 i = 0; i < m.n; i++)
        for (u32 j = 0; j < m.n; j++) store[i][j] = matrix_at(m, i, j);
    return new_float(matrix_determinant(store, int(m.n)));
}

Value math_mat_inverse(Value* args, u32) {
    Matrix m;
    if (!read_matrix(args[0], &m)) return nil_value();
    if (m.k != m.n || m.n > u32(MATRIX_SMALL_MAX)) return nil_value();
    const u32 n = m.n;
    f64 store[4][8] = {};
    for (u32 i = 0; i < n; i++) {
        for (u32 j = 0; j < n; j++) store[i][j] = matrix_at(m, i, j);
        store[i][n + i] = 1.0;
    }
    if (!matrix_invert_augmented(store, int(n))) return nil_value();
    Value r = new_matrix(n, n);
    if (r == NULL_VALUE) return r;
    for (u32 i = 0; i < n; i++)
        for (u32 j = 0; j < n; j++) matrix_row(r, i)[j] = store[i][n + j];
    return r;
}

Value math_mat_apply(Value* args, u32) {
    Matrix m;
    if (!read_matrix(args[0], &m)) return nil_value();
    const Value v = args[1];
    if (!is_array(v) || array_count(v) != m.k) return nil_value();
    Value r = new_typed_row(m.n);
    if (r == NULL_VALUE) return r;
    f64* out = row_doubles(r);
    for (u32 i = 0; i < m.n; i++) {
        f64 s = 0.0;
        for (u32 j = 0; j < m.k; j++) {
            const f64 p = matrix_at(m, i, j) * item_at(v, j);
            s = s + p;
        }
        out[i] = s;
    }
    return r;
}

// A scalar of the transformation matrices and of VecScale: an int, or a finite float.
inline bool read_scalar(Value v, f64* out) {
    if (is_int(v)) {
        *out = f64(int_of(v));
        return true;
    }
    if (!is_float(v)) return false;
    *out = float_of(v);
    return std::isfinite(*out);
}

// A matrix of 2 or 3 rows from row-major items.
Value small_matrix(u32 n, const f64* items) {
    Value r = new_matrix(n, n);
    if (r == NULL_VALUE) return r;
    for (u32 i = 0; i < n; i++)
        for (u32 j = 0; j < n; j++) matrix_row(r, i)[j] = items[i * n + j];
    return r;
}

Value math_mat_rotate_2d(Value* args, u32) {
    f64 a;
    if (!read_scalar(args[0], &a)) return nil_value();
    const f64 s = std::sin(a), c = std::cos(a);
    const f64 items[4] = {c, -s, s, c};
    return small_matrix(2, items);
}

Value math_mat_scale_2d(Value* args, u32) {
    f64 sx, sy;
    if (!read_scalar(args[0], &sx) || !read_scalar(args[1], &sy)) return nil_value();
    const f64 items[4] = {sx, 0.0, 0.0, sy};
    return small_matrix(2, items);
}

Value math_mat_translate_2d(Value* args, u32) {
    f64 tx, ty;
    if (!read_scalar(args[0], &tx) || !read_scalar(args[1], &ty)) return nil_value();
    const f64 items[9] = {1.0, 0.0, tx, 0.0, 1.0, ty, 0.0, 0.0, 1.0};
    return small_matrix(3, items);
}

// A vector: an array of at least one item; a value array's items meet the strict rule.
bool read_vector(Value v) {
    if (!is_array(v) || array_count(v) < 1) return false;
    if (as_cell(v)->flags & CELL_TYPED) return true;
    const ArrayArg a{as_cell(v), array_count(v), false};
    return all_strict(a);
}

// Two vectors of the same length.
bool read_vector_pair(const Value* args) {
    return read_vector(args[0]) && read_vector(args[1]) && array_count(args[0]) == array_count(args[1]);
}

template <bool Subtract>
Value vector_sum(Value* args, u32) {
    if (!read_vector_pair(args)) return nil_value();
    const u32 n = array_count(args[0]);
    Value r = new_typed_row(n);
    if (r == NULL_VALUE) return r;
    f64* out = row_doubles(r);
    for (u32 i = 0; i < n; i++) {
        const f64 a = item_at(args[0], i), b = item_at(args[1], i);
        out[i] = Subtract ? a - b : a + b;
    }
    return r;
}

f64 dot(Value a, Value b, u32 n) {
    f64 s = 0.0;
    for (u32 i = 0; i < n; i++) {
        const f64 p = item_at(a, i) * item_at(b, i);
        s = s + p;
    }
    return s;
}

Value math_vec_dot(Value* args, u32) {
    if (!read_vector_pair(args)) return nil_value();
    return new_float(dot(args[0], args[1], array_count(args[0])));
}

Value scaled_vector(Value v, f64 s) {
    const u32 n = array_count(v);
    Value r = new_typed_row(n);
    if (r == NULL_VALUE) return r;
    f64* out = row_doubles(r);
    for (u32 i = 0; i < n; i++) out[i] = item_at(v, i) * s;
    return r;
}

Value math_vec_scale(Value* args, u32) {
    f64 s;
    if (!read_vector(args[0]) || !read_scalar(args[1], &s)) return nil_value();
    return scaled_vector(args[0], s);
}

Value math_vec_distance(Value* args, u32) {
    if (!read_vector_pair(args)) return nil_value();
    // The length of the difference a - b, each difference rounded to a double first.
    const u32 n = array_count(args[0]);
    f64 s = 0.0;
    for (u32 i = 0; i < n; i++) {
        const f64 d = item_at(args[0], i) - item_at(args[1], i);
        const f64 p = d * d;
        s = s + p;
    }
    return new_float(std::sqrt(s));
}

Value math_vec_length(Value* args, u32) {
    if (!read_vector(args[0])) return nil_value();
    return new_float(std::sqrt(dot(args[0], args[0], array_count(args[0]))));
}

// v times the reciprocal of its length; nil for a zero length, and where the factor is no
// usable scalar (NaN: a typed vector holding NaN).
Value math_vec_normalize(Value* args, u32) {
    if (!read_vector(args[0])) return nil_value();
    const f64 length = std::sqrt(dot(args[0], args[0], array_count(args[0])));
    if (length == 0.0) return nil_value();
    const f64 factor = 1.0 / length;
    if (!std::isfinite(factor)) return nil_value();
    return scaled_vector(args[0], factor);
}

// ---- Special functions ---------------------------------------------------------------------

inline f64 beta2(f64 a, f64 b) { return special_beta(a, b); }
inline f64 ln_beta2(f64 a, f64 b) { return special_ln_beta(a, b); }
inline f64 digamma1(f64 x) { return special_digamma(x); }
inline f64 gamma_p2(f64 a, f64 x) { return special_gamma_p(a, x); }
inline f64 gamma_q2(f64 a, f64 x) { return special_gamma_q(a, x); }

Value math_beta_inc(Value* args, u32) { return new_float(special_beta_inc(num(args, 0), num(args, 1), num(args, 2))); }

// ---- The module table -----------------------------------------------------------------------

constexpr NativeRow rows[] = {
    /*   0 */ native("Abs", NATIVE_PURE, 1, 0, math_abs,
        sig<TYPE_INT, MASK_NUMBER>),
    /*   1 */ native("AbsF", NATIVE_PURE, 1, 0, unary_float<lib_fabs>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*   2 */ native("Max", NATIVE_PURE, 2, 0, math_max,
        sig<TYPE_INT, MASK_NUMBER, MASK_NUMBER>),
    /*   3 */ native("Min", NATIVE_PURE, 2, 0, math_min,
        sig<TYPE_INT, MASK_NUMBER, MASK_NUMBER>),
    /*   4 */ native("MaxF", NATIVE_PURE, 2, 0, math_max_f_native,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /*   5 */ native("MinF", NATIVE_PURE, 2, 0, math_min_f_native,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /*   6 */ native("Sqrt", NATIVE_PURE, 1, 0, unary_float<lib_sqrt>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*   7 */ native("Floor", NATIVE_PURE, 1, 0, math_floor,
        sig<TYPE_INT, MASK_NUMBER>),
    /*   8 */ native("Ceil", NATIVE_PURE, 1, 0, math_ceil,
        sig<TYPE_INT, MASK_NUMBER>),
    // Round gives round(x) as a float (halves away from zero), as compiled code does.
    /*   9 */ native("Round", NATIVE_PURE, 1, 0, unary_float<lib_round>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  10 */ native("Clamp", NATIVE_PURE, 3, 0, math_clamp_native,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER, MASK_NUMBER>),
    /*  11 */ native("Sign", NATIVE_PURE, 1, 0, math_sign_native,
        sig<TYPE_INT, MASK_NUMBER>),
    /*  12 */ native("Sin", NATIVE_PURE, 1, 0, unary_float<lib_sin>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  13 */ native("Cos", NATIVE_PURE, 1, 0, unary_float<lib_cos>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  14 */ native("Tan", NATIVE_PURE, 1, 0, unary_float<lib_tan>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  15 */ native("Log", NATIVE_PURE, 1, 0, unary_float<lib_log>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  16 */ native("Log10", NATIVE_PURE, 1, 0, unary_float<lib_log10>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  17 */ native("Log2", NATIVE_PURE, 1, 0, unary_float<lib_log2>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  18 */ native("IEEERemainder", NATIVE_PURE, 2, 0, binary_float<lib_remainder>,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /*  19 */ native("Log1p", NATIVE_PURE, 1, 0, unary_float<lib_log1p>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  20 */ native("Expm1", NATIVE_PURE, 1, 0, unary_float<lib_expm1>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  21 */ native("Exp", NATIVE_PURE, 1, 0, unary_float<lib_exp>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  22 */ native("Deg", NATIVE_PURE, 1, 0, unary_float<deg>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  23 */ native("Rad", NATIVE_PURE, 1, 0, unary_float<rad>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  24 */ native("Random", NATIVE_JIT_CALLABLE, 0, 0, math_random,
        sig<TYPE_FLOAT>),
    /*  25 */ native("RandomInt", NATIVE_JIT_CALLABLE, 2, 0, math_random_int,
        sig<TYPE_INT, MASK_NUMBER, MASK_NUMBER>),
    /*  26 */ native("Csc", NATIVE_PURE, 1, 0, unary_float<csc>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  27 */ native("Sec", NATIVE_PURE, 1, 0, unary_float<sec>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  28 */ native("Atan", NATIVE_PURE, 1, 0, unary_float<lib_atan>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  29 */ native("Sinh", NATIVE_PURE, 1, 0, unary_float<lib_sinh>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  30 */ native("Cosh", NATIVE_PURE, 1, 0, unary_float<lib_cosh>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  31 */ native("Tanh", NATIVE_PURE, 1, 0, unary_float<lib_tanh>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  32 */ native("Sech", NATIVE_PURE, 1, 0, unary_float<sech>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  33 */ native("Csch", NATIVE_PURE, 1, 0, unary_float<csch>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  34 */ native("Asin", NATIVE_PURE, 1, 0, unary_float<lib_asin>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  35 */ native("Acos", NATIVE_PURE, 1, 0, unary_float<lib_acos>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  36 */ native("Asinh", NATIVE_PURE, 1, 0, unary_float<lib_asinh>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  37 */ native("Acosh", NATIVE_PURE, 1, 0, unary_float<lib_acosh>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  38 */ native("Atanh", NATIVE_PURE, 1, 0, unary_float<lib_atanh>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  39 */ native("Atan2", NATIVE_PURE, 2, 0, binary_float<lib_atan2>,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /*  40 */ native("Pow", NATIVE_PURE, 2, 0, binary_float<lib_pow>,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /*  41 */ native("Mean", NATIVE_PURE, 1, 0, math_mean,
        sig<TYPE_FLOAT, TYPE_ARRAY>),
    /*  42 */ native("Median", NATIVE_PURE, 1, 0, math_median,
        sig<TYPE_FLOAT, TYPE_ARRAY>),
    // Mode hands back the winning item of a value array as it is (an int stays an int).
    /*  43 */ native("Mode", NATIVE_PURE, 1, 0, math_mode,
        sig<MASK_NUMBER, TYPE_ARRAY>),
    /*  44 */ native("Variance", NATIVE_PURE, 1, 0, math_variance,
        sig<TYPE_FLOAT, TYPE_ARRAY>),
    /*  45 */ native("Stddev", NATIVE_PURE, 1, 0, math_stddev,
        sig<TYPE_FLOAT, TYPE_ARRAY>),
    /*  46 */ native("LogBase", NATIVE_PURE, 2, 0, binary_float<log_base>,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /*  47 */ native("Cbrt", NATIVE_PURE, 1, 0, unary_float<lib_cbrt>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  48 */ native("Trunc", NATIVE_PURE, 1, 0, math_trunc_native,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  49 */ native("CopySign", NATIVE_PURE, 2, 0, math_copy_sign_native,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /*  50 */ native("IsNaN", NATIVE_PURE, 1, 0, math_is_nan,
        sig<TYPE_BOOL, MASK_NUMBER>),
    /*  51 */ native("Cot", NATIVE_PURE, 1, 0, unary_float<cot>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  52 */ native("Acot", NATIVE_PURE, 1, 0, unary_float<acot>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  53 */ native("Acoth", NATIVE_PURE, 1, 0, unary_float<acoth>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  54 */ native("IsFinite", NATIVE_PURE, 1, 0, math_is_finite,
        sig<TYPE_BOOL, MASK_NUMBER>),
    /*  55 */ native("IsInteger", NATIVE_PURE, 1, 0, math_is_integer_native,
        sig<TYPE_BOOL, MASK_NUMBER>),
    /*  56 */ native("IsEven", NATIVE_PURE, 1, 0, math_is_even,
        sig<TYPE_BOOL, MASK_NUMBER>),
    /*  57 */ native("IsOdd", NATIVE_PURE, 1, 0, math_is_odd,
        sig<TYPE_BOOL, MASK_NUMBER>),
    /*  58 */ native("IsPositive", NATIVE_PURE, 1, 0, math_is_positive,
        sig<TYPE_BOOL, MASK_NUMBER>),
    /*  59 */ native("IsNegative", NATIVE_PURE, 1, 0, math_is_negative,
        sig<TYPE_BOOL, MASK_NUMBER>),
    /*  60 */ native("RandBool", NATIVE_JIT_CALLABLE, 0, 0, math_rand_bool,
        sig<TYPE_BOOL>),
    /*  61 */ native("RandFloat", NATIVE_JIT_CALLABLE, 2, 0, math_rand_float,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /*  62 */ native("RandChoice", 0, 1, 0, math_rand_choice,
        sig<MASK_UNKNOWN_TYPE, TYPE_ARRAY>),
    /*  63 */ native("Hypot", NATIVE_PURE, 2, 0, binary_float<lib_hypot>,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /*  64 */ native("Distance", NATIVE_PURE, 4, 0, math_distance_native,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER, MASK_NUMBER, MASK_NUMBER>),
    /*  65 */ native("Lerp", NATIVE_PURE, 3, 0, math_lerp_native,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER, MASK_NUMBER>),
    /*  66 */ native("RandomNormal", NATIVE_JIT_CALLABLE, 2, 0, math_random_normal,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /*  67 */ native("Clamp01", NATIVE_PURE, 1, 0, unary_float<clamp01>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  68 */ native("Factorial", NATIVE_PURE, 1, 0, math_factorial_native,
        sig<TYPE_INT, MASK_NUMBER>),
    /*  69 */ native("Permutation", NATIVE_PURE, 2, 0, math_permutation_native,
        sig<TYPE_INT, MASK_NUMBER, MASK_NUMBER>),
    /*  70 */ native("IsClose", NATIVE_PURE, 2, 2, math_is_close_native,
        sig<TYPE_BOOL, MASK_NUMBER, MASK_NUMBER, MASK_NUMBER, MASK_NUMBER>),
    /*  71 */ native("Combination", NATIVE_PURE, 2, 0, math_combination_native,
        sig<TYPE_INT, MASK_NUMBER, MASK_NUMBER>),
    /*  72 */ native("Fract", NATIVE_PURE, 1, 0, unary_float<fract>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /*  73 */ native("Wrap", NATIVE_PURE, 3, 0, math_wrap_native,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER, MASK_NUMBER>),
    /*  74 */ native("MatAdd", NATIVE_PURE, 2, 0, matrix_sum<false>,
        sig<TYPE_ARRAY, TYPE_ARRAY, TYPE_ARRAY>),
    /*  75 */ native("MatSub", NATIVE_PURE, 2, 0, matrix_sum<true>,
        sig<TYPE_ARRAY, TYPE_ARRAY, TYPE_ARRAY>),
    /*  76 */ native("MatTranspose", NATIVE_PURE, 1, 0, math_mat_transpose,
        sig<TYPE_ARRAY, TYPE_ARRAY>),
    /*  77 */ native("MatMul", NATIVE_PURE, 2, 0, math_mat_mul,
        sig<TYPE_ARRAY, TYPE_ARRAY, TYPE_ARRAY>),
    /*  78 */ native("MatIdentity", NATIVE_PURE, 1, 0, math_mat_identity,
        sig<TYPE_ARRAY, MASK_NUMBER>),
    /*  79 */ native("MatDet", NATIVE_PURE, 1, 0, math_mat_det,
        sig<TYPE_FLOAT, TYPE_ARRAY>),
    /*  80 */ native("MatInverse", NATIVE_PURE, 1, 0, math_mat_inverse,
        sig<TYPE_ARRAY, TYPE_ARRAY>),
    /*  81 */ native("MatApply", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, math_mat_apply,
        sig<TYPE_FLOAT | TYPE_ARRAY, TYPE_ARRAY, TYPE_ARRAY>),
    /*  82 */ native("MatRotate2D", NATIVE_PURE, 1, 0, math_mat_rotate_2d,
        sig<TYPE_ARRAY, MASK_NUMBER>),
    /*  83 */ native("MatScale2D", NATIVE_PURE, 2, 0, math_mat_scale_2d,
        sig<TYPE_ARRAY, MASK_NUMBER, MASK_NUMBER>),
    /*  84 */ native("MatTranslate2D", NATIVE_PURE, 2, 0, math_mat_translate_2d,
        sig<TYPE_ARRAY, MASK_NUMBER, MASK_NUMBER>),
    /*  85 */ native("VecAdd", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, vector_sum<false>,
        sig<TYPE_FLOAT | TYPE_ARRAY, TYPE_ARRAY, TYPE_ARRAY>),
    /*  86 */ native("VecSub", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, vector_sum<true>,
        sig<TYPE_FLOAT | TYPE_ARRAY, TYPE_ARRAY, TYPE_ARRAY>),
    /*  87 */ native("VecDot", NATIVE_PURE, 2, 0, math_vec_dot,
        sig<TYPE_FLOAT, TYPE_ARRAY, TYPE_ARRAY>),
    /*  88 */ native("VecScale", NATIVE_PURE | NATIVE_HEAP_RESULT, 2, 0, math_vec_scale,
        sig<TYPE_FLOAT | TYPE_ARRAY, TYPE_ARRAY, MASK_NUMBER>),
    /*  89 */ native("VecDistance", NATIVE_PURE, 2, 0, math_vec_distance,
        sig<TYPE_FLOAT, TYPE_ARRAY, TYPE_ARRAY>),
    /*  90 */ native("VecLength", NATIVE_PURE, 1, 0, math_vec_length,
        sig<TYPE_FLOAT, TYPE_ARRAY>),
    /*  91 */ native("VecNormalize", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, math_vec_normalize,
        sig<TYPE_FLOAT | TYPE_ARRAY, TYPE_ARRAY>),
    /*  92 */ native("BitCount", NATIVE_PURE, 1, 0, math_bit_count_native,
        sig<TYPE_INT, MASK_NUMBER>),
    /*  93 */ native("LeadingZeros", NATIVE_PURE, 1, 0, math_leading_zeros_native,
        sig<TYPE_INT, MASK_NUMBER>),
    /*  94 */ native("TrailingZeros", NATIVE_PURE, 1, 0, math_trailing_zeros_native,
        sig<TYPE_INT, MASK_NUMBER>),
    /*  95 */ native("BitLength", NATIVE_PURE, 1, 0, math_bit_length_native,
        sig<TYPE_INT, MASK_NUMBER>),
    /*  96 */ native("Gcd", NATIVE_PURE, 2, 0, math_gcd_native,
        sig<TYPE_INT, MASK_NUMBER, MASK_NUMBER>),
    /*  97 */ native("Lcm", NATIVE_PURE, 2, 0, math_lcm_native,
        sig<TYPE_INT, MASK_NUMBER, MASK_NUMBER>),
    /*  98 */ native("RoundTo", NATIVE_PURE, 2, 0, math_round_to_native,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /*  99 */ native("Mod", NATIVE_PURE, 2, 0, math_mod_native,
        sig<MASK_NUMBER, MASK_NUMBER, MASK_NUMBER>),
    /* 100 */ native("Sum", NATIVE_PURE, 1, 0, aggregate<false>,
        sig<MASK_NUMBER, TYPE_ARRAY>),
    /* 101 */ native("Product", NATIVE_PURE, 1, 0, aggregate<true>,
        sig<MASK_NUMBER, TYPE_ARRAY>),
    /* 102 */ native("MinOf", NATIVE_PURE, 1, 0, extreme<false>,
        sig<MASK_NUMBER, TYPE_ARRAY>),
    /* 103 */ native("MaxOf", NATIVE_PURE, 1, 0, extreme<true>,
        sig<MASK_NUMBER, TYPE_ARRAY>),
    /* 104 */ native("Gamma", NATIVE_PURE, 1, 0, unary_float<lib_tgamma>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /* 105 */ native("LnGamma", NATIVE_PURE, 1, 0, unary_float<lib_lgamma>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /* 106 */ native("Erf", NATIVE_PURE, 1, 0, unary_float<lib_erf>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /* 107 */ native("Erfc", NATIVE_PURE, 1, 0, unary_float<lib_erfc>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /* 108 */ native("Beta", NATIVE_PURE, 2, 0, binary_float<beta2>,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /* 109 */ native("LnBeta", NATIVE_PURE, 2, 0, binary_float<ln_beta2>,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /* 110 */ native("Digamma", NATIVE_PURE, 1, 0, unary_float<digamma1>,
        sig<TYPE_FLOAT, MASK_NUMBER>),
    /* 111 */ native("GammaP", NATIVE_PURE, 2, 0, binary_float<gamma_p2>,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /* 112 */ native("GammaQ", NATIVE_PURE, 2, 0, binary_float<gamma_q2>,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER>),
    /* 113 */ native("BetaInc", NATIVE_PURE, 3, 0, math_beta_inc,
        sig<TYPE_FLOAT, MASK_NUMBER, MASK_NUMBER, MASK_NUMBER>),
    /* 114 */ float_constant("PI", 0x400921FB54442D18),  // 3.141592653589793
    /* 115 */ float_constant("TAU", 0x401921FB54442D18),  // 6.283185307179586
    /* 116 */ float_constant("E", 0x4005BF0A8B145769),  // 2.718281828459045
    /* 117 */ float_constant("Infinity", 0x7FF0000000000000),  // positive infinity
    /* 118 */ float_constant("NaN", 0x7FF8000000000000),  // quiet NaN
    /* 119 */ int_constant("Int8Min", -128),
    /* 120 */ int_constant("Int8Max", 127),
    /* 121 */ int_constant("Int16Min", -32768),
    /* 122 */ int_constant("Int16Max", 32767),
    /* 123 */ int_constant("Int32Min", -2147483648),
    /* 124 */ int_constant("Int32Max", 2147483647),
    /* 125 */ int_constant("Int64Min", INT64_MIN),
    /* 126 */ int_constant("Int64Max", INT64_MAX),
    /* 127 */ int_constant("IntMin", INT64_MIN),
    /* 128 */ int_constant("IntMax", INT64_MAX),
    /* 129 */ int_constant("UInt8Min", 0),
    /* 130 */ int_constant("UInt8Max", 255),
    /* 131 */ int_constant("UInt16Min", 0),
    /* 132 */ int_constant("UInt16Max", 65535),
    /* 133 */ int_constant("UInt32Min", 0),
    /* 134 */ int_constant("UInt32Max", 4294967295),
    /* 135 */ int_constant("UInt64Min", 0),
    /* 136 */ int_constant("UInt64Max", INT64_MAX),
    /* 137 */ float_constant("Float32Min", 0x3810000000000000),  // 1.1754943508222875e-38
    /* 138 */ float_constant("Float32Max", 0x47EFFFFFE0000000),  // 3.4028234663852886e+38
    /* 139 */ float_constant("Float32Epsilon", 0x3E80000000000000),  // 1.1920928955078125e-07
    /* 140 */ float_constant("Float64Min", 0x0010000000000000),  // 2.2250738585072014e-308
    /* 141 */ float_constant("Float64Max", 0x7FEFFFFFFFFFFFFF),  // 1.7976931348623157e+308
    /* 142 */ float_constant("Float64Epsilon", 0x3CB0000000000000),  // 2.220446049250313e-16
    /* 143 */ float_constant("FloatMin", 0x0010000000000000),  // 2.2250738585072014e-308
    /* 144 */ float_constant("FloatMax", 0x7FEFFFFFFFFFFFFF),  // 1.7976931348623157e+308
    /* 145 */ float_constant("FloatEpsilon", 0x3CB0000000000000),  // 2.220446049250313e-16
    /* 146 */ float_constant("Float32Lowest", 0xC7EFFFFFE0000000),  // -3.4028234663852886e+38
    /* 147 */ float_constant("Float64Lowest", 0xFFEFFFFFFFFFFFFF),  // -1.7976931348623157e+308
    /* 148 */ float_constant("FloatLowest", 0xFFEFFFFFFFFFFFFF),  // -1.7976931348623157e+308
};

}  // namespace

NativeModule MODULE_MATH = native_module<MODULE_NUMBER_MATH, rows>("Math");

}  // namespace tarvik
