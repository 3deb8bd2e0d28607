// Type names, the nil cell and the small value helpers.
#include "runtime/values/value.h"

#include "runtime/kinds/frame.h"
#include "runtime/values/heap.h"

namespace tarvik {

HeapCell NilCell = {CELL_STATIC, 0xFFFFFFFFu, TYPE_NIL, 0, 0, 0};

const char* const TYPE_NAMES[26] = {
    "nil", "char", "float", "int", "string", "object", "array", "bool", "block",
    "<unknown>", "<unknown>", "<unknown>", "<unknown>", "<unknown>", "<unknown>", "<unknown>",
    "function", "builtin", "module", "exception", "bound-method", "pointer", "fiber",
    "FFI-function", "class", "instance",
};

const char* type_mask_name(TypeMask m) {
    if (m == 0 || (m & (m - 1)) != 0) return "<unknown>";
    int index = std::countr_zero(m);
    return index <= 25 ? TYPE_NAMES[index] : "<unknown>";
}

const char* type_name_of(Value v) {
    if (is_immediate_int(v)) return "int";
    if (v == 0) return "<unknown>";
    return type_mask_name(value_type(v));
}

bool is_object_like(Value v) {
    if (!is_ptr(v)) return false;
    u32 t = as_cell(v)->type;
    return t == TYPE_OBJECT || t == TYPE_EXCEPTION || t == TYPE_CLASS || t == TYPE_INSTANCE;
}

void release_values(Value* items, i32 n) {
    for (i32 i = 0; i < n; i++) {
        release_value(items[i]);
        items[i] = 0;
    }
}

Value new_float(f64 d) {
    HeapCell* c = alloc_cell();
    c->type = TYPE_FLOAT;
    c->word = std::bit_cast<u64>(d);
    return cell_value(c);
}

Value new_boxed_int(i64 v) {
    HeapCell* c = alloc_cell();
    c->type = TYPE_INT;
    c->word = u64(v);
    return cell_value(c);
}

Value copy_boxed_scalar(Value v) {
    if (!is_ptr(v)) return v;
    const HeapCell* c = as_cell(v);
    switch (c->type) {
    case TYPE_CHAR: return make_char(u32(c->word));
    case TYPE_BOOL: return make_bool(c->word != 0);
    case TYPE_INT: return new_int(i64(c->word));
    case TYPE_FLOAT: return new_float(cell_float(c));
    default: return v;
    }
}

Value copy_for_assign(Value v) {
    if (!is_boxed_scalar(v)) return v;
    Value copy = copy_boxed_scalar(v);
    release_value(v);
    return copy;
}

void store_register(CallFrame* frame, Value* registers, u8 index, Value v) {
    if (frame->registers_in_use < u32(index) + 1) frame->registers_in_use = u8(index + 1);
    Value old = registers[index];
    if (old == v) {
        release_value(v);  // the register keeps its own reference
        return;
    }
    registers[index] = v;
    release_value(old);
}

}  // namespace tarvik
