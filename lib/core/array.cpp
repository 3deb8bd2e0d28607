// The Array module (module 2): arrays and typed arrays.
//
// The table at the end is the module's row of the built-in registry. Calls of natives carry
// the module and entry numbers in the bytecode, so the entry order must never change.
//
// Ownership: every slot below count of a plain array holds exactly one counted reference.
// Natives that call script code keep it that way at every call: elements handed to a
// callback carry a reference of the native's own, in-place changes are made only between
// calls, and sorting with a comparator works on a private copy that is written back
// afterwards.
#include "lib/core/array_sort.h"
#include "runtime/native_api.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <cmath>
#include <cstring>
#include <vector>

namespace tarvik {

namespace {

constexpr u32 M = MODULE_NUMBER_ARRAY;

// ---- Shared helpers -----------------------------------------------------------------------

inline u32 count_of(Value a) { return is_array(a) ? array_count(a) : 0; }
inline bool typed(Value a) { return is_typed_array(a); }

Value invalid_arguments() { return native_raise_code(ERR_INVALID_ARGUMENTS); }
Value type_mismatch() { return native_raise_code(ERR_TYPE_MISMATCH); }

// Element i as a new reference: a new float cell for a typed array, nil for an empty slot.
Value element(Value a, u32 i) {
    if (typed(a)) return new_float(typed_array_items(a)[i]);
    Value v = array_items(a)[i];
    if (v == 0) return nil_value();
    retain_value(v);
    return v;
}

// Appends v with a reference of the array's own; false when the array refused it (an error
// is raised).
bool push_copy(Value dst, Value v) {
    const u32 before = array_count(dst);
    array_push(dst, v, 1);
    return array_count(dst) > before;
}

// Appends element i of src to dst.
bool push_element(Value dst, Value src, u32 i) {
    if (typed(src)) return push_owned(dst, new_float(typed_array_items(src)[i]));
    return push_copy(dst, array_items(src)[i]);
}

Value fail(Value partial) {
    release_value(partial);
    return NULL_VALUE;
}

bool made(Value a) { return is_array(a) && !native_failed(); }

// The type bit the element check compares: 0x8 immediate int, 0x80 bool, 0x2 char, a cell's
// type (any array 0x40), 0x1 for no value.
u32 value_type_bit(Value v) {
    if (v == 0) return TYPE_NIL;
    const u32 t = value_type(v);
    return t;
}

// The element check of Append and InsertAt.
bool element_fits(Value a, Value v) {
    const HeapCell* c = as_cell(a);
    if (c->flags & CELL_TYPED) return is_int(v) || is_float(v);
    const u32 bits = c->type & 0xFFFF & ~u32(TYPE_ARRAY);
    if (bits == 0) return true;
    return (value_type_bit(v) & bits) != 0;
}

// A number's double for a typed array; false for anything else.
bool number_for_typed(Value v, f64* d) {
    if (!is_int(v) && !is_float(v)) return false;
    return number_as_f64(v, d);
}

// Resolves a [start, end) range against n: negatives count from the end once, then clamped.
void resolve_range(i64 n, i64& start, i64& end) {
    if (start < 0) start += n;
    if (end < 0) end += n;
    start = std::clamp<i64>(start, 0, n);
    end = std::clamp<i64>(end, 0, n);
}

// ---- Callbacks ----------------------------------------------------------------------------

// One callable called once per element. The route is chosen once: a native whose argument
// counts admit n arguments is called directly (when the native allows that route); every
// other callable goes through call_callback (compiled code when it has some, else a nested
// interpreter run).
struct Callback {
    Value fn;
    u32 n;
    NativeFn direct = nullptr;
    bool no_value = false;  // the last direct call returned no value (read as nil)

    std::optional<DirectCallbacks> direct_run;  // while natives are called directly

    Callback(Value f, u32 nargs, bool native_route) : fn(f), n(nargs) {
        if (!native_route || !is_cell_of(f, TYPE_BUILTIN)) return;
        const NativeEntry* e = as_cell(f);
        if (native_method_flags(e) & NATIVE_SIG_RECEIVER) return;
        const u32 req = native_required_args(e), opt = native_optional_args(e);
        if (opt == NATIVE_VARIADIC || (req <= n && n <= req + opt)) {
            direct = native_function(e);
            direct_run.emplace();
        }
    }

    // The owned result, or NULL_VALUE when the call failed (the error stays pending).
    Value call(Value* args) {
        no_value = false;
        if (direct != nullptr) {
            Value r = direct(args, n);
            no_value = r == NULL_VALUE;
            if (native_failed()) {
                if (r != NULL_VALUE) release_value(r);
                return NULL_VALUE;
            }
            return r != NULL_VALUE ? r : nil_value();
        }
        return call_callback(fn, args, n);
    }
    Value call1(Value a) {
        Value args[1] = {a};
        return call(args);
    }
    Value call2(Value a, Value b) {
        Value args[2] = {a, b};
        return call(args);
    }
    // Calls with element i of a (held by a reference of the caller's for the call). 0 means
    // the call failed. A step past the current count passes nil.
    Value call_element(Value a, u32 i, Value* element_out = nullptr) {
        Value e = i < count_of(a) ? element(a, i) : (typed(a) ? new_float(0.0) : nil_value());
        Value r = call1(e);
        if (element_out != nullptr && r != NULL_VALUE)
            *element_out = e;
        else
            release_value(e);
        return r;
    }
};

// The truth of a predicate call on element i; -1 when the call failed.
int predicate(Callback& cb, Value a, u32 i) {
    Value r = cb.call_element(a, i);
    if (r == NULL_VALUE) return -1;
    const bool t = value_truthy(r);
    release_value(r);
    return t ? 1 : 0;
}

// ---- Creating and sizing ------------------------------------------------------------------

Value array_create(Value* args, u32 argc) {
    Value count_arg = arg(args, argc, 0);
    const i64 n = value_to_int(count_arg);
    if (n < 0 || n > MAX_COLLECTION_ITEMS) return nil_value();
    i64 element = 0;
    if (argc > 1 && is_int(args[1])) element = int_of(args[1]);
    // The cell first, then its items: taking a cell may destroy a released array queued for
    // reuse, and the new items can then take that array's memory instead of fresh pages (each
    // fresh page costs a page fault on its first write, which for a large array made again and
    // again costs more than filling it).
    if (element == TYPE_FLOAT) {
        Value a = new_typed_array(0);
        if (!made(a) || !array_reserve(a, u32(n > 0 ? n : 1)) || native_failed()) return fail(a);
        as_cell(a)->count = u32(n);  // new storage is zeroed: 0.0
        return a;
    }
    Value a = new_array(0);
    if (!made(a) || (n > 0 && !array_reserve(a, u32(n))) || native_failed()) return fail(a);
    Value fill = nil_value();
    u32 type = TYPE_ARRAY;
    switch (element) {
    case TYPE_CHAR: fill = make_char(0); type |= TYPE_CHAR; break;
    case TYPE_INT: fill = make_immediate_int(0); type |= TYPE_INT; break;
    case TYPE_STRING: fill = new_string(""); type |= TYPE_STRING; break;
    case TYPE_BOOL: fill = FALSE_VALUE; type |= TYPE_BOOL; break;
    default: break;
    }
    Value* items = array_items(a);
    if (is_counted(fill)) {
        for (i64 i = 0; i < n; i++) {
            retain_value(fill);
            items[i] = fill;
        }
    } else {
        std::fill_n(items, n, fill);  // an immediate or a static cell: one store per item
    }
    release_value(fill);
    as_cell(a)->count = u32(n);
    as_cell(a)->type = type;
    return a;
}

Value array_reserve_native(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    const i64 n = arg_int(args, argc, 1);
    if (n < 0 || !is_array(a)) return nil_value();
    const u32 want = u32(std::min<i64>(n, MAX_COLLECTION_ITEMS));
    if (!array_reserve(a, want)) return nil_value();
    if (!typed(a)) {
        const u32 upto = std::min(array_capacity(a), want);
        Value* items = array_items(a);
        for (u32 i = 0; i < upto; i++)
            if (items[i] == 0) items[i] = nil_value();
    }
    return make_bool(true);
}

Value array_shrink_to_fit(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return make_bool(true);
    HeapCell* c = as_cell(a);
    const u32 n = c->count;
    if (array_capacity(c) == n) return make_bool(true);
    const u64 size = typed(a) ? sizeof(f64) : sizeof(Value);
    if (n == 0) {
        counted_free(reinterpret_cast<void*>(c->payload));
        c->payload = 0;
        c->word = (c->word & ~u64(0xFFFFFFFF));
        return make_bool(true);
    }
    const u64 before = heap_allocated_total;
    void* p = counted_realloc(reinterpret_cast<void*>(c->payload), i64(n * size));
    if (heap_allocated_total == before) return NULL_VALUE;  // error 8 raised, items kept
    c->payload = reinterpret_cast<u64>(p);
    c->word = (c->word & ~u64(0xFFFFFFFF)) | n;
    return make_bool(true);
}

Value array_capacity_native(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    return new_int(is_array(a) ? array_capacity(a) : 0);
}

// ---- Adding, removing, overwriting --------------------------------------------------------

Value array_append(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    Value v = argc > 1 ? args[1] : nil_value();
    if (!is_array(a)) return nil_value();
    if (!element_fits(a, v)) return type_mismatch();
    array_push(a, v, 1);
    if (native_failed()) return NULL_VALUE;
    return retained(a);
}

// Inserts v at index (0 .. count); false (nothing changed) when refused. Raises 22 for a
// value the element type refuses.
bool insert_at(Value a, i64 index, Value v, bool* raised) {
    *raised = false;
    HeapCell* c = as_cell(a);
    if (index < 0 || index > i64(c->count)) return false;
    if (!element_fits(a, v)) {
        type_mismatch();
        *raised = true;
        return false;
    }
    if (c->count >= MAX_COLLECTION_ITEMS) return false;
    if (c->count >= array_capacity(c)) {
        const u32 cap = array_capacity(c);
        const u64 grown = std::min<u64>(cap < 8 ? 8 : u64(cap) * 2, MAX_COLLECTION_ITEMS);
        if (!array_reserve(a, u32(grown)) || array_capacity(a) <= c->count) return false;
    }
    const u32 n = c->count;
    if (typed(a)) {
        f64 d = 0;
        number_as_f64(v, &d);
        f64* items = typed_array_items(a);
        memmove(items + index + 1, items + index, (n - u64(index)) * sizeof(f64));
        items[index] = d;
    } else {
        Value stored = is_boxed_scalar(v) ? copy_boxed_scalar(v) : (retain_value(v), v);
        Value* items = array_items(a);
        memmove(items + index + 1, items + index, (n - u64(index)) * sizeof(Value));
        items[index] = stored;
    }
    c->count = n + 1;
    return true;
}

Value array_insert_at(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return nil_value();
    bool raised = false;
    if (!insert_at(a, arg_int(args, argc, 1), arg(args, argc, 2), &raised)) return raised ? NULL_VALUE : nil_value();
    return retained(a);
}

Value array_remove_at(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    const i64 index = arg_int(args, argc, 1);
    if (!is_array(a) || index < 0 || index >= i64(array_count(a))) return nil_value();
    HeapCell* c = as_cell(a);
    const u32 n = c->count;
    if (typed(a)) {
        f64* items = typed_array_items(a);
        memmove(items + index, items + index + 1, (n - u64(index) - 1) * sizeof(f64));
        items[n - 1] = 0;
        c->count = n - 1;
    } else {
        Value* items = array_items(a);
        Value old = items[index];
        memmove(items + index, items + index + 1, (n - u64(index) - 1) * sizeof(Value));
        items[n - 1] = 0;
        c->count = n - 1;
        release_value(old);  // after the array no longer holds it
    }
    return make_bool(true);
}

Value array_clear(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return make_bool(true);
    HeapCell* c = as_cell(a);
    const u32 n = c->count;
    c->count = 0;
    if (typed(a)) {
        memset(typed_array_items(a), 0, n * sizeof(f64));
    } else {
        Value* items = array_items(a);
        for (u32 i = 0; i < n; i++) {
            Value old = items[i];
            items[i] = 0;
            release_value(old);
        }
    }
    return make_bool(true);
}

Value array_swap(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    const i64 i = arg_int(args, argc, 1), j = arg_int(args, argc, 2);
    const i64 n = count_of(a);
    if (!is_array(a) || i < 0 || j < 0 || i >= n || j >= n) return nil_value();
    if (typed(a))
        std::swap(typed_array_items(a)[i], typed_array_items(a)[j]);
    else
        std::swap(array_items(a)[i], array_items(a)[j]);
    return retained(a);
}

Value array_fill(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    Value v = argc > 1 ? args[1] : nil_value();
    if (!is_array(a)) return nil_value();
    const i64 n = array_count(a);
    i64 start = argc > 2 ? value_to_int(args[2]) : 0;
    i64 end = argc > 3 ? value_to_int(args[3]) : n;
    resolve_range(n, start, end);
    if (typed(a)) {
        f64 d = 0;
        if (!number_for_typed(v, &d)) return type_mismatch();
        for (i64 i = start; i < end; i++) typed_array_items(a)[i] = d;
        return retained(a);
    }
    for (i64 i = start; i < end && i < i64(array_count(a)); i++) {
        Value stored = is_boxed_scalar(v) ? copy_boxed_scalar(v) : (retain_value(v), v);
        Value old = array_items(a)[i];
        array_items(a)[i] = stored;
        release_value(old);
    }
    return retained(a);
}

// ---- Copying and slicing ------------------------------------------------------------------

// The elements [start, start + n) of a as a new array of the source's kind.
Value copy_range(Value a, u32 start, u32 n) {
    if (typed(a)) {
        Value out = new_typed_array(i32(n > 0 ? n : 1));
        if (!made(out)) return fail(out);
        memcpy(typed_array_items(out), typed_array_items(a) + start, u64(n) * sizeof(f64));
        as_cell(out)->count = n;
        return out;
    }
    Value out = new_array(i32(n));
    if (!made(out)) return fail(out);
    for (u32 i = 0; i < n; i++)
        if (!push_copy(out, array_items(a)[start + i])) return fail(out);
    return out;
}

Value array_clone(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return nil_value();
    Value out = copy_range(a, 0, array_count(a));
    if (out != NULL_VALUE && !typed(a)) as_cell(out)->type = as_cell(a)->type;
    return out;
}

Value array_subset(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    Value len_arg = arg(args, argc, 2);
    const u32 t = value_type(len_arg);
    if (is_nil(len_arg) || !(t & (TYPE_INT | TYPE_FLOAT | TYPE_CHAR | TYPE_BOOL))) return nil_value();
    const i64 start = arg_int(args, argc, 1), length = value_to_int(len_arg);
    const i64 n = count_of(a);
    if (start < 0 || length < 1 || start >= n || length > n - start || length > MAX_COLLECTION_ITEMS) return nil_value();
    return copy_range(a, u32(start), u32(length));
}

Value array_slice(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    const i64 n = count_of(a);
    i64 start = arg_int(args, argc, 1);
    i64 end = argc > 2 ? value_to_int(args[2]) : n;
    resolve_range(n, start, end);
    if (!is_array(a)) return new_array(0);
    return copy_range(a, u32(start), end > start ? u32(end - start) : 0);
}

Value array_take(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    const i64 n = std::min<i64>(std::max<i64>(arg_int(args, argc, 1), 0), count_of(a));
    if (!is_array(a)) return new_array(0);
    Value out = copy_range(a, 0, u32(n));
    return out;
}

Value array_skip(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    const i64 from = std::max<i64>(arg_int(args, argc, 1), 0);
    const i64 n = count_of(a);
    if (!is_array(a)) return new_array(8);
    if (from >= n) return typed(a) ? new_typed_array(1) : new_array(8);
    return copy_range(a, u32(from), u32(n - from));
}

Value array_chunk(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    const i64 size = arg_int(args, argc, 1);
    if (!is_array(a) || size < 1) return invalid_arguments();
    const u64 n = array_count(a);
    const u64 chunks = (n + u64(size) - 1) / u64(size);
    Value out = new_array(i32(chunks));
    if (!made(out)) return fail(out);
    for (u64 start = 0; start < n; start += u64(size)) {
        const u64 len = std::min<u64>(u64(size), n - start);
        Value chunk = copy_range(a, u32(start), u32(len));
        if (chunk == NULL_VALUE || !push_owned(out, chunk)) return fail(out);
    }
    return out;
}

Value array_concat(Value* args, u32 argc) {
    Value a = arg(args, argc, 0), b = arg(args, argc, 1);
    const u64 na = count_of(a), nb = count_of(b);
    if (na + nb > MAX_COLLECTION_ITEMS) return nil_value();
    if (typed(a) && typed(b)) {
        Value out = new_typed_array(i32(na + nb > 0 ? na + nb : 1));
        if (!made(out)) return fail(out);
        memcpy(typed_array_items(out), typed_array_items(a), na * sizeof(f64));
        memcpy(typed_array_items(out) + na, typed_array_items(b), nb * sizeof(f64));
        as_cell(out)->count = u32(na + nb);
        return out;
    }
    Value out = new_array(i32(na + nb));
    if (!made(out)) return fail(out);
    for (u32 i = 0; i < na; i++)
        if (!push_element(out, a, i)) return fail(out);
    for (u32 i = 0; i < nb; i++)
        if (!push_element(out, b, i)) return fail(out);
    return out;
}

Value array_flatten(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    const u32 n = count_of(a);
    Value out = new_array(i32(n));
    if (!made(out)) return fail(out);
    for (u32 i = 0; i < n; i++) {
        if (typed(a)) {
            if (!push_element(out, a, i)) return fail(out);
            continue;
        }
        Value item = array_items(a)[i];
        if (is_array(item)) {
            for (u32 j = 0; j < array_count(item); j++)
                if (!push_element(out, item, j)) return fail(out);
        } else if (!push_copy(out, item)) {
            return fail(out);
        }
    }
    return out;
}

Value array_zip(Value* args, u32 argc) {
    Value a = arg(args, argc, 0), b = arg(args, argc, 1);
    const u32 n = std::min(count_of(a), count_of(b));
    Value out = new_array(i32(n));
    if (!made(out)) return fail(out);
    for (u32 i = 0; i < n; i++) {
        Value pair = new_array(2);
        if (!made(pair) || !push_element(pair, a, i) || !push_element(pair, b, i) || !push_owned(out, pair)) {
            release_value(pair);
            return fail(out);
        }
    }
    return out;
}

// ---- Reading ------------------------------------------------------------------------------

Value array_first(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (count_of(a) == 0) return nil_value();
    return element(a, 0);
}

Value array_last(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    const u32 n = count_of(a);
    if (n == 0) return nil_value();
    return element(a, n - 1);
}

i64 index_of(Value a, Value v) {
    const u32 n = count_of(a);
    if (n == 0) return -1;
    if (typed(a)) {
        if (!is_float(v)) return -1;
        const f64 d = float_of(v);
        const f64* items = typed_array_items(a);
        for (u32 i = 0; i < n; i++)
            if (items[i] == d) return i;
        return -1;
    }
    for (u32 i = 0; i < array_count(a); i++) {
        Value item = array_items(a)[i];
        if (values_equal(item == 0 ? nil_value() : item, v)) return i;
    }
    return -1;
}

Value array_contains(Value* args, u32 argc) {
    return make_bool(index_of(arg(args, argc, 0), arg(args, argc, 1)) >= 0);
}

Value array_index_of(Value* args, u32 argc) { return new_int(index_of(arg(args, argc, 0), arg(args, argc, 1))); }

Value array_sequence_equal(Value* args, u32 argc) {
    Value a = arg(args, argc, 0), b = arg(args, argc, 1);
    const u32 n = count_of(a);
    if (n != count_of(b)) return make_bool(false);
    if (typed(a) && typed(b)) {
        for (u32 i = 0; i < n; i++)
            if (!(typed_array_items(a)[i] == typed_array_items(b)[i])) return make_bool(false);
        return make_bool(true);
    }
    for (u32 i = 0; i < n && i < count_of(a) && i < count_of(b); i++) {
        Value x = element(a, i), y = element(b, i);
        const bool eq = values_equal(x, y);
        release_value(x);
        release_value(y);
        if (!eq) return make_bool(false);
    }
    return make_bool(true);
}

Value array_average(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    const u32 n = count_of(a);
    if (n == 0) return nil_value();
    f64 sum = 0;
    if (typed(a)) {
        for (u32 i = 0; i < n; i++) sum += typed_array_items(a)[i];
    } else {
        for (u32 i = 0; i < n; i++) {
            Value item = array_items(a)[i];
            if (!is_int(item) && !is_float(item)) return nil_value();
            sum += value_to_float(item);
        }
    }
    return new_float(sum / n);
}

Value array_is_all_int(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return make_bool(false);
    if (typed(a)) return make_bool(array_count(a) == 0);
    for (u32 i = 0; i < array_count(a); i++)
        if (!is_int(array_items(a)[i])) return make_bool(false);
    return make_bool(true);
}

Value array_is_all_float(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return make_bool(false);
    if (typed(a)) return make_bool(true);
    for (u32 i = 0; i < array_count(a); i++)
        if (!is_float(array_items(a)[i])) return make_bool(false);
    return make_bool(true);
}

// ---- Reordering in place ------------------------------------------------------------------

Value array_reverse(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return nil_value();
    const u32 n = array_count(a);
    if (typed(a))
        std::reverse(typed_array_items(a), typed_array_items(a) + n);
    else
        std::reverse(array_items(a), array_items(a) + n);
    return retained(a);
}

// A uniform 32-bit random number from the system; false when the system refuses.
bool random_u32(u32* out) {
    u8* p = reinterpret_cast<u8*>(out);
    size_t got = 0;
    while (got < sizeof *out) {
        const ssize_t r = getrandom(p + got, sizeof *out - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += size_t(r);
    }
    return true;
}

Value array_shuffle(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return nil_value();
    const u32 n = array_count(a);
    for (u32 i = n; i >= 2; i--) {
        const u32 threshold = (0u - i) % i;
        u32 r = 0;
        do {
            if (!random_u32(&r)) return native_raise_code(ERR_RUNTIME);
        } while (r < threshold);
        const u32 j = r % i;
        if (typed(a))
            std::swap(typed_array_items(a)[i - 1], typed_array_items(a)[j]);
        else
            std::swap(array_items(a)[i - 1], array_items(a)[j]);
    }
    return retained(a);
}

// ---- Element-wise callback natives --------------------------------------------------------

Value array_for_each(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    Callback cb(arg(args, argc, 1), 1, !typed(a));
    for (u32 i = 0; i < count_of(a); i++) {
        Value r = cb.call_element(a, i);
        if (r == NULL_VALUE) return NULL_VALUE;
        release_value(r);
    }
    return retained(a);
}

Value process(Value* args, u32 argc, bool with_index) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    Callback cb(arg(args, argc, 1), with_index ? 2 : 1, !typed(a) && !with_index);
    for (u32 i = 0; i < count_of(a); i++) {
        Value e = element(a, i);
        Value r = with_index ? cb.call2(e, make_immediate_int(i)) : cb.call1(e);
        release_value(e);
        if (r == NULL_VALUE) return NULL_VALUE;
        if (i >= count_of(a)) {  // the callback shrank the array
            release_value(r);
            continue;
        }
        if (typed(a)) {
            f64 d = 0;
            const bool ok = number_for_typed(r, &d);
            release_value(r);
            if (!ok) return type_mismatch();
            typed_array_items(a)[i] = d;
        } else {
            Value old = array_items(a)[i];
            array_items(a)[i] = r;
            release_value(old);
        }
    }
    return retained(a);
}

Value array_process(Value* args, u32 argc) { return process(args, argc, false); }
Value array_process_idx(Value* args, u32 argc) { return process(args, argc, true); }

// Turns a typed partial result into a plain one: each double becomes a float cell.
bool untype(Value out) {
    HeapCell* c = as_cell(out);
    const u32 n = c->count;
    Value* items = static_cast<Value*>(counted_calloc_array(n > 0 ? n : 1, sizeof(Value)));
    if (items == nullptr) return false;
    const f64* doubles = typed_array_items(out);
    for (u32 i = 0; i < n; i++) items[i] = new_float(doubles[i]);
    counted_free(reinterpret_cast<void*>(c->payload));
    c->payload = reinterpret_cast<u64>(items);
    c->flags &= ~u32(CELL_TYPED);
    c->type = TYPE_ARRAY;
    c->word = (c->word & ~u64(0xFFFFFFFF)) | (n > 0 ? n : 1);
    return true;
}

Value array_select(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    const bool source_typed = typed(a);
    Callback cb(arg(args, argc, 1), 1, !source_typed);
    Value out = source_typed ? new_typed_array(1) : new_array(i32(array_count(a)));
    if (!made(out)) return fail(out);
    for (u32 i = 0; i < count_of(a); i++) {
        Value r = cb.call_element(a, i);
        if (r == NULL_VALUE) return fail(out);
        if (typed(out) && !is_int(r) && !is_float(r) && !untype(out)) {
            release_value(r);
            return fail(out);
        }
        if (!push_owned(out, r)) return fail(out);
    }
    return out;
}

Value array_where(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    Callback cb(arg(args, argc, 1), 1, !typed(a));
    Value out = typed(a) ? new_typed_array(1) : new_array(i32(array_count(a) / 2));
    if (!made(out)) return fail(out);
    for (u32 i = 0; i < count_of(a); i++) {
        Value e = NULL_VALUE;
        Value r = cb.call_element(a, i, &e);
        if (r == NULL_VALUE) return fail(out);
        const bool keep = value_truthy(r);
        release_value(r);
        const bool ok = !keep || (typed(out) ? push_owned(out, retained(e)) : push_copy(out, e));
        release_value(e);
        if (!ok) return fail(out);
    }
    return out;
}

Value reduce(Value* args, u32 argc, bool from_right) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    Callback cb(arg(args, argc, 1), 2, !from_right);
    const bool has_initial = argc > 2;
    const u32 n = array_count(a);
    Value acc;
    i64 i, step = from_right ? -1 : 1;
    if (has_initial) {
        acc = retained(args[2] == 0 ? nil_value() : args[2]);
        i = from_right ? i64(n) - 1 : 0;
    } else {
        if (n == 0) return nil_value();
        acc = element(a, from_right ? n - 1 : 0);
        i = from_right ? i64(n) - 2 : 1;
    }
    for (; i >= 0 && i < i64(count_of(a)); i += step) {
        Value e = element(a, u32(i));
        Value r = cb.call2(acc, e);
        release_value(e);
        release_value(acc);
        if (r == NULL_VALUE) return NULL_VALUE;
        acc = r;
    }
    return acc;
}

Value array_reduce(Value* args, u32 argc) { return reduce(args, argc, false); }
Value array_reduce_right(Value* args, u32 argc) { return reduce(args, argc, true); }

Value any_all(Value* args, u32 argc, bool any) {
    Value a = arg(args, argc, 0);
    Callback cb(arg(args, argc, 1), 1, !typed(a));
    for (u32 i = 0; i < count_of(a); i++) {
        const int t = predicate(cb, a, i);
        if (t < 0) return NULL_VALUE;
        if (any && t == 1) return make_bool(true);
        if (!any && t == 0) return make_bool(false);
    }
    return make_bool(!any);
}

Value array_any(Value* args, u32 argc) { return any_all(args, argc, true); }
Value array_all(Value* args, u32 argc) { return any_all(args, argc, false); }

Value array_count_native(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    Callback cb(arg(args, argc, 1), 1, false);
    i64 count = 0;
    for (u32 i = 0; i < count_of(a); i++) {
        const int t = predicate(cb, a, i);
        if (t < 0) return NULL_VALUE;
        count += t;
    }
    return new_int(count);
}

// Every predicate is decided first, while the array stays untouched; only then are the
// chosen elements removed. A failed call leaves the array as it was.
Value array_remove_if(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    Callback cb(arg(args, argc, 1), 1, false);
    std::vector<u8> remove;
    for (u32 i = 0; i < count_of(a); i++) {
        const int t = predicate(cb, a, i);
        if (t < 0) return NULL_VALUE;
        remove.push_back(u8(t));
    }
    const u32 n = array_count(a);
    u32 w = 0;
    i64 removed = 0;
    for (u32 i = 0; i < n; i++) {
        const bool drop = i < remove.size() && remove[i];
        if (typed(a)) {
            if (!drop) typed_array_items(a)[w++] = typed_array_items(a)[i];
        } else if (drop) {
            Value old = array_items(a)[i];
            array_items(a)[i] = 0;
            release_value(old);
        } else {
            Value keep = array_items(a)[i];
            array_items(a)[i] = 0;
            array_items(a)[w++] = keep;
        }
        if (drop) removed++;
    }
    as_cell(a)->count = w;
    return new_int(removed);
}

Value array_flat_map(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    Callback cb(arg(args, argc, 1), 1, !typed(a));
    Value out = new_array(i32(array_count(a)));
    if (!made(out)) return fail(out);
    for (u32 i = 0; i < count_of(a); i++) {
        Value r = cb.call_element(a, i);
        if (r == NULL_VALUE) return fail(out);
        if (cb.no_value) continue;  // a native callback that gave nothing adds nothing
        if (is_array(r)) {
            for (u32 j = 0; j < array_count(r); j++) {
                if (!push_element(out, r, j)) {
                    release_value(r);
                    return fail(out);
                }
            }
            release_value(r);
        } else if (!push_owned(out, r)) {
            return fail(out);
        }
    }
    return out;
}

// The index found by a search, -1 when none, -2 when a call failed.
i64 search(Value* args, u32 argc, bool from_last) {
    Value a = arg(args, argc, 0);
    Callback cb(arg(args, argc, 1), 1, false);
    const u32 n = count_of(a);
    for (u32 k = 0; k < n; k++) {
        const u32 i = from_last ? n - 1 - k : k;
        const int t = predicate(cb, a, i);
        if (t < 0) return -2;
        if (t == 1) return i;
    }
    return -1;
}

Value find(Value* args, u32 argc, bool from_last) {
    const i64 i = search(args, argc, from_last);
    if (i == -2) return NULL_VALUE;
    Value a = arg(args, argc, 0);
    if (i < 0 || i >= i64(count_of(a))) return nil_value();
    return element(a, u32(i));
}

Value find_index(Value* args, u32 argc, bool from_last) {
    const i64 i = search(args, argc, from_last);
    if (i == -2) return NULL_VALUE;
    return new_int(i);
}

Value array_find(Value* args, u32 argc) { return find(args, argc, false); }
Value array_find_last(Value* args, u32 argc) { return find(args, argc, true); }
Value array_find_index(Value* args, u32 argc) { return find_index(args, argc, false); }
Value array_find_last_index(Value* args, u32 argc) { return find_index(args, argc, true); }

// ---- Ordering -----------------------------------------------------------------------------

// The bottom-up merge sort with a script comparator (truthy: a may stand before b). Items
// are moved, never copied or released. False when a call failed; the merge in progress then
// completes without further calls and later merges are skipped.
bool merge_sort_with_callback(Value* items, u32 n, Callback& cb, Value* scratch) {
    bool failed = false;
    auto before = [&](Value x, Value y) -> bool {
        if (failed) return true;
        Value r = cb.call2(x, y);
        if (r == NULL_VALUE) {
            failed = true;
            return true;
        }
        const bool t = value_truthy(r);
        release_value(r);
        return t;
    };
    for (u64 w = 1; w < n; w *= 2) {
        for (u64 left = 0; left < n; left += 2 * w) {
            const u64 mid = std::min<u64>(left + w, n), right = std::min<u64>(left + 2 * w, n);
            if (mid >= right || failed) continue;
            if (before(items[mid - 1], items[mid])) continue;  // already in order (or failed)
            u64 i = left, j = mid, k = left;
            while (i < mid && j < right) scratch[k++] = before(items[i], items[j]) ? items[i++] : items[j++];
            while (i < mid) scratch[k++] = items[i++];
            while (j < right) scratch[k++] = items[j++];
            memcpy(items + left, scratch + left, (right - left) * sizeof(Value));
        }
    }
    return !failed;
}

Value sort_with_comparator(Value a, Value comparator) {
    const u32 n = array_count(a);
    const bool was_typed = typed(a);
    // A private copy with references of its own: the comparator may change the array.
    Value* copy = static_cast<Value*>(counted_calloc_array(n, sizeof(Value)));
    if (copy == nullptr) return NULL_VALUE;
    Value* scratch = static_cast<Value*>(counted_calloc_array(n, sizeof(Value)));
    if (scratch == nullptr) {
        counted_free(copy);
        return NULL_VALUE;
    }
    for (u32 i = 0; i < n; i++) copy[i] = element(a, i);
    Callback cb(comparator, 2, false);
    const bool ok = merge_sort_with_callback(copy, n, cb, scratch);
    counted_free(scratch);
    // Written back only when the array still has the same number of items (a comparator that
    // grew or shrank it leaves it as it made it).
    if (array_count(a) == n && typed(a) == was_typed && (ok || !was_typed)) {
        for (u32 i = 0; i < n; i++) {
            if (was_typed) {
                typed_array_items(a)[i] = float_of(copy[i]);
                release_value(copy[i]);
            } else {
                Value old = array_items(a)[i];
                array_items(a)[i] = copy[i];
                release_value(old);
            }
        }
    } else {
        for (u32 i = 0; i < n; i++) release_value(copy[i]);
    }
    counted_free(copy);
    if (!ok) return NULL_VALUE;
    return retained(a);
}

Value array_sort(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    const u32 n = count_of(a);
    if (n < 2) return is_array(a) ? retained(a) : nil_value();
    if (argc > 1 && args[1] != 0 && !is_nil(args[1])) return sort_with_comparator(a, args[1]);
    if (typed(a)) {
        sort_floats(typed_array_items(a), n);
    } else if (!sort_values(array_items(a), n)) {
        return NULL_VALUE;
    }
    return retained(a);
}

struct KeyPair {
    Value element;
    Value key;
};

Value array_sort_by(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    Callback cb(arg(args, argc, 1), 1, !typed(a));
    const u32 n = array_count(a);
    std::vector<KeyPair> pairs;
    pairs.reserve(n);
    auto release_pairs = [&]() {
        for (KeyPair& p : pairs) {
            release_value(p.element);
            release_value(p.key);
        }
    };
    for (u32 i = 0; i < n; i++) {
        Value e = NULL_VALUE;
        Value k = cb.call_element(a, i, &e);
        if (k == NULL_VALUE) {
            release_pairs();
            return NULL_VALUE;
        }
        pairs.push_back({e, k});
    }
    std::vector<KeyPair> scratch(n);
    merge_sort_by(pairs.data(), n, scratch.data(),
                  [](const KeyPair& x, const KeyPair& y) { return sort_compare_values(x.key, y.key) < 0; });
    if (typed(a)) {
        if (array_count(a) < n && !array_reserve(a, n)) {
            release_pairs();
            return NULL_VALUE;
        }
        for (u32 i = 0; i < n; i++) typed_array_items(a)[i] = float_of(pairs[i].element);
        as_cell(a)->count = n;
        release_pairs();
        return retained(a);
    }
    if (!array_reserve(a, n) || array_capacity(a) < n) {
        release_pairs();
        return NULL_VALUE;
    }
    const u32 old_count = array_count(a);
    Value* items = array_items(a);
    for (u32 i = 0; i < old_count; i++) {
        Value old = items[i];
        items[i] = 0;
        release_value(old);
    }
    items = array_items(a);
    for (u32 i = 0; i < n; i++) {
        items[i] = pairs[i].element;
        release_value(pairs[i].key);
    }
    as_cell(a)->count = n;
    return retained(a);
}

// less(x, y) through a comparator; false once a call failed.
struct Less {
    Callback* cb;
    bool failed = false;
    bool operator()(Value x, Value y) {
        if (failed || native_failed()) return false;
        Value r = cb->call2(x, y);
        if (r == NULL_VALUE) {
            failed = true;
            return false;
        }
        const bool t = value_truthy(r);
        release_value(r);
        return t;
    }
};

Value array_binary_search(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    Value v = arg(args, argc, 1);
    const bool with_comparator = argc > 2 && args[2] != 0 && !is_nil(args[2]);
    const u32 n = count_of(a);
    f64 d = 0;
    if (typed(a) && !with_comparator && !number_for_typed(v, &d)) return invalid_arguments();
    u64 lo = 0, hi = n;
    if (with_comparator) {
        Callback cb(args[2], 2, false);
        Less less{&cb};
        while (lo < hi && lo < count_of(a)) {
            const u64 mid = lo + (hi - lo) / 2;
            if (mid >= count_of(a)) break;
            Value e = element(a, u32(mid));
            const bool lt = less(e, v);
            release_value(e);
            if (lt)
                lo = mid + 1;
            else
                hi = mid;
        }
        bool found = false;
        if (lo < count_of(a)) {
            Value e = element(a, u32(lo));
            found = !less(v, e);
            release_value(e);
        }
        if (less.failed || native_failed()) return NULL_VALUE;
        return new_int(lo < n && found ? i64(lo) : -i64(lo) - 1);
    }
    while (lo < hi) {
        const u64 mid = lo + (hi - lo) / 2;
        const bool lt = typed(a) ? d > typed_array_items(a)[mid] : sort_compare_values(array_items(a)[mid], v) < 0;
        if (lt)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == n) return new_int(-i64(lo) - 1);
    bool equal;
    if (typed(a)) {
        const f64 e = typed_array_items(a)[lo];
        equal = !(e < d) && !(e > d) && !std::isnan(e) && !std::isnan(d);
    } else {
        equal = sort_compare_values(array_items(a)[lo], v) == 0;
    }
    return new_int(equal ? i64(lo) : -i64(lo) - 1);
}

Value array_sorted_insert(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    Value v = arg(args, argc, 1);
    if (!is_array(a)) return nil_value();
    const bool with_comparator = argc > 2 && args[2] != 0 && !is_nil(args[2]);
    f64 d = 0;
    if (typed(a) && !with_comparator && !number_for_typed(v, &d)) return type_mismatch();
    u64 lo = 0, hi = array_count(a);
    if (with_comparator) {
        Callback cb(args[2], 2, false);
        Less less{&cb};
        while (lo < hi) {
            const u64 mid = lo + (hi - lo) / 2;
            if (mid >= count_of(a)) break;
            Value e = element(a, u32(mid));
            const bool lt = less(v, e);
            release_value(e);
            if (lt)
                hi = mid;
            else
                lo = mid + 1;
        }
        if (less.failed || native_failed()) return NULL_VALUE;
    } else {
        while (lo < hi) {
            const u64 mid = lo + (hi - lo) / 2;
            const bool lt = typed(a) ? !(d >= typed_array_items(a)[mid]) : sort_compare_values(v, array_items(a)[mid]) < 0;
            if (lt)
                hi = mid;
            else
                lo = mid + 1;
        }
    }
    bool raised = false;
    if (!insert_at(a, i64(lo), v, &raised)) return raised ? NULL_VALUE : nil_value();
    return new_int(i64(lo));
}

// The first element whose key is lowest (sign -1) or highest (sign 1).
Value extreme_by(Value* args, u32 argc, int sign) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    if (array_count(a) == 0) return nil_value();
    Callback cb(arg(args, argc, 1), 1, !typed(a));
    Value best = NULL_VALUE;
    Value best_key = cb.call_element(a, 0, &best);
    if (best_key == NULL_VALUE) return NULL_VALUE;
    for (u32 i = 1; i < count_of(a); i++) {
        Value e = NULL_VALUE;
        Value k = cb.call_element(a, i, &e);
        if (k == NULL_VALUE) {
            release_value(best);
            release_value(best_key);
            return NULL_VALUE;
        }
        if (sort_compare_values(k, best_key) * sign > 0) {
            release_value(best);
            release_value(best_key);
            best = e;
            best_key = k;
        } else {
            release_value(e);
            release_value(k);
        }
    }
    release_value(best_key);
    return best;
}

Value array_min_by(Value* args, u32 argc) { return extreme_by(args, argc, -1); }
Value array_max_by(Value* args, u32 argc) { return extreme_by(args, argc, 1); }

// ---- Keys ---------------------------------------------------------------------------------

// The key text of a value as a new string.
Value key_string(Value v) {
    char buffer[64];
    if (v == NULL_VALUE) return new_string("");
    return new_string(value_to_cstring(v == 0 ? nil_value() : v, buffer, sizeof buffer));
}

// The Distinct key text of an item; false for items that have none.
bool distinct_key(Value v, char* buffer, u64 size) {
    if (v == 0) return false;
    if (is_nil(v)) {
        snprintf(buffer, size, "n");
        return true;
    }
    switch (value_tag(v)) {
    case TAG_INT: snprintf(buffer, size, "i%lld", static_cast<long long>(immediate_int(v))); return true;
    case TAG_CHAR: snprintf(buffer, size, "c%lld", static_cast<long long>(immediate_char(v))); return true;
    case TAG_BOOL: snprintf(buffer, size, "b%d", immediate_bool(v) ? 1 : 0); return true;
    default: break;
    }
    switch (as_cell(v)->type) {
    case TYPE_INT: snprintf(buffer, size, "i%lld", static_cast<long long>(as_cell(v)->word)); return true;
    case TYPE_CHAR: snprintf(buffer, size, "c%lld", static_cast<long long>(as_cell(v)->word)); return true;
    case TYPE_BOOL: snprintf(buffer, size, "b%d", as_cell(v)->word ? 1 : 0); return true;
    default: return false;
    }
}

Value array_distinct(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    const u32 n = count_of(a);
    if (typed(a)) {
        Value out = new_typed_array(i32(n > 0 ? n : 1));
        if (!made(out)) return fail(out);
        f64* kept = typed_array_items(out);
        u32 k = 0;
        for (u32 i = 0; i < n; i++) {
            const f64 d = typed_array_items(a)[i];
            bool seen = false;
            for (u32 j = 0; j < k && !seen; j++) seen = kept[j] == d;
            if (!seen) kept[k++] = d;
        }
        as_cell(out)->count = k;
        return out;
    }
    Value out = new_array(8);
    if (!made(out)) return fail(out);
    bool pairwise = false;
    for (u32 i = 0; i < n && !pairwise; i++) {
        Value v = array_items(a)[i];
        if (is_ptr(v) && !is_nil(v) && !is_string(v) && !is_int(v) && !is_cell_of(v, TYPE_CHAR) &&
            !is_cell_of(v, TYPE_BOOL))
            pairwise = true;
    }
    if (pairwise) {
        for (u32 i = 0; i < n; i++) {
            Value v = array_items(a)[i];
            Value vv = v == 0 ? nil_value() : v;
            bool seen = false;
            for (u32 j = 0; j < array_count(out) && !seen; j++) seen = values_equal(array_items(out)[j], vv);
            if (!seen && !push_copy(out, vv)) return fail(out);
        }
        return out;
    }
    Value keys = new_object();
    if (is_nil(keys)) return fail(out);
    ObjectTable* table = object_table_of(keys);
    std::string text;
    for (u32 i = 0; i < n; i++) {
        Value v = array_items(a)[i];
        u64 hash = 0;
        Value key = 0;
        if (is_string(v)) {
            text.assign("s");
            text.append(string_chars(v));
        } else {
            char buffer[32];
            if (distinct_key(v, buffer, sizeof buffer)) text.assign(buffer);
            else text.clear();
        }
        if (v != 0) {
            key = new_string(text.c_str());
            hash = name_key(key);
        }
        if (object_table_find(table, hash) != nullptr) {
            release_value(key);
            continue;
        }
        object_table_set(table, key, hash, TRUE_VALUE, 1);
        if (!push_copy(out, v == 0 ? nil_value() : v)) {
            release_value(keys);
            return fail(out);
        }
    }
    release_value(keys);
    return out;
}

Value array_unique_by(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    Callback cb(arg(args, argc, 1), 1, !typed(a));
    Value out = typed(a) ? new_typed_array(1) : new_array(i32(array_count(a)));
    if (!made(out)) return fail(out);
    Value keys = new_object();
    if (is_nil(keys)) return fail(out);
    for (u32 i = 0; i < count_of(a); i++) {
        Value e = NULL_VALUE;
        Value r = cb.call_element(a, i, &e);
        if (r == NULL_VALUE) {
            release_value(keys);
            return fail(out);
        }
        Value key = key_string(cb.no_value ? NULL_VALUE : r);
        release_value(r);
        const u64 hash = name_key(key);
        if (object_table_find(object_table_of(keys), hash) != nullptr) {
            release_value(key);
            release_value(e);
            continue;
        }
        object_table_set(object_table_of(keys), key, hash, TRUE_VALUE, 1);
        const bool ok = typed(out) ? push_owned(out, retained(e)) : push_copy(out, e);
        release_value(e);
        if (!ok) {
            release_value(keys);
            return fail(out);
        }
    }
    release_value(keys);
    return out;
}

// Adds one to the count under key (taken over) in obj.
void count_key(Value obj, Value key) {
    ObjectTable* table = object_table_of(obj);
    const u64 hash = name_key(key);
    Value old = object_table_get(table, hash);
    const i64 n = old == 0 ? 0 : value_to_int(old);
    object_table_set(table, key, hash, new_int(n + 1), 1);
}

Value array_tally(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    Value out = new_object();
    if (is_nil(out)) return NULL_VALUE;
    for (u32 i = 0; i < array_count(a); i++) {
        Value e = element(a, i);
        count_key(out, key_string(e));
        release_value(e);
        if (native_failed()) return fail(out);
    }
    return out;
}

Value array_count_by(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    Callback cb(arg(args, argc, 1), 1, !typed(a));
    Value out = new_object();
    if (is_nil(out)) return NULL_VALUE;
    for (u32 i = 0; i < count_of(a); i++) {
        Value r = cb.call_element(a, i);
        if (r == NULL_VALUE) return fail(out);
        count_key(out, key_string(cb.no_value ? NULL_VALUE : r));
        release_value(r);
        if (native_failed()) return fail(out);
    }
    return out;
}

Value array_group_by(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    Callback cb(arg(args, argc, 1), 1, !typed(a));
    Value out = new_object();
    if (is_nil(out)) return NULL_VALUE;
    for (u32 i = 0; i < count_of(a); i++) {
        Value e = NULL_VALUE;
        Value r = cb.call_element(a, i, &e);
        if (r == NULL_VALUE) return fail(out);
        Value key = key_string(cb.no_value ? NULL_VALUE : r);
        release_value(r);
        const u64 hash = name_key(key);
        ObjectTable* table = object_table_of(out);
        Value group = object_table_get(table, hash);
        if (group == 0) {
            group = new_array(4);
            object_table_set(table, key, hash, group, 1);
        } else {
            release_value(key);
        }
        const bool ok = push_copy(group, e);
        release_value(e);
        if (!ok) return fail(out);
    }
    return out;
}

Value array_partition(Value* args, u32 argc) {
    Value a = arg(args, argc, 0);
    if (!is_array(a)) return invalid_arguments();
    Callback cb(arg(args, argc, 1), 1, !typed(a));
    const u32 half = array_count(a) / 2 + 1;
    Value yes = typed(a) ? new_typed_array(1) : new_array(i32(half));
    Value no = typed(a) ? new_typed_array(1) : new_array(i32(half));
    auto drop = [&]() {
        release_value(yes);
        release_value(no);
        return NULL_VALUE;
    };
    if (!made(yes) || !made(no)) return drop();
    for (u32 i = 0; i < count_of(a); i++) {
        Value e = NULL_VALUE;
        Value r = cb.call_element(a, i, &e);
        if (r == NULL_VALUE) return drop();
        const bool t = value_truthy(r);
        release_value(r);
        Value into = t ? yes : no;
        const bool ok = typed(into) ? push_owned(into, retained(e)) : push_copy(into, e);
        release_value(e);
        if (!ok) return drop();
    }
    Value out = new_array(2);
    if (!made(out)) {
        release_value(out);
        return drop();
    }
    push_owned(out, yes);
    push_owned(out, no);
    return out;
}

// ---- Kernels ------------------------------------------------------------------------------

// Whether the array may be handed to the kernel: its storage must match the kernel's first
// declared parameter.
bool fits_kernel(Value kernel, Value a) {
    if (!is_array(a)) return false;
    const u32 p = script_param_mask(kernel, 0) & 0xFFFF & ~u32(TYPE_ARRAY);
    if (typed(a)) return p == 0 || p == TYPE_FLOAT;
    const u32 n = array_count(a);
    if (n == 0) return p != TYPE_FLOAT;
    if (p == TYPE_FLOAT) return false;
    for (u32 i = 0; i < n; i++) {
        Value v = array_items(a)[i];
        switch (p) {
        case TYPE_CHAR: if (!is_immediate_char(v)) return false; break;
        case TYPE_INT: if (!is_immediate_int(v)) return false; break;
        case TYPE_BOOL: if (!is_immediate_bool(v)) return false; break;
        default: if (v == 0 || is_ptr(v)) return false; break;
        }
    }
    return true;
}

Value array_process_callback(Value* args, u32 argc) {
    Value kernel = arg(args, argc, 0), a = arg(args, argc, 1), callback = arg(args, argc, 3);
    if (!is_callable(kernel) || !is_callable(callback) || !fits_kernel(kernel, a)) return nil_value();
    Value kernel_args[2] = {a, new_int(arg_int(args, argc, 2))};
    Value result = call_callback(kernel, kernel_args, 2);
    release_value(kernel_args[1]);
    if (result == NULL_VALUE) return NULL_VALUE;
    Value callback_args[2] = {a, result};
    Value r = call_callback(callback, callback_args, 2);
    release_value(result);
    if (r == NULL_VALUE) return NULL_VALUE;
    release_value(r);
    return nil_value();
}

Value array_process_event(Value* args, u32 argc) {
    Value kernel = arg(args, argc, 0), a = arg(args, argc, 1);
    const i64 event = arg_int(args, argc, 3);
    if (!is_callable(kernel) || event < 0 || event > 63 || !fits_kernel(kernel, a)) return nil_value();
    Value kernel_args[2] = {a, new_int(arg_int(args, argc, 2))};
    Value result = call_callback(kernel, kernel_args, 2);
    release_value(kernel_args[1]);
    // A failed kernel still signals the event (with nil) so that its waiters wake; the error
    // stays pending.
    set_event(u8(event), result == NULL_VALUE ? nil_value() : result);
    if (result == NULL_VALUE) return NULL_VALUE;
    release_value(result);
    return nil_value();
}

constexpr NativeRow rows[] = {
    /*  0 */ native("Append", 0, 2, 0, array_append,
        sig<TYPE_ARRAY, TYPE_ARRAY, TYPE_ANY>),
    /*  1 */ native("Select", 0, 2, 0, array_select,
        sig<TYPE_ARRAY, TYPE_ARRAY, MASK_CALLABLE>),
    /*  2 */ native("Where", 0, 2, 0, array_where,
        sig<TYPE_ARRAY, TYPE_ARRAY, MASK_CALLABLE>),
    /*  3 */ native("Sort", 0, 1, 1, array_sort,
        sig<TYPE_ARRAY, TYPE_ARRAY, MASK_CALLABLE>),
    /*  4 */ native("Reduce", 0, 2, 1, array_reduce,
        sig<TYPE_ANY, TYPE_ARRAY, MASK_CALLABLE, TYPE_ANY>),
    /*  5 */ native("First", 0, 1, 0, array_first,
        sig<TYPE_ANY, TYPE_ARRAY>),
    /*  6 */ native("Last", 0, 1, 0, array_last,
        sig<TYPE_ANY, TYPE_ARRAY>),
    /*  7 */ native("Any", 0, 2, 0, array_any,
        sig<TYPE_BOOL, TYPE_ARRAY, MASK_CALLABLE>),
    /*  8 */ native("All", 0, 2, 0, array_all,
        sig<TYPE_BOOL, TYPE_ARRAY, MASK_CALLABLE>),
    /*  9 */ native("Distinct", 0, 1, 0, array_distinct,
        sig<TYPE_ARRAY, TYPE_ARRAY>),
    /* 10 */ native("Take", 0, 2, 0, array_take,
        sig<TYPE_ARRAY, TYPE_ARRAY, TYPE_INT>),
    /* 11 */ native("Skip", 0, 2, 0, array_skip,
        sig<TYPE_ARRAY, TYPE_ARRAY, TYPE_INT>),
    /* 12 */ native("Reserve", 0, 2, 0, array_reserve_native,
        sig<TYPE_BOOL, TYPE_ARRAY, TYPE_INT>),
    /* 13 */ native("Create", 0, 1, 1, array_create,
        sig<TYPE_ARRAY, TYPE_INT, TYPE_INT>),
    /* 14 */ native("RemoveAt", 0, 2, 0, array_remove_at,
        sig<TYPE_BOOL, TYPE_ARRAY, TYPE_INT>),
    /* 15 */ native("InsertAt", 0, 3, 0, array_insert_at,
        sig<TYPE_ARRAY, TYPE_ARRAY, TYPE_INT, TYPE_ANY>),
    /* 16 */ native("Subset", 0, 3, 0, array_subset,
        sig<TYPE_ARRAY, TYPE_ARRAY, TYPE_INT, TYPE_INT>),
    /* 17 */ native("Swap", 0, 3, 0, array_swap,
        sig<TYPE_ARRAY, TYPE_ARRAY, TYPE_INT, TYPE_INT>),
    /* 18 */ native("Clear", 0, 1, 0, array_clear,
        sig<TYPE_BOOL, TYPE_ARRAY>),
    /* 19 */ native("Contains", NATIVE_JIT_CALLABLE, 2, 0, array_contains,
        sig<TYPE_BOOL, TYPE_ARRAY, TYPE_ANY>),
    /* 20 */ native("IndexOf", NATIVE_JIT_CALLABLE, 2, 0, array_index_of,
        sig<TYPE_INT, TYPE_ARRAY, TYPE_ANY>),
    /* 21 */ native("Concat", 0, 2, 0, array_concat,
        sig<TYPE_ARRAY, TYPE_ARRAY, TYPE_ARRAY>),
    /* 22 */ native("Reverse", 0, 1, 0, array_reverse,
        sig<TYPE_ARRAY, TYPE_ARRAY>),
    /* 23 */ native("Shuffle", 0, 1, 0, array_shuffle,
        sig<TYPE_ARRAY, TYPE_ARRAY>),
    /* 24 */ native("ShrinkToFit", 0, 1, 0, array_shrink_to_fit,
        sig<TYPE_BOOL, TYPE_ARRAY>),
    /* 25 */ native("Capacity", NATIVE_JIT_CALLABLE, 1, 0, array_capacity_native,
        sig<TYPE_INT, TYPE_ARRAY>),
    /* 26 */ native("Average", NATIVE_JIT_CALLABLE, 1, 0, array_average,
        sig<TYPE_FLOAT, TYPE_ARRAY>),
    /* 27 */ native("Fill", 0, 2, 2, array_fill,
        sig<TYPE_ARRAY, TYPE_ARRAY, TYPE_ANY, TYPE_INT, TYPE_INT>),
    /* 28 */ native("Flatten", 0, 1, 0, array_flatten,
        sig<TYPE_ARRAY, TYPE_ARRAY>),
    /* 29 */ native("Zip", 0, 2, 0, array_zip,
        sig<TYPE_ARRAY, TYPE_ARRAY, TYPE_ARRAY>),
    /* 30 */ native("Process", 0, 2, 0, array_process,
        sig<TYPE_ARRAY, TYPE_ARRAY, MASK_CALLABLE>),
    /* 31 */ native("ProcessIdx", 0, 2, 0, array_process_idx,
        sig<TYPE_ARRAY, TYPE_ARRAY, MASK_CALLABLE>),
    /* 32 */ native("ForEach", 0, 2, 0, array_for_each,
        sig<TYPE_ARRAY, TYPE_ARRAY, MASK_CALLABLE>),
    /* 33 */ native("GroupBy", 0, 2, 0, array_group_by,
        sig<TYPE_OBJECT, TYPE_ARRAY, MASK_CALLABLE>),
    /* 34 */ native("SortBy", 0, 2, 0, array_sort_by,
        sig<TYPE_ARRAY, TYPE_ARRAY, MASK_CALLABLE>),
    /* 35 */ native("FlatMap", 0, 2, 0, array_flat_map,
        sig<TYPE_ARRAY, TYPE_ARRAY, MASK_CALLABLE>),
    /* 36 */ native("CountBy", 0, 2, 0, array_count_by,
        sig<TYPE_OBJECT, TYPE_ARRAY, MASK_CALLABLE>),
    /* 37 */ native("Partition", 0, 2, 0, array_partition,
        sig<TYPE_ARRAY, TYPE_ARRAY, MASK_CALLABLE>),
    /* 38 */ native("MinBy", 0, 2, 0, array_min_by,
        sig<TYPE_ANY, TYPE_ARRAY, MASK_CALLABLE>),
    /* 39 */ native("MaxBy", 0, 2, 0, array_max_by,
        sig<TYPE_ANY, TYPE_ARRAY, MASK_CALLABLE>),
    /* 40 */ native("UniqueBy", 0, 2, 0, array_unique_by,
        sig<TYPE_ARRAY, TYPE_ARRAY, MASK_CALLABLE>),
    /* 41 */ native("Tally", 0, 1, 0, array_tally,
        sig<TYPE_OBJECT, TYPE_ARRAY>),
    /* 42 */ native("Chunk", 0, 2, 0, array_chunk,
        sig<TYPE_ARRAY, TYPE_ARRAY, TYPE_INT>),
    /* 43 */ native("BinarySearch", 0, 2, 1, array_binary_search,
        sig<TYPE_INT, TYPE_ARRAY, TYPE_ANY, MASK_CALLABLE>),
    /* 44 */ native("SortedInsert", 0, 2, 1, array_sorted_insert,
        sig<TYPE_INT, TYPE_ARRAY, TYPE_ANY, MASK_CALLABLE>),
    /* 45 */ native("IsAllInt", 0, 1, 0, array_is_all_int,
        sig<TYPE_BOOL, TYPE_ARRAY>),
    /* 46 */ native("IsAllFloat", 0, 1, 0, array_is_all_float,
        sig<TYPE_BOOL, TYPE_ARRAY>),
    /* 47 */ native("ProcessCallback", 0, 4, 0, array_process_callback,
        sig<TYPE_NIL, MASK_KERNEL, TYPE_ARRAY, TYPE_INT, MASK_KERNEL>),
    /* 48 */ native("ProcessEvent", 0, 4, 0, array_process_event,
        sig<TYPE_NIL, MASK_KERNEL, TYPE_ARRAY, TYPE_INT, TYPE_INT>),
    /* 49 */ native("Find", 0, 2, 0, array_find,
        sig<TYPE_ANY, TYPE_ARRAY, MASK_CALLABLE>),
    /* 50 */ native("FindIndex", 0, 2, 0, array_find_index,
        sig<TYPE_INT, TYPE_ARRAY, MASK_CALLABLE>),
    /* 51 */ native("FindLast", 0, 2, 0, array_find_last,
        sig<TYPE_ANY, TYPE_ARRAY, MASK_CALLABLE>),
    /* 52 */ native("FindLastIndex", 0, 2, 0, array_find_last_index,
        sig<TYPE_INT, TYPE_ARRAY, MASK_CALLABLE>),
    /* 53 */ native("Count", 0, 2, 0, array_count_native,
        sig<TYPE_INT, TYPE_ARRAY, MASK_CALLABLE>),
    /* 54 */ native("RemoveIf", 0, 2, 0, array_remove_if,
        sig<TYPE_INT, TYPE_ARRAY, MASK_CALLABLE>),
    /* 55 */ native("Slice", 0, 2, 1, array_slice,
        sig<TYPE_ARRAY, TYPE_ARRAY, TYPE_INT, TYPE_INT>),
    /* 56 */ native("Clone", 0, 1, 0, array_clone,
        sig<TYPE_ARRAY, TYPE_ARRAY>),
    /* 57 */ native("SequenceEqual", 0, 2, 0, array_sequence_equal,
        sig<TYPE_BOOL, TYPE_ARRAY, TYPE_ARRAY>),
    /* 58 */ native("ReduceRight", 0, 2, 1, array_reduce_right,
        sig<TYPE_ANY, TYPE_ARRAY, MASK_CALLABLE, TYPE_ANY>),
};

}  // namespace

NativeModule MODULE_ARRAY = native_module<MODULE_NUMBER_ARRAY, rows>("Array");

}  // namespace tarvik
