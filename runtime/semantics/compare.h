// Equality and comparison of Values.
//
// values_equal is a deep, type-strict structural equality (1 and 1.0 differ) used by natives
// for searching, de-duplication and assertions. apply_comparison implements the language's
// == != < > <= >= with numeric promotion across char, int, bool and float, byte-wise string
// order and element-wise array order.
#pragma once

#include <cmath>

#include "runtime/values/value.h"

namespace tarvik {

// One recursion counter shared by values_equal and apply_comparison; nesting deeper than
// COMPARE_DEPTH_LIMIT raises code 15 and gives false.
extern i32 compare_depth;
constexpr i32 COMPARE_DEPTH_LIMIT = 1024;

bool values_equal(Value a, Value b);
// kind: 0 ==, 1 !=, 2 <, 3 >, 4 <=, 5 >= (CompareKind); any other kind gives false.
bool apply_comparison(Value a, Value b, u32 kind);

// The order of two values as the orderings < > <= >= of apply_comparison see it, found with
// one walk over nested arrays: a < b holds exactly for ORDER_LESS, a <= b for ORDER_LESS and
// ORDER_EQUAL, and so on; ORDER_UNORDERED makes every ordering false (NaN, values of
// different types, objects). Nesting deeper than COMPARE_DEPTH_LIMIT raises code 15 once and
// gives ORDER_UNORDERED: the walk stops at the raise.
enum ValueOrder : u8 { ORDER_LESS, ORDER_EQUAL, ORDER_GREATER, ORDER_UNORDERED };
ValueOrder order_values(Value a, Value b);

// The numeric half of the ≈ operator (shared with constant folding, so that a folded ≈ gives
// what the instruction gives): within 1 percent of the larger magnitude plus 1e-9; NaN never;
// an infinity only the same infinity.
inline bool approx_equal_numbers(f64 x, f64 y) {
    if (std::isnan(x) || std::isnan(y)) return false;
    if (std::isinf(x) || std::isinf(y)) return x == y;
    return std::fabs(x - y) <= std::fmax(std::fabs(x), std::fabs(y)) * 0.01 + 1e-9;
}

}  // namespace tarvik
