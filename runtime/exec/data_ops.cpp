// Properties, literals, type tests, conversions and exports.
#include "runtime/exec/data_ops.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/kinds/clone.h"
#include "runtime/semantics/compare.h"
#include "runtime/semantics/convert.h"
#include "runtime/errors/diag.h"
#include "runtime/bytecode/disasm.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/frame.h"
#include "runtime/kinds/function.h"
#include "runtime/exec/interp.h"
#include "runtime/values/memory.h"
#include "runtime/kinds/object_table.h"
#include "runtime/values/settings.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/seams.h"

namespace tarvik {

namespace {

constexpr u64 TO_STRING_BUFFER = 128;

inline bool is_member_target(Value v) {
    if (!is_ptr(v)) return false;
    const u32 t = as_cell(v)->type;
    return t == TYPE_OBJECT || t == TYPE_EXCEPTION || t == TYPE_CLASS || t == TYPE_INSTANCE;
}

// The nesting check of a literal over its items as they stand once stored, for a literal with
// an item that may nest (literal_item_may_nest): refuses (code 15, the literal released, false)
// a literal nested LITERAL_NESTING_LIMIT deep, else records its depth on it. The items count
// with the depths they keep and are looked into only when those reach the limit (clone.h), so
// the check costs what the literal holds itself.
bool check_literal_depth(Value literal) {
    const i32 depth = literal_depth_of_items(literal);
    if (depth >= LITERAL_NESTING_LIMIT) {
        release_value(literal);
        raise_error(ERR_NESTING, RUNTIME_ERROR_MESSAGES[ERR_NESTING]);
        return false;
    }
    record_literal_depth(literal, depth);
    return true;
}

}  // namespace

Value get_property(Value target, Value name) {
    const u64 hash = string_hash(name);
    if (is_member_target(target)) {
        Value member = get_member_by_hash(target, hash);
        if (member == 0) return nil_value();
        if (is_function(member) && (function_record(member)->flags & FN_METHOD)) {
            if (as_cell(target)->type == TYPE_CLASS && !(function_record(member)->flags & FN_STATIC)) {
                raise_error(ERR_CLASS_NON_STATIC_CALL, RUNTIME_ERROR_MESSAGES[ERR_CLASS_NON_STATIC_CALL]);
                return nil_value();
            }
            return new_bound_method(target, member);
        }
        retain_value(member);
        return member;
    }
    if (is_cell_of(target, TYPE_MODULE)) {
        ObjectTable* exports = seams.modules.export_table(target);
        if (exports == nullptr) {
            raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
            return nil_value();
        }
        Value found = object_table_get(exports, hash);
        if (found == 0) {
            print_error("Import error: symbol '%s' not found in library\n", is_string(name) ? string_chars(name) : "");
            raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
            return nil_value();
        }
        retain_value(found);
        return found;
    }
    return nil_value();
}

void set_property(Value target, Value name, Value value) {
    if (!is_member_target(target)) {
        release_value(value);
        raise_type_error(ERR_NULL_PTR, "Cannot set property on non-object", target);
        return;
    }
    HeapCell* c = as_cell(target);
    if (c->flags & CELL_FROZEN) {
        release_value(value);
        raise_error(ERR_CONST_ASSIGN, RUNTIME_ERROR_MESSAGES[ERR_CONST_ASSIGN]);
        return;
    }
    const u64 hash = string_hash(name);
    if (c->type == TYPE_INSTANCE) {
        const InstanceRecord* rec = c->payload ? instance_record(target) : nullptr;
        const ClassMember* m = rec && is_class(rec->class_value) ? class_find_member(rec->class_value, hash) : nullptr;
        if (m == nullptr || m->kind != MEMBER_FIELD) {
            release_value(value);
            raise_error(ERR_FIELD_UNDECLARED, RUNTIME_ERROR_MESSAGES[ERR_FIELD_UNDECLARED]);
            return;
        }
    }
    retain_value(name);
    set_member(target, name, copy_for_assign(value));
}

Value build_object(u32 n) {
    if (u64(operand_stack.depth) < 2 * u64(n)) {
        raise_error(ERR_STACK, RUNTIME_ERROR_MESSAGES[ERR_STACK]);
        return 0;
    }
    Value object = new_object();
    const bool made = is_cell_of(object, TYPE_OBJECT);
    bool nests = false;
    for (u32 i = 0; i < n; i++) {
        Value value = copy_for_assign(pop_value());
        Value key = copy_for_assign(pop_value());
        if (literal_item_may_nest(value)) nests = true;
        if (made) {
            set_member(object, key, value);
        } else {
            release_value(key);
            release_value(value);
        }
    }
    if (!made) return 0;
    return !nests || check_literal_depth(object) ? object : 0;
}

Value build_array(u32 n, u32 mask) {
    if (operand_stack.depth < n) {
        raise_error(ERR_STACK, RUNTIME_ERROR_MESSAGES[ERR_STACK]);
        return 0;
    }
    if (mask == TYPE_FLOAT) {
        Value array = new_typed_array(i32(n > 0 ? n : 1));
        f64* items = is_array(array) ? typed_array_items(array) : nullptr;
        for (u32 i = 0; i < n; i++) {
            Value v = pop_value();
            if (items != nullptr) items[i] = value_to_float(v);
            release_value(v);
        }
        if (items == nullptr) {
            release_value(array);
            return 0;
        }
        as_cell(array)->count = n;
        return array;
    }
    Value array = new_array(i32(n));
    Value* items = is_array(array) ? array_items(array) : nullptr;
    if (!is_array(array) || (n > 0 && items == nullptr)) {
        for (u32 i = 0; i < n; i++) pop_and_release();
        if (is_array(array)) release_value(array);
        return 0;
    }
    if (mask != 0) as_cell(array)->type = mask | TYPE_ARRAY;
    bool nests = false;
    bool mismatch = false;
    for (u32 i = 0; i < n; i++) {
        Value v = pop_value();
        if (mask != 0 && v != 0 && (value_type(v) & mask) == 0) mismatch = true;
        if (mismatch) {
            release_value(v);
            continue;
        }
        if (literal_item_may_nest(v)) nests = true;
        items[i] = copy_for_assign(v);
        as_cell(array)->count = i + 1;
    }
    if (mismatch) {
        release_value(array);
        raise_error(ERR_TYPE_MISMATCH, RUNTIME_ERROR_MESSAGES[ERR_TYPE_MISMATCH]);
        return 0;
    }
    return !nests || check_literal_depth(array) ? array : 0;
}

i64 value_length(Value v) {
    if (!is_ptr(v)) return 0;
    const HeapCell* c = as_cell(v);
    if (c->type & TYPE_ARRAY) return c->count;
    switch (c->type) {
    case TYPE_STRING:
    case TYPE_BLOCK: return c->count;
    case TYPE_OBJECT:
    case TYPE_EXCEPTION: return c->payload ? object_table_of(v)->count : 0;
    case TYPE_INSTANCE: {
        if (c->payload == 0) return 0;
        const InstanceRecord* rec = instance_record(v);
        return class_fields_in_slots(rec->class_value, rec->field_count);
    }
    case TYPE_CLASS: {
        if (c->payload == 0) return 0;
        const ClassRecord* rec = class_record(v);
        i64 n = 0;
        for (u16 i = 0; i < rec->member_count; i++)
            if (rec->members[i].kind != MEMBER_FIELD) n++;
        return n;
    }
    default: return 0;
    }
}

u32 value_type_word(Value v) { return value_type(v); }

bool has_key(Value container, Value key) {
    if (!is_ptr(container)) return false;
    const HeapCell* c = as_cell(container);
    if (c->type & TYPE_ARRAY) {
        if (c->flags & CELL_TYPED) {
            if (!is_float(key)) return false;
            const f64 d = float_of(key);
            const f64* items = reinterpret_cast<const f64*>(c->payload);
            for (u32 i = 0; i < c->count; i++)
                if (items[i] == d) return true;
            return false;
        }
        for (u32 i = 0; i < as_cell(container)->count; i++)
            if (values_equal(array_items(container)[i], key)) return true;
        return false;
    }
    switch (c->type) {
    case TYPE_OBJECT:
        return is_string(key) && get_member_by_hash(container, string_hash(key)) != 0;
    case TYPE_STRING: {
        const char* text = string_chars(c);
        if (is_string(key)) {
            if (string_length(key) == 0) return true;
            return memmem(text, c->count, string_chars(key), string_length(key)) != nullptr;
        }
        if (is_immediate_char(key)) {
            const u32 code = immediate_char(key);
            return code <= 0xFF && memchr(text, int(code), c->count) != nullptr;
        }
        return false;
    }
    default: return false;
    }
}

Value to_string_value(Value v) {
    if (is_string(v)) {
        retain_value(v);
        return v;
    }
    if (is_block(v)) {
        const u64 bytes = u64(block_element_size(v)) * block_count(v);
        if (bytes > MAX_STRING_BYTES) {
            raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
            return new_string("");
        }
        const u8* data = block_data(v);
        if (data == nullptr) return new_string("");
        return new_string_from(reinterpret_cast<const char*>(data), u32(bytes));
    }
    char buffer[TO_STRING_BUFFER];
    to_string_text(v, buffer, sizeof buffer);
    return new_string(buffer);
}

namespace {

// The number of a value for the conversions, as an integer: false for values of no numeric
// reading (containers, functions, the null Value ...). Floats are handled by the callers.
bool scalar_int(Value v, i64* out) {
    switch (value_tag(v)) {
    case TAG_INT: *out = immediate_int(v); return true;
    case TAG_BOOL: *out = immediate_bool(v) ? 1 : 0; return true;
    case TAG_CHAR: *out = immediate_char(v); return true;
    default: break;
    }
    if (v == 0) return false;
    const HeapCell* c = as_cell(v);
    switch (c->type) {
    case TYPE_NIL: *out = 0; return true;
    case TYPE_INT: *out = i64(c->word); return true;
    case TYPE_CHAR: *out = i64(u32(c->word)); return true;
    case TYPE_BOOL: *out = c->word != 0 ? 1 : 0; return true;
    default: return false;
    }
}

Value invalid_conversion() {
    raise_error(ERR_INVALID_ARGUMENTS, RUNTIME_ERROR_MESSAGES[ERR_INVALID_ARGUMENTS]);
    return 0;
}

}  // namespace

Value convert_to_int(Value v) {
    i64 n = 0;
    if (scalar_int(v, &n)) return new_int(n);
    if (is_float(v) || is_string(v)) return new_int(value_to_int_parse(v));  // NaN-safe truncation
    return invalid_conversion();
}

Value convert_to_float(Value v) {
    i64 n = 0;
    if (scalar_int(v, &n)) return new_float(f64(n));
    if (is_float(v)) return new_float(float_of(v));
    if (is_string(v)) return new_float(strtod(string_chars(v), nullptr));
    return invalid_conversion();
}

Value convert_to_char(Value v) {
    i64 n = 0;
    if (scalar_int(v, &n)) return make_char(u32(u64(n) & 0xFF));
    if (is_string(v)) return make_char(string_length(v) > 0 ? u8(string_chars(v)[0]) : 0);
    return invalid_conversion();
}

Value convert_narrow(Value v, u32 bits, bool is_signed) {
    const u64 n = u64(value_to_int_parse(v));
    const u64 mask = bits >= 64 ? ~u64(0) : (u64(1) << bits) - 1;
    u64 low = n & mask;
    if (is_signed && bits < 64 && (low >> (bits - 1)) != 0) low |= ~mask;  // sign-extend
    return make_immediate_int(i64(low));
}

void export_symbol(Value name, Value alias) {
    if (!is_string(name) || !is_string(alias)) return;
    VarTable* scope = current_globals ? current_globals : root_globals;
    if (scope == nullptr) return;
    const VarEntry* entry = var_table_find_own(scope, string_hash(name));
    if (entry == nullptr || entry->value == 0) return;
    Value key = new_string_from(string_chars(alias), string_length(alias));
    if (!is_string(key)) return;
    var_table_set_property(scope, key, entry->value);
}

void breakpoint_stop(Chunk* chunk, CallFrame* frame, u32 at, u32 code) {
    if (verbose_enabled || trace_enabled) disassemble_window(chunk, i32(at), 64);
    char reason[32];
    snprintf(reason, sizeof reason, "Breakpoint:%u", code);
    seams.debugger.prompt(frame, STOP_BREAKPOINT, reason);
}

}  // namespace tarvik
