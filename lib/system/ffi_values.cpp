#include "lib/system/ffi_values.h"

#include <cstdlib>
#include <cstring>

namespace tarvik {

namespace {

// Nesting limit per direction: deeper values travel as kind 0 / convert to nil.
constexpr u32 MAX_DEPTH = 256;
// Counts above this in a plugin's record make the record malformed.
constexpr u64 MAX_RECORD_ITEMS = 10000000;

u32 to_depth = 0;
u32 from_depth = 0;

struct BlockPair {
    const void* data;
    Value block;
};
BlockPair block_map[16];
u32 block_map_count = 0;

// Map keys made while converting one plugin result: repeated keys become one string each.
struct KeySlot {
    u64 hash;
    Value key;  // one reference, or 0
};
KeySlot key_cache[64];

void empty_key_cache() {
    for (KeySlot& s : key_cache) {
        if (s.key != 0) release_value(s.key);
        s.key = 0;
        s.hash = 0;
    }
}

// The length of a NUL-terminated text from a plugin, cut at MAX_STRING_BYTES (error 6).
u32 measured(const char* text, u64 limit_hint = 0) {
    if (text == nullptr) return 0;
    u64 n = limit_hint ? strnlen(text, size_t(limit_hint)) : strnlen(text, size_t(MAX_STRING_BYTES) + 1);
    if (n > MAX_STRING_BYTES) {
        raise_code(ERR_RUNTIME);
        n = MAX_STRING_BYTES;
    }
    return u32(n);
}

// A counted copy of a key's text; raises 6 (and cuts) beyond MAX_STRING_BYTES.
char* copy_key(const char* text, u64 length) {
    if (length > MAX_STRING_BYTES) {
        raise_code(ERR_RUNTIME);
        length = MAX_STRING_BYTES;
    }
    char* copy = static_cast<char*>(counted_calloc(i64(length + 1)));
    if (copy != nullptr) memcpy(copy, text, length);
    return copy;
}

void fill_map(Value v, FfiValue* out, bool borrow) {
    out->kind = FFI_MAP;
    out->as.map = nullptr;
    out->u.n.count = 0;
    ObjectTable* table = object_table_of(v);
    if (table == nullptr || table->count == 0) return;
    const u32 count = table->count;
    // Borrowed keys point at the key strings' own bytes; a map with a key that is no string
    // (whose text would live in a temporary buffer) gets copies of all its keys instead.
    bool lend_keys = borrow;
    if (lend_keys) {
        for (u32 i = 0; i < table->capacity; i++) {
            const ObjectSlot& s = table->slots[i];
            if (s.state == SLOT_USED && !is_string(s.key)) {
                lend_keys = false;
                break;
            }
        }
    }
    auto* entries = static_cast<FfiMapEntry*>(counted_calloc_array(count, sizeof(FfiMapEntry)));
    if (entries == nullptr) {
        out->kind = FFI_NONE;
        return;
    }
    out->as.map = entries;
    if (lend_keys) out->flags = TARVIK_FFI_BORROWED;
    u32 filled = 0;
    for (u32 i = 0; i < table->capacity && filled < count; i++) {
        const ObjectSlot& s = table->slots[i];
        if (s.state != SLOT_USED) continue;
        FfiMapEntry& e = entries[filled++];
        if (lend_keys) {
            e.key = const_cast<char*>(string_chars(s.key));
        } else if (s.key == 0) {
            e.key = copy_key("null", 4);
        } else {
            char buffer[64];
            const char* text = value_to_cstring(s.key, buffer, sizeof buffer);
            if (text == nullptr) {
                raise_code(ERR_RUNTIME);
                e.key = copy_key("", 0);
            } else {
                e.key = copy_key(text, is_string(s.key) ? string_length(s.key) : strlen(text));
            }
        }
        value_to_ffi_value(s.value, &e.value, borrow);
    }
    out->u.n.count = filled;
}

void fill_array(Value v, FfiValue* out, bool borrow) {
    out->kind = FFI_ARRAY;
    out->as.items = nullptr;
    const u32 count = array_count(v);
    out->u.n.count = count;
    if (count == 0) return;
    auto* items = static_cast<FfiValue*>(counted_calloc_array(count, sizeof(FfiValue)));
    if (items == nullptr) {
        out->kind = FFI_NONE;
        out->u.n.count = 0;
        return;
    }
    out->as.items = items;
    if (is_typed_array(v)) {
        const f64* d = typed_array_items(v);
        for (u32 i = 0; i < count; i++) {
            items[i].kind = FFI_DOUBLE;
            items[i].as.d = d[i];
        }
        return;
    }
    const Value* src = array_items(v);
    for (u32 i = 0; i < count; i++) value_to_ffi_value(src[i] ? src[i] : nil_value(), &items[i], borrow);
}

// The block a borrowed pointer stands for: a block passed to the call, else a copy.
Value block_from_borrowed(const FfiValue* v) {
    for (u32 i = 0; i < block_map_count; i++) {
        if (block_map[i].data == v->as.data && block_map[i].block != 0) return retained(block_map[i].block);
    }
    const u64 bytes = u64(v->u.block.element_count) * v->u.block.element_size;
    if (v->as.data == nullptr || bytes == 0) return nil_value();
    Value b = new_block(v->u.block.element_count, v->u.block.element_size);
    if (b == 0) return NULL_VALUE;
    if (!is_block(b)) return b;
    if (block_data(b) != nullptr) memcpy(block_data(b), v->as.data, size_t(bytes));
    return b;
}

Value string_from(FfiValue* v) {
    char* p = v->as.s;
    if (p == nullptr) return new_string_from("", 0);
    const bool borrowed = (v->flags & TARVIK_FFI_BORROWED) != 0;
    const u32 count = v->u.n.count;
    const u32 length = measured(p, count);
    if (!borrowed && length >= 8 && length == count) {
        v->as.s = nullptr;
        return new_string_adopt(p, length);  // the plugin's buffer becomes the string's bytes
    }
    Value s = new_string_from(p, length);
    if (!borrowed) {
        v->as.s = nullptr;
        free(p);
    }
    return s;
}

// Releases a refused record. Counts beyond the limit cannot be trusted: only the container
// arrays are freed then, never walked (the entries behind them may not exist). A record
// refused for a missing pointer has sane counts and is freed as usual.
void free_malformed(FfiValue* v) {
    switch (v->kind) {
    case FFI_MAP:
    case FFI_ARRAY:
        if (v->u.n.count > MAX_RECORD_ITEMS) {
            free(v->kind == FFI_MAP ? static_cast<void*>(v->as.map) : static_cast<void*>(v->as.items));
            return;
        }
        break;
    case FFI_TABLE:
        if (v->columns > MAX_RECORD_ITEMS || v->rows > MAX_RECORD_ITEMS) {
            free(v->as.column_names);
            free(v->u.cells);
            return;
        }
        break;
    default: break;
    }
    ffi_value_free(v);
}

Value map_from(FfiValue* v) {
    const u32 count = v->u.n.count;
    FfiMapEntry* entries = v->as.map;
    const bool keys_borrowed = (v->flags & TARVIK_FFI_BORROWED) != 0;
    Value obj = new_object();
    if (!is_ptr(obj) || as_cell(obj)->type != TYPE_OBJECT) {
        ffi_value_free(v);
        return obj ? obj : nil_value();
    }
    for (u32 i = 0; i < count; i++) {
        FfiMapEntry& e = entries[i];
        const char* text = e.key ? e.key : "";
        const u32 length = measured(text);
        const u64 hash = xxhash64(text, length, 0);
        KeySlot& slot = key_cache[hash & 63];
        Value key;
        if (slot.key != 0 && slot.hash == hash) {
            key = slot.key;
        } else {
            key = new_string_from(text, length);
            if (slot.key != 0) release_value(slot.key);
            slot.key = is_string(key) ? key : 0;
            slot.hash = hash;
            if (!is_string(key)) {
                release_value(key);
                key = 0;
            }
        }
        if (key != 0) retain_value(key);  // the entry's own reference (the cache keeps its one)
        Value value = ffi_value_to_value(&e.value);
        if (key != 0) {
            set_member(obj, key, value);
        } else {
            release_value(value);
        }
        if (e.key != nullptr && !keys_borrowed) free(e.key);
        e.key = nullptr;
    }
    free(entries);
    v->as.map = nullptr;
    return obj;
}

Value array_from(FfiValue* v) {
    const u32 count = v->u.n.count;
    FfiValue* items = v->as.items;
    if (count == 0) {
        free(items);
        v->as.items = nullptr;
        return new_array(0);
    }
    bool all_doubles = true;
    for (u32 i = 0; i < count && all_doubles; i++) all_doubles = items[i].kind == FFI_DOUBLE;
    Value result;
    if (all_doubles) {
        result = new_typed_array(i32(count));
        if (is_array(result) && array_capacity(result) >= count) {
            f64* d = typed_array_items(result);
            for (u32 i = 0; i < count; i++) d[i] = items[i].as.d;
            as_cell(result)->count = count;
        } else {
            release_value(result);
            result = nil_value();
        }
    } else {
        result = new_array(i32(count));
        for (u32 i = 0; i < count; i++) {
            Value item = ffi_value_to_value(&items[i]);
            if (is_array(result)) {
                array_push(result, item, 0);
            } else {
                release_value(item);
            }
        }
        if (!is_array(result)) {
            release_value(result);
            result = nil_value();
        }
    }
    free(items);
    v->as.items = nullptr;
    return result;
}

Value table_from(FfiValue* v) {
    const u32 columns = v->columns, rows = v->rows;
    char** names = v->as.column_names;
    FfiValue* cells = v->u.cells;
    Value* column_keys = columns ? static_cast<Value*>(counted_calloc_array(columns, sizeof(Value))) : nullptr;
    if (columns && column_keys == nullptr) {
        ffi_value_free(v);
        return nil_value();
    }
    for (u32 c = 0; c < columns; c++) {
        const char* text = names[c] ? names[c] : "";
        column_keys[c] = new_string_from(text, measured(text));
    }
    Value result = new_array(i32(rows));
    for (u32 r = 0; r < rows; r++) {
        Value row = new_object();
        for (u32 c = 0; c < columns; c++) {
            Value cell = ffi_value_to_value(&cells[u64(r) * columns + c]);
            if (is_string(column_keys[c]) && is_ptr(row) && as_cell(row)->type == TYPE_OBJECT) {
                retain_value(column_keys[c]);
                set_member(row, column_keys[c], cell);
            } else {
                release_value(cell);
            }
        }
        if (is_array(result)) {
            array_push(result, row, 0);
        } else {
            release_value(row);
        }
    }
    for (u32 c = 0; c < columns; c++) {
        release_value(column_keys[c]);
        free(names[c]);
    }
    counted_free(column_keys);
    free(names);
    free(cells);
    v->as.column_names = nullptr;
    v->u.cells = nullptr;
    if (!is_array(result)) {
        release_value(result);
        return nil_value();
    }
    return result;
}

// The end of every conversion from a record: the record is spent, and the outermost one
// empties the key cache.
Value finish(FfiValue* v, Value result) {
    v->kind = FFI_NONE;
    v->flags = 0;
    if (--from_depth == 0) empty_key_cache();
    return result;
}

}  // namespace

Value new_ffi_function_value(void* entry, FfiFunctionRecord** record_out) {
    auto* rec = static_cast<FfiFunctionRecord*>(counted_calloc(sizeof(FfiFunctionRecord)));
    if (rec == nullptr) return nil_value();
    rec->library = nullptr;
    rec->name = nullptr;
    rec->param_count = FFI_UNCHECKED_PARAMS;
    rec->return_mask = FFI_ANY_MASK;
    for (u32& m : rec->param_masks) m = FFI_ANY_MASK;
    rec->entry = entry;
    if (record_out) *record_out = rec;
    return new_plugin_function(rec);
}

void free_ffi_function_record(void* record) {
    auto* rec = static_cast<FfiFunctionRecord*>(record);
    if (rec == nullptr) return;
    counted_free(rec->name);
    counted_free(rec);
}

void value_to_ffi_value(Value v, FfiValue* out, bool borrow) {
    out->kind = FFI_NONE;
    out->flags = 0;
    if (to_depth >= MAX_DEPTH) return;
    to_depth++;
    const u32 type = v == 0 ? u32(TYPE_NIL) : value_type(v);
    switch (type) {
    case TYPE_CHAR:
        out->kind = FFI_CHAR;
        out->as.i = 0;
        out->as.c = u32(value_to_int(v));
        break;
    case TYPE_FLOAT:
        out->kind = FFI_DOUBLE;
        out->as.d = value_to_float(v);
        break;
    case TYPE_INT:
        out->kind = FFI_INT64;
        out->as.i = int_of(v);
        break;
    case TYPE_BOOL:
        out->kind = FFI_BOOL;
        out->as.b = value_to_int(v) != 0 ? 1 : 0;
        break;
    case TYPE_STRING:
        out->kind = FFI_STRING;
        out->u.n.count = string_length(v);
        if (borrow) {
            out->flags = TARVIK_FFI_BORROWED;
            out->as.s = const_cast<char*>(string_chars(v));
        } else {
            out->as.s = counted_strdup(string_chars(v));
        }
        break;
    case TYPE_OBJECT: fill_map(v, out, borrow); break;
    case TYPE_ARRAY: fill_array(v, out, borrow); break;
    case TYPE_BLOCK: {
        out->kind = FFI_BLOCK;
        out->u.block.element_size = u8(block_element_size(v));
        out->u.block.element_count = block_count(v);
        if (borrow) {
            out->flags = TARVIK_FFI_BORROWED;
            out->as.data = block_data(v);
            break;
        }
        // Records that outlive the call (a callback's result, which the plugin keeps;
        // arguments used on another thread) cannot point into a block that may die before
        // they are used: they carry a copy of its bytes.
        const u64 bytes = u64(block_count(v)) * block_element_size(v);
        out->as.data = nullptr;
        if (bytes != 0 && block_data(v) != nullptr) {
            void* copy = counted_calloc(i64(bytes));
            if (copy == nullptr) {
                out->kind = FFI_NONE;
                break;
            }
            memcpy(copy, block_data(v), size_t(bytes));
            out->as.data = copy;
        }
        break;
    }
    default: break;  // nil, functions, instances and the rest travel as kind 0
    }
    to_depth--;
}

Value ffi_value_to_value(FfiValue* v) {
    if (v == nullptr) return nil_value();
    if (from_depth >= MAX_DEPTH) {
        ffi_value_free(v);
        v->kind = FFI_NONE;
        v->flags = 0;
        return nil_value();
    }
    from_depth++;
    switch (v->kind) {
    case FFI_CHAR: return finish(v, make_char(u32(v->as.c)));
    case FFI_DOUBLE: return finish(v, new_float(v->as.d));
    case FFI_INT64: return finish(v, new_int(v->as.i));
    case FFI_BOOL: return finish(v, make_bool(v->as.b != 0));
    case FFI_STRING: return finish(v, string_from(v));
    case FFI_MAP:
        if (v->u.n.count > MAX_RECORD_ITEMS || (v->u.n.count != 0 && v->as.map == nullptr)) break;
        return finish(v, map_from(v));
    case FFI_ARRAY:
        if (v->u.n.count > MAX_RECORD_ITEMS || (v->u.n.count != 0 && v->as.items == nullptr)) break;
        return finish(v, array_from(v));
    case FFI_BLOCK: {
        if (v->flags & TARVIK_FFI_BORROWED) return finish(v, block_from_borrowed(v));
        const u32 size = v->u.block.element_size;
        if (v->as.data != nullptr && size == 0) {
            // No element size: the bytes cannot be described; nothing converts.
            free(v->as.data);
            return finish(v, nil_value());
        }
        return finish(v, new_block_adopt(v->as.data, v->u.block.element_count, size ? size : 1));
    }
    case FFI_FUNCTION: {
        Value f = new_ffi_function_value(v->as.function);
        return finish(v, f);
    }
    case FFI_TABLE:
        if (v->columns > MAX_RECORD_ITEMS || v->rows > MAX_RECORD_ITEMS ||
            (v->columns != 0 && v->as.column_names == nullptr) ||
            (v->columns != 0 && v->rows != 0 && v->u.cells == nullptr))
            break;
        return finish(v, table_from(v));
    default: return finish(v, nil_value());
    }
    // A malformed record: what can be freed safely is freed, and nothing converts.
    free_malformed(v);
    return finish(v, nil_value());
}

void ffi_value_free(FfiValue* v) {
    if (v == nullptr) return;
    switch (v->kind) {
    case FFI_STRING:
        if (v->as.s != nullptr && !(v->flags & TARVIK_FFI_BORROWED)) free(v->as.s);
        v->as.s = nullptr;
        break;
    case FFI_MAP: {
        FfiMapEntry* entries = v->as.map;
        if (entries == nullptr) break;
        const bool keys_borrowed = (v->flags & TARVIK_FFI_BORROWED) != 0;
        for (u32 i = 0; i < v->u.n.count; i++) {
            if (!keys_borrowed) free(entries[i].key);
            ffi_value_free(&entries[i].value);
        }
        free(entries);
        v->as.map = nullptr;
        break;
    }
    case FFI_ARRAY: {
        FfiValue* items = v->as.items;
        if (items == nullptr) break;
        for (u32 i = 0; i < v->u.n.count; i++) ffi_value_free(&items[i]);
        free(items);
        v->as.items = nullptr;
        break;
    }
    case FFI_TABLE: {
        if (v->as.column_names != nullptr) {
            for (u32 c = 0; c < v->columns; c++) free(v->as.column_names[c]);
            free(v->as.column_names);
            v->as.column_names = nullptr;
        }
        if (v->u.cells != nullptr) {
            const u64 n = u64(v->columns) * v->rows;
            for (u64 i = 0; i < n; i++) ffi_value_free(&v->u.cells[i]);
            free(v->u.cells);
            v->u.cells = nullptr;
        }
        break;
    }
    case FFI_BLOCK:
        // A lent block's bytes stay with their block; unlent bytes were handed over.
        if (v->as.data != nullptr && !(v->flags & TARVIK_FFI_BORROWED)) free(v->as.data);
        v->as.data = nullptr;
        break;
    default: break;  // scalars own nothing
    }
}

void ffi_block_map_add(const void* data, Value block) {
    if (block_map_count < 16) block_map[block_map_count++] = {data, block};
}

void ffi_block_map_clear() { block_map_count = 0; }

}  // namespace tarvik
