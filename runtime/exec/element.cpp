// index_get, index_set and the block-element helpers.
#include "runtime/exec/element.h"

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/semantics/convert.h"
#include "runtime/errors/diag.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/fiber.h"
#include "runtime/exec/interp.h"
#include "runtime/values/memory.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"

namespace tarvik {

namespace {

// index adjusted for a negative value (counted from the end); true when it then lies in
// 0 .. count - 1.
inline bool resolve_index(i64* index, u64 count) {
    if (*index < 0) *index += i64(count);  // count < 2^32: no overflow
    return *index >= 0 && u64(*index) < count;
}

void print_not_indexable(Value container, Value key) {
    const CallFrame* frame = current_fiber ? fiber_top_frame(current_fiber) : nullptr;
    print_error("Attempt to index non-indexable type '%s' for key '%s' at line %d\n", type_name_of(container),
                type_name_of(key), frame ? int(frame->line) : -1);
}

void cannot_assign(Value container) {
    raise_type_error(ERR_NULL_PTR, "Cannot assign by index into value", container);
}

// Reads element i (in range) of a block of the given width into *number. False after
// raising (guard refusal: code 9; unsupported width: code 6).
bool read_block_bytes(Value block, i64 i, i64* number) {
    const u32 width = block_element_size(block);
    if (width != 1 && width != 2 && width != 4 && width != 8) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return false;
    }
    u8* at = block_data(block) + u64(i) * width;
    if (!mem_guard_check(at, width)) return false;
    switch (width) {
    case 1: { i8 x; memcpy(&x, at, 1); *number = x; break; }
    case 2: { i16 x; memcpy(&x, at, 2); *number = x; break; }
    case 4: { i32 x; memcpy(&x, at, 4); *number = x; break; }
    default: { i64 x; memcpy(&x, at, 8); *number = x; break; }
    }
    return true;
}

void write_block_bytes(Value block, i64 i, i64 number) {
    const u32 width = block_element_size(block);
    if (width != 1 && width != 2 && width != 4 && width != 8) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return;
    }
    u8* at = block_data(block) + u64(i) * width;
    if (!mem_guard_check(at, width)) return;
    // Little-endian: the low `width` bytes of the number.
    memcpy(at, &number, width);
}

}  // namespace

// Whether a value may be stored into an array whose element types are `elements` (the
// type without the array bit). A typed array holds numbers.
bool check_element_type(const HeapCell* array, Value value) {
    u32 elements = array->type & ~u32(TYPE_ARRAY);
    if (elements == 0 || value == 0) return true;  // untyped, or the null Value
    if (array->flags & CELL_TYPED) elements |= TYPE_INT | TYPE_FLOAT;
    if ((value_type(value) & elements) != 0) return true;
    raise_error(ERR_TYPE_MISMATCH, RUNTIME_ERROR_MESSAGES[ERR_TYPE_MISMATCH]);
    return false;
}

i64 integer_view(Value v) { return integer_view_of(v, true); }

bool key_to_index(Value key, bool allow_float, i64* index) {
    if (is_immediate_int(key)) {
        *index = immediate_int(key);
        return true;
    }
    if (!is_ptr(key)) return false;
    const HeapCell* c = as_cell(key);
    if (c->type == TYPE_INT) {
        *index = i64(c->word);
        return true;
    }
    if (allow_float && c->type == TYPE_FLOAT) {
        *index = truncate_float(cell_float(c));
        return true;
    }
    return false;
}

bool block_read_element(Value block, i64 index, i64* number) {
    *number = 0;
    if (!is_block(block)) {
        raise_error(ERR_TYPE_MISMATCH, RUNTIME_ERROR_MESSAGES[ERR_TYPE_MISMATCH]);
        return false;
    }
    i64 i = index;
    if (!resolve_index(&i, block_count(block))) {
        raise_index_error(i, block_count(block));
        return false;
    }
    if (read_block_bytes(block, i, number)) return true;
    *number = 0;
    return false;
}

Value block_get_element(Value block, i64 index) {
    i64 number;
    if (!block_read_element(block, index, &number)) return make_immediate_int(0);
    return new_int(number);
}

void block_set_element(Value block, i64 index, i64 number) {
    if (!is_block(block)) {
        raise_error(ERR_TYPE_MISMATCH, RUNTIME_ERROR_MESSAGES[ERR_TYPE_MISMATCH]);
        return;
    }
    i64 i = index;
    if (!resolve_index(&i, block_count(block))) {
        raise_index_error(i, block_count(block));
        return;
    }
    write_block_bytes(block, i, number);
}

namespace {

// The steps of index_get beyond its straight read (out of line: the straight read then
// saves no registers).
[[gnu::noinline]] void index_get_general(Value container, Value key) {
    if (!is_ptr(container)) {
        print_not_indexable(container, key);
        push_value_raw(nil_value());
        return;
    }
    HeapCell* c = as_cell(container);
    i64 i = 0;
    if (c->type & TYPE_ARRAY) {
        if (!key_to_index(key, false, &i)) {
            print_not_indexable(container, key);
            push_value_raw(nil_value());
            return;
        }
        if (!resolve_index(&i, c->count)) {
            raise_index_error(i, c->count);
            return;
        }
        if (c->flags & CELL_TYPED) {
            push_value_raw(new_float(reinterpret_cast<const f64*>(c->payload)[i]));
        } else {
            Value item = reinterpret_cast<const Value*>(c->payload)[i];
            push_value(item != 0 ? item : nil_value());
        }
        return;
    }
    switch (c->type) {
    case TYPE_OBJECT:
        if (is_string(key)) {
            Value found = object_table_get(object_table_of(container), string_hash(key));
            push_value(found != 0 ? found : nil_value());
            return;
        }
        break;
    case TYPE_STRING:
        if (key_to_index(key, true, &i)) {
            if (!resolve_index(&i, c->count)) {
                raise_index_error(i, c->count);
                return;
            }
            push_value_raw(make_char(u8(string_chars(c)[i])));
            return;
        }
        break;
    case TYPE_NIL: push_value_raw(nil_value()); return;
    case TYPE_BLOCK:
        if (key_to_index(key, true, &i)) {
            if (!resolve_index(&i, c->count)) {
                raise_index_error(i, c->count);
                return;
            }
            const u32 width = block_element_size(container);
            i64 number = 0;
            if (width != 1 && width != 2 && width != 4 && width != 8) {
                raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
                push_value_raw(make_immediate_int(0));
            } else if (read_block_bytes(container, i, &number)) {
                push_value_raw(new_int(number));
            }
            return;
        }
        break;
    default: break;
    }
    print_not_indexable(container, key);
    push_value_raw(nil_value());
}

}  // namespace

void index_get(Value container, Value key) {
    // The common read, straight: a plain array at an integer immediate inside it (negative:
    // counted from the end) with room on the stack. Everything else takes the steps below.
    if (__builtin_expect(is_immediate_int(key) && is_ptr(container), 1)) {
        const HeapCell* c = as_cell(container);
        i64 i = immediate_int(key);
        if (i < 0) i += i64(c->count);
        OperandStack& s = operand_stack;
        if (__builtin_expect((c->type & TYPE_ARRAY) && !(c->flags & CELL_TYPED) && u64(i) < c->count &&
                                 s.depth < s.capacity,
                             1)) {
            const Value item = reinterpret_cast<const Value*>(c->payload)[i];
            const Value v = item != 0 ? item : nil_value();
            retain_value(v);
            s.base[s.depth++] = v;
            return;
        }
    }
    index_get_general(container, key);
}

void index_set(Value container, Value key, Value value) {
    if (!is_ptr(container)) {
        cannot_assign(container);
        release_value(key);
        release_value(value);
        return;
    }
    HeapCell* c = as_cell(container);
    // A static cell (registry texts, built-in names) is shared by the whole process and is
    // never written through an index, like a frozen one.
    if ((c->flags & CELL_FROZEN) || ((c->flags & CELL_STATIC) && c->type != TYPE_NIL)) {
        raise_error(ERR_CONST_ASSIGN, RUNTIME_ERROR_MESSAGES[ERR_CONST_ASSIGN]);
        release_value(key);
        release_value(value);
        return;
    }
    i64 i = 0;
    if (c->type & TYPE_ARRAY) {
        if (!key_to_index(key, false, &i)) {
            cannot_assign(container);
        } else if (!check_element_type(c, value)) {
            // Refused (raised): nothing is stored.
        } else {
            if (i < 0) i += i64(c->count);
            if (i < 0 || i >= ELEMENT_WRITE_INDEX_LIMIT) {
                raise_index_error(i, ELEMENT_WRITE_INDEX_LIMIT);
            } else if (u64(i) >= array_capacity(c) && !array_reserve(container, u32(2 * i + 2))) {
                // Out of memory (raised): nothing is stored.
            } else {
                const u32 old_count = c->count;
                if (u64(i) >= old_count) {
                    // Items between the old end and i read as nil (null); an item the array
                    // held before it shrank may still sit there.
                    if (c->flags & CELL_TYPED) {
                        f64* items = reinterpret_cast<f64*>(c->payload);
                        for (u32 k = old_count; k < u32(i); k++) items[k] = 0.0;
                    } else {
                        Value* items = reinterpret_cast<Value*>(c->payload);
                        for (u32 k = old_count; k < u32(i); k++) items[k] = 0;
                        items[i] = 0;
                    }
                    c->count = u32(i) + 1;
                }
                if (c->flags & CELL_TYPED) {
                    reinterpret_cast<f64*>(c->payload)[i] = value_to_float(value);
                    release_value(value);
                } else {
                    Value* items = reinterpret_cast<Value*>(c->payload);
                    Value old = u64(i) < old_count ? items[i] : 0;
                    items[i] = copy_for_assign(value);
                    // Store first, release after: a destructor run by the release sees a
                    // consistent array.
                    release_value(old);
                }
                release_value(key);
                return;
            }
        }
        release_value(key);
        release_value(value);
        return;
    }
    switch (c->type) {
    case TYPE_BLOCK:
        if (key_to_index(key, true, &i)) {
            block_set_element(container, i, value_to_int(value));
        } else {
            cannot_assign(container);
        }
        break;
    case TYPE_OBJECT:
        if (is_string(key)) {
            set_member(container, key, copy_for_assign(value));
            return;
        }
        cannot_assign(container);
        break;
    case TYPE_STRING:
        if (key_to_index(key, true, &i)) {
            if (!resolve_index(&i, c->count)) {
                raise_index_error(i, c->count);
            } else {
                string_chars_mut(c)[i] = char(u8(value_to_int(value)));
                c->flags |= CELL_HASH_STALE;
            }
        } else {
            cannot_assign(container);
        }
        break;
    default: cannot_assign(container); break;
    }
    release_value(key);
    release_value(value);
}

}  // namespace tarvik
