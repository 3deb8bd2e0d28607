// The Buffer module (module 19): byte blocks.
//
// A block is a run of equal-sized elements (1 to 255 bytes each) in one registered storage
// region. Creation, slicing, reversal and growth count elements; every other native works on
// bytes, and every access is checked against the block's byte size before anything is read
// or written. Integer arguments read as value_to_int does, byte-order flags by truth (true =
// big-endian). Bad arguments give each native's failure value; errors are raised only for
// sizes of 2^31 bytes or more, exhausted memory and the unsafe gate.
//
// The table at the end is the module's row of the built-in registry. Calls of natives carry
// the module and entry numbers in the bytecode, so the entry order must never change.
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/core/buffer_codec.h"
#include "platform/platform.h"
#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_BUFFER;
constexpr i64 MAX_BLOCK_BYTES = 0x7FFFFFFF;

// ---- Block access -------------------------------------------------------------------------

inline i64 byte_size(Value b) { return i64(block_count(b)) * i64(block_element_size(b)); }

// A block argument: its data and byte size; nil and other values have no bytes.
struct Bytes {
    u8* data = nullptr;
    i64 size = 0;
    bool ok = false;
};

Bytes block_arg(const Value* args, u32 argc, u32 i) {
    const Value b = arg(args, argc, i);
    if (!is_block(b) || block_data(b) == nullptr) return Bytes{nullptr, 0, is_block(b)};
    return Bytes{block_data(b), byte_size(b), true};
}

// A new block of `count` elements of `size` bytes; nil when it cannot be made (the bound of
// all blocks), NULL_VALUE after an error (2^31 bytes or more, no memory).
Value make_block(i64 count, i64 size) {
    const Value b = new_block(u32(count), u64(size));
    if (!is_block(b)) return nil_value();
    if (block_data(b) == nullptr) {
        release_value(b);
        return native_failed() ? NULL_VALUE : nil_value();
    }
    return b;
}

// Makes a block's storage hold at least `needed` bytes, keeping its count and bytes (those past
// its count are left undefined). Storage it holds already serves as it is; otherwise it grows
// by buffer::grown_storage's steps (to `needed` alone when `exact`, or when that much more
// cannot be had), and the region registry follows the move. The room past the count stays out of the
// registered region and out of every reader's reach. False (error 8 raised, block unchanged)
// when no storage can be had.
bool make_room(Value b, i64 needed, bool exact = false) {
    HeapCell* c = as_cell(b);
    const i64 have = i64(block_storage_bytes(c));
    if (needed <= have) return true;
    static const i64 page = i64(platform_page_size());
    u8* old = block_data(b);
    i64 want = exact ? needed : buffer::grown_storage(have, needed, page, MAX_BLOCK_BYTES);
    void* p = realloc(old, size_t(want));
    if (p == nullptr && want > needed) p = realloc(old, size_t(want = needed));
    if (p == nullptr) {
        native_raise_code(ERR_OUT_OF_MEMORY);
        return false;
    }
    heap_allocated_total += u64(want);
    // The allocator may have given more than was asked (its size classes): that room serves too.
    const i64 usable = std::min<i64>(i64(malloc_usable_size(p)), MAX_BLOCK_BYTES);
    if (p != old) {
        unregister_block_region(u64(old));
        c->word = reinterpret_cast<u64>(p);
        register_block_region(u64(p), u64(std::max<i64>(byte_size(b), 1)));
    }
    set_block_storage_bytes(c, u64(std::max(usable, want)));
    return true;
}

// Sets a block's count to `count` elements, whose bytes its storage holds and the caller has
// written, and its registered region to their bytes.
void set_count(Value b, i64 count) {
    as_cell(b)->count = u32(count);
    resize_block_region(u64(block_data(b)), u64(std::max<i64>(byte_size(b), 1)));
}

// Turns a block cell (its region already unregistered) into a string of the first `length`
// bytes of its storage, which must hold a zero byte at `length`. Short texts take the inline
// form that every other string of their length has; longer ones keep the storage.
void retype_block_as_string(Value b, u32 length) {
    HeapCell* c = as_cell(b);
    u8* data = block_data(b);
    c->type = TYPE_STRING;
    c->flags &= ~u32(CELL_TYPED | CELL_HASH_STALE);
    c->count = length;
    if (length <= INLINE_STRING_MAX || data == nullptr) {
        u64 inline_bytes = 0;
        if (data != nullptr) std::memcpy(&inline_bytes, data, length);
        counted_free(data);
        c->payload = inline_bytes;
        c->flags |= CELL_INLINE;
    } else {
        c->payload = reinterpret_cast<u64>(data);
        c->flags &= ~u32(CELL_INLINE);
    }
    string_rehash(c);
}

// ---- Creation and storage -----------------------------------------------------------------

Value buffer_create(Value* args, u32 argc) {
    const i64 count = arg_int(args, argc, 0);
    const Value size_arg = arg(args, argc, 1);
    f64 size_number;
    if (!number_as_f64(size_arg, &size_number)) return nil_value();
    const i64 size = arg_int(args, argc, 1);
    if (count < 1 || count > 0x7FFFFFFF || size < 1 || size > 255) return nil_value();
    return make_block(count, size);
}

Value buffer_slice(Value* args, u32 argc) {
    const Value b = arg(args, argc, 0);
    if (!is_block(b)) return nil_value();
    const i64 start = arg_int(args, argc, 1), count = arg_int(args, argc, 2);
    const i64 n = block_count(b);
    if (start < 0 || count < 0 || start > n || count > n - start) return nil_value();
    const i64 es = block_element_size(b);
    const Value out = count == 0 ? make_block(0, es) : make_block(count, es);
    if (!is_block(out)) return out;
    if (count > 0) std::memcpy(block_data(out), block_data(b) + start * es, size_t(count * es));
    return out;
}

Value buffer_concat(Value* args, u32 argc) {
    const Bytes a = block_arg(args, argc, 0), b = block_arg(args, argc, 1);
    if (!a.ok || !b.ok) return nil_value();
    const i64 total = a.size + b.size;
    if (total > MAX_BLOCK_BYTES) return native_raise_code(ERR_RUNTIME);
    const Value out = make_block(total, 1);
    if (!is_block(out)) return out;
    if (a.size) std::memcpy(block_data(out), a.data, size_t(a.size));
    if (b.size) std::memcpy(block_data(out) + a.size, b.data, size_t(b.size));
    return out;
}

Value buffer_reserve(Value* args, u32 argc) {
    const Value b = arg(args, argc, 0);
    f64 number;
    if (!is_block(b) || block_data(b) == nullptr || !number_as_f64(arg(args, argc, 1), &number)) return FALSE_VALUE;
    const i64 n = arg_int(args, argc, 1);
    if (n < 1) return FALSE_VALUE;
    if (n <= i64(block_count(b))) return TRUE_VALUE;
    const i64 es = block_element_size(b);
    if (n > MAX_BLOCK_BYTES / es) return FALSE_VALUE;
    const i64 old_bytes = byte_size(b);
    const i64 grow = n * es - std::max<i64>(old_bytes, 1);
    if (grow > 0 && block_region_registry.total_bytes + u64(grow) >= MAX_BLOCK_TOTAL_BYTES) return FALSE_VALUE;
    if (!make_room(b, n * es)) return FALSE_VALUE;
    std::memset(block_data(b) + old_bytes, 0, size_t(n * es - old_bytes));
    set_count(b, n);
    return TRUE_VALUE;
}

Value buffer_append(Value* args, u32 argc) {
    const Value b = arg(args, argc, 0);
    if (!is_block(b) || block_data(b) == nullptr) return new_int(0);
    const auto src = arg_bytes(args, argc, 1);
    if (!src) return new_int(0);
    if (src->empty()) return new_int(block_count(b));
    const i64 es = block_element_size(b);
    const i64 old = byte_size(b);
    const i64 add = i64(src->size());
    if (add % es != 0 || old + add > MAX_BLOCK_BYTES) return new_int(0);
    if (block_region_registry.total_bytes + u64(add) >= MAX_BLOCK_TOTAL_BYTES) return new_int(0);
    if (!make_room(b, old + add)) return native_failed() ? NULL_VALUE : new_int(0);
    u8* data = block_data(b);
    // A block appended to itself: its bytes may have moved with its storage; they are its first
    // `old` bytes wherever they are now, and the copy's target lies past them.
    std::memcpy(data + old, args[1] == b ? data : reinterpret_cast<const u8*>(src->data()), size_t(add));
    set_count(b, (old + add) / es);
    return new_int(block_count(b));
}

Value buffer_get_address(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const Value b = arg(args, argc, 0);
    if (!is_block(b)) return nil_value();
    return new_int(i64(reinterpret_cast<uintptr_t>(block_data(b))));
}

// ---- Copying and rearranging --------------------------------------------------------------

Value buffer_copy(Value* args, u32 argc) {
    const Bytes src = block_arg(args, argc, 0), dst = block_arg(args, argc, 2);
    if (!src.ok || !dst.ok) return FALSE_VALUE;
    const i64 so = arg_int(args, argc, 1), dof = arg_int(args, argc, 3), n = arg_int(args, argc, 4);
    if (!buffer::span_fits(so, n, src.size) || !buffer::span_fits(dof, n, dst.size)) return FALSE_VALUE;
    if (n > 0) std::memmove(dst.data + dof, src.data + so, size_t(n));
    return TRUE_VALUE;
}

Value buffer_copy_within(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    if (!b.ok) return FALSE_VALUE;
    const i64 to = arg_int(args, argc, 1), from = arg_int(args, argc, 2), n = arg_int(args, argc, 3);
    if (!buffer::span_fits(to, n, b.size) || !buffer::span_fits(from, n, b.size)) return FALSE_VALUE;
    if (n > 0) std::memmove(b.data + to, b.data + from, size_t(n));
    return TRUE_VALUE;
}

Value buffer_reverse(Value* args, u32 argc) {
    const Value b = arg(args, argc, 0);
    if (!is_block(b)) return FALSE_VALUE;
    if (block_data(b) != nullptr) buffer::reverse_elements(block_data(b), block_count(b), block_element_size(b));
    return TRUE_VALUE;
}

// ---- Fills --------------------------------------------------------------------------------

// The byte of a fill: an integer 0..255 as it is, any non-number 0; false for an integer
// (or float) outside 0..255.
bool fill_byte(const Value* args, u32 argc, u32 i, u8* out) {
    f64 number;
    if (!number_as_f64(arg(args, argc, i), &number)) {
        *out = 0;
        return true;
    }
    const i64 v = arg_int(args, argc, i);
    if (v < 0 || v > 255) return false;
    *out = u8(v);
    return true;
}

Value buffer_fill(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    u8 byte;
    if (!b.ok || !fill_byte(args, argc, 1, &byte)) return FALSE_VALUE;
    if (b.size) std::memset(b.data, byte, size_t(b.size));
    return TRUE_VALUE;
}

Value buffer_fill_range(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    u8 byte;
    if (!b.ok || !fill_byte(args, argc, 3, &byte)) return FALSE_VALUE;
    const i64 start = arg_int(args, argc, 1), n = arg_int(args, argc, 2);
    if (!buffer::span_fits(start, n, b.size)) return FALSE_VALUE;
    if (n > 0) std::memset(b.data + start, byte, size_t(n));
    return TRUE_VALUE;
}

template <unsigned W>
Value buffer_fill_wide(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    if (!b.ok) return new_int(0);
    u8 pattern[8];
    buffer::store_uint(pattern, W, u64(arg_int(args, argc, 1)), arg_bool(args, argc, 2));
    return new_int(i64(buffer::fill_slots(b.data, size_t(b.size), pattern, W)));
}

Value buffer_fill_pattern(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0), p = block_arg(args, argc, 1);
    if (!b.ok || !p.ok || b.size == 0 || p.size == 0) return new_int(0);
    buffer::fill_repeat(b.data, size_t(b.size), p.data, size_t(p.size));
    return new_int(b.size);
}

// ---- Typed values at byte offsets ---------------------------------------------------------

template <unsigned W, bool HasOrder>
Value buffer_write_uint(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    const i64 offset = arg_int(args, argc, 1);
    if (!buffer::in_range(offset, W, b.size)) return FALSE_VALUE;
    buffer::store_uint(b.data + offset, W, u64(arg_int(args, argc, 2)), HasOrder && arg_bool(args, argc, 3));
    return TRUE_VALUE;
}

template <unsigned W, bool Signed, bool HasOrder>
Value buffer_read_int(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    const i64 offset = arg_int(args, argc, 1);
    if (!buffer::in_range(offset, W, b.size)) return new_int(0);
    const bool big = HasOrder && arg_bool(args, argc, 2);
    if (Signed || W == 8) return new_int(buffer::load_int(b.data + offset, W, big));
    return new_int(i64(buffer::load_uint(b.data + offset, W, big)));
}

Value buffer_write_float32(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    const i64 offset = arg_int(args, argc, 1);
    if (!buffer::in_range(offset, 4, b.size)) return FALSE_VALUE;
    const float f = float(arg_float(args, argc, 2));
    buffer::store_uint(b.data + offset, 4, std::bit_cast<u32>(f), arg_bool(args, argc, 3));
    return TRUE_VALUE;
}

Value buffer_write_float64(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    const i64 offset = arg_int(args, argc, 1);
    if (!buffer::in_range(offset, 8, b.size)) return FALSE_VALUE;
    buffer::store_uint(b.data + offset, 8, std::bit_cast<u64>(arg_float(args, argc, 2)), arg_bool(args, argc, 3));
    return TRUE_VALUE;
}

Value buffer_read_float32(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    const i64 offset = arg_int(args, argc, 1);
    if (!buffer::in_range(offset, 4, b.size)) return new_float(0.0);
    const u32 bits = u32(buffer::load_uint(b.data + offset, 4, arg_bool(args, argc, 2)));
    return new_float(f64(std::bit_cast<float>(bits)));
}

Value buffer_read_float64(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    const i64 offset = arg_int(args, argc, 1);
    if (!buffer::in_range(offset, 8, b.size)) return new_float(0.0);
    return new_float(std::bit_cast<f64>(buffer::load_uint(b.data + offset, 8, arg_bool(args, argc, 2))));
}

// ---- Varints ------------------------------------------------------------------------------

Value buffer_write_varint(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    if (!b.ok) return new_int(0);
    const i64 offset = arg_int(args, argc, 1);
    u8 scratch[10];
    const unsigned n = buffer::varint_encode(u64(arg_int(args, argc, 2)), scratch);
    if (!buffer::in_range(offset, n, b.size)) return new_int(0);
    std::memcpy(b.data + offset, scratch, n);
    return new_int(n);
}

// A new two-item array [value, length].
Value pair(i64 value, i64 length) {
    const Value out = new_array(2);
    if (!is_array(out)) return NULL_VALUE;
    array_push(out, new_int(value), 0);
    array_push(out, new_int(length), 0);
    return out;
}

Value buffer_read_varint(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    const Value off = arg(args, argc, 1);
    if (!b.ok || !is_int(off)) return pair(0, 0);
    const i64 offset = int_of(off);
    if (offset < 0 || offset >= b.size) return pair(0, 0);
    u64 v;
    const unsigned n = buffer::varint_decode(b.data + offset, size_t(b.size - offset), &v);
    if (n == 0) return pair(0, 0);
    return pair(i64(v), n);
}

// ---- Conversions between blocks and strings -----------------------------------------------

Value buffer_from_string(Value* args, u32 argc) {
    const auto s = arg_string(args, argc, 0);
    if (!s) return nil_value();
    const Value out = make_block(i64(s->size()), 1);
    if (!is_block(out)) return out;
    if (!s->empty()) std::memcpy(block_data(out), s->data(), s->size());
    return out;
}

Value buffer_to_string(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    if (!b.ok || b.size > i64(MAX_STRING_BYTES)) return nil_value();
    return new_string_from(std::string_view(reinterpret_cast<const char*>(b.data), size_t(b.size)));
}

Value buffer_change_to_string(Value* args, u32 argc) {
    const Value b = arg(args, argc, 0);
    if (!is_block(b)) return FALSE_VALUE;
    // The bytes up to the first zero become the string; its storage is the block's own,
    // grown by one byte when it holds no zero, so that the text stays NUL-terminated.
    u8* data = block_data(b);
    const i64 size = data == nullptr ? 0 : byte_size(b);
    const void* zero = size > 0 ? std::memchr(data, 0, size_t(size)) : nullptr;
    const i64 length = zero ? static_cast<const u8*>(zero) - data : size;
    if (length > i64(MAX_STRING_BYTES)) return FALSE_VALUE;
    if (data != nullptr && zero == nullptr) {
        if (!make_room(b, size + 1, true)) return native_failed() ? NULL_VALUE : FALSE_VALUE;
        data = block_data(b);
        data[size] = 0;
    }
    if (data != nullptr) {
        unregister_block_region(u64(data));
        // A text much shorter than its storage (room kept for appends, or a zero early in the
        // block) gives the rest back rather than hold it for as long as the string lives.
        if (length > INLINE_STRING_MAX && i64(block_storage_bytes(as_cell(b))) > length + 1 + 64) {
            if (void* shrunk = realloc(data, size_t(length) + 1)) as_cell(b)->word = reinterpret_cast<u64>(shrunk);
        }
    }
    retype_block_as_string(b, u32(length));
    return TRUE_VALUE;
}

Value buffer_copy_string_at(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    const auto s = arg_string(args, argc, 2);
    if (!b.ok || !s) return FALSE_VALUE;
    const i64 offset = arg_int(args, argc, 1);
    i64 n = i64(s->size());
    if (argc > 3 && arg_given(args, argc, 3)) {
        const i64 limit = arg_int(args, argc, 3);
        if (limit >= 0 && limit < n) n = limit;
    }
    if (!buffer::span_fits(offset, n, b.size)) return FALSE_VALUE;
    if (n > 0) std::memcpy(b.data + offset, s->data(), size_t(n));
    return TRUE_VALUE;
}

// ---- Conversions between blocks and arrays ------------------------------------------------

inline bool array_width(i64 es) { return es == 1 || es == 2 || es == 4 || es == 8; }

Value buffer_from_array(Value* args, u32 argc) {
    const Value b = arg(args, argc, 0), a = arg(args, argc, 1);
    if (!is_block(b) || !is_array(a)) return FALSE_VALUE;
    const i64 es = block_element_size(b);
    const u32 n = array_count(a);
    if (n > block_count(b) || !array_width(es)) return FALSE_VALUE;
    u8* data = block_data(b);
    for (u32 i = 0; i < n; i++) {
        i64 v;
        if (is_typed_array(a)) {
            // Truncated toward zero as value_to_int does; NaN and doubles beyond the range of
            // i64 give INT64_MIN.
            const f64 d = typed_array_items(a)[i];
            v = (d >= -9223372036854775808.0 && d < 9223372036854775808.0) ? i64(d) : INT64_MIN;
        } else {
            const Value item = array_items(a)[i];
            v = item == NULL_VALUE ? 0 : value_to_int(item);
        }
        buffer::store_uint(data + i * es, unsigned(es), u64(v), false);
    }
    return TRUE_VALUE;
}

Value buffer_to_array(Value* args, u32 argc) {
    const Value b = arg(args, argc, 0);
    if (!is_block(b)) return nil_value();
    const i64 n = block_count(b);
    const i64 start = argc > 1 && arg_given(args, argc, 1) ? arg_int(args, argc, 1) : 0;
    if (start < 0 || start > n) return nil_value();
    const i64 count = argc > 2 && arg_given(args, argc, 2) ? arg_int(args, argc, 2) : n - start;
    if (count < 0 || count > n - start) return nil_value();
    const i64 es = block_element_size(b);
    if (count > 0 && !array_width(es)) return nil_value();
    const Value out = new_array(i32(count));
    if (!is_array(out)) return NULL_VALUE;
    const u8* data = block_data(b);
    for (i64 i = 0; i < count; i++) {
        const u8* p = data + (start + i) * es;
        const i64 v = es == 8 ? buffer::load_int(p, 8, false) : i64(buffer::load_uint(p, unsigned(es), false));
        array_push(out, new_int(v), 0);
        if (native_failed()) {
            release_value(out);
            return NULL_VALUE;
        }
    }
    return out;
}

// Writes bytes into an array from index start: overwrites the items up to the array's end,
// then appends the rest after one reserve. False when the array cannot take them.
bool bytes_into_array(std::string_view bytes, Value a, i64 start) {
    if (!is_array(a) || is_typed_array(a)) return false;
    const i64 c = array_count(a);
    if (start < 0 || start > c) return false;
    const i64 n = i64(bytes.size());
    const i64 overwrite = std::min(n, c - start);
    const i64 rest = n - overwrite;
    if (rest > 0) {
        if (c + rest > i64(MAX_COLLECTION_ITEMS)) {
            native_raise_code(ERR_SIZE_LIMIT);
            return false;
        }
        if (!array_reserve(a, u32(c + rest))) return false;
    }
    Value* items = array_items(a);
    for (i64 i = 0; i < overwrite; i++) {
        const Value old = items[start + i];
        items[start + i] = new_int(u8(bytes[size_t(i)]));
        release_value(old);
    }
    for (i64 i = overwrite; i < n; i++) array_push(a, new_int(u8(bytes[size_t(i)])), 0);
    return true;
}

Value buffer_copy_bytes_to_array(Value* args, u32 argc) {
    const Value b = arg(args, argc, 0);
    if (!is_block(b)) return FALSE_VALUE;
    // As many bytes as the block has elements, from the start of its storage.
    const std::string_view bytes(reinterpret_cast<const char*>(block_data(b)),
                                 block_data(b) ? size_t(block_count(b)) : 0);
    if (!bytes_into_array(bytes, arg(args, argc, 1), arg_int(args, argc, 2))) {
        return native_failed() ? NULL_VALUE : FALSE_VALUE;
    }
    return TRUE_VALUE;
}

Value buffer_string_to_array(Value* args, u32 argc) {
    const auto s = arg_string(args, argc, 0);
    if (!s) return new_int(0);
    if (!bytes_into_array(*s, arg(args, argc, 1), arg_int(args, argc, 2)) && native_failed()) return NULL_VALUE;
    return new_int(i64(s->size()));
}

// ---- Search and comparison ----------------------------------------------------------------

Value buffer_index_of(Value* args, u32 argc) {
    const Bytes b = block_arg(args, argc, 0);
    if (!b.ok) return new_int(-1);
    const Value needle = arg(args, argc, 1);
    const i64 start = arg_int(args, argc, 2);
    const std::string_view hay(reinterpret_cast<const char*>(b.data), size_t(b.size));
    if (is_string(needle))
        return new_int(buffer::find_bytes(hay, std::string_view(string_chars(needle), string_length(needle)), start));
    if (!is_int(needle)) return new_int(-1);
    const i64 byte = int_of(needle);
    if (byte < 0 || byte > 255) return new_int(-1);
    const char c = char(byte);
    return new_int(buffer::find_bytes(hay, std::string_view(&c, 1), start));
}

Value buffer_compare(Value* args, u32 argc) {
    const Bytes a = block_arg(args, argc, 0), b = block_arg(args, argc, 1);
    if (!a.ok || !b.ok) return nil_value();
    return new_int(buffer::compare_bytes(std::string_view(reinterpret_cast<const char*>(a.data), size_t(a.size)),
                                         std::string_view(reinterpret_cast<const char*>(b.data), size_t(b.size))));
}

Value buffer_equals(Value* args, u32 argc) {
    const Bytes a = block_arg(args, argc, 0), b = block_arg(args, argc, 1);
    if (!a.ok || !b.ok || a.size != b.size) return FALSE_VALUE;
    return make_bool(a.size == 0 || std::memcmp(a.data, b.data, size_t(a.size)) == 0);
}

// ---- Processing through callbacks ---------------------------------------------------------

bool callable_or_nil(Value v) {
    return is_nil(v) || (is_ptr(v) && (as_cell(v)->type & (TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION |
                                                           TYPE_BOUND_METHOD)) != 0);
}

// fn(block, a, b), then callback(block, result).
Value buffer_process_callback(Value* args, u32 argc) {
    const Value fn = arg(args, argc, 0), b = arg(args, argc, 1), cb = arg(args, argc, 4);
    if (!is_block(b) || !callable_or_nil(fn) || !callable_or_nil(cb)) return nil_value();
    Value result = nil_value();
    if (!is_nil(fn)) {
        const Value call_args[3] = {b, new_int(arg_int(args, argc, 2)), new_int(arg_int(args, argc, 3))};
        result = call_callback(fn, call_args, 3);
        release_value(call_args[1]);
        release_value(call_args[2]);
        if (result == NULL_VALUE) return NULL_VALUE;
    }
    if (!is_nil(cb)) {
        const Value cb_args[2] = {b, result};
        const Value r = call_callback(cb, cb_args, 2);
        release_value(result);
        if (r == NULL_VALUE) return NULL_VALUE;
        release_value(r);
        return nil_value();
    }
    release_value(result);
    return nil_value();
}

// fn(block, a, b) with its result signalled on Event slot `event`; nothing runs for a value
// that is not a block, a kernel that cannot be called or an event outside 0..63.
Value buffer_process_event(Value* args, u32 argc) {
    const Value fn = arg(args, argc, 0), b = arg(args, argc, 1);
    const i64 event = arg_int(args, argc, 4, -1);
    if (!is_block(b) || !callable_or_nil(fn) || event < 0 || event > 63) return nil_value();
    const i64 ab[2] = {arg_int(args, argc, 2), arg_int(args, argc, 3)};
    if (is_nil(fn)) {
        set_event(u8(event), nil_value());
    } else {
        process_event(fn, b, ab, 2, u8(event));
    }
    return native_failed() ? NULL_VALUE : nil_value();
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Create", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, buffer_create,
        sig<TYPE_BLOCK, TYPE_INT, TYPE_INT>),
    /*  1 */ native("Copy", NATIVE_JIT_CALLABLE, 5, 0, buffer_copy,
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_INT>),
    /*  2 */ native("Fill", NATIVE_JIT_CALLABLE, 2, 0, buffer_fill,
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_INT>),
    /*  3 */ native("FromArray", NATIVE_JIT_CALLABLE, 2, 0, buffer_from_array,
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_ARRAY>),
    /*  4 */ native("ToArray", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 1, 2, buffer_to_array,
        sig<TYPE_ARRAY, TYPE_BLOCK, TYPE_INT, TYPE_INT>),
    /*  5 */ native("Slice", NATIVE_PURE | NATIVE_HEAP_RESULT, 3, 0, buffer_slice,
        sig<TYPE_BLOCK, TYPE_BLOCK, TYPE_INT, TYPE_INT>),
    /*  6 */ native("GetAddress", NATIVE_JIT_CALLABLE, 1, 0, buffer_get_address,
        sig<TYPE_INT, TYPE_BLOCK>),
    /*  7 */ native("ChangeToString", 0, 1, 0, buffer_change_to_string,
        sig<TYPE_BOOL, TYPE_BLOCK>),
    /*  8 */ native("FromString", NATIVE_PURE | NATIVE_HEAP_RESULT, 1, 0, buffer_from_string,
        sig<TYPE_BLOCK, TYPE_STRING>),
    /*  9 */ native("ToString", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 1, 0, buffer_to_string,
        sig<TYPE_STRING, TYPE_BLOCK>),
    /* 10 */ native("CopyBytesToArray", 0, 2, 1, buffer_copy_bytes_to_array,
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_ARRAY, TYPE_INT>),
    /* 11 */ native("StringToArray", 0, 2, 1, buffer_string_to_array,
        sig<TYPE_INT, TYPE_STRING, TYPE_ARRAY, TYPE_INT>),
    /* 12 */ native("Reserve", 0, 2, 0, buffer_reserve,
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_INT>),
    /* 13 */ native("WriteU8At", NATIVE_JIT_CALLABLE, 3, 0, (buffer_write_uint<1, false>),
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_INT>),
    /* 14 */ native("WriteU16At", NATIVE_JIT_CALLABLE, 3, 1, (buffer_write_uint<2, true>),
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_INT, TYPE_BOOL>),
    /* 15 */ native("WriteU32At", NATIVE_JIT_CALLABLE, 3, 1, (buffer_write_uint<4, true>),
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_INT, TYPE_BOOL>),
    /* 16 */ native("WriteU64At", NATIVE_JIT_CALLABLE, 3, 1, (buffer_write_uint<8, true>),
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_INT, TYPE_BOOL>),
    /* 17 */ native("ReadU8At", NATIVE_JIT_CALLABLE, 2, 0, (buffer_read_int<1, false, false>),
        sig<TYPE_INT, TYPE_BLOCK, TYPE_INT>),
    /* 18 */ native("ReadU16At", NATIVE_JIT_CALLABLE, 2, 1, (buffer_read_int<2, false, true>),
        sig<TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL>),
    /* 19 */ native("ReadU32At", NATIVE_JIT_CALLABLE, 2, 1, (buffer_read_int<4, false, true>),
        sig<TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL>),
    /* 20 */ native("ReadU64At", NATIVE_JIT_CALLABLE, 2, 1, (buffer_read_int<8, true, true>),
        sig<TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL>),
    /* 21 */ native("CopyStringAt", NATIVE_JIT_CALLABLE, 3, 1, buffer_copy_string_at,
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_STRING, TYPE_INT>),
    /* 22 */ native("WriteVarintAt", NATIVE_JIT_CALLABLE, 3, 0, buffer_write_varint,
        sig<TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_INT>),
    /* 23 */ native("ReadVarintAt", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 2, 0, buffer_read_varint,
        sig<TYPE_ARRAY, TYPE_BLOCK, TYPE_INT>),
    /* 24 */ native("FillRange", NATIVE_JIT_CALLABLE, 4, 0, buffer_fill_range,
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_INT, TYPE_INT>),
    /* 25 */ native("IndexOf", NATIVE_JIT_CALLABLE, 2, 1, buffer_index_of,
        sig<TYPE_INT, TYPE_BLOCK, TYPE_INT | TYPE_STRING, TYPE_INT>),
    /* 26 */ native("Compare", NATIVE_JIT_CALLABLE, 2, 0, buffer_compare,
        sig<TYPE_INT, TYPE_BLOCK, TYPE_BLOCK>),
    /* 27 */ native("Equals", NATIVE_JIT_CALLABLE, 2, 0, buffer_equals,
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_BLOCK>),
    /* 28 */ native("ReadI8At", NATIVE_JIT_CALLABLE, 2, 0, (buffer_read_int<1, true, false>),
        sig<TYPE_INT, TYPE_BLOCK, TYPE_INT>),
    /* 29 */ native("ReadI16At", NATIVE_JIT_CALLABLE, 2, 1, (buffer_read_int<2, true, true>),
        sig<TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL>),
    /* 30 */ native("ReadI32At", NATIVE_JIT_CALLABLE, 2, 1, (buffer_read_int<4, true, true>),
        sig<TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL>),
    /* 31 */ native("ReadFloat32At", NATIVE_JIT_CALLABLE, 2, 1, buffer_read_float32,
        sig<TYPE_FLOAT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL>),
    /* 32 */ native("ReadFloat64At", NATIVE_JIT_CALLABLE, 2, 1, buffer_read_float64,
        sig<TYPE_FLOAT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL>),
    /* 33 */ native("WriteFloat32At", NATIVE_JIT_CALLABLE, 3, 1, buffer_write_float32,
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_FLOAT | TYPE_INT, TYPE_BOOL>),
    /* 34 */ native("WriteFloat64At", NATIVE_JIT_CALLABLE, 3, 1, buffer_write_float64,
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_FLOAT | TYPE_INT, TYPE_BOOL>),
    /* 35 */ native("ProcessCallback", 0, 5, 0, buffer_process_callback,
        sig<TYPE_NIL, MASK_CALLABLE, TYPE_BLOCK, TYPE_INT, TYPE_INT, MASK_CALLABLE>),
    /* 36 */ native("ProcessEvent", 0, 5, 0, buffer_process_event,
        sig<TYPE_NIL, MASK_CALLABLE, TYPE_BLOCK, TYPE_INT, TYPE_INT, TYPE_INT>),
    /* 37 */ native("Fill16", NATIVE_JIT_CALLABLE, 2, 1, buffer_fill_wide<2>,
        sig<TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL>),
    /* 38 */ native("Fill32", NATIVE_JIT_CALLABLE, 2, 1, buffer_fill_wide<4>,
        sig<TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL>),
    /* 39 */ native("Fill64", NATIVE_JIT_CALLABLE, 2, 1, buffer_fill_wide<8>,
        sig<TYPE_INT, TYPE_BLOCK, TYPE_INT, TYPE_BOOL>),
    /* 40 */ native("FillPattern", NATIVE_JIT_CALLABLE, 2, 0, buffer_fill_pattern,
        sig<TYPE_INT, TYPE_BLOCK, TYPE_BLOCK>),
    /* 41 */ native("Reverse", NATIVE_JIT_CALLABLE, 1, 0, buffer_reverse,
        sig<TYPE_BOOL, TYPE_BLOCK>),
    /* 42 */ native("CopyWithin", NATIVE_JIT_CALLABLE, 4, 0, buffer_copy_within,
        sig<TYPE_BOOL, TYPE_BLOCK, TYPE_INT, TYPE_INT, TYPE_INT>),
    /* 43 */ native("Concat", NATIVE_HEAP_RESULT, 2, 0, buffer_concat,
        sig<TYPE_BLOCK, TYPE_BLOCK, TYPE_BLOCK>),
    /* 44 */ native("Append", 0, 2, 0, buffer_append,
        sig<TYPE_INT, TYPE_BLOCK, MASK_STRING_OR_BLOCK>),
};

}  // namespace

NativeModule MODULE_BUFFER = native_module<MODULE_NUMBER_BUFFER, rows>("Buffer");

}  // namespace tarvik
