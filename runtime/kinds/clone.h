// Deep copies of values, and the nesting depth of containers.
//
// clone_object is the copy the language makes wherever a value must not be shared: field
// defaults of new instances, boxed numbers stored into arrays, the left operand of + on
// objects and arrays, and the copy natives. Scalars, strings, objects, arrays and classes are
// copied; functions, builtins, modules and exceptions are shared, and so are the kinds that
// cannot be copied (instances, blocks, fibers, streams, bound methods, pointers, FFI
// functions), so a copy never loses data.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

// Recursion depth of clone_object while it runs.
extern i32 clone_depth;
constexpr i32 CLONE_DEPTH_LIMIT = 512;

// A copy of v owned by the caller. Nesting deeper than CLONE_DEPTH_LIMIT raises code 15 and
// gives nil for that part; an error raised while copying an object or array stops its copy,
// which is returned incomplete (the caller sees the raised error). A cell of no known kind
// prints "clone_object: unknown or unsupported type %d" on standard output and gives nil.
Value clone_object(Value v);

// How deeply containers nest in v: null or a limit below 1 give 0, an immediate or a
// non-container cell 1, an array, object, exception or instance 1 + the deepest of its items
// measured with limit - 1. The walk stops once no item can give more, so the result never
// exceeds limit + 1. A container shared by several items (or holding itself) is walked once
// for each higher limit it is reached with, not once per path, so the cost follows the
// distinct containers, not the paths through them.
i32 nesting_depth(Value v, i32 limit);

}  // namespace tarvik
