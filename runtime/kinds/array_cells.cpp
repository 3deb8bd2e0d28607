// Arrays, typed arrays and blocks.
#include "runtime/kinds/array.h"

#include <cstdlib>
#include <cstring>

#include "runtime/errors/error.h"
#include "runtime/kinds/heap.h"
#include "runtime/values/memory.h"

namespace tarvik {

namespace {

constexpr i64 MAX_NEW_ARRAY_CAPACITY = 0x0FFFFFFF;

Value make_array(i32 capacity, u32 type, u32 flags) {
    void* items = nullptr;
    if (capacity < 0 || i64(capacity) > MAX_NEW_ARRAY_CAPACITY) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        capacity = 0;
    } else if (capacity > 0) {
        items = counted_calloc_array(u64(capacity), sizeof(Value));
        if (!items) capacity = 0;
    }
    HeapCell* c = alloc_cell();
    c->type = type;
    c->flags |= flags;
    c->count = 0;
    c->word = u64(u32(capacity));
    c->payload = reinterpret_cast<u64>(items);
    return cell_value(c);
}

// Reallocates an item array to `capacity` entries (counted) and zeroes the new ones. Null on
// failure, with error 8 raised unless raise_code says otherwise; the old array stays valid.
Value* grow_items(HeapCell* c, u32 capacity, u32 raise_code) {
    u32 old_capacity = array_capacity(c);
    u64 bytes = u64(capacity) * sizeof(Value);
    Value* items = static_cast<Value*>(realloc(reinterpret_cast<void*>(c->payload), size_t(bytes)));
    if (!items) {
        raise_error(raise_code, RUNTIME_ERROR_MESSAGES[raise_code]);
        return nullptr;
    }
    heap_allocated_total += bytes;
    memset(items + old_capacity, 0, size_t(capacity - old_capacity) * sizeof(Value));
    c->payload = reinterpret_cast<u64>(items);
    c->word = capacity;
    return items;
}

}  // namespace

Value new_array(i32 capacity) { return make_array(capacity, TYPE_ARRAY, 0); }

Value new_typed_array(i32 capacity) {
    return make_array(capacity, TYPE_ARRAY | TYPE_FLOAT, CELL_TYPED);
}

bool array_reserve(Value array, u32 n) {
    HeapCell* c = as_cell(array);
    if (n <= array_capacity(c)) return true;
    u32 capacity = n < MAX_COLLECTION_ITEMS ? n : MAX_COLLECTION_ITEMS;
    if (capacity <= array_capacity(c)) return true;  // already at the cap
    return grow_items(c, capacity, ERR_OUT_OF_MEMORY) != nullptr;
}

void array_push(Value array, Value v, u8 retain) {
    if (!is_array(array)) return;
    HeapCell* c = as_cell(array);
    bool typed = (c->flags & CELL_TYPED) != 0;
    u32 capacity = array_capacity(c);
    if (c->count >= capacity) {
        u64 grown = capacity < 8 ? 8 : u64(capacity) * 2;
        if (grown <= capacity) {
            raise_error(ERR_SIZE_LIMIT, RUNTIME_ERROR_MESSAGES[ERR_SIZE_LIMIT]);
            return;
        }
        if (grown > MAX_COLLECTION_ITEMS) grown = MAX_COLLECTION_ITEMS;
        if (grown > capacity && !grow_items(c, u32(grown), typed ? ERR_SIZE_LIMIT : ERR_RUNTIME))
            return;
        if (c->count >= array_capacity(c)) {
            raise_error(ERR_SIZE_LIMIT, RUNTIME_ERROR_MESSAGES[ERR_SIZE_LIMIT]);
            return;
        }
    }
    if (typed) {
        f64 d;
        if (!number_as_f64(v, &d)) {
            raise_error(ERR_TYPE_MISMATCH, RUNTIME_ERROR_MESSAGES[ERR_TYPE_MISMATCH]);
            return;
        }
        typed_array_items(array)[c->count++] = d;
        if (!retain) release_value(v);
        return;
    }
    Value stored = v;
    if (is_boxed_scalar(v)) {
        // Boxed numbers are changed in place by some instructions, so they are never shared.
        stored = copy_boxed_scalar(v);
        if (!retain) release_value(v);
    } else if (retain) {
        retain_value(v);
    }
    array_items(array)[c->count++] = stored;
}

Value new_block(u32 count, u64 element_size) {
    if (element_size < 1 || element_size > BLOCK_ELEMENT_SIZE_MAX) return NIL_VALUE;
    u64 bytes = element_size * count;
    if (block_region_registry.total_bytes + bytes >= MAX_BLOCK_TOTAL_BYTES) return NIL_VALUE;
    u8* data = nullptr;
    u64 allocated = bytes ? bytes : 1;
    if (bytes >= 0x80000000ull) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
    } else {
        data = static_cast<u8*>(counted_calloc(i64(allocated)));
    }
    HeapCell* c = alloc_cell();
    c->type = TYPE_BLOCK;
    c->payload = element_size;
    if (data) {
        c->count = count;
        c->word = reinterpret_cast<u64>(data);
        register_block_region(c->word, allocated);
    } else {
        c->count = 0;
        c->word = 0;
    }
    return cell_value(c);
}

}  // namespace tarvik
