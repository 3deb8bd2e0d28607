#include "jit/intrinsics.h"

#include <bit>
#include <cmath>

#include "lib/mathcrypto/math_functions.h"
#include "runtime/text/unicode_case.h"
#include "runtime/text/unicode_class.h"

namespace tarvik {

namespace {

inline u32 code_point(i64 c) { return u32(u64(c)); }
inline i32 truth(bool b) { return b ? 1 : 0; }

}  // namespace

// ---- Integer intrinsics ---------------------------------------------------------------------

i32 JIT_ABI jit_char_is_alpha(i64 c) noexcept { return truth(unicode_is_alpha(code_point(c))); }
i32 JIT_ABI jit_char_is_digit(i64 c) noexcept { return truth(unicode_is_digit(code_point(c))); }
i32 JIT_ABI jit_char_is_alnum(i64 c) noexcept { return truth(unicode_is_alnum(code_point(c))); }
i32 JIT_ABI jit_char_is_upper(i64 c) noexcept { return truth(unicode_is_upper(code_point(c))); }
i32 JIT_ABI jit_char_is_lower(i64 c) noexcept { return truth(unicode_is_lower(code_point(c))); }
i32 JIT_ABI jit_char_is_space(i64 c) noexcept { return truth(unicode_is_space(code_point(c))); }
i32 JIT_ABI jit_char_is_punct(i64 c) noexcept { return truth(unicode_is_punct(code_point(c))); }
i32 JIT_ABI jit_char_is_xdigit(i64 c) noexcept { return truth(unicode_is_xdigit(code_point(c))); }
i32 JIT_ABI jit_char_is_print(i64 c) noexcept { return truth(unicode_is_print(code_point(c))); }
i32 JIT_ABI jit_char_is_control(i64 c) noexcept { return truth(unicode_is_control(code_point(c))); }
i32 JIT_ABI jit_char_to_upper(i64 c) noexcept { return i32(unicode_to_upper(code_point(c))); }
i32 JIT_ABI jit_char_to_lower(i64 c) noexcept { return i32(unicode_to_lower(code_point(c))); }
i32 JIT_ABI jit_char_swap_case(i64 c) noexcept { return i32(unicode_swap_case(code_point(c))); }
i32 JIT_ABI jit_char_is_ascii(i64 c) noexcept { return truth(code_point(c) < 128); }
i32 JIT_ABI jit_char_is_cased(i64 c) noexcept { return truth(unicode_is_cased(code_point(c))); }
i32 JIT_ABI jit_char_is_newline(i64 c) noexcept { return truth(unicode_is_newline(code_point(c))); }
i32 JIT_ABI jit_char_utf8_len(i64 c) noexcept { return i32(unicode_utf8_length(code_point(c))); }
i32 JIT_ABI jit_char_digit_value(i64 c) noexcept { return unicode_digit_value(code_point(c)); }

i32 JIT_ABI jit_math_bit_count(i64 x) noexcept { return std::popcount(u64(x)); }
i32 JIT_ABI jit_math_leading_zeros(i64 x) noexcept { return std::countl_zero(u64(x)); }
i32 JIT_ABI jit_math_trailing_zeros(i64 x) noexcept { return std::countr_zero(u64(x)); }

i32 JIT_ABI jit_math_bit_length(i64 x) noexcept {
    // The magnitude as an unsigned word: -2^63 is 2^63 and needs all 64 bits.
    const u64 magnitude = x < 0 ? 0 - u64(x) : u64(x);
    return 64 - std::countl_zero(magnitude);
}

i32 JIT_ABI jit_abs_int(i64 x) noexcept { return i32(x < 0 ? 0 - u64(x) : u64(x)); }
i32 JIT_ABI jit_math_sign(i64 x) noexcept { return truth(x > 0) - truth(x < 0); }
i32 JIT_ABI jit_char_code(i64 c) noexcept { return i32(code_point(c)); }
i32 JIT_ABI jit_char_from_int(i64 x) noexcept { return i32(code_point(x)); }

const JitIntrinsicFn JIT_INTRINSIC_TABLE[JIT_INTRINSIC_COUNT] = {
    jit_char_is_alpha,      jit_char_is_digit,      jit_char_is_alnum,       jit_char_is_upper,
    jit_char_is_lower,      jit_char_is_space,      jit_char_is_punct,       jit_char_is_xdigit,
    jit_char_is_print,      jit_char_is_control,    jit_char_to_upper,       jit_char_to_lower,
    jit_char_swap_case,     jit_char_is_ascii,      jit_char_is_cased,       jit_char_is_newline,
    jit_char_utf8_len,      jit_char_digit_value,   jit_math_bit_count,      jit_math_leading_zeros,
    jit_math_trailing_zeros, jit_math_bit_length,   jit_abs_int,             jit_math_sign,
    jit_char_code,          jit_char_from_int,
};

// ---- The math table -------------------------------------------------------------------------

namespace {

// The maths library's functions in the convention of generated code. Each wrapper is the
// library call and nothing else, so compiled code computes what the Math natives compute.
#define JIT_MATH_UNARY(name, expr) \
    f64 JIT_ABI jit_math_##name(f64 x) { return expr; }
#define JIT_MATH_BINARY(name, expr) \
    f64 JIT_ABI jit_math_##name(f64 x, f64 y) { return expr; }

JIT_MATH_UNARY(sin, std::sin(x))
JIT_MATH_UNARY(cos, std::cos(x))
JIT_MATH_UNARY(tan, std::tan(x))
JIT_MATH_UNARY(sqrt, std::sqrt(x))
JIT_MATH_UNARY(fabs, std::fabs(x))
JIT_MATH_UNARY(exp, std::exp(x))
JIT_MATH_UNARY(log, std::log(x))
JIT_MATH_UNARY(log10, std::log10(x))
JIT_MATH_UNARY(log2, std::log2(x))
JIT_MATH_UNARY(floor, std::floor(x))
JIT_MATH_UNARY(ceil, std::ceil(x))
JIT_MATH_UNARY(round, std::round(x))
JIT_MATH_UNARY(trunc, std::trunc(x))
JIT_MATH_UNARY(asin, std::asin(x))
JIT_MATH_UNARY(acos, std::acos(x))
JIT_MATH_UNARY(atan, std::atan(x))
JIT_MATH_UNARY(sinh, std::sinh(x))
JIT_MATH_UNARY(cosh, std::cosh(x))
JIT_MATH_UNARY(tanh, std::tanh(x))
JIT_MATH_UNARY(cbrt, std::cbrt(x))
JIT_MATH_UNARY(exp2, std::exp2(x))
JIT_MATH_BINARY(pow, std::pow(x, y))
JIT_MATH_BINARY(atan2, std::atan2(x, y))
// Math.MinF and Math.MaxF: a NaN operand gives the other one, as fmin and fmax do, and the
// natives' choice between +0.0 and -0.0 (the first operand unless the second is strictly
// smaller or larger), which the library leaves open.
JIT_MATH_BINARY(fmin, math_min_f(x, y))
JIT_MATH_BINARY(fmax, math_max_f(x, y))
JIT_MATH_BINARY(hypot, std::hypot(x, y))
JIT_MATH_UNARY(log1p, std::log1p(x))
JIT_MATH_UNARY(expm1, std::expm1(x))
JIT_MATH_BINARY(remainder, std::remainder(x, y))
JIT_MATH_BINARY(copysign, std::copysign(x, y))
JIT_MATH_UNARY(asinh, std::asinh(x))
JIT_MATH_UNARY(acosh, std::acosh(x))
JIT_MATH_UNARY(atanh, std::atanh(x))
JIT_MATH_UNARY(tgamma, std::tgamma(x))
JIT_MATH_UNARY(erf, std::erf(x))
JIT_MATH_UNARY(erfc, std::erfc(x))

#undef JIT_MATH_UNARY
#undef JIT_MATH_BINARY

// lgamma through lgamma_r, which leaves the library's global sign variable alone.
f64 JIT_ABI jit_math_lgamma(f64 x) {
    int sign;
    return lgamma_r(x, &sign);
}

constexpr JitMathSlot one(JitMathUnaryFn f) { return {f, nullptr}; }
constexpr JitMathSlot two(JitMathBinaryFn f) { return {nullptr, f}; }

}  // namespace

const JitMathSlot JIT_MATH_TABLE[JIT_MATH_SLOT_COUNT] = {
    /*  0 */ one(jit_math_sin),      /*  1 */ one(jit_math_cos),       /*  2 */ one(jit_math_tan),
    /*  3 */ one(jit_math_sqrt),     /*  4 */ one(jit_math_fabs),      /*  5 */ one(jit_math_exp),
    /*  6 */ one(jit_math_log),      /*  7 */ one(jit_math_log10),     /*  8 */ one(jit_math_log2),
    /*  9 */ one(jit_math_floor),    /* 10 */ one(jit_math_ceil),      /* 11 */ one(jit_math_round),
    /* 12 */ one(jit_math_trunc),    /* 13 */ one(jit_math_asin),      /* 14 */ one(jit_math_acos),
    /* 15 */ one(jit_math_atan),     /* 16 */ one(jit_math_sinh),      /* 17 */ one(jit_math_cosh),
    /* 18 */ one(jit_math_tanh),     /* 19 */ one(jit_math_cbrt),      /* 20 */ one(jit_math_exp2),
    /* 21 */ two(jit_math_pow),      /* 22 */ two(jit_math_atan2),     /* 23 */ two(jit_math_fmin),
    /* 24 */ two(jit_math_fmax),     /* 25 */ two(jit_math_hypot),     /* 26 */ one(jit_math_log1p),
    /* 27 */ one(jit_math_expm1),    /* 28 */ two(jit_math_remainder), /* 29 */ two(jit_math_copysign),
    /* 30 */ one(jit_math_asinh),    /* 31 */ one(jit_math_acosh),     /* 32 */ one(jit_math_atanh),
    /* 33 */ one(math_deg),          /* 34 */ one(math_rad),           /* 35 */ one(math_fract),
    /* 36 */ one(math_clamp01),      /* 37 */ one(math_sech),          /* 38 */ one(math_acot),
    /* 39 */ one(math_cot),          /* 40 */ one(math_csc),           /* 41 */ one(math_sec),
    /* 42 */ one(math_csch),         /* 43 */ one(math_acoth),         /* 44 */ two(math_log_base),
    /* 45 */ one(jit_math_tgamma),   /* 46 */ one(jit_math_lgamma),    /* 47 */ one(jit_math_erf),
    /* 48 */ one(jit_math_erfc),
};

namespace {

// The library functions in the platform's own convention, each a tail call of the function
// (whose address would otherwise have to be bound when the program is loaded).
#define JIT_MATH_LIBRARY_UNARY(name) \
    double library_##name(double x) { return std::name(x); }
#define JIT_MATH_LIBRARY_BINARY(name) \
    double library_##name(double x, double y) { return std::name(x, y); }
JIT_MATH_LIBRARY_UNARY(sin)
JIT_MATH_LIBRARY_UNARY(cos)
JIT_MATH_LIBRARY_UNARY(tan)
JIT_MATH_LIBRARY_UNARY(exp)
JIT_MATH_LIBRARY_UNARY(log)
JIT_MATH_LIBRARY_UNARY(log10)
JIT_MATH_LIBRARY_UNARY(log2)
JIT_MATH_LIBRARY_UNARY(asin)
JIT_MATH_LIBRARY_UNARY(acos)
JIT_MATH_LIBRARY_UNARY(atan)
JIT_MATH_LIBRARY_UNARY(sinh)
JIT_MATH_LIBRARY_UNARY(cosh)
JIT_MATH_LIBRARY_UNARY(tanh)
JIT_MATH_LIBRARY_UNARY(cbrt)
JIT_MATH_LIBRARY_UNARY(exp2)
JIT_MATH_LIBRARY_BINARY(pow)
JIT_MATH_LIBRARY_BINARY(atan2)
JIT_MATH_LIBRARY_BINARY(hypot)
JIT_MATH_LIBRARY_UNARY(log1p)
JIT_MATH_LIBRARY_UNARY(expm1)
#undef JIT_MATH_LIBRARY_UNARY
#undef JIT_MATH_LIBRARY_BINARY

}  // namespace

const void* jit_math_slot_library_function(u32 slot) {
    switch (slot) {
    case 0: return reinterpret_cast<const void*>(&library_sin);
    case 1: return reinterpret_cast<const void*>(&library_cos);
    case 2: return reinterpret_cast<const void*>(&library_tan);
    case 5: return reinterpret_cast<const void*>(&library_exp);
    case 6: return reinterpret_cast<const void*>(&library_log);
    case 7: return reinterpret_cast<const void*>(&library_log10);
    case 8: return reinterpret_cast<const void*>(&library_log2);
    case 13: return reinterpret_cast<const void*>(&library_asin);
    case 14: return reinterpret_cast<const void*>(&library_acos);
    case 15: return reinterpret_cast<const void*>(&library_atan);
    case 16: return reinterpret_cast<const void*>(&library_sinh);
    case 17: return reinterpret_cast<const void*>(&library_cosh);
    case 18: return reinterpret_cast<const void*>(&library_tanh);
    case 19: return reinterpret_cast<const void*>(&library_cbrt);
    case 20: return reinterpret_cast<const void*>(&library_exp2);
    case 21: return reinterpret_cast<const void*>(&library_pow);
    case 22: return reinterpret_cast<const void*>(&library_atan2);
    case 25: return reinterpret_cast<const void*>(&library_hypot);
    case 26: return reinterpret_cast<const void*>(&library_log1p);
    case 27: return reinterpret_cast<const void*>(&library_expm1);
    default: return nullptr;
    }
}

}  // namespace tarvik
