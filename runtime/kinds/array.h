// Arrays (growable sequences of Values), typed arrays (raw f64 items, CELL_TYPED) and blocks
// (fixed-size zero-filled raw buffers of equal-sized elements, registered with the memory
// guard).
#pragma once

#include "runtime/native_api_core.h"
#include "runtime/values/value.h"

namespace tarvik {

// The element access of arrays, typed arrays and blocks (array_count, array_items,
// typed_array_items, block_data, block_count, block_element_size) is in
// runtime/native_api_core.h, shared with the native API.

// An empty array with room for `capacity` items. 0 allocates nothing; 1..0x0FFFFFFF gets a
// zeroed item array; a negative capacity or one of 0x10000000 or more raises error 6; an
// allocation failure raises error 8. Without an item array the capacity is 0.
Value new_array(i32 capacity);
// An empty typed array of f64 items (type TYPE_ARRAY | TYPE_FLOAT, CELL_TYPED), with the same
// capacity rules as new_array.
Value new_typed_array(i32 capacity);

// Makes room for n items. True when n <= capacity, or after growing to min(n,
// MAX_COLLECTION_ITEMS) (a larger request is quietly cut), new entries zeroed. False when the
// item array cannot be allocated (error 8 raised, array unchanged): callers must then store
// nothing. Note that true does not promise room for n items when n exceeded the cap.
[[nodiscard]] bool array_reserve(Value array, u32 n);

// Appends v. retain 0: the array takes over the caller's reference; retain 1: it takes its
// own. Boxed scalars are copied, null is stored as 0. Typed arrays take integers and floats
// as f64 (else error 22). A full array raises error 10. A non-array target is ignored.
void array_push(Value array, Value v, u8 retain);

// ---- Blocks -------------------------------------------------------------------------------

// A block of `count` zeroed elements of `element_size` bytes. An element size outside 1..255,
// or a request that would bring the registered block bytes to 2^36, gives nil without an
// error. count * size of 0x80000000 or more raises error 6, allocation failure error 8; the
// block then has no data and count 0. An empty block gets 1 registered byte.
Value new_block(u32 count, u64 element_size);

}  // namespace tarvik
