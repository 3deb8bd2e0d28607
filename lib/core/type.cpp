// The Type module (module 34): runtime types: the type masks, tests and names.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change. An entry
// whose native is not written yet points at native_unavailable, which raises error 6.
#include "runtime/native_api.h"

#include <bit>

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_TYPE;

// The type of a value as this module reads it: nil for the null word and the nil cell, the
// immediate's bit, a cell's type, and any array as TYPE_ARRAY alone.
u32 type_of(Value v) {
    if (v == 0) return TYPE_NIL;
    return value_type(v);
}

Value type_is(Value* args, u32 argc) {
    const u64 mask = u64(arg_int(args, argc, 1));
    return make_bool((type_of(arg(args, argc, 0)) & mask) != 0);
}

Value type_assert(Value* args, u32 argc) {
    const u64 mask = u64(arg_int(args, argc, 1));
    if ((type_of(arg(args, argc, 0)) & mask) != 0) return make_bool(true);
    if (argc == 3 && is_string(args[2])) return native_raise(ERR_INVALID_ARGUMENTS, "%s", string_chars(args[2]));
    return native_raise(ERR_INVALID_ARGUMENTS, "type assertion failed");
}

Value type_of_native(Value* args, u32 argc) { return new_int(type_of(arg(args, argc, 0))); }

// The names of the type bits 0 to 25; anything else is "<unknown>".
constexpr const char* TYPE_BIT_NAMES[26] = {
    "nil",       "char",      "float",     "int",       "string",    "object",       "array",
    "bool",      "block",     "<unknown>", "<unknown>", "<unknown>", "<unknown>",    "<unknown>",
    "<unknown>", "<unknown>", "function",  "builtin",   "module",    "exception",    "bound-method",
    "pointer",   "fiber",     "FFI-function", "class",  "instance",
};

Value type_name(Value* args, u32 argc) {
    Value v = argc > 0 ? args[0] : 0;
    if (v == 0) return new_string("nil");
    if (is_immediate_int(v)) return new_string("int");
    const u32 t = type_of(v);
    if (!std::has_single_bit(t)) return new_string("<unknown>");
    const int bit = std::countr_zero(t);
    return new_string(bit < 26 ? TYPE_BIT_NAMES[bit] : "<unknown>");
}

Value type_name_of(Value* args, u32 argc) {
    char buffer[128];
    type_mask_text(u32(u64(arg_int(args, argc, 0))), buffer, sizeof buffer);
    return new_string(buffer);
}

template <u32 Mask>
Value type_is_cell(Value* args, u32 argc) {
    Value v = arg(args, argc, 0);
    return make_bool(is_ptr(v) && !is_nil(v) && (value_type(v) & Mask) != 0 && !(Mask != TYPE_ARRAY && is_array(v)));
}

Value type_is_int(Value* args, u32 argc) { return make_bool(is_int(arg(args, argc, 0))); }
Value type_is_float(Value* args, u32 argc) { return make_bool(is_float(arg(args, argc, 0))); }
Value type_is_number(Value* args, u32 argc) {
    Value v = arg(args, argc, 0);
    return make_bool(is_int(v) || is_float(v));
}
Value type_is_bool(Value* args, u32 argc) {
    Value v = arg(args, argc, 0);
    return make_bool(is_immediate_bool(v) || is_cell_of(v, TYPE_BOOL));
}
Value type_is_char(Value* args, u32 argc) {
    u32 cp = 0;
    return make_bool(char_value(arg(args, argc, 0), cp));
}
Value type_is_nil(Value* args, u32 argc) {
    Value v = argc > 0 ? args[0] : 0;
    return make_bool(v == 0 || is_nil(v));
}
Value type_is_array(Value* args, u32 argc) { return make_bool(is_array(arg(args, argc, 0))); }

constexpr NativeRow rows[] = {
    /*  0 */ int_constant("Nil", TYPE_NIL),
    /*  1 */ int_constant("Bool", TYPE_BOOL),
    /*  2 */ int_constant("Char", TYPE_CHAR),
    /*  3 */ int_constant("Int", TYPE_INT),
    /*  4 */ int_constant("Float", TYPE_FLOAT),
    /*  5 */ int_constant("String", TYPE_STRING),
    /*  6 */ int_constant("Array", TYPE_ARRAY),
    /*  7 */ int_constant("Object", TYPE_OBJECT),
    /*  8 */ int_constant("Function", TYPE_FUNCTION),
    /*  9 */ int_constant("BuiltinFunction", TYPE_BUILTIN),
    /* 10 */ int_constant("FFIFunction", TYPE_FFI_FUNCTION),
    /* 11 */ int_constant("BoundMethod", TYPE_BOUND_METHOD),
    /* 12 */ int_constant("Class", TYPE_CLASS),
    /* 13 */ int_constant("Instance", TYPE_INSTANCE),
    /* 14 */ int_constant("Module", TYPE_MODULE),
    /* 15 */ int_constant("Fiber", TYPE_FIBER),
    /* 16 */ int_constant("Exception", TYPE_EXCEPTION),
    /* 17 */ int_constant("Stream", TYPE_STREAM),
    /* 18 */ int_constant("Block", TYPE_BLOCK),
    /* 19 */ int_constant("Pointer", TYPE_POINTER),
    /* 20 */ int_constant("Number", MASK_NUMBER),
    /* 21 */ int_constant("Numeric", TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL),
    /* 22 */ int_constant("Callable", MASK_CALLABLE),
    /* 23 */ int_constant("ObjectLike", TYPE_OBJECT | TYPE_MODULE | TYPE_CLASS | TYPE_INSTANCE),
    /* 24 */ native("Is", NATIVE_PURE, 2, 0, type_is,
        sig<TYPE_BOOL, TYPE_ANY, TYPE_INT>),
    /* 25 */ native("Name", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, type_name,
        sig<TYPE_STRING, TYPE_ANY>),
    /* 26 */ native("Assert", NATIVE_PURE, 2, 1, type_assert,
        sig<TYPE_BOOL, TYPE_ANY, TYPE_INT, TYPE_STRING>),
    /* 27 */ native("Of", NATIVE_PURE, 1, 0, type_of_native,
        sig<TYPE_INT, TYPE_ANY>),
    /* 28 */ native("NameOf", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, type_name_of,
        sig<TYPE_STRING, TYPE_INT>),
    /* 29 */ native("IsInt", NATIVE_PURE, 1, 0, type_is_int,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 30 */ native("IsFloat", NATIVE_PURE, 1, 0, type_is_float,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 31 */ native("IsNumber", NATIVE_PURE, 1, 0, type_is_number,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 32 */ native("IsString", NATIVE_PURE, 1, 0, type_is_cell<TYPE_STRING>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 33 */ native("IsBool", NATIVE_PURE, 1, 0, type_is_bool,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 34 */ native("IsChar", NATIVE_PURE, 1, 0, type_is_char,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 35 */ native("IsNil", NATIVE_PURE, 1, 0, type_is_nil,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 36 */ native("IsArray", NATIVE_PURE, 1, 0, type_is_array,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 37 */ native("IsObject", NATIVE_PURE, 1, 0, type_is_cell<TYPE_OBJECT>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 38 */ native("IsFunction", NATIVE_PURE, 1, 0, type_is_cell<TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 39 */ native("IsCallable", NATIVE_PURE, 1, 0, type_is_cell<MASK_CALLABLE>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 40 */ native("IsInstance", NATIVE_PURE, 1, 0, type_is_cell<TYPE_INSTANCE>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 41 */ native("IsClass", NATIVE_PURE, 1, 0, type_is_cell<TYPE_CLASS>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 42 */ native("IsFiber", NATIVE_PURE, 1, 0, type_is_cell<TYPE_FIBER>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 43 */ native("IsStream", NATIVE_PURE, 1, 0, type_is_cell<TYPE_STREAM>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 44 */ native("IsBlock", NATIVE_PURE, 1, 0, type_is_cell<TYPE_BLOCK>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 45 */ native("IsException", NATIVE_PURE, 1, 0, type_is_cell<TYPE_EXCEPTION>,
        sig<TYPE_BOOL, TYPE_ANY>),
    /* 46 */ native("IsModule", NATIVE_PURE, 1, 0, type_is_cell<TYPE_MODULE>,
        sig<TYPE_BOOL, TYPE_ANY>),
};

}  // namespace

NativeModule MODULE_TYPE = native_module<MODULE_NUMBER_TYPE, rows>("Type");

}  // namespace tarvik
