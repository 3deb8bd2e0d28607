// Deep equality and the comparison operators.
#include "runtime/semantics/compare.h"

#include <cstring>

#include "runtime/kinds/class.h"
#include "runtime/semantics/convert.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"

namespace tarvik {

i32 compare_depth = 0;

namespace {

enum : u32 { K_EQ = 0, K_NE = 1, K_LT = 2, K_GT = 3, K_LE = 4, K_GE = 5 };

// Counts one level of recursion; false (after raising code 15) when the limit is reached.
struct DepthScope {
    bool ok;
    DepthScope() {
        ok = compare_depth < COMPARE_DEPTH_LIMIT;
        if (ok) compare_depth++;
        else raise_error(ERR_NESTING, RUNTIME_ERROR_MESSAGES[ERR_NESTING]);
    }
    ~DepthScope() {
        if (ok) compare_depth--;
    }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;
};

// The type of a value for these operations; the null Value has none (0).
inline u32 operand_type(Value v) {
    switch (value_tag(v)) {
    case TAG_INT: return TYPE_INT;
    case TAG_BOOL: return TYPE_BOOL;
    case TAG_CHAR: return TYPE_CHAR;
    default: break;
    }
    if (v == 0) return 0;
    u32 t = as_cell(v)->type;
    return (t & TYPE_ARRAY) ? TYPE_ARRAY : t;
}

inline bool single_bit(u32 t) { return t != 0 && (t & (t - 1)) == 0; }

constexpr u32 NUMERIC_TYPES = TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL;

inline bool is_float_cell(Value v) { return is_ptr(v) && as_cell(v)->type == TYPE_FLOAT; }

// An item of a typed array, seen as a float Value: a static cell on the caller's stack, which
// nothing retains or releases.
struct TempFloat {
    HeapCell cell;
    Value wrap(f64 d) {
        cell = HeapCell{CELL_STATIC, 0xFFFFFFFFu, TYPE_FLOAT, 0, std::bit_cast<u64>(d), 0};
        return cell_value(&cell);
    }
};

// Item i of an array as a Value (typed items through temp).
inline Value array_item(const HeapCell* c, u32 i, TempFloat* temp) {
    if (c->flags & CELL_TYPED) {
        const f64* items = reinterpret_cast<const f64*>(c->payload);
        return temp->wrap(items ? items[i] : 0.0);
    }
    const Value* items = reinterpret_cast<const Value*>(c->payload);
    return items ? items[i] : 0;
}

inline const char* string_bytes(const HeapCell* c) {
    if (c->flags & CELL_INLINE) return reinterpret_cast<const char*>(&c->payload);
    const char* p = reinterpret_cast<const char*>(c->payload);
    return p ? p : "";
}

// Equality of two strings: lengths, then the hashes when both are already computed (a hash
// not yet computed would cost a pass over the bytes, as the comparison does), then bytes.
bool strings_equal(Value a, Value b) {
    const HeapCell* x = as_cell(a);
    const HeapCell* y = as_cell(b);
    if (x->count != y->count) return false;
    u64 ha = 0, hb = 0;
    if (string_known_hash(x, &ha) && string_known_hash(y, &hb) && ha != hb) return false;
    return memcmp(string_bytes(x), string_bytes(y), x->count) == 0;
}

// Byte-wise order of two byte ranges, then by length: <0, 0 or >0.
i64 compare_bytes(const void* x, u64 nx, const void* y, u64 ny) {
    u64 n = nx < ny ? nx : ny;
    int c = n ? memcmp(x, y, n) : 0;  // memcmp compares as unsigned bytes
    if (c != 0) return c;
    return nx < ny ? -1 : nx > ny ? 1 : 0;
}

bool arrays_equal(Value a, Value b) {
    const HeapCell* x = as_cell(a);
    const HeapCell* y = as_cell(b);
    if (x->count != y->count) return false;
    TempFloat tx, ty;
    for (u32 i = 0; i < x->count; i++)
        if (!values_equal(array_item(x, i, &tx), array_item(y, i, &ty))) return false;
    return true;
}

bool tables_equal(const ObjectTable* x, const ObjectTable* y) {
    u32 nx = x ? x->count : 0, ny = y ? y->count : 0;
    if (nx != ny) return false;
    if (!x) return true;
    for (u32 i = 0; i < x->capacity; i++) {
        const ObjectSlot& s = x->slots[i];
        if (s.state != SLOT_USED) continue;
        Value other = object_table_get(y, s.hash);
        if (other == 0 || !values_equal(s.value, other)) return false;
    }
    return true;
}

bool instances_equal(Value a, Value b) {
    const InstanceRecord* x = reinterpret_cast<const InstanceRecord*>(as_cell(a)->payload);
    const InstanceRecord* y = reinterpret_cast<const InstanceRecord*>(as_cell(b)->payload);
    if (!x || !y) return x == y;
    if (x->class_value != y->class_value || x->field_count != y->field_count) return false;
    for (u16 i = 0; i < x->field_count; i++)
        if (!values_equal(x->fields[i], y->fields[i])) return false;
    return true;
}

bool blocks_equal(const HeapCell* x, const HeapCell* y) {
    if (x->count != y->count || (x->payload & 0xFF) != (y->payload & 0xFF)) return false;
    u64 bytes = u64(x->count) * (x->payload & 0xFF);
    if (bytes == 0) return true;
    const void* dx = reinterpret_cast<const void*>(x->word);
    const void* dy = reinterpret_cast<const void*>(y->word);
    if (!dx || !dy) return dx == dy;
    return memcmp(dx, dy, bytes) == 0;
}

i64 compare_blocks(const HeapCell* x, const HeapCell* y) {
    u64 nx = x->word ? u64(x->count) * (x->payload & 0xFF) : 0;
    u64 ny = y->word ? u64(y->count) * (y->payload & 0xFF) : 0;
    return compare_bytes(reinterpret_cast<const void*>(x->word), nx,
                         reinterpret_cast<const void*>(y->word), ny);
}

// The internal answer of an ordering: a ValueOrder, or ORDER_FAILED once the depth limit has
// raised somewhere below (every walk above then stops at once).
constexpr u8 ORDER_FAILED = 4;

inline u8 order_of_sign(i64 c) { return c < 0 ? ORDER_LESS : c > 0 ? ORDER_GREATER : ORDER_EQUAL; }

inline bool ordering_holds(u8 order, u32 kind) {
    switch (kind) {
    case K_LT: return order == ORDER_LESS;
    case K_GT: return order == ORDER_GREATER;
    case K_LE: return order == ORDER_LESS || order == ORDER_EQUAL;
    case K_GE: return order == ORDER_GREATER || order == ORDER_EQUAL;
    default: return false;
    }
}

u8 order_at(Value a, Value b);

// The order of two arrays: the first pair of items that is ordered decides, pairs that are
// equal or not comparable are skipped, then the counts decide. Each pair is compared once.
u8 order_arrays(Value a, Value b) {
    const HeapCell* x = as_cell(a);
    const HeapCell* y = as_cell(b);
    u32 n = x->count < y->count ? x->count : y->count;
    TempFloat tx, ty;
    for (u32 i = 0; i < n; i++) {
        const u8 item = order_at(array_item(x, i, &tx), array_item(y, i, &ty));
        if (item == ORDER_LESS || item == ORDER_GREATER || item == ORDER_FAILED) return item;
    }
    return order_of_sign(i64(x->count) - i64(y->count));
}

// The order of two numbers (char, float, int, bool): as signed integers unless a float takes
// part; NaN is unordered with everything.
u8 numeric_order(Value a, Value b, u32 ta, u32 tb) {
    if (ta != TYPE_FLOAT && tb != TYPE_FLOAT) {
        const i64 x = value_to_int(a), y = value_to_int(b);
        return x < y ? ORDER_LESS : x > y ? ORDER_GREATER : ORDER_EQUAL;
    }
    const f64 x = value_to_float(a), y = value_to_float(b);
    return x < y ? ORDER_LESS : x > y ? ORDER_GREATER : x == y ? ORDER_EQUAL : ORDER_UNORDERED;
}

// The order of two values of the same single type that is not a number.
u8 order_same_type(Value a, Value b, u32 type) {
    switch (type) {
    case TYPE_STRING: {
        const HeapCell* x = as_cell(a);
        const HeapCell* y = as_cell(b);
        return order_of_sign(compare_bytes(string_bytes(x), x->count, string_bytes(y), y->count));
    }
    case TYPE_ARRAY: return order_arrays(a, b);
    case TYPE_BLOCK: return order_of_sign(compare_blocks(as_cell(a), as_cell(b)));
    default:
        // nil, objects, exceptions, functions, classes, instances, ...: no order but identity.
        return ORDER_UNORDERED;
    }
}

u8 order_at(Value a, Value b) {
    DepthScope depth;
    if (!depth.ok) return ORDER_FAILED;
    if (a == b && !is_float_cell(a)) return ORDER_EQUAL;
    const u32 ta = operand_type(a), tb = operand_type(b);
    if ((ta & NUMERIC_TYPES) && single_bit(ta) && (tb & NUMERIC_TYPES) && single_bit(tb))
        return numeric_order(a, b, ta, tb);
    if (ta != tb || !single_bit(ta)) return ORDER_UNORDERED;
    return order_same_type(a, b, ta);
}

bool numeric_comparison(Value a, Value b, u32 ta, u32 tb, u32 kind) {
    if (ta != TYPE_FLOAT && tb != TYPE_FLOAT) {
        i64 x = value_to_int(a), y = value_to_int(b);
        switch (kind) {
        case K_EQ: return x == y;
        case K_NE: return x != y;
        case K_LT: return x < y;
        case K_GT: return x > y;
        case K_LE: return x <= y;
        case K_GE: return x >= y;
        default: return false;
        }
    }
    f64 x = value_to_float(a), y = value_to_float(b);
    switch (kind) {
    case K_EQ: return x == y;
    case K_NE: return x != y;  // the one comparison that holds with NaN
    case K_LT: return x < y;
    case K_GT: return x > y;
    case K_LE: return x <= y;
    case K_GE: return x >= y;
    default: return false;
    }
}

}  // namespace

bool values_equal(Value a, Value b) {
    DepthScope depth;
    if (!depth.ok) return false;
    // The same word is equal, except a float cell, which must still compare as a number so
    // that NaN stays unequal to itself.
    if (a == b && !is_float_cell(a)) return true;
    if (a == 0 || b == 0) return false;
    const u32 ta = operand_type(a), tb = operand_type(b);
    if (ta != tb || !single_bit(ta)) return false;
    switch (ta) {
    case TYPE_NIL: return true;
    case TYPE_CHAR:
    case TYPE_INT:
    case TYPE_BOOL: return value_to_int(a) == value_to_int(b);
    case TYPE_FLOAT: return value_to_float(a) == value_to_float(b);
    case TYPE_STRING: return strings_equal(a, b);
    case TYPE_ARRAY: return arrays_equal(a, b);
    case TYPE_OBJECT:
    case TYPE_EXCEPTION:
        return tables_equal(reinterpret_cast<const ObjectTable*>(as_cell(a)->payload),
                            reinterpret_cast<const ObjectTable*>(as_cell(b)->payload));
    case TYPE_INSTANCE: return instances_equal(a, b);
    case TYPE_STREAM: return stream_cell_descriptor(as_cell(a)) == stream_cell_descriptor(as_cell(b));
    default: return false;
    }
}

bool apply_comparison(Value a, Value b, u32 kind) {
    DepthScope depth;
    if (!depth.ok) return false;
    if (kind > K_GE) return false;
    if (a == b && !is_float_cell(a)) return kind == K_EQ || kind == K_LE || kind == K_GE;
    const u32 ta = operand_type(a), tb = operand_type(b);
    if ((ta & NUMERIC_TYPES) && single_bit(ta) && (tb & NUMERIC_TYPES) && single_bit(tb))
        return numeric_comparison(a, b, ta, tb, kind);
    if (ta != tb) return kind == K_NE;
    if (!single_bit(ta)) return false;
    switch (ta) {
    case TYPE_NIL: return kind == K_EQ;
    case TYPE_STRING:
        if (kind == K_EQ || kind == K_NE) return strings_equal(a, b) == (kind == K_EQ);
        return ordering_holds(order_same_type(a, b, ta), kind);
    case TYPE_ARRAY:
        if (kind == K_EQ || kind == K_NE) return arrays_equal(a, b) == (kind == K_EQ);
        return ordering_holds(order_same_type(a, b, ta), kind);
    case TYPE_BLOCK:
        if (kind == K_EQ || kind == K_NE) return blocks_equal(as_cell(a), as_cell(b)) == (kind == K_EQ);
        return ordering_holds(order_same_type(a, b, ta), kind);
    default:
        // Objects, exceptions, functions, classes, instances, ...: identity only.
        return kind == K_NE;
    }
}

ValueOrder order_values(Value a, Value b) {
    const u8 order = order_at(a, b);
    return order == ORDER_FAILED ? ORDER_UNORDERED : ValueOrder(order);
}

}  // namespace tarvik
