// destroy_cell_contents: per type, what a cell owns is released and freed.
#include "runtime/values/destroy.h"

#include <cstdlib>
#include <unistd.h>

#include "runtime/kinds/class.h"
#include "runtime/semantics/convert.h"
#include "runtime/kinds/fiber.h"
#include "runtime/kinds/function.h"
#include "runtime/values/memory.h"
#include "runtime/native_api.h"
#include "runtime/kinds/object_table.h"
#include "runtime/seams.h"

namespace tarvik {

namespace {

void destroy_string(HeapCell* c) {
    if (!(c->flags & CELL_INLINE)) free(reinterpret_cast<void*>(c->payload));
    c->payload = 0;
}

void destroy_array(HeapCell* c) {
    Value* items = reinterpret_cast<Value*>(c->payload);
    if (items && !(c->flags & CELL_TYPED)) {
        // Children may be freed in turn; each slot is cleared before its release.
        u32 n = c->count;
        for (u32 i = 0; i < n; i++) {
            Value item = items[i];
            items[i] = 0;
            release_value(item);
        }
    }
    free(items);
    c->payload = 0;
    c->count = 0;
    c->word = 0;
}

void destroy_block(HeapCell* c) {
    if (c->word) {
        unregister_block_region(c->word);
        free(reinterpret_cast<void*>(c->word));
    }
    c->word = 0;
    c->payload = 0;
    c->count = 0;
}

void destroy_object(HeapCell* c) {
    ObjectTable* table = reinterpret_cast<ObjectTable*>(c->payload);
    if (table) {
        for (u32 i = 0; i < table->capacity; i++) {
            ObjectSlot& slot = table->slots[i];
            if (slot.state != SLOT_USED) continue;
            Value value = slot.value, key = slot.key;
            slot.value = 0;
            slot.key = 0;
            slot.state = SLOT_DELETED;
            release_value(value);
            release_value(key);
        }
        object_table_free(table);
    }
    c->payload = 0;
}

// A stream cell closes its descriptor (sockets and files alike) and keeps -1 with its kind.
void destroy_stream(HeapCell* c) {
    const i32 fd = stream_cell_descriptor(c);
    if (fd >= 0) {
        close(fd);
        c->payload = (c->payload & ~u64(0xFFFFFFFFu)) | u64(0xFFFFFFFFu);
    }
    if (c->word != 0 && stream_buffer_release != nullptr) stream_buffer_release(reinterpret_cast<void*>(c->word));
    c->word = 0;
}

}  // namespace

void destroy_cell_contents(HeapCell* c) {
    if (!c) return;
    u32 type = c->type;
    if (type == TYPE_NIL) return;
    if (type & TYPE_ARRAY) {
        destroy_array(c);
    } else {
        switch (type) {
        case TYPE_STRING: destroy_string(c); break;
        case TYPE_BLOCK: destroy_block(c); break;
        case TYPE_OBJECT:
        case TYPE_EXCEPTION: destroy_object(c); break;
        case TYPE_CLASS: destroy_class_contents(c); break;
        case TYPE_INSTANCE: destroy_instance_contents(c); break;
        case TYPE_FIBER: destroy_fiber_contents(c); break;
        case TYPE_FUNCTION: destroy_function_contents(c); break;
        case TYPE_BOUND_METHOD: destroy_bound_method_contents(c); break;
        case TYPE_STREAM: destroy_stream(c); break;
        // Module and FFI function records belong to the module loader and the plugin layer,
        // which provide their destruction; without them no such cell exists.
        case TYPE_MODULE: seams.modules.destroy_module(c); break;
        case TYPE_FFI_FUNCTION:
            if (destroy_ffi_function_contents) destroy_ffi_function_contents(c);
            break;
        default:
            // Floats, boxed ints, chars and bools, pointers, builtins, unnamed indexes, destroyed
            // and never-used cells own nothing.
            break;
        }
    }
    c->flags = (c->flags & ~u32(CELL_LIVE)) | CELL_FREE;
    c->ref_count = 0;
    c->type = TYPE_DESTROYED;
}

}  // namespace tarvik
