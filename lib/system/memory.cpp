// The Memory module (module 24): raw memory access.
//
// Every native but the byte-order ones needs --unsafe, and every access is first tested by
// the memory guard against the registered regions (block storage, Memory.Alloc allocations
// and ranges declared with Memory.Pin), so a script touches nothing else. Memory.Free only
// releases what Memory.Alloc handed out.
//
// The table below is the module's row of the built-in registry. Calls of natives carry the
// module and entry numbers in the bytecode, so the entry order must never change.
#include <cstring>
#include <unordered_set>

#include "runtime/native_api.h"

namespace tarvik {

namespace {

constexpr const char* ADDRESS_TYPE_TEXT = "Memory address must be an int, string, block or pointer";

// Addresses handed out by Memory.Alloc and not yet freed.
std::unordered_set<u64>& raw_allocations() {
    static std::unordered_set<u64> set;
    return set;
}

enum class Addr { Ok, Zero, Bad };

// An address argument: an int, a block's storage, a pointer's word or a string's bytes.
Addr resolve(Value v, u64* out) {
    *out = 0;
    if (v == 0) return Addr::Bad;
    if (is_int(v)) {
        *out = u64(int_of(v));
    } else if (is_block(v)) {
        *out = u64(block_data(v));
    } else if (is_cell_of(v, TYPE_POINTER)) {
        *out = as_cell(v)->word;
    } else if (is_string(v)) {
        *out = string_length(v) ? u64(string_chars(v)) : 0;
    } else {
        raise_type_error(ERR_INVALID_ARGUMENTS, ADDRESS_TYPE_TEXT, v);
        return Addr::Bad;
    }
    return *out == 0 ? Addr::Zero : Addr::Ok;
}

// Gate, address, optional offset at index `offset_arg`, guard for len bytes. Null when the
// native stops: *result then holds its return value.
u8* single_location(const Value* args, u32 argc, u32 offset_arg, u32 len, Value* result) {
    *result = NULL_VALUE;
    if (!require_unsafe()) return nullptr;
    u64 a;
    switch (resolve(arg(args, argc, 0), &a)) {
    case Addr::Bad: return nullptr;
    case Addr::Zero: *result = nil_value(); return nullptr;
    case Addr::Ok: break;
    }
    a += u64(arg_int(args, argc, offset_arg));
    if (!mem_guard_check(reinterpret_cast<void*>(a), len)) return nullptr;
    return reinterpret_cast<u8*>(a);
}

template <u32 N>
Value mem_read(Value* args, u32 argc) {
    Value r;
    const u8* p = single_location(args, argc, 1, N, &r);
    if (!p) return r;
    if constexpr (N == 8) {
        i64 v;
        memcpy(&v, p, 8);
        return new_int(v);
    } else {
        u64 v = 0;
        memcpy(&v, p, N);  // little-endian host
        return new_int(i64(v));
    }
}

template <u32 N>
Value mem_write(Value* args, u32 argc) {
    Value r;
    u8* p = single_location(args, argc, 2, N, &r);
    if (!p) return r;
    const u64 v = u64(arg_int(args, argc, 1));
    memcpy(p, &v, N);
    return nil_value();
}

Value mem_read_f32(Value* args, u32 argc) {
    Value r;
    const u8* p = single_location(args, argc, 1, 4, &r);
    if (!p) return r;
    float f;
    memcpy(&f, p, 4);
    return new_float(f64(f));
}

Value mem_read_f64(Value* args, u32 argc) {
    Value r;
    const u8* p = single_location(args, argc, 1, 8, &r);
    if (!p) return r;
    f64 f;
    memcpy(&f, p, 8);
    return new_float(f);
}

Value mem_write_f32(Value* args, u32 argc) {
    Value r;
    u8* p = single_location(args, argc, 2, 4, &r);
    if (!p) return r;
    const float f = float(arg_float(args, argc, 1));
    memcpy(p, &f, 4);
    return nil_value();
}

Value mem_write_f64(Value* args, u32 argc) {
    Value r;
    u8* p = single_location(args, argc, 2, 8, &r);
    if (!p) return r;
    const f64 f = arg_float(args, argc, 1);
    memcpy(p, &f, 8);
    return nil_value();
}

// Bytes from p to the end of its region, at most MAX_STRING_BYTES: doubling, then halving.
u32 region_span(u64 p) {
    if (!is_registered_range(p, 1)) return 0;
    u64 good = 1, bad = 0;
    for (u64 len = 2; len <= MAX_STRING_BYTES; len *= 2) {
        if (!is_registered_range(p, i32(len))) {
            bad = len;
            break;
        }
        good = len;
    }
    if (bad == 0) return u32(good);
    while (bad - good > 1) {
        const u64 mid = good + (bad - good) / 2;
        if (is_registered_range(p, i32(mid))) good = mid;
        else bad = mid;
    }
    return u32(good);
}

// The bytes from the address to the first zero byte within its region; false when there is
// none (or no region).
bool zero_terminated(const Value* args, u32 argc, std::string_view* out, Value* result) {
    *result = NULL_VALUE;
    if (!require_unsafe()) return false;
    u64 a;
    switch (resolve(arg(args, argc, 0), &a)) {
    case Addr::Bad: return false;
    case Addr::Zero: *result = nil_value(); return false;
    case Addr::Ok: break;
    }
    a += u64(arg_int(args, argc, 1));
    if (!mem_guard_check(reinterpret_cast<void*>(a), 1)) return false;
    const u32 span = region_span(a);
    const u8* p = reinterpret_cast<const u8*>(a);
    const void* zero = span ? memchr(p, 0, span) : nullptr;
    if (zero == nullptr) {
        *result = nil_value();
        return false;
    }
    *out = std::string_view(reinterpret_cast<const char*>(p), size_t(static_cast<const u8*>(zero) - p));
    return true;
}

Value mem_read_string(Value* args, u32 argc) {
    std::string_view s;
    Value r;
    if (!zero_terminated(args, argc, &s, &r)) return r;
    return new_string_from(s);
}

Value mem_read_bytes(Value* args, u32 argc) {
    std::string_view s;
    Value r;
    if (!zero_terminated(args, argc, &s, &r)) return r;
    if (block_region_registry.total_bytes + s.size() >= MAX_BLOCK_TOTAL_BYTES) return nil_value();
    // The source may lie in a region the new block's allocation moves; copy it first.
    const std::string copy(s);
    const Value b = new_block(u32(copy.size()), 1);
    if (native_failed()) {
        release_value(b);
        return NULL_VALUE;
    }
    if (is_block(b) && !copy.empty()) memcpy(block_data(b), copy.data(), copy.size());
    return b;
}

Value write_text(Value* args, u32 argc, bool with_zero) {
    if (!require_unsafe()) return NULL_VALUE;
    u64 a;
    switch (resolve(arg(args, argc, 0), &a)) {
    case Addr::Bad: return NULL_VALUE;
    case Addr::Zero: return nil_value();
    case Addr::Ok: break;
    }
    a += u64(arg_int(args, argc, 2));
    const auto text = arg_string(args, argc, 1);
    const size_t n = text ? strnlen(text->data(), text->size()) : 0;
    if (n > MAX_STRING_BYTES) return native_raise_code(ERR_RUNTIME);
    const u32 len = u32(n) + (with_zero ? 1 : 0);
    if (!mem_guard_check(reinterpret_cast<void*>(a), len)) return NULL_VALUE;
    if (n) memcpy(reinterpret_cast<void*>(a), text->data(), n);
    if (with_zero) reinterpret_cast<u8*>(a)[n] = 0;
    return nil_value();
}

Value mem_write_string(Value* args, u32 argc) { return write_text(args, argc, true); }
Value mem_write_bytes(Value* args, u32 argc) { return write_text(args, argc, false); }

enum class BitOp { Set, Clear, Toggle, Test };

template <BitOp OP>
Value mem_bit(Value* args, u32 argc) {
    Value r;
    u8* p = single_location(args, argc, 2, 1, &r);
    if (!p) return r;
    const u8 mask = u8(1u << (u64(arg_int(args, argc, 1)) & 7));
    switch (OP) {
    case BitOp::Set: *p |= mask; break;
    case BitOp::Clear: *p &= u8(~mask); break;
    case BitOp::Toggle: *p ^= mask; break;
    case BitOp::Test: return make_bool((*p & mask) != 0);
    }
    return nil_value();
}

// A range native's address: a bad kind raises 3 and continues as 0, which the guard refuses.
u64 range_address(const Value* args, u32 argc, u32 i) {
    u64 a;
    resolve(arg(args, argc, i), &a);
    return a;
}

enum class RangeOp { Copy, Move, Compare };

template <RangeOp OP>
Value mem_range(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const u32 n = u32(u64(arg_int(args, argc, 2)));
    const u64 a = range_address(args, argc, 0);
    const u64 b = range_address(args, argc, 1);
    if (native_failed()) {
        // A bad kind already raised; the guard of address 0 would raise again.
        return NULL_VALUE;
    }
    void* pa = reinterpret_cast<void*>(a);
    void* pb = reinterpret_cast<void*>(b);
    if (OP == RangeOp::Compare) {
        if (!mem_guard_check(pa, n) || !mem_guard_check(pb, n)) return NULL_VALUE;
        // b against a: positive when b's first differing byte is larger.
        const int c = memcmp(pb, pa, n);
        return new_int(c < 0 ? -1 : c > 0 ? 1 : 0);
    }
    if (!mem_guard_check(pb, n) || !mem_guard_check(pa, n)) return NULL_VALUE;
    // Overlapping ranges are moved in both cases, so Copy never reads bytes it already wrote.
    memmove(pa, pb, n);
    return nil_value();
}

Value mem_fill(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const i64 byte = arg_int(args, argc, 1);
    const u32 n = u32(u64(arg_int(args, argc, 2)));
    const u64 a = range_address(args, argc, 0);
    if (native_failed()) return NULL_VALUE;
    if (byte < 0 || byte > 255) return nil_value();
    if (!mem_guard_check(reinterpret_cast<void*>(a), n)) return NULL_VALUE;
    memset(reinterpret_cast<void*>(a), int(byte), n);
    return nil_value();
}

Value mem_alloc(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const i64 size = arg_int(args, argc, 0);
    if (size < 1 || size > 0x7FFFFFFF) return nil_value();
    void* p = counted_calloc(size);
    if (p == nullptr) return native_raise_code(ERR_OUT_OF_MEMORY);
    register_block_region(u64(p), u64(size));
    raw_allocations().insert(u64(p));
    return new_int(i64(u64(p)));
}

Value mem_free(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const Value v = arg(args, argc, 0);
    const u64 a = is_int(v) || !is_ptr(v) ? u64(arg_int(args, argc, 0)) : 0;
    if (!mem_guard_check(reinterpret_cast<void*>(a), 1)) return NULL_VALUE;
    // Only allocations of Memory.Alloc are released: a block's storage, a pinned range or the
    // inside of an allocation is refused.
    auto& set = raw_allocations();
    if (set.erase(a) == 0) return native_raise(ERR_INVALID_MEMORY_ACCESS, "Memory.Free: not an address from Memory.Alloc");
    unregister_block_region(a);
    counted_free(reinterpret_cast<void*>(a));
    return nil_value();
}

Value mem_pin(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const i64 a = arg_int(args, argc, 0);
    const i64 size = arg_int(args, argc, 1);
    if (a != 0 && size > 0) register_block_region(u64(a), u64(size));
    return new_int(a);
}

Value mem_unpin(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const u64 a = u64(arg_int(args, argc, 0));
    if (a == 0) return make_bool(false);
    // Allocations of Memory.Alloc stay registered until freed.
    if (raw_allocations().count(a)) return make_bool(false);
    for (u32 i = 0; i < block_region_registry.entry_count; i++) {
        if (block_region_registry.entries[i].start == a) {
            unregister_block_region(a);
            return make_bool(true);
        }
    }
    return make_bool(false);
}

Value mem_is_little_endian(Value*, u32) { return make_bool(true); }
Value mem_swap16(Value* args, u32 argc) { return new_int(i64(__builtin_bswap16(u16(arg_int(args, argc, 0))))); }
Value mem_swap32(Value* args, u32 argc) { return new_int(i64(__builtin_bswap32(u32(arg_int(args, argc, 0))))); }
Value mem_swap64(Value* args, u32 argc) { return new_int(i64(__builtin_bswap64(u64(arg_int(args, argc, 0))))); }

bool callable_cell(Value v) {
    return is_ptr(v) && (as_cell(v)->type & (TYPE_FUNCTION | TYPE_BUILTIN | TYPE_BOUND_METHOD | TYPE_FFI_FUNCTION)) != 0;
}

Value mem_process(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const u64 a = u64(arg_int(args, argc, 0));
    const u32 count = u32(u64(arg_int(args, argc, 1)));
    const u32 size = u32(u64(arg_int(args, argc, 2)) & 0xFF);
    const Value fn = arg(args, argc, 3);
    if (size > 8 || count > 0x1000000) return make_bool(false);
    const u64 total = u64(size) * count;
    if (total > 0x7FFFFFFF || !mem_guard_check(reinterpret_cast<void*>(a), u32(total))) return NULL_VALUE;
    if (size != 1 && size != 2 && size != 4 && size != 8) return make_bool(true);
    for (u32 i = 0; i < count; i++) {
        u8* p = reinterpret_cast<u8*>(a + u64(i) * size);
        u64 raw = 0;
        memcpy(&raw, p, size);
        const Value call_args[2] = {new_int(size == 8 ? i64(raw) : i64(raw)), new_int(i64(i))};
        const Value r = call_callback(fn, call_args, 2);
        release_value(call_args[0]);
        release_value(call_args[1]);
        if (r == NULL_VALUE) return NULL_VALUE;
        const u64 out = u64(value_to_int(r));
        release_value(r);
        // The callee may have freed or unpinned the range; store only while it is still there.
        if (!is_registered_range(u64(p), i32(size))) return native_raise_code(ERR_INVALID_MEMORY_ACCESS);
        memcpy(p, &out, size);
    }
    return native_failed() ? NULL_VALUE : make_bool(true);
}

Value mem_process_callback(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const Value kernel = arg(args, argc, 0), callback = arg(args, argc, 4);
    if (!callable_cell(kernel) || !callable_cell(callback)) return nil_value();
    const i64 ab[2] = {arg_int(args, argc, 2), arg_int(args, argc, 3)};
    process_callback_addr(kernel, arg_int(args, argc, 1), ab, 2, callback);
    return native_failed() ? NULL_VALUE : nil_value();
}

Value mem_process_event(Value* args, u32 argc) {
    if (!require_unsafe()) return NULL_VALUE;
    const i64 event = arg_int(args, argc, 4);
    // Slots are 0..63: a negative number would wrap into a slot index beyond the table.
    if (event < 0 || event > 63) return nil_value();
    const Value kernel = arg(args, argc, 0);
    if (!callable_cell(kernel)) return nil_value();
    const i64 ab[2] = {arg_int(args, argc, 2), arg_int(args, argc, 3)};
    process_event_addr(kernel, arg_int(args, argc, 1), ab, 2, u8(event));
    return native_failed() ? NULL_VALUE : nil_value();
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Read8", NATIVE_JIT_CALLABLE, 1, 1, (mem_read<1>),
        sig<TYPE_INT, MASK_ADDRESS, TYPE_INT>),
    /*  1 */ native("Read16", NATIVE_JIT_CALLABLE, 1, 1, (mem_read<2>),
        sig<TYPE_INT, MASK_ADDRESS, TYPE_INT>),
    /*  2 */ native("Read32", NATIVE_JIT_CALLABLE, 1, 1, (mem_read<4>),
        sig<TYPE_INT, MASK_ADDRESS, TYPE_INT>),
    /*  3 */ native("Read64", NATIVE_JIT_CALLABLE, 1, 1, (mem_read<8>),
        sig<TYPE_INT, MASK_ADDRESS, TYPE_INT>),
    /*  4 */ native("Write8", NATIVE_JIT_CALLABLE, 2, 1, (mem_write<1>),
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT>),
    /*  5 */ native("Write16", NATIVE_JIT_CALLABLE, 2, 1, (mem_write<2>),
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT>),
    /*  6 */ native("Write32", NATIVE_JIT_CALLABLE, 2, 1, (mem_write<4>),
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT>),
    /*  7 */ native("Write64", NATIVE_JIT_CALLABLE, 2, 1, (mem_write<8>),
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT>),
    /*  8 */ native("Copy", NATIVE_JIT_CALLABLE, 3, 0, (mem_range<RangeOp::Copy>),
        sig<TYPE_NIL, MASK_ADDRESS, MASK_ADDRESS, TYPE_INT>),
    /*  9 */ native("Compare", NATIVE_JIT_CALLABLE, 3, 0, (mem_range<RangeOp::Compare>),
        sig<TYPE_INT, MASK_ADDRESS, MASK_ADDRESS, TYPE_INT>),
    /* 10 */ native("Alloc", 0, 1, 0, (mem_alloc),
        sig<TYPE_INT, TYPE_INT>),
    /* 11 */ native("Free", 0, 1, 0, (mem_free),
        sig<TYPE_NIL, TYPE_INT>),
    /* 12 */ native("ReadFloat32", NATIVE_JIT_CALLABLE, 1, 1, (mem_read_f32),
        sig<TYPE_FLOAT, MASK_ADDRESS, TYPE_INT>),
    /* 13 */ native("ReadFloat64", NATIVE_JIT_CALLABLE, 1, 1, (mem_read_f64),
        sig<TYPE_FLOAT, MASK_ADDRESS, TYPE_INT>),
    /* 14 */ native("WriteFloat32", NATIVE_JIT_CALLABLE, 2, 1, (mem_write_f32),
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_FLOAT, TYPE_INT>),
    /* 15 */ native("WriteFloat64", NATIVE_JIT_CALLABLE, 2, 1, (mem_write_f64),
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_FLOAT, TYPE_INT>),
    /* 16 */ native("ReadString", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 1, 1, (mem_read_string),
        sig<TYPE_STRING, MASK_ADDRESS, TYPE_INT>),
    /* 17 */ native("WriteString", NATIVE_JIT_CALLABLE, 2, 1, (mem_write_string),
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_STRING, TYPE_INT>),
    /* 18 */ native("ReadBytes", NATIVE_JIT_CALLABLE | NATIVE_HEAP_RESULT, 1, 1, (mem_read_bytes),
        sig<TYPE_BLOCK, MASK_ADDRESS, TYPE_INT>),
    /* 19 */ native("WriteBytes", NATIVE_JIT_CALLABLE, 2, 1, (mem_write_bytes),
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_STRING, TYPE_INT>),
    /* 20 */ native("BitSet", NATIVE_JIT_CALLABLE, 2, 1, (mem_bit<BitOp::Set>),
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_ANY>),
    /* 21 */ native("BitClear", NATIVE_JIT_CALLABLE, 2, 1, (mem_bit<BitOp::Clear>),
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_ANY>),
    /* 22 */ native("BitToggle", NATIVE_JIT_CALLABLE, 2, 1, (mem_bit<BitOp::Toggle>),
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_ANY>),
    /* 23 */ native("BitTest", NATIVE_JIT_CALLABLE, 2, 1, (mem_bit<BitOp::Test>),
        sig<TYPE_INT, MASK_ADDRESS, TYPE_INT, TYPE_ANY>),
    /* 24 */ native("IsLittleEndian", NATIVE_PURE, 0, 0, (mem_is_little_endian),
        sig<TYPE_BOOL>),
    /* 25 */ native("Swap16", NATIVE_PURE, 1, 0, (mem_swap16),
        sig<TYPE_INT, TYPE_INT>),
    /* 26 */ native("Swap32", NATIVE_PURE, 1, 0, (mem_swap32),
        sig<TYPE_INT, TYPE_INT>),
    /* 27 */ native("Swap64", NATIVE_PURE, 1, 0, (mem_swap64),
        sig<TYPE_INT, TYPE_INT>),
    /* 28 */ native("Pin", 0, 2, 0, (mem_pin),
        sig<TYPE_NIL, TYPE_INT, TYPE_INT>),
    /* 29 */ native("Unpin", 0, 1, 0, (mem_unpin),
        sig<TYPE_NIL, TYPE_INT>),
    /* 30 */ native("Process", 0, 4, 0, (mem_process),
        sig<TYPE_BOOL, TYPE_INT, TYPE_INT, TYPE_INT, MASK_KERNEL>),
    /* 31 */ native("ProcessCallback", 0, 5, 0, (mem_process_callback),
        sig<TYPE_NIL, MASK_KERNEL, TYPE_INT, TYPE_INT, TYPE_INT, MASK_KERNEL>),
    /* 32 */ native("ProcessEvent", 0, 5, 0, (mem_process_event),
        sig<TYPE_NIL, MASK_KERNEL, TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT>),
    /* 33 */ native("Fill", NATIVE_JIT_CALLABLE, 3, 0, (mem_fill),
        sig<TYPE_NIL, MASK_ADDRESS, TYPE_INT, TYPE_INT>),
    /* 34 */ native("Move", NATIVE_JIT_CALLABLE, 3, 0, (mem_range<RangeOp::Move>),
        sig<TYPE_NIL, MASK_ADDRESS, MASK_ADDRESS, TYPE_INT>),
};

}  // namespace

NativeModule MODULE_MEMORY = native_module<MODULE_NUMBER_MEMORY, rows>("Memory");

}  // namespace tarvik
