// Type names, the nil cell and the small value helpers.
#include "runtime/values/value.h"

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

}  // namespace tarvik
