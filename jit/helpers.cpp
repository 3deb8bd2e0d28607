#include "jit/helpers.h"

#include <bit>
#include <cstring>

#include "runtime/exec/element.h"
#include "runtime/native_api.h"
#include "runtime/semantics/operators.h"

namespace tarvik {

namespace {

// A width operand: only its low 32 bits count.
inline u32 width_of(u64 w) { return u32(w); }

// 1, 2, 4 or 8 for a width the raw and block accesses take, else 0.
inline u32 access_width(u32 w) { return (w == 1 || w == 2 || w == 4 || w == 8) ? w : 0; }

// The start of a raw access at base + offset after the unsafe gate: null when the access
// must stop (gate refused: code 14 raised; base 0: nothing happens, as the Memory natives
// answer nil for a null address; guard refused: code 9 or 0 raised).
u8* raw_location(u64 base, u64 offset, u32 length) {
    if (!require_unsafe()) return nullptr;
    if (base == 0) return nullptr;
    u8* p = reinterpret_cast<u8*>(base + offset);
    if (!mem_guard_check(p, length)) return nullptr;
    return p;
}

// A counted result cell handed over by a runtime function is returned as the reference it is
// (a fresh cell already has the count 1; a shared one must keep its count).
inline u64 owned(Value v) { return v; }

}  // namespace

// ---- Block elements -------------------------------------------------------------------------

u64 JIT_ABI jit_block_get(u64 block, u64 index, u64, u64) noexcept {
    // Read as stored: an 8-byte element beyond the immediate range makes no cell (making one
    // could take a queued cell and run a destructor under compiled code).
    i64 number;
    block_read_element(block, i64(index), &number);
    return u64(number);
}

u64 JIT_ABI jit_block_set(u64 block, u64 index, u64 value, u64) noexcept {
    block_set_element(block, i64(index), i64(value));
    return 0;
}

// ---- Raw memory -----------------------------------------------------------------------------

u64 JIT_ABI jit_mem_read(u64 a, u64 b, u64 width, u64) noexcept {
    const u32 w = width_of(width);
    const u8* p = raw_location(a, b, w);
    if (p == nullptr) {
        if (a == 0 && !native_failed()) jit_raise_foreign_value();  // the native answers nil
        return 0;
    }
    if (access_width(w) == 0) return 0;
    u64 v = 0;
    memcpy(&v, p, w);  // little-endian host: the low bytes, zero-extended
    return v;
}

u64 JIT_ABI jit_mem_write(u64 a, u64 b, u64 value, u64 width) noexcept {
    const u32 w = width_of(width);
    u8* p = raw_location(a, b, w);
    if (p == nullptr || access_width(w) == 0) return 0;
    memcpy(p, &value, w);
    return 0;
}

u64 JIT_ABI jit_byte_swap(u64 value, u64 width, u64, u64) noexcept {
    switch (width_of(width)) {
    case 2: return __builtin_bswap16(u16(value));
    case 4: return __builtin_bswap32(u32(value));
    case 8: return __builtin_bswap64(value);
    default: return value;
    }
}

u64 JIT_ABI jit_mem_compare(u64 a, u64 b, u64 length, u64) noexcept {
    if (!require_unsafe()) return 0;
    const u32 n = u32(length);
    void* pa = reinterpret_cast<void*>(a);
    void* pb = reinterpret_cast<void*>(b);
    if (!mem_guard_check(pa, n) || !mem_guard_check(pb, n)) return 0;
    const int c = memcmp(pb, pa, n);
    return u64(i64(c < 0 ? -1 : c > 0 ? 1 : 0));
}

f64 JIT_ABI jit_mem_read_float(u64 a, u64 b, u64 width) noexcept {
    const bool narrow = width_of(width) == 4;
    const u8* p = raw_location(a, b, narrow ? 4 : 8);
    if (p == nullptr) {
        if (a == 0 && !native_failed()) jit_raise_foreign_value();
        return 0.0;
    }
    if (narrow) {
        float f;
        memcpy(&f, p, 4);
        return f64(f);
    }
    f64 d;
    memcpy(&d, p, 8);
    return d;
}

u64 JIT_ABI jit_mem_write_float(u64 a, u64 b, u64 width, f64 d) noexcept {
    const bool narrow = width_of(width) == 4;
    u8* p = raw_location(a, b, narrow ? 4 : 8);
    if (p == nullptr) return 0;
    if (narrow) {
        const float f = float(d);
        memcpy(p, &f, 4);
    } else {
        memcpy(p, &d, 8);
    }
    return 0;
}

// ---- Buffers --------------------------------------------------------------------------------

namespace {

// The bytes of a block operand, or false for anything else (nil in a block variable included).
bool block_bytes(u64 block, u8** data, i64* size) {
    if (!is_block(block) || block_data(block) == nullptr) return false;
    *data = block_data(block);
    *size = i64(block_count(block)) * i64(block_element_size(block));
    return true;
}

// width bytes at offset lie inside size bytes.
inline bool buffer_range(i64 offset, i64 width, i64 size) {
    return offset >= 0 && width <= size && offset <= size - width;
}

}  // namespace

u64 JIT_ABI jit_buffer_read_int(u64 block, u64 offset, u64 width, u64 big_endian) noexcept {
    u8* data;
    i64 size;
    const i64 w = i32(width_of(width));
    if (!block_bytes(block, &data, &size) || w < 1 || w > 8 || !buffer_range(i64(offset), w, size)) return 0;
    const u8* p = data + offset;
    u64 v = 0;
    if (u32(big_endian) != 0) {
        for (i64 i = 0; i < w; i++) v = (v << 8) | p[i];
    } else {
        for (i64 i = w - 1; i >= 0; i--) v = (v << 8) | p[i];
    }
    return v;
}

u64 JIT_ABI jit_buffer_write_int(u64 block, u64 offset, u64 value, u64 width) noexcept {
    u8* data;
    i64 size;
    const i64 w = i32(width_of(width));
    if (!block_bytes(block, &data, &size)) return 0;
    if (w < 1) return buffer_range(i64(offset), w, size) ? 1 : 0;
    if (w > 8 || !buffer_range(i64(offset), w, size)) return 0;
    for (i64 i = 0; i < w; i++) data[offset + i] = u8(value >> (8 * i));
    return 1;
}

u64 JIT_ABI jit_block_create(u64 count, u64 element_size, u64, u64) noexcept {
    const i64 n = i64(count), size = i64(element_size);
    // Buffer.Create's limits: a count the block's 32-bit count can hold, 1..255-byte elements.
    if (n < 1 || n > 0x7FFFFFFF || size < 1 || size > 255) return nil_value();
    const Value b = new_block(u32(n), u64(size));
    if (!is_block(b)) return b;  // the bound of all blocks: nil
    if (block_data(b) == nullptr) {
        // Too large (code 6) or no memory (code 8): raised; the empty cell goes.
        release_value(b);
        return nil_value();
    }
    return owned(b);
}

u64 JIT_ABI jit_block_fill(u64 block, u64 byte, u64, u64) noexcept {
    u8* data;
    i64 size;
    if (byte > 255 || !block_bytes(block, &data, &size)) return 0;
    if (size > 0) memset(data, int(byte), size_t(size));
    return 1;
}

// ---- Values ---------------------------------------------------------------------------------

u64 JIT_ABI jit_release(u64 value, u64, u64, u64) noexcept {
    release_value(value);
    return 0;
}

u64 JIT_ABI jit_retain(u64 value, u64, u64, u64) noexcept {
    retain_value(value);
    return value;
}

u64 JIT_ABI jit_array_create(u64 count, u64 element_mask, u64, u64) noexcept {
    if (element_mask != TYPE_CHAR && element_mask != TYPE_FLOAT && element_mask != TYPE_INT &&
        element_mask != TYPE_BOOL) {
        raise_code(ERR_RUNTIME);
        return nil_value();
    }
    static NativeFn array_create = [] {
        const NativeEntry* e = builtin_entry(MODULE_NUMBER_ARRAY, u32(find_builtin_function(MODULE_NUMBER_ARRAY, "Create")));
        return e ? native_function(e) : nullptr;
    }();
    if (array_create == nullptr) {
        raise_code(ERR_RUNTIME);
        return nil_value();
    }
    Value args[2] = {new_int(i64(count)), make_immediate_int(i64(element_mask))};
    Value result = NULL_VALUE;
    try {
        result = array_create(args, 2);
    } catch (...) {
        raise_code(ERR_OUT_OF_MEMORY);
    }
    release_value(args[0]);
    return result == NULL_VALUE ? nil_value() : owned(result);
}

u64 JIT_ABI jit_order_values_test(u64 a, u64 b, u64 kind, u64) noexcept {
    return apply_comparison(a, b, u32(kind)) ? 1 : 0;
}

u64 JIT_ABI jit_add_values(u64 a, u64 b, u64, u64) noexcept { return owned(apply_binary_operator(a, b, 0)); }

const JitHelperFn JIT_HELPER_TABLE[JIT_HELPER_COUNT] = {
#define JIT_HELPER(slot, name, function, ...) function,
#include "jit/helpers.def"
};

// ---- Instances ------------------------------------------------------------------------------

Value JIT_ABI jit_new_instance(Value cls) noexcept {
    if (!is_class(cls)) {
        raise_code(ERR_RUNTIME);  // NEW of something that is no class, as the interpreter's NEW
        return nil_value();
    }
    resolve_base_class(cls);
    const Value made = new_instance(cls);  // a fresh instance (count 1), or nil after code 8
    // A link of the class refused on the way (6) raised: compiled code leaves without taking
    // the instance, which goes at once.
    if (native_failed() && made != nil_value()) {
        release_value(made);
        return nil_value();
    }
    return made;
}

namespace {

// The field `slot` of an instance that a store may write, or null after raising the error the
// interpreter's field store raises: code 0 for something that is no instance, 19 for a frozen
// one, 24 for a slot the instance does not have.
Value* writable_field(Value instance, u64 slot) {
    if (!is_instance(instance)) {
        raise_type_error(ERR_NULL_PTR, "Cannot set property on non-object", instance);
        return nullptr;
    }
    if (as_cell(instance)->flags & CELL_FROZEN) {
        raise_code(ERR_CONST_ASSIGN);
        return nullptr;
    }
    InstanceRecord* rec = instance_record(instance);
    if (rec->fields == nullptr || slot >= rec->field_count) {
        raise_code(ERR_FIELD_UNDECLARED);
        return nullptr;
    }
    return &rec->fields[slot];
}

}  // namespace

namespace {

// What an assignment stores for `value` (a boxed char, float, int or bool gets a copy of its
// own; any other Value is shared, with a new reference), made without running script code.
Value quiet_copy_for_assign(Value value) {
    if (is_boxed_scalar(value)) return copy_boxed_scalar_quiet(value);
    retain_value(value);
    return value;
}

// Every store the in-place case of jit_store_field_float leaves: a new cell, or an error.
__attribute__((noinline)) u64 JIT_ABI store_field_float_general(Value instance, u64 slot, f64 d) noexcept {
    Value* field = writable_field(instance, slot);
    if (field == nullptr) return 0;
    const Value old = *field;
    if (is_float(old) && as_cell(old)->ref_count == 1 && !is_static_cell(as_cell(old))) {
        as_cell(old)->word = std::bit_cast<u64>(d);  // nobody else sees this cell
        return 0;
    }
    const Value cell = new_float_quiet(d);
    if (!is_float(cell)) return 0;  // code 8 raised; the field keeps its value
    *field = cell;
    release_value(old);  // after the store: a destructor run by it sees the new field
    return 0;
}

}  // namespace

u64 JIT_ABI jit_store_field_float(Value instance, u64 slot, f64 d) noexcept {
    // The common store, a float field whose cell nobody else holds, overwrites the cell in
    // place and calls nothing, so this entry saves none of the registers the general store's
    // calls into the runtime would make it save.
    if (is_instance(instance) && !(as_cell(instance)->flags & CELL_FROZEN)) {
        const InstanceRecord* rec = instance_record(instance);
        if (rec->fields != nullptr && slot < rec->field_count) {
            const Value old = rec->fields[slot];
            if (is_float(old) && as_cell(old)->ref_count == 1 && !is_static_cell(as_cell(old))) {
                as_cell(old)->word = std::bit_cast<u64>(d);
                return 0;
            }
        }
    }
    return store_field_float_general(instance, slot, d);
}

u64 JIT_ABI jit_store_field_value(Value instance, u64 slot, Value value) noexcept {
    Value* field = writable_field(instance, slot);
    if (field == nullptr) return 0;
    const Value old = *field;
    *field = quiet_copy_for_assign(value);  // a boxed scalar gets a copy of its own, as assignments do
    release_value(old);
    return 0;
}

u64 JIT_ABI jit_store_element(Value container, i64 index, u64 value, u64 kind) noexcept {
    // Nothing here may run script code before the store is done (a destructor could free the
    // container under it): numbers are boxed quietly, and index_set, which copies a boxed int
    // it stores into an array of Values (an allocation that could run one), stores an int
    // outside the immediate range as 0, which its quietly made box then replaces.
    const HeapCell* c = is_ptr(container) && container != NULL_VALUE ? as_cell(container) : nullptr;
    const bool value_array = c && (c->type & TYPE_ARRAY) && !(c->flags & CELL_TYPED);
    const bool replace = value_array && kind == TAG_INT && !fits_immediate_int(i64(value));
    const u32 count_before = c ? c->count : 0;
    Value item;
    switch (kind) {
    case 0: item = new_float_quiet(std::bit_cast<f64>(value)); break;
    case TAG_INT: item = replace ? make_immediate_int(0) : new_int_quiet(i64(value)); break;
    default: item = (value << 2) | kind; break;
    }
    index_set(container, new_int_quiet(index), item);
    if (replace && !native_failed()) {
        const i64 i = index < 0 ? index + i64(count_before) : index;
        if (i >= 0 && u64(i) < c->count) reinterpret_cast<Value*>(c->payload)[i] = new_int_quiet(i64(value));
    }
    return 0;
}

// ---- Native calls ---------------------------------------------------------------------------

namespace {

// Calls the native and releases the arguments the mask flags; the native's result, or
// NULL_VALUE after an error (a C++ exception out of a native becomes code 8: generated frames
// cannot be unwound).
Value call_native(NativeFn native, Value* args, i64 argc, u64 release_mask) {
    Value result = NULL_VALUE;
    try {
        result = native(args, u32(argc));
    } catch (...) {
        raise_code(ERR_OUT_OF_MEMORY);
        result = NULL_VALUE;
    }
    for (i64 i = 0; release_mask != 0 && i < argc && i < 64; i++, release_mask >>= 1)
        if (release_mask & 1) release_value(args[i]);
    return result;
}

// A float truncated toward zero; NaN and floats outside the i64 range give -2^63 (what the
// processor's conversion gives in compiled code).
i64 truncate_to_int(f64 d) {
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
    return i64(d);
}

}  // namespace

i64 JIT_ABI jit_call_native_int(NativeFn native, Value* args, i64 argc, u64 release_mask) noexcept {
    const Value r = call_native(native, args, argc, release_mask & ~JIT_NATIVE_NUMBER_RESULT);
    if ((release_mask & JIT_NATIVE_NUMBER_RESULT) && r != NULL_VALUE && is_nil(r)) {
        jit_raise_foreign_value();
        return 0;
    }
    switch (value_tag(r)) {
    case TAG_INT: return immediate_int(r);
    case TAG_BOOL: return immediate_bool(r) ? 1 : 0;
    case TAG_CHAR: return immediate_char(r);
    default: break;
    }
    if (r == NULL_VALUE) return 0;
    const HeapCell* c = as_cell(r);
    i64 n = 0;
    switch (c->type) {
    case TYPE_INT: n = i64(c->word); break;
    case TYPE_CHAR: n = i64(u32(c->word)); break;
    case TYPE_BOOL: n = c->word != 0 ? 1 : 0; break;
    case TYPE_FLOAT: n = truncate_to_int(cell_float(c)); break;
    default: break;  // nil and every other kind
    }
    release_value(r);
    return n;
}

f64 JIT_ABI jit_call_native_float(NativeFn native, Value* args, i64 argc, u64 release_mask) noexcept {
    const Value r = call_native(native, args, argc, release_mask & ~JIT_NATIVE_NUMBER_RESULT);
    if (r == NULL_VALUE) return 0.0;
    if (is_nil(r)) {
        if (release_mask & JIT_NATIVE_NUMBER_RESULT) jit_raise_foreign_value();
        return 0.0;
    }
    const f64 d = value_to_float(r);
    release_value(r);
    return d;
}

Value JIT_ABI jit_call_native_value(NativeFn native, Value* args, i64 argc, u64 release_mask) noexcept {
    const Value r = call_native(native, args, argc, release_mask);
    return r == NULL_VALUE ? nil_value() : owned(r);
}

// ---- Error exits ----------------------------------------------------------------------------

void JIT_ABI jit_raise_foreign_value() noexcept {
    native_raise(ERR_TYPE_MISMATCH, "Type mismatch: a value of another type than declared reached compiled code");
}
void JIT_ABI jit_raise_division_by_zero() noexcept { raise_code(ERR_DIV_BY_ZERO); }
void JIT_ABI jit_raise_modulo_by_zero() noexcept { raise_code(ERR_MOD_BY_ZERO); }
void JIT_ABI jit_raise_index_out_of_bounds() noexcept { raise_code(ERR_OUT_OF_BOUNDS); }
void JIT_ABI jit_raise_nesting_too_deep() noexcept { raise_code(ERR_NESTING); }

// ---- Boxing ---------------------------------------------------------------------------------

f64 JIT_ABI jit_unbox_float(Value value) noexcept {
    if (is_float(value)) {
        const f64 d = float_of(value);
        release_value(value);
        return d;
    }
    // An interpreted callee returns what it computed unconverted (an int, nil): no double
    // stands for it. A nil after the callee's own error leaves that error alone.
    release_value(value);
    if (!native_failed()) jit_raise_foreign_value();
    return 0.0;
}

i64 JIT_ABI jit_unbox_scalar(Value value, u64 type) noexcept {
    if (type == TYPE_INT && is_cell_of(value, TYPE_INT)) {
        const i64 n = i64(as_cell(value)->word);
        release_value(value);
        return n;
    }
    release_value(value);
    if (!native_failed()) jit_raise_foreign_value();
    return 0;
}

// Compiled code boxes numbers while it holds references it does not count (a field's value):
// the boxing allocates without running script code (see alloc_cell_quiet).
Value JIT_ABI jit_new_float(f64 d) noexcept { return new_float_quiet(d); }

Value JIT_ABI jit_box_int(i64 v) noexcept { return new_int_quiet(v); }

}  // namespace tarvik
