// The binary operators: apply_binary_operator and its helpers.
#include "runtime/semantics/operators.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/semantics/convert.h"
#include "runtime/errors/error.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/heap.h"
#include "runtime/values/memory.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/clone.h"
#include "runtime/text/utf8.h"

namespace tarvik {

const char* const OPERATOR_NAMES[OPERATOR_COUNT] = {
    "+", "-", "*", "/", "%", "^^", "&", "|", "^", "<<", ">>",
};

const char* operator_name(u32 op) { return op < OPERATOR_COUNT ? OPERATOR_NAMES[op] : "?"; }

namespace {

enum : u32 {
    OP_ADD_ = 0, OP_SUB_ = 1, OP_MUL_ = 2, OP_DIV_ = 3, OP_MOD_ = 4, OP_POW_ = 5,
    OP_AND_ = 6, OP_OR_ = 7, OP_XOR_ = 8, OP_SHL_ = 9, OP_SHR_ = 10,
};

// Immediate integers, bools and characters, and boxed int, bool and char cells.
inline bool is_integer_like(Value v) {
    if (value_tag(v) != TAG_PTR) return true;
    if (v == 0) return false;
    u32 t = as_cell(v)->type;
    return t == TYPE_INT || t == TYPE_BOOL || t == TYPE_CHAR;
}

inline bool is_char_value(Value v) { return is_immediate_char(v) || is_cell_of(v, TYPE_CHAR); }

inline u32 char_code(Value v) { return is_immediate_char(v) ? immediate_char(v) : u32(as_cell(v)->word); }

constexpr f64 TWO_POW_63 = 9223372036854775808.0;

// The integer power: computed in doubles, NaN gives 0, clamped to the i64 range, truncated.
i64 integer_power(i64 x, i64 y) {
    f64 p = std::pow(f64(x), f64(y));
    if (std::isnan(p)) return 0;
    if (p >= TWO_POW_63) return INT64_MAX;
    if (p < -TWO_POW_63) return INT64_MIN;
    return i64(p);
}

// A new out-of-line string cell over a counted buffer of length + 1 bytes (the bytes are
// copied by the caller). Returns the cell and its buffer, or null after code 8.
HeapCell* new_out_of_line_string(u64 length, char** bytes) {
    // Every byte is written by the caller, so the buffer is not zeroed first (a reallocation
    // of nothing is a counted allocation with the same limits and error codes).
    char* buffer = static_cast<char*>(counted_realloc(nullptr, i64(length + 1)));
    if (!buffer) return nullptr;
    HeapCell* c = alloc_cell();
    c->type = TYPE_STRING;
    c->count = u32(length);
    c->word = 0;
    c->payload = reinterpret_cast<u64>(buffer);
    *bytes = buffer;
    return c;
}

// The + of two characters: their UTF-8 texts joined.
Value concat_chars(Value a, Value b) {
    char text[9];
    char ca[5], cb[5];
    u32 na = utf8_encode(char_code(a), ca);
    u32 nb = utf8_encode(char_code(b), cb);
    memcpy(text, ca, na);
    memcpy(text + na, cb, nb);
    return new_string_from(text, na + nb);
}

Value float_arithmetic(f64 x, f64 y, u32 op) {
    switch (op) {
    case OP_ADD_: return new_float(float_sum(x, y));
    case OP_SUB_: return new_float(x - y);
    case OP_MUL_: return new_float(float_product(x, y));
    case OP_DIV_:
        if (y == 0.0) {
            raise_error(ERR_DIV_BY_ZERO, RUNTIME_ERROR_MESSAGES[ERR_DIV_BY_ZERO]);
            return nil_value();
        }
        return new_float(x / y);
    case OP_MOD_:
        if (y == 0.0) {
            raise_error(ERR_MOD_BY_ZERO, RUNTIME_ERROR_MESSAGES[ERR_MOD_BY_ZERO]);
            return nil_value();
        }
        return new_float(std::fmod(x, y));
    case OP_POW_: return new_float(std::pow(x, y));
    default: return nil_value();
    }
}

// {a} + {b}: a copy of a with b merged into it.
Value add_objects(Value a, Value b) {
    Value copy = clone_object(a);
    object_merge_into(copy, b);
    return copy;
}

// What `+` appends to the array dst: b's items (b an array) or b itself.
void append_operand(Value dst, Value b) {
    if (!is_array(b)) {
        array_push(dst, b, 1);
        return;
    }
    const HeapCell* src = as_cell(b);
    const u32 n = src->count;  // b may be dst itself; its count does not change here
    for (u32 i = 0; i < n; i++) {
        if (src->flags & CELL_TYPED) {
            array_push(dst, new_float(reinterpret_cast<const f64*>(src->payload)[i]), 0);
        } else {
            array_push(dst, reinterpret_cast<const Value*>(src->payload)[i], 1);
        }
    }
}

// [a] + b: a copy of a with b's items (b an array) or b itself appended.
Value add_to_array(Value a, Value b) {
    Value copy = clone_object(a);
    if (!is_array(copy)) return copy;  // the copy failed; its error is raised
    append_operand(copy, b);
    return copy;
}

// Whether every value append_operand would push into a typed array is a number.
bool all_numbers(Value b) {
    f64 d;
    if (!is_array(b)) return number_as_f64(b, &d);
    const HeapCell* src = as_cell(b);
    if (src->flags & CELL_TYPED) return true;
    for (u32 i = 0; i < src->count; i++)
        if (!number_as_f64(array_items(b)[i], &d)) return false;
    return true;
}

}  // namespace

bool array_append_in_place(Value a, Value b) {
    if (!is_array(a)) return false;
    HeapCell* c = as_cell(a);
    if (c->ref_count != 1 || (c->flags & (CELL_FROZEN | CELL_STATIC))) return false;
    const u64 n = is_array(b) ? as_cell(b)->count : 1;
    const u64 needed = u64(c->count) + n;
    // Appends that could stop half-way (the size limit, a value a typed array refuses) keep
    // to the copy, whose error leaves a as it was.
    if (needed > MAX_COLLECTION_ITEMS || ((c->flags & CELL_TYPED) && !all_numbers(b))) return false;
    const u32 capacity = array_capacity(c);
    if (needed > capacity) {
        // Grown geometrically, so that a run of appends costs amortised constant time.
        u64 grown = capacity < 8 ? 8 : u64(capacity) * 2;
        if (grown < needed) grown = needed;
        if (grown > MAX_COLLECTION_ITEMS) grown = MAX_COLLECTION_ITEMS;
        if (!array_reserve(a, u32(grown))) return true;  // error 8 raised, a unchanged
    }
    append_operand(a, b);
    return true;
}

i64 integer_arithmetic(i64 x, i64 y, u32 op, bool* ok) {
    *ok = true;
    const u64 ux = u64(x), uy = u64(y);
    switch (op) {
    case OP_ADD_: return i64(ux + uy);
    case OP_SUB_: return i64(ux - uy);
    case OP_MUL_: return i64(ux * uy);
    case OP_DIV_:
        if (y == 0) {
            raise_error(ERR_DIV_BY_ZERO, RUNTIME_ERROR_MESSAGES[ERR_DIV_BY_ZERO]);
            *ok = false;
            return 0;
        }
        if (x == INT64_MIN && y == -1) return INT64_MIN;
        return x / y;
    case OP_MOD_:
        if (y == 0) {
            raise_error(ERR_MOD_BY_ZERO, RUNTIME_ERROR_MESSAGES[ERR_MOD_BY_ZERO]);
            *ok = false;
            return 0;
        }
        if (x == INT64_MIN && y == -1) return 0;
        return x % y;
    case OP_POW_: return integer_power(x, y);
    case OP_AND_: return x & y;
    case OP_OR_: return x | y;
    case OP_XOR_: return x ^ y;
    case OP_SHL_: return i64(ux << (uy & 63));
    case OP_SHR_: return x >> (uy & 63);
    default: *ok = false; return 0;
    }
}

Value concat_values(const Value* values, u32 n, bool always_out_of_line) {
    constexpr u32 MAX_PARTS = 16;
    char buffers[MAX_PARTS][VALUE_TEXT_BUFFER_SIZE];
    const char* texts[MAX_PARTS];
    u64 lengths[MAX_PARTS];
    if (n > MAX_PARTS) n = MAX_PARTS;
    u64 total = 0;
    for (u32 i = 0; i < n; i++) {
        Value v = values[i];
        texts[i] = value_to_cstring(v, buffers[i], VALUE_TEXT_BUFFER_SIZE);
        if (is_string(v)) {
            lengths[i] = as_cell(v)->count;
            if (!(as_cell(v)->flags & CELL_INLINE) && as_cell(v)->payload == 0) lengths[i] = 0;
        } else {
            // Texts of other values are short, except a function's name, which is a string.
            u64 len = strnlen(texts[i], u64(MAX_STRING_BYTES) + 1);
            if (len > MAX_STRING_BYTES) {
                raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
                len = MAX_STRING_BYTES;
            }
            lengths[i] = len;
        }
        total += lengths[i];
    }
    if (total >= 0x7FFFFFFFull) {
        raise_error(ERR_RUNTIME, RUNTIME_ERROR_MESSAGES[ERR_RUNTIME]);
        return nil_value();
    }
    if (!always_out_of_line && total <= INLINE_STRING_MAX) {
        char text[INLINE_STRING_MAX + 1];
        u64 at = 0;
        for (u32 i = 0; i < n; i++) {
            memcpy(text + at, texts[i], lengths[i]);
            at += lengths[i];
        }
        return new_string_from(text, u32(total));
    }
    char* bytes = nullptr;
    HeapCell* c = new_out_of_line_string(total, &bytes);
    if (!c) return nil_value();
    u64 at = 0;
    for (u32 i = 0; i < n; i++) {
        memcpy(bytes + at, texts[i], lengths[i]);
        at += lengths[i];
    }
    bytes[total] = 0;
    // The hash is computed when first asked for (string_hash): a joined text is often only
    // printed, measured or joined again, and hashing every intermediate result of a growing
    // string would cost as much as copying it.
    c->flags |= CELL_HASH_STALE;
    return cell_value(c);
}

void format_operator_error(Value a, Value b, u32 op, bool integer_required, char* out, u64 size) {
    constexpr u64 MESSAGE_MAX = 160;
    if (size > MESSAGE_MAX) size = MESSAGE_MAX;
    const char* ta = is_immediate_int(a) ? "int" : type_name_of(a);
    const char* tb = is_immediate_int(b) ? "int" : type_name_of(b);
    snprintf(out, size,
             integer_required ? "Operator '%s' requires integer operands (got %s and %s)"
                              : "Operator '%s' is not supported between %s and %s",
             operator_name(op), ta, tb);
}

void raise_operator_error(Value a, Value b, u32 op, bool integer_required) {
    char message[160];
    format_operator_error(a, b, op, integer_required, message, sizeof message);
    raise_error(ERR_INVALID_ARGUMENTS, message);
}

void object_merge_into(Value dst, Value src) {
    if (!is_cell_of(dst, TYPE_OBJECT) || !is_cell_of(src, TYPE_OBJECT)) return;
    ObjectTable* to = reinterpret_cast<ObjectTable*>(as_cell(dst)->payload);
    ObjectTable* from = reinterpret_cast<ObjectTable*>(as_cell(src)->payload);
    if (!to || !from || to == from) return;
    for (u32 i = 0; i < from->capacity; i++) {
        const ObjectSlot s = from->slots[i];
        if (s.state != SLOT_USED || s.key == 0 || s.value == 0) continue;
        retain_value(s.key);
        retain_value(s.value);
        object_table_set(to, s.key, s.hash, s.value, 1);
    }
}

Value apply_binary_operator(Value a, Value b, u32 op) {
    if (op == OP_ADD_) {
        if (is_char_value(a) && is_char_value(b)) return concat_chars(a, b);
        if (is_cell_of(a, TYPE_OBJECT) && is_cell_of(b, TYPE_OBJECT)) return add_objects(a, b);
        if (is_array(a)) return add_to_array(a, b);
    }
    const bool int_a = is_integer_like(a), int_b = is_integer_like(b);
    if (int_a && int_b) {
        bool ok;
        i64 r = integer_arithmetic(value_to_int(a), value_to_int(b), op, &ok);
        if (!ok) {
            if (op >= OPERATOR_COUNT) raise_operator_error(a, b, op, false);
            return nil_value();
        }
        return int_result(r);
    }
    if (op >= OP_AND_ && op <= OP_SHR_) {
        raise_operator_error(a, b, op, true);
        return nil_value();
    }
    if (op <= OP_POW_ && (int_a || is_float(a)) && (int_b || is_float(b)))
        return float_arithmetic(value_to_float(a), value_to_float(b), op);
    if (op == OP_ADD_) {
        const Value parts[2] = {a, b};
        return concat_values(parts, 2, true);
    }
    raise_operator_error(a, b, op, false);
    return nil_value();
}

}  // namespace tarvik
