#include "lib/core/array_sort.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace tarvik {

namespace {

// The sort class by the lowest set bit of a type: nil 0, char 4, float 3, int 2, string 5,
// bool 1, everything else 6.
constexpr i8 SORT_CLASS[16] = {0, 4, 3, 2, 5, 6, 6, 1, 6, 6, 6, 6, 6, 6, 6, 6};

inline u32 type_bit(Value v) {
    switch (value_tag(v)) {
    case TAG_INT: return TYPE_INT;
    case TAG_BOOL: return TYPE_BOOL;
    case TAG_CHAR: return TYPE_CHAR;
    default: break;
    }
    if (v == 0) return 0xFFFFFFFFu;
    const u32 t = as_cell(v)->type;
    return (t & TYPE_ARRAY) ? u32(TYPE_ARRAY) : t;
}

inline int sort_class(u32 bit) {
    if (bit == 0) return 0;
    const int low = std::countr_zero(bit);
    return low < 16 ? SORT_CLASS[low] : 6;
}

// The integer of an int or char (immediate or boxed), or the truth of a bool.
inline i64 scalar_of(Value v) {
    switch (value_tag(v)) {
    case TAG_INT: return immediate_int(v);
    case TAG_CHAR: return i64(immediate_char(v));
    case TAG_BOOL: return immediate_bool(v) ? 1 : 0;
    default: return i64(as_cell(v)->word);
    }
}

inline int sign(i64 a, i64 b) { return (a > b) - (a < b); }

// An unsigned key whose order is the order of sort_compare_floats: -0.0 and 0.0 share a key,
// negative numbers have their bits inverted, every NaN takes the largest key.
inline u64 ordered_key(f64 d) {
    if (std::isnan(d)) return ~u64(0);
    if (d == 0.0) d = 0.0;
    const u64 bits = std::bit_cast<u64>(d);
    return (bits >> 63) ? ~bits : bits | (u64(1) << 63);
}

// Strings without NUL bytes, compared as strcmp compares them but with their lengths known:
// the first 8 bytes as one big-endian word (bytes past the end count as 0, as the terminator
// does), then memcmp over the rest of the shorter.
inline u64 string_prefix(const HeapCell* c) {
    const u32 n = c->count;
    u64 word = 0;
    if (c->flags & CELL_INLINE) {
        word = c->payload;  // the cell's own 8 bytes
    } else {
        const char* text = reinterpret_cast<const char*>(c->payload);
        if (n >= 8) {
            memcpy(&word, text, 8);
        } else {
            memcpy(&word, text, n);
        }
    }
    if (n < 8) word &= (u64(1) << (8 * n)) - 1;
    return __builtin_bswap64(word);
}

inline bool string_less(Value a, Value b) {
    const HeapCell* ca = as_cell(a);
    const HeapCell* cb = as_cell(b);
    const u64 pa = string_prefix(ca), pb = string_prefix(cb);
    if (pa != pb) return pa < pb;
    const u32 la = ca->count, lb = cb->count;
    const u32 shorter = la < lb ? la : lb;
    if (shorter > 8) {
        const int c = memcmp(string_chars(ca) + 8, string_chars(cb) + 8, shorter - 8);
        if (c != 0) return c < 0;
    }
    return la < lb;
}

// True when every item is a string cell with no NUL byte in its text.
bool all_plain_strings(const Value* items, u32 n) {
    for (u32 i = 0; i < n; i++) {
        const Value v = items[i];
        if (!is_string(v)) return false;
        if (memchr(string_chars(v), 0, string_length(v)) != nullptr) return false;
    }
    return true;
}

}  // namespace

int sort_compare_floats(f64 a, f64 b) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
    return (a > b) - (a < b);
}

int sort_compare_values(Value a, Value b) {
    if (a == b) return 0;
    const u32 ta = type_bit(a), tb = type_bit(b);
    if (ta == tb && std::has_single_bit(ta)) {
        switch (ta) {
        case TYPE_CHAR:
        case TYPE_INT: return sign(scalar_of(a), scalar_of(b));
        case TYPE_BOOL: return sign(scalar_of(a) != 0, scalar_of(b) != 0);
        case TYPE_FLOAT: return sort_compare_floats(float_of(a), float_of(b));
        case TYPE_STRING: {
            const int c = strcmp(string_chars(a), string_chars(b));
            return (c > 0) - (c < 0);
        }
        default: break;
        }
    } else if ((ta | tb) == (TYPE_INT | TYPE_FLOAT) && ta != tb) {
        return sort_compare_floats(value_to_float(a), value_to_float(b));
    }
    const int ca = sort_class(ta == 0xFFFFFFFFu ? 0 : ta), cb = sort_class(tb == 0xFFFFFFFFu ? 0 : tb);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (a == 0 || b == 0) return 0;
    // Once a comparison has raised (arrays nested too deep), a sort or search in progress
    // ends its walk with no further deep comparisons: each would raise again.
    if (native_failed()) return 0;
    return value_order(a, b);
}

void sort_floats(f64* items, u32 n) {
    // A strict weak order (NaNs equal to each other and after every number), so the
    // library sort is safe here.
    std::sort(items, items + n, [](f64 a, f64 b) { return sort_compare_floats(a, b) < 0; });
}

bool sort_values(Value* items, u32 n) {
    if (n < 2) return true;
    bool all_ints = true;
    for (u32 i = 0; i < n && all_ints; i++) all_ints = is_immediate_int(items[i]);
    if (all_ints) {
        // Immediate ints keep their order as signed words.
        std::sort(reinterpret_cast<i64*>(items), reinterpret_cast<i64*>(items) + n);
        return true;
    }
    // Numbers only, with every int exactly representable as a double: the order is the
    // numeric order of their doubles (NaN last), a strict weak order, so the items are sorted
    // by keys read once instead of reading both cells at every comparison.
    bool numbers = true;
    for (u32 i = 0; i < n && numbers; i++) {
        const Value v = items[i];
        if (is_immediate_int(v) || is_cell_of(v, TYPE_INT)) {
            const i64 k = int_of(v);
            numbers = k >= -(i64(1) << 53) && k <= (i64(1) << 53);
        } else {
            numbers = is_float(v);
        }
    }
    if (numbers) {
        struct Keyed {
            u64 key;
            Value value;
        };
        Keyed* keyed = static_cast<Keyed*>(counted_calloc_array(n, sizeof(Keyed)));
        if (keyed == nullptr) return false;
        for (u32 i = 0; i < n; i++) {
            const f64 d = is_float(items[i]) ? float_of(items[i]) : f64(int_of(items[i]));
            keyed[i] = {ordered_key(d), items[i]};
        }
        std::sort(keyed, keyed + n, [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
        for (u32 i = 0; i < n; i++) items[i] = keyed[i].value;
        counted_free(keyed);
        return true;
    }
    Value* scratch = static_cast<Value*>(counted_calloc_array(n, sizeof(Value)));
    if (scratch == nullptr) return false;
    if (all_plain_strings(items, n)) {
        // The order of sort_compare_values for strings, decided once for the whole sort.
        merge_sort_by(items, n, scratch, [](Value a, Value b) { return string_less(a, b); });
        counted_free(scratch);
        return true;
    }
    merge_sort_by(items, n, scratch, [](Value a, Value b) { return sort_compare_values(a, b) < 0; });
    counted_free(scratch);
    return true;
}

}  // namespace tarvik
