// What the cells waiting in the free-object FIFO still hold in buffers of their own, for the
// heap tests of dead values.
#pragma once

#include <malloc.h>

#include <cstddef>

#include "runtime/kinds/heap.h"

namespace tarvik::test {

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
