// The values of the heap tests of dead values, and what the cells waiting in the free-object
// FIFO still hold in buffers of their own.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <string>

#include "runtime/kinds/array.h"
#include "runtime/kinds/heap.h"
#include "runtime/kinds/string.h"

namespace tarvik::test {

// A string of n bytes of `fill`.
inline Value text_of_size(size_t n, char fill) {
    std::string text(n, fill);
    return new_string_from(text.data(), u32(n));
}

// A typed array of the doubles 0 .. n - 1.
inline Value float_array(u32 n) {
    Value a = new_typed_array(i32(n));
    for (u32 i = 0; i < n; i++) array_push(a, make_immediate_int(i), 0);
    return a;
}

// A cell that waits in the FIFO with its contents destroyed already.
inline bool queued_and_destroyed(const HeapCell* c) {
    return (c->flags & (CELL_QUEUED | CELL_LIVE)) == CELL_QUEUED && c->type == TYPE_DESTROYED;
}

// The bytes of the buffer a cell's contents own (0 for none).
inline size_t buffer_bytes(const HeapCell* c) {
    if (c->type == TYPE_STRING)
        return (c->flags & CELL_INLINE) ? 0 : malloc_usable_size(reinterpret_cast<void*>(c->payload));
    if (c->type & TYPE_ARRAY) return c->payload ? malloc_usable_size(reinterpret_cast<void*>(c->payload)) : 0;
    if (c->type == TYPE_BLOCK) return c->word ? malloc_usable_size(reinterpret_cast<void*>(c->word)) : 0;
    return 0;
}

// What the cells waiting in the FIFO still hold in buffers of their own.
inline size_t bytes_held_by_queued_cells() {
    size_t total = 0;
    for (i32 i = 0; i < free_fifo.count; i++)
        total += buffer_bytes(free_fifo.entries[(free_fifo.head + u32(i)) & (free_fifo.size - 1)]);
    return total;
}

}  // namespace tarvik::test
