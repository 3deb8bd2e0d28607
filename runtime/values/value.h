// The value model: tagged 64-bit values, 32-byte heap cells, type masks and the
// reference-counting contract that every part of the runtime follows.
#pragma once

#include <cstdint>
#include <cstring>
#include <bit>

namespace tarvik {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i8 = int8_t;
using i16 = int16_t;
using i32 = int32_t;
using i64 = int64_t;
using f64 = double;

// A Value is one word. The low two bits tag it; tag 0 is a pointer to a HeapCell and the
// word 0 is the null Value (an unset slot).
using Value = u64;

enum : u64 {
    TAG_PTR = 0,
    TAG_INT = 1,
    TAG_BOOL = 2,
    TAG_CHAR = 3,
    TAG_MASK = 3,
};

constexpr Value NULL_VALUE = 0;
constexpr Value FALSE_VALUE = 2;
constexpr Value TRUE_VALUE = 6;

// TypeMask: one bit per type. Unions describe declared types and native signatures.
using TypeMask = u32;
enum : u32 {
    TYPE_NIL = 0x1,
    TYPE_CHAR = 0x2,
    TYPE_FLOAT = 0x4,
    TYPE_INT = 0x8,
    TYPE_STRING = 0x10,
    TYPE_OBJECT = 0x20,
    TYPE_ARRAY = 0x40,
    TYPE_BOOL = 0x80,
    TYPE_BLOCK = 0x100,
    TYPE_FUNCTION = 0x10000,
    TYPE_BUILTIN = 0x20000,
    TYPE_MODULE = 0x40000,
    TYPE_EXCEPTION = 0x80000,
    TYPE_BOUND_METHOD = 0x100000,
    TYPE_POINTER = 0x200000,
    TYPE_FIBER = 0x400000,
    TYPE_FFI_FUNCTION = 0x800000,
    TYPE_CLASS = 0x1000000,
    TYPE_INSTANCE = 0x2000000,
    TYPE_STREAM = 0x4000000,
    TYPE_DESTROYED = 0x8000000,
    TYPE_OPTIONAL = 0x10000000,
    TYPE_ANY = 0xFFFFFFFF,
    TYPE_NONE = 0,
};

// Cell flags.
enum : u32 {
    CELL_FROZEN = 0x1,
    CELL_STATIC = 0x2,
    CELL_FREE = 0x4,
    CELL_LIVE = 0x8,
    CELL_QUEUED = 0x10,
    CELL_INLINE = 0x20,
    CELL_TYPED = 0x40,
    // A container only a dead container holds, whose items that own nothing but memory were
    // released when the dead one was queued: what it still holds waits for its holder's
    // destruction and is not looked at again (the heap's own mark, see heap.h).
    CELL_SHED = 0x80,
    CELL_HASH_STALE = 0x400,
    // Arrays and objects: the nesting depth the literal that made the cell found (0 when no
    // literal made it), kept so that a literal holding it needs no walk (clone.h).
    CELL_LITERAL_DEPTH = 0x7F000000,
};
constexpr u32 CELL_LITERAL_DEPTH_SHIFT = 24;

// The 32-byte cell behind every heap value. Field order is fixed.
struct HeapCell {
    u32 flags;
    u32 ref_count;  // 0xFFFFFFFF on the nil cell; never changed on a static cell
    u32 type;       // one TypeMask bit (arrays: TYPE_ARRAY plus element bits when typed)
    u32 count;      // string length, array item count, block element count, builtin arity
    u64 word;       // per type: string hash, f64 bits, i64, capacity, data pointer, entry point
    u64 payload;    // per type: record pointer, or inline string bytes
};
static_assert(sizeof(HeapCell) == 32, "HeapCell must be 32 bytes");

// The one nil cell; every nil the system produces is its address.
extern HeapCell NilCell;
[[gnu::always_inline]] inline Value nil_value() { return reinterpret_cast<Value>(&NilCell); }
#define NIL_VALUE (::tarvik::nil_value())

// ---- Immediates -------------------------------------------------------------------------

constexpr i64 IMMEDIATE_INT_MIN = -(i64(1) << 60);
constexpr i64 IMMEDIATE_INT_MAX = (i64(1) << 60) - 1;

inline bool fits_immediate_int(i64 v) { return u64(v) + (u64(1) << 60) < (u64(1) << 61); }
inline Value make_immediate_int(i64 v) { return (u64(v) << 2) | TAG_INT; }
inline i64 immediate_int(Value v) { return i64(v) >> 2; }
inline Value make_bool(bool b) { return b ? TRUE_VALUE : FALSE_VALUE; }
// Readers take the truth from bits 2 to 33.
inline bool immediate_bool(Value v) { return ((v >> 2) & 0xFFFFFFFFull) != 0; }
inline Value make_char(u32 code_point) { return (u64(code_point) << 2) | TAG_CHAR; }
inline u32 immediate_char(Value v) { return u32(v >> 2); }

[[gnu::always_inline]] inline u64 value_tag(Value v) { return v & TAG_MASK; }
[[gnu::always_inline]] inline bool is_ptr(Value v) { return (v & TAG_MASK) == TAG_PTR && v != 0; }
inline bool is_null(Value v) { return v == 0; }
[[gnu::always_inline]] inline bool is_immediate_int(Value v) { return (v & TAG_MASK) == TAG_INT; }
inline bool is_immediate_bool(Value v) { return (v & TAG_MASK) == TAG_BOOL; }
inline bool is_immediate_char(Value v) { return (v & TAG_MASK) == TAG_CHAR; }
[[gnu::always_inline]] inline HeapCell* as_cell(Value v) { return reinterpret_cast<HeapCell*>(v); }
[[gnu::always_inline]] inline Value cell_value(const HeapCell* c) { return reinterpret_cast<Value>(c); }

// The lookup key of a value that is not a cell: an immediate int its value, a char its code
// point, a bool 0 or 1, null 0. False for a cell, whose key depends on its type.
inline bool immediate_key(Value v, u64* key) {
    switch (value_tag(v)) {
    case TAG_INT: *key = u64(immediate_int(v)); return true;
    case TAG_CHAR: *key = immediate_char(v); return true;
    case TAG_BOOL: *key = immediate_bool(v) ? 1 : 0; return true;
    default: break;
    }
    *key = 0;
    return v == 0;
}
inline bool is_nil(Value v) { return v == nil_value(); }

// ---- Type of a value --------------------------------------------------------------------

// The type mask of a value; the null Value reads as any type.
inline TypeMask value_type(Value v) {
    switch (v & TAG_MASK) {
    case TAG_INT: return TYPE_INT;
    case TAG_BOOL: return TYPE_BOOL;
    case TAG_CHAR: return TYPE_CHAR;
    default:
        if (v == 0) return TYPE_ANY;
        {
            u32 t = as_cell(v)->type;
            return (t & TYPE_ARRAY) ? TYPE_ARRAY : t;
        }
    }
}

[[gnu::always_inline]] inline bool is_cell_of(Value v, TypeMask t) { return is_ptr(v) && as_cell(v)->type == t; }
[[gnu::always_inline]] inline bool is_string(Value v) { return is_cell_of(v, TYPE_STRING); }
[[gnu::always_inline]] inline bool is_float(Value v) { return is_cell_of(v, TYPE_FLOAT); }
[[gnu::always_inline]] inline bool is_array(Value v) { return is_ptr(v) && (as_cell(v)->type & TYPE_ARRAY); }
inline bool is_int(Value v) { return is_immediate_int(v) || is_cell_of(v, TYPE_INT); }

[[gnu::always_inline]] inline f64 cell_float(const HeapCell* c) { return std::bit_cast<f64>(c->word); }
[[gnu::always_inline]] inline f64 float_of(Value v) { return cell_float(as_cell(v)); }
inline i64 int_of(Value v) { return is_immediate_int(v) ? immediate_int(v) : i64(as_cell(v)->word); }

// The number an integer (immediate or boxed) or a float stands for, as a double; false for
// every other value.
inline bool number_as_f64(Value v, f64* out) {
    if (is_immediate_int(v)) {
        *out = f64(immediate_int(v));
        return true;
    }
    if (!is_ptr(v)) return false;
    const HeapCell* c = as_cell(v);
    if (c->type == TYPE_INT) {
        *out = f64(i64(c->word));
        return true;
    }
    if (c->type == TYPE_FLOAT) {
        *out = cell_float(c);
        return true;
    }
    return false;
}

// The runtime name of a value's type ("int", "string", ...); "<unknown>" for null and streams.
const char* type_name_of(Value v);
// The runtime name of a single-bit mask, "<unknown>" otherwise.
const char* type_mask_name(TypeMask m);
extern const char* const TYPE_NAMES[26];

bool is_object_like(Value v);

inline bool is_typed_array(Value v) { return is_array(v) && (as_cell(v)->flags & CELL_TYPED); }
inline bool is_block(Value v) { return is_cell_of(v, TYPE_BLOCK); }

// The descriptor of a stream cell: the low 32 bits of its payload (-1 once closed); the kind
// byte lives above it in the same word.
inline i32 stream_cell_descriptor(const HeapCell* c) { return i32(u32(c->payload & 0xFFFFFFFFu)); }
inline bool is_static_cell(const HeapCell* c) { return (c->flags & CELL_STATIC) != 0; }

// A boxed scalar: a cell of type char, float, int or bool. Such cells are never shared
// between two owners (assignments and array stores copy them).
[[gnu::always_inline]] inline bool is_boxed_scalar(Value v) {
    if (!is_ptr(v)) return false;
    u32 t = as_cell(v)->type;
    return t != 0 && (t & ~u32(TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL)) == 0;
}

// ---- Reference counting -----------------------------------------------------------------

// What release_value calls when a count reaches 0: an instance first runs its destructors,
// then the cell goes back to the heap (the free-object FIFO, or destroyed at once).
void free_value(Value v);

[[gnu::always_inline]] inline bool is_counted(Value v) {
    return is_ptr(v) && !(as_cell(v)->flags & CELL_STATIC);
}
[[gnu::always_inline]] inline void retain_value(Value v) {
    if (is_counted(v)) as_cell(v)->ref_count++;
}
[[gnu::always_inline]] inline void release_value(Value v) {
    if (is_counted(v)) {
        HeapCell* c = as_cell(v);
        if (--c->ref_count == 0) free_value(v);
    }
}
// The same operation under the name some callers use.
inline void unref_value(Value v) { release_value(v); }
// Releases each of the first n items and sets it to 0; nothing for n < 1.
void release_values(Value* items, i32 n);

// ---- Scalar constructors and copies -----------------------------------------------------

// A new TYPE_FLOAT cell (count 1). Defined in value.cpp over alloc_cell.
Value new_float(f64 d);
// Always a new boxed TYPE_INT cell, whatever the value (used by in-place arithmetic).
Value new_boxed_int(i64 v);
// The integer as an immediate when it fits, else a new boxed TYPE_INT cell.
inline Value new_int(i64 v) {
    return __builtin_expect(fits_immediate_int(v), 1) ? make_immediate_int(v) : new_boxed_int(v);
}

// A fresh, unshared copy of a boxed scalar cell: a char or bool cell becomes the immediate,
// an int becomes an immediate when it fits (else a new boxed cell), a float a new float
// cell. Any other Value is returned unchanged without a new reference.
Value copy_boxed_scalar(Value v);

struct CallFrame;
// Stores v (taking over the caller's reference) into register `index` of the frame's
// registers and raises the frame's registers-in-use mark to index + 1. When the register
// already holds v the extra reference is dropped; otherwise the old content is released.
void store_register(CallFrame* frame, Value* registers, u8 index, Value v);

// The form in which an assignment stores a value: immediates, null and shared kinds are
// returned unchanged; a boxed char, float, int or bool cell is copied and the caller's
// reference to it is released.
Value copy_for_assign(Value v);

}  // namespace tarvik
