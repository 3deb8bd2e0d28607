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

// Array and object literals refuse to nest LITERAL_NESTING_LIMIT deep (code 15). A literal's
// depth is 1 + the deepest of its own items, each taken in constant time whatever it holds:
//   - an array or object a literal made: the depth it keeps (the depth that literal found, or
//     what a later literal measured it as; a copy made by clone_object keeps it), or what the
//     next rule gives if that is more;
//   - any other array, object, exception or instance: 2 when it holds something, else 1 (a
//     typed array 1, as it holds numbers alone);
//   - the null Value 0, every other value 1.
// A kept depth can be stale: Array.Clear, a store or a removal may since have made the
// container shallower. So a literal whose depth so counted reaches the limit measures its
// items as they stand before it refuses: the same rules, but an array or object a literal made
// is looked into instead of taken at its kept depth (a walk that stops at the limit), and
// each such container measured keeps its fresh depth.
// So a literal costs what its own items cost, a tower of literals (through variables too,
// shared or not) is refused at the literal that makes it 64 deep, a literal over a tower
// emptied or cut since stands, and containers nested by appends or stores are not looked
// into: the walks over values (printing, JSON, equality, copies) keep their own limits.
constexpr i32 LITERAL_NESTING_LIMIT = 64;

// The depth an item counts with in a literal, as above.
i32 literal_item_depth(Value v);

// Whether v is an array, object, exception or instance, the only items that may count more
// than 1. A literal without such items is 1 deep when empty and 2 otherwise, which it shows
// by itself: it needs no measure and no record.
[[gnu::always_inline]] inline bool literal_item_may_nest(Value v) {
    if (!is_ptr(v)) return false;
    const u32 t = as_cell(v)->type;
    return (t & TYPE_ARRAY) || t == TYPE_OBJECT || t == TYPE_EXCEPTION || t == TYPE_INSTANCE;
}

// The depth of the array or object literal `container` by the rules above: 1 + the deepest
// literal_item_depth of its items, or, when that reaches LITERAL_NESTING_LIMIT, its depth
// measured as it stands (at most LITERAL_NESTING_LIMIT); 1 for anything else.
i32 literal_depth_of_items(Value container);

// Records depth (1 to LITERAL_NESTING_LIMIT - 1) as the depth the array or object keeps: the
// depth the literal that made it found, or a depth measured since.
void record_literal_depth(Value container, i32 depth);

}  // namespace tarvik
