// Equality and comparison of Values.
//
// values_equal is a deep, type-strict structural equality (1 and 1.0 differ) used by natives
// for searching, de-duplication and assertions. apply_comparison implements the language's
// == != < > <= >= with numeric promotion across char, int, bool and float, byte-wise string
// order and element-wise array order.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

// One recursion counter shared by values_equal and apply_comparison; nesting deeper than
// COMPARE_DEPTH_LIMIT raises code 15 and gives false.
extern i32 compare_depth;
constexpr i32 COMPARE_DEPTH_LIMIT = 1024;

bool values_equal(Value a, Value b);
// kind: 0 ==, 1 !=, 2 <, 3 >, 4 <=, 5 >= (CompareKind); any other kind gives false.
bool apply_comparison(Value a, Value b, u32 kind);

}  // namespace tarvik
