// clone_object and nesting_depth.
#include "runtime/clone.h"

#include <cstdio>

#include "runtime/array.h"
#include "runtime/class.h"
#include "runtime/error.h"
#include "runtime/fiber.h"
#include "runtime/object_table.h"
#include "runtime/string.h"

namespace tarvik {

i32 clone_depth = 0;

namespace {

// Whether an error has been raised while copying: the fiber unwinds at its next check, so
// the copy in hand stops and is returned as far as it got. (Under an armed error trap the
// raise is only recorded there.)
bool copy_interrupted() {
    if (current_fiber != nullptr && (current_fiber->flags & FIBER_RAISED)) return true;
    return error_trap.armed && error_trap.count != 0;
}

Value unsupported(const HeapCell* c) {
    printf("clone_object: unknown or unsupported type %d\n", int(c->type));
    return nil_value();
}

Value clone_array(Value v) {
    const HeapCell* src = as_cell(v);
    const u32 n = src->count;
    if (src->flags & CELL_TYPED) {
        Value copy = new_typed_array(i32(n > 0 ? n : 1));
        if (!is_array(copy)) return copy;
        HeapCell* dst = as_cell(copy);
        dst->type = src->type;
        if (dst->payload != 0 && n > 0) {
            memcpy(reinterpret_cast<f64*>(dst->payload), reinterpret_cast<const f64*>(src->payload),
                   size_t(n) * sizeof(f64));
            dst->count = n;
        }
        return copy;
    }
    Value copy = new_array(i32(n));
    if (!is_array(copy) || (n > 0 && array_items(copy) == nullptr)) return copy;
    for (u32 i = 0; i < n; i++) {
        // The source may change under a destructor run by a release; read it afresh.
        if (i >= as_cell(v)->count) break;
        Value item = clone_object(array_items(v)[i]);
        array_items(copy)[i] = item;
        as_cell(copy)->count = i + 1;
        if (copy_interrupted()) break;
    }
    return copy;
}

Value clone_object_table(Value v) {
    Value copy = new_object();
    if (!is_cell_of(copy, TYPE_OBJECT)) return copy;
    ObjectTable* source = object_table_of(v);
    if (source == nullptr) return copy;
    for (u32 i = 0; i < source->capacity; i++) {
        const ObjectSlot& slot = source->slots[i];
        if (slot.state != SLOT_USED) continue;
        const u64 hash = slot.hash;
        const Value source_key = slot.key;
        Value value = clone_object(slot.value);
        if (copy_interrupted()) {
            release_value(value);
            break;
        }
        // An entry stored by hash alone has no key; the copy keeps it that way.
        Value key = source_key != 0 ? clone_object(source_key) : 0;
        object_table_set(object_table_of(copy), key, hash, value, 1);
        // Slots are read by index from the table as it is now, so a table changed by a
        // destructor run from a release above is never read through a stale pointer.
        source = object_table_of(v);
        if (source == nullptr) break;
    }
    return copy;
}

Value clone_class(Value v) {
    Value copy = new_class();
    if (!is_class(copy)) return copy;
    const ClassRecord* src = class_record(v);
    for (u16 i = 0; i < src->member_count; i++) {
        const ClassMember m = src->members[i];
        Value value = clone_object(m.value);
        Value name = m.name != 0 ? clone_object(m.name) : 0;
        class_set_member(copy, m.name_hash, m.kind, value, name);
        src = class_record(v);
        if (copy_interrupted()) break;
    }
    ClassRecord* dst = class_record(copy);
    dst->base = src->base;
    retain_value(dst->base);
    dst->base_name_hash = src->base_name_hash;
    dst->name = src->name != 0 ? clone_object(src->name) : 0;
    return copy;
}

Value clone_cell(Value v) {
    HeapCell* c = as_cell(v);
    const u32 type = c->type;
    if (type & TYPE_ARRAY) return clone_array(v);
    switch (type) {
    case TYPE_NIL: return nil_value();
    case TYPE_CHAR: return make_char(u32(c->word));
    case TYPE_BOOL: return make_bool(c->word != 0);
    case TYPE_INT: return new_int(i64(c->word));
    case TYPE_FLOAT: return new_float(cell_float(c));
    case TYPE_STRING:
        return new_string_bytes(reinterpret_cast<const u8*>(string_chars(c)), c->count, string_hash(v));
    case TYPE_OBJECT: return clone_object_table(v);
    case TYPE_CLASS:
        if (c->payload == 0) return unsupported(c);
        return clone_class(v);
    // Identity-bearing and immutable kinds, and the kinds no copy can be made of (a copy of
    // an instance, block, fiber, stream, bound method, pointer or FFI function would either
    // duplicate a resource or lose its identity): the same value, shared.
    case TYPE_FUNCTION:
    case TYPE_BUILTIN:
    case TYPE_MODULE:
    case TYPE_EXCEPTION:
    case TYPE_INSTANCE:
    case TYPE_BLOCK:
    case TYPE_FIBER:
    case TYPE_STREAM:
    case TYPE_BOUND_METHOD:
    case TYPE_POINTER:
    case TYPE_FFI_FUNCTION:
        retain_value(v);
        return v;
    default: return unsupported(c);
    }
}

}  // namespace

Value clone_object(Value v) {
    if (clone_depth >= CLONE_DEPTH_LIMIT) {
        raise_error(ERR_NESTING, RUNTIME_ERROR_MESSAGES[ERR_NESTING]);
        return nil_value();
    }
    switch (value_tag(v)) {
    case TAG_INT:
    case TAG_BOOL:
    case TAG_CHAR: return v;
    default: break;
    }
    if (v == 0) return nil_value();
    clone_depth++;
    Value copy = clone_cell(v);
    clone_depth--;
    return copy;
}

i32 nesting_depth(Value v, i32 limit) {
    if (limit < 1 || v == 0) return 0;
    if (!is_ptr(v)) return 1;
    const HeapCell* c = as_cell(v);
    i32 deepest = 0;
    if (c->type & TYPE_ARRAY) {
        if (c->flags & CELL_TYPED) return 1;  // numbers only
        const Value* items = reinterpret_cast<const Value*>(c->payload);
        for (u32 i = 0; i < c->count && deepest < limit; i++) {
            i32 d = nesting_depth(items[i], limit - 1);
            if (d > deepest) deepest = d;
        }
        return 1 + deepest;
    }
    if (c->type == TYPE_OBJECT || c->type == TYPE_EXCEPTION) {
        const ObjectTable* table = reinterpret_cast<const ObjectTable*>(c->payload);
        if (table == nullptr) return 1;
        for (u32 i = 0; i < table->capacity && deepest < limit; i++) {
            if (table->slots[i].state != SLOT_USED) continue;
            i32 d = nesting_depth(table->slots[i].value, limit - 1);
            if (d > deepest) deepest = d;
        }
        return 1 + deepest;
    }
    if (c->type == TYPE_INSTANCE && c->payload != 0) {
        const InstanceRecord* rec = reinterpret_cast<const InstanceRecord*>(c->payload);
        for (u32 i = 0; i < rec->field_count && deepest < limit; i++) {
            i32 d = nesting_depth(rec->fields[i], limit - 1);
            if (d > deepest) deepest = d;
        }
        return 1 + deepest;
    }
    return 1;
}

}  // namespace tarvik
