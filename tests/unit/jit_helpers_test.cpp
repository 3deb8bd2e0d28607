// The runtime helpers of generated code, each called through a JIT_ABI function pointer (the
// helper table's entries or the direct helpers' own addresses) and compared with what the
// interpreter or the native it stands for gives: results, reference counts and the runtime
// errors raised.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "jit/helpers.h"
#include "runtime/errors/error.h"
#include "runtime/exec/element.h"
#include "runtime/exec/exception.h"
#include "runtime/natives/registry.h"
#include "runtime/semantics/compare.h"
#include "runtime/values/settings.h"
#include "test_helpers.h"

using namespace tarvik;
using tarvik::test::CurrentFiber;
using tarvik::test::clear_raised;
using tarvik::test::text_of;

namespace {

constexpr i64 NONE = -1;

// The code and message of the error the fiber carries (code NONE when none), and clears it.
std::pair<i64, std::string> take_raised(CurrentFiber& fiber) {
    std::pair<i64, std::string> r{NONE, ""};
    if (fiber.rec->flags & FIBER_RAISED) {
        const Value e = fiber.rec->pending_exception;
        r.first = exception_code_value(get_member_by_hash(e, HASH_CODE));
        r.second = tarvik::test::error_text(e);
    }
    clear_raised(fiber.rec);
    return r;
}

i64 raised_code(CurrentFiber& fiber) { return take_raised(fiber).first; }

NativeFn native_named(const char* module, const char* function) {
    const i32 m = find_builtin_module(module);
    EXPECT_GE(m, 0) << module;
    const i32 f = find_builtin_function(m, function);
    EXPECT_GE(f, 0) << module << "." << function;
    return native_function(builtin_entry(u32(m), u32(f)));
}

// Calls a native the way the interpreter does (arguments borrowed here, released after).
Value call(const char* module, const char* function, std::initializer_list<Value> args) {
    Value a[8];
    u32 n = 0;
    for (Value v : args) a[n++] = v;
    const Value r = native_named(module, function)(a, n);
    for (u32 i = 0; i < n; i++) release_value(a[i]);
    return r;
}

u64 helper(u32 slot, u64 a, u64 b = 0, u64 c = 0, u64 d = 0) { return JIT_HELPER_TABLE[slot](a, b, c, d); }

// A block of count elements of the given size, its bytes 0, 1, 2, ...
Value pattern_block(u32 count, u32 size) {
    const Value b = new_block(count, size);
    for (u32 i = 0; i < count * size; i++) block_data(b)[i] = u8(i);
    return b;
}

struct Unsafe {
    u32 saved = settings.unsafe_enabled;
    explicit Unsafe(bool on) { settings.unsafe_enabled = on ? 1 : 0; }
    ~Unsafe() { settings.unsafe_enabled = saved; }
};

}  // namespace

TEST(JitHelperTable, HoldsTheFifteenHelpersInSlotOrder) {
    const JitHelperFn expected[JIT_HELPER_COUNT] = {
        jit_block_get,   jit_block_set,  jit_mem_read,     jit_mem_write,         jit_byte_swap,
        jit_mem_compare, jit_buffer_read_int, jit_buffer_write_int, jit_block_create, jit_block_fill,
        jit_release,     jit_array_create, jit_order_values_test, jit_add_values, jit_retain,
    };
    for (u32 i = 0; i < JIT_HELPER_COUNT; i++) EXPECT_EQ(JIT_HELPER_TABLE[i], expected[i]) << i;
}

TEST(JitHelpers, BlockElementsFollowTheInterpretersIndexRules) {
    CurrentFiber fiber;
    struct Width {
        u32 size;
        i64 stored, read;  // what a stored value reads back as: the low bytes, sign-extended
    } widths[] = {
        {1, 0x1FF, -1}, {1, 0x7F, 127}, {2, 0x18000, -32768}, {4, 0x1FFFFFFFF, -1},
        {4, 0x7FFFFFFF, 0x7FFFFFFF}, {8, INT64_MIN, INT64_MIN}, {8, i64(1) << 61, i64(1) << 61},
    };
    for (const Width& w : widths) {
        const Value b = new_block(4, w.size);
        EXPECT_EQ(helper(JIT_HELPER_BLOCK_SET, b, 2, u64(w.stored)), 0u);
        EXPECT_EQ(raised_code(fiber), NONE);
        EXPECT_EQ(i64(helper(JIT_HELPER_BLOCK_GET, b, 2)), w.read) << "size " << w.size;
        EXPECT_EQ(i64(helper(JIT_HELPER_BLOCK_GET, b, u64(-2))), w.read) << "index -2, size " << w.size;
        // The interpreter's element read of the same block agrees.
        const Value via_interpreter = block_get_element(b, 2);
        EXPECT_EQ(int_of(via_interpreter), w.read);
        release_value(via_interpreter);
        release_value(b);
    }

    // Index -1 reads the last element; indexes outside raise code 4 with the adjusted index.
    const Value b = pattern_block(4, 1);
    EXPECT_EQ(helper(JIT_HELPER_BLOCK_GET, b, u64(-1)), 3u);
    struct Bad {
        i64 index;
        const char* message;
    } bad[] = {
        {4, "Index 4 out of bounds (length 4)"},
        {-5, "Index -1 out of bounds (length 4)"},
        // The whole 64-bit index counts: 2^32 + 1 is not element 1.
        {(i64(1) << 32) + 1, "Index 4294967297 out of bounds (length 4)"},
    };
    for (const Bad& x : bad) {
        EXPECT_EQ(helper(JIT_HELPER_BLOCK_GET, b, u64(x.index)), 0u);
        EXPECT_EQ(take_raised(fiber), std::make_pair(i64(ERR_OUT_OF_BOUNDS), std::string(x.message)));
        EXPECT_EQ(helper(JIT_HELPER_BLOCK_SET, b, u64(x.index), 9), 0u);
        EXPECT_EQ(take_raised(fiber), std::make_pair(i64(ERR_OUT_OF_BOUNDS), std::string(x.message)));
    }
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(block_data(b)[i], i) << "a refused store wrote";
    release_value(b);

    // An element size other than 1, 2, 4 or 8 raises 6; something that is no block raises 22.
    const Value odd = new_block(4, 3);
    EXPECT_EQ(helper(JIT_HELPER_BLOCK_GET, odd, 0), 0u);
    EXPECT_EQ(raised_code(fiber), ERR_RUNTIME);
    helper(JIT_HELPER_BLOCK_SET, odd, 0, 5);
    EXPECT_EQ(raised_code(fiber), ERR_RUNTIME);
    release_value(odd);
    EXPECT_EQ(helper(JIT_HELPER_BLOCK_GET, nil_value(), 0), 0u);
    EXPECT_EQ(raised_code(fiber), ERR_TYPE_MISMATCH);
}

TEST(JitHelpers, RawMemoryAgreesWithTheMemoryNatives) {
    CurrentFiber fiber;
    const Value b = pattern_block(16, 1);
    const u64 base = u64(block_data(b));
    {
        // Without --unsafe every raw access raises 14 and gives 0.
        Unsafe gate(false);
        EXPECT_EQ(helper(JIT_HELPER_MEM_READ, base, 0, 1), 0u);
        EXPECT_EQ(raised_code(fiber), ERR_UNSAFE_OPERATION);
        EXPECT_EQ(helper(JIT_HELPER_MEM_WRITE, base, 0, 7, 1), 0u);
        EXPECT_EQ(raised_code(fiber), ERR_UNSAFE_OPERATION);
        EXPECT_EQ(block_data(b)[0], 0);
        EXPECT_EQ(helper(JIT_HELPER_MEM_COMPARE, base, base, 4), 0u);
        EXPECT_EQ(raised_code(fiber), ERR_UNSAFE_OPERATION);
        EXPECT_EQ(jit_mem_read_float(base, 0, 8), 0.0);
        EXPECT_EQ(raised_code(fiber), ERR_UNSAFE_OPERATION);
    }
    Unsafe gate(true);
    const char* reads[] = {"Read8", "Read16", "Read32", "Read64"};
    for (u32 k = 0; k < 4; k++) {
        const u32 width = 1u << k;
        for (u64 offset : {0ull, 3ull, 8ull}) {
            const Value expected = call("Memory", reads[k], {new_int(i64(base)), new_int(i64(offset))});
            EXPECT_EQ(i64(helper(JIT_HELPER_MEM_READ, base, offset, width)), int_of(expected))
                << reads[k] << " at " << offset;
            release_value(expected);
        }
        // The operands' roles may be swapped: the address is their sum.
        EXPECT_EQ(helper(JIT_HELPER_MEM_READ, 5, base, width), helper(JIT_HELPER_MEM_READ, base, 5, width));
    }
    EXPECT_EQ(raised_code(fiber), NONE);

    // The guard: past the block's bytes raises 9; a null address raises 0; a base of 0 raises
    // 22: Memory.Read8(0) answers nil, which no int register holds.
    EXPECT_EQ(helper(JIT_HELPER_MEM_READ, base, 15, 2), 0u);
    EXPECT_EQ(raised_code(fiber), ERR_INVALID_MEMORY_ACCESS);
    EXPECT_EQ(helper(JIT_HELPER_MEM_READ, base, u64(-i64(base)), 1), 0u);
    EXPECT_EQ(raised_code(fiber), ERR_NULL_PTR);
    EXPECT_EQ(helper(JIT_HELPER_MEM_READ, 0, 4, 1), 0u);
    EXPECT_EQ(raised_code(fiber), ERR_TYPE_MISMATCH);
    const Value nil_read = call("Memory", "Read8", {new_int(0), new_int(4)});
    EXPECT_TRUE(is_nil(nil_read));
    EXPECT_EQ(raised_code(fiber), NONE);
    // Width 3 reads nothing, but the guard runs over 3 bytes first.
    EXPECT_EQ(helper(JIT_HELPER_MEM_READ, base, 0, 3), 0u);
    EXPECT_EQ(raised_code(fiber), NONE);
    EXPECT_EQ(helper(JIT_HELPER_MEM_READ, base, 14, 3), 0u);
    EXPECT_EQ(raised_code(fiber), ERR_INVALID_MEMORY_ACCESS);

    // Writes store the low bytes, as Memory.Write16 does.
    const Value twin = pattern_block(16, 1);
    EXPECT_EQ(helper(JIT_HELPER_MEM_WRITE, base, 6, 0xABCDEF, 2), 0u);
    const Value w = call("Memory", "Write16", {new_int(i64(u64(block_data(twin)))), new_int(0xABCDEF), new_int(6)});
    release_value(w);
    EXPECT_EQ(memcmp(block_data(b), block_data(twin), 16), 0);
    EXPECT_EQ(block_data(b)[6], 0xEF);
    EXPECT_EQ(block_data(b)[7], 0xCD);
    EXPECT_EQ(block_data(b)[8], 8);
    helper(JIT_HELPER_MEM_WRITE, base, 0, 0xFF, 3);  // another width writes nothing
    EXPECT_EQ(block_data(b)[0], 0);
    EXPECT_EQ(raised_code(fiber), NONE);
    helper(JIT_HELPER_MEM_WRITE, base, 12, 1, 8);
    EXPECT_EQ(raised_code(fiber), ERR_INVALID_MEMORY_ACCESS);
    EXPECT_EQ(block_data(b)[12], 12);

    // Compare: the sign of memcmp(b, a), as Memory.Compare gives it.
    const Value other = pattern_block(16, 1);
    block_data(other)[3] = 200;
    const u64 ob = u64(block_data(other));
    struct Cmp {
        u64 a, b, n;
    } cmps[] = {{ob, base + 0, 3}, {ob, base, 4}, {base, ob, 4}, {base + 1, ob + 1, 2}};
    for (const Cmp& c : cmps) {
        const Value expected = call("Memory", "Compare", {new_int(i64(c.a)), new_int(i64(c.b)), new_int(i64(c.n))});
        EXPECT_EQ(i64(helper(JIT_HELPER_MEM_COMPARE, c.a, c.b, c.n)), int_of(expected));
        release_value(expected);
    }
    EXPECT_EQ(i64(helper(JIT_HELPER_MEM_COMPARE, ob, base, 4)), -1);
    EXPECT_EQ(raised_code(fiber), NONE);
    helper(JIT_HELPER_MEM_COMPARE, base, ob, 17);
    EXPECT_EQ(raised_code(fiber), ERR_INVALID_MEMORY_ACCESS);

    // Floats: width 4 is a float32, any other width a float64.
    EXPECT_EQ(jit_mem_write_float(base, 4, 4, -1.25), 0u);
    EXPECT_EQ(jit_mem_read_float(base, 4, 4), -1.25);
    Value expected = call("Memory", "ReadFloat32", {new_int(i64(base)), new_int(4)});
    EXPECT_EQ(float_of(expected), -1.25);
    release_value(expected);
    auto write_float = &jit_mem_write_float;
    auto read_float = &jit_mem_read_float;
    write_float(base, 8, 8, 0.1);
    EXPECT_EQ(read_float(base, 8, 8), 0.1);
    EXPECT_EQ(read_float(8, base, 0), 0.1);
    expected = call("Memory", "ReadFloat64", {new_int(i64(base)), new_int(8)});
    EXPECT_EQ(float_of(expected), 0.1);
    release_value(expected);
    write_float(base, 0, 4, 1e300);  // narrowed: float32 infinity
    EXPECT_TRUE(std::isinf(read_float(base, 0, 4)));
    EXPECT_EQ(raised_code(fiber), NONE);
    EXPECT_EQ(read_float(base, 12, 8), 0.0);
    EXPECT_EQ(raised_code(fiber), ERR_INVALID_MEMORY_ACCESS);
    EXPECT_EQ(read_float(0, base, 8), 0.0);
    EXPECT_EQ(raised_code(fiber), ERR_TYPE_MISMATCH);

    release_value(other);
    release_value(twin);
    release_value(b);
}

TEST(JitHelpers, ByteSwapAgreesWithTheSwapNatives) {
    CurrentFiber fiber;
    Unsafe gate(false);  // no gate
    EXPECT_EQ(helper(JIT_HELPER_BYTE_SWAP, 0x1122, 2), 0x2211u);
    EXPECT_EQ(helper(JIT_HELPER_BYTE_SWAP, 0xFFFFFFFF11223344ull, 4), 0x44332211u);
    EXPECT_EQ(helper(JIT_HELPER_BYTE_SWAP, 0x1122334455667788ull, 8), 0x8877665544332211ull);
    EXPECT_EQ(helper(JIT_HELPER_BYTE_SWAP, 0x112233, 3), 0x112233u);
    const char* names[] = {"Swap16", "Swap32", "Swap64"};
    for (u64 v : {0x1122ull, 0x8000ull, 0x80000001ull, 0xFEDCBA9876543210ull, ~0ull}) {
        for (u32 k = 0; k < 3; k++) {
            const Value expected = call("Memory", names[k], {new_int(i64(v))});
            EXPECT_EQ(i64(helper(JIT_HELPER_BYTE_SWAP, v, 2u << k)), int_of(expected)) << names[k] << " " << v;
            release_value(expected);
        }
    }
    EXPECT_EQ(raised_code(fiber), NONE);
}

TEST(JitHelpers, BufferIntegersAgreeWithTheBufferNatives) {
    CurrentFiber fiber;
    const Value b = pattern_block(8, 1);
    struct Read {
        const char* name;
        u32 width;
    } reads[] = {{"ReadU8At", 1}, {"ReadU16At", 2}, {"ReadU32At", 4}, {"ReadU64At", 8}};
    for (const Read& r : reads) {
        for (i64 offset : {-1, 0, 3, 4, 6, 7, 8}) {
            for (bool big : {false, true}) {
                if (big && r.width == 1) continue;  // ReadU8At has no byte-order argument
                retain_value(b);
                const Value expected = big ? call("Buffer", r.name, {b, new_int(offset), TRUE_VALUE})
                                           : call("Buffer", r.name, {b, new_int(offset)});
                EXPECT_EQ(i64(helper(JIT_HELPER_BUFFER_READ_INT, b, u64(offset), r.width, big)), int_of(expected))
                    << r.name << " at " << offset << (big ? " big-endian" : "");
                release_value(expected);
            }
        }
    }
    EXPECT_EQ(helper(JIT_HELPER_BUFFER_READ_INT, b, 6, 4, 0), 0u);
    EXPECT_EQ(helper(JIT_HELPER_BUFFER_READ_INT, b, 4, 4, 0), 0x07060504u);
    EXPECT_EQ(helper(JIT_HELPER_BUFFER_READ_INT, b, 4, 4, 1), 0x04050607u);
    EXPECT_EQ(helper(JIT_HELPER_BUFFER_READ_INT, nil_value(), 0, 1, 0), 0u);
    EXPECT_EQ(helper(JIT_HELPER_BUFFER_READ_INT, b, 0, 0, 0), 0u);

    const char* writes[] = {"WriteU8At", "WriteU16At", "WriteU32At", "WriteU64At"};
    for (u32 k = 0; k < 4; k++) {
        const u32 width = 1u << k;
        for (i64 offset : {-1, 0, 1, 4, 7, 8}) {
            const Value mine = pattern_block(8, 1), theirs = pattern_block(8, 1);
            const u64 ok = helper(JIT_HELPER_BUFFER_WRITE_INT, mine, u64(offset), 0x8877665544332211ull, width);
            retain_value(theirs);
            const Value expected = call("Buffer", writes[k], {theirs, new_int(offset), new_int(0x0877665544332211)});
            EXPECT_EQ(ok, expected == TRUE_VALUE ? 1u : 0u) << writes[k] << " at " << offset;
            // The top byte differs in the two values; compare the bytes the width covers.
            if (width < 8) {
                EXPECT_EQ(memcmp(block_data(mine), block_data(theirs), 8), 0) << writes[k] << offset;
            }
            release_value(mine);
            release_value(theirs);
        }
    }
    // Width 0 writes nothing and gives 1; something that is no block gives 0.
    EXPECT_EQ(helper(JIT_HELPER_BUFFER_WRITE_INT, b, 2, 0xFF, 0), 1u);
    EXPECT_EQ(block_data(b)[2], 2);
    EXPECT_EQ(helper(JIT_HELPER_BUFFER_WRITE_INT, nil_value(), 0, 1, 1), 0u);
    EXPECT_EQ(raised_code(fiber), NONE);
    release_value(b);
}

TEST(JitHelpers, BlockCreateAndFillAgreeWithTheBufferNatives) {
    CurrentFiber fiber;
    struct Create {
        i64 count, size;
        bool made;
    } creates[] = {{5, 4, true}, {1, 255, true}, {0, 1, false}, {-3, 1, false}, {3, 0, false}, {3, 256, false},
                   {i64(0x80000000), 1, false}, {i64(1) << 40, 1, false}};
    for (const Create& c : creates) {
        const Value mine = Value(helper(JIT_HELPER_BLOCK_CREATE, u64(c.count), u64(c.size)));
        const Value theirs = call("Buffer", "Create", {new_int(c.count), new_int(c.size)});
        EXPECT_EQ(is_block(mine), c.made) << c.count << " x " << c.size;
        EXPECT_EQ(is_block(theirs), c.made) << c.count << " x " << c.size;
        if (is_block(mine)) {
            EXPECT_EQ(block_count(mine), u32(c.count));
            EXPECT_EQ(block_element_size(mine), u32(c.size));
            EXPECT_EQ(as_cell(mine)->ref_count, 1u);
            for (i64 i = 0; i < c.count * c.size; i++) ASSERT_EQ(block_data(mine)[i], 0);
        } else {
            EXPECT_TRUE(is_nil(mine));
        }
        release_value(mine);
        release_value(theirs);
    }
    EXPECT_EQ(raised_code(fiber), NONE);
    // 2^31 bytes: code 6 and nil, as Buffer.Create.
    const Value huge = Value(helper(JIT_HELPER_BLOCK_CREATE, 0x40000000, 2));
    EXPECT_TRUE(is_nil(huge));
    EXPECT_EQ(raised_code(fiber), ERR_RUNTIME);

    const Value b = pattern_block(3, 2);
    EXPECT_EQ(helper(JIT_HELPER_BLOCK_FILL, b, 0xAB), 1u);
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(block_data(b)[i], 0xAB);
    for (u64 bad : {256ull, ~0ull}) {
        EXPECT_EQ(helper(JIT_HELPER_BLOCK_FILL, b, bad), 0u);
        retain_value(b);
        EXPECT_EQ(call("Buffer", "Fill", {b, new_int(i64(bad))}), FALSE_VALUE);
    }
    EXPECT_EQ(block_data(b)[0], 0xAB);
    EXPECT_EQ(helper(JIT_HELPER_BLOCK_FILL, nil_value(), 1), 0u);
    EXPECT_EQ(raised_code(fiber), NONE);
    release_value(b);
}

TEST(JitHelpers, ArrayCreateAgreesWithArrayCreate) {
    CurrentFiber fiber;
    for (u32 mask : {TYPE_CHAR, TYPE_FLOAT, TYPE_INT, TYPE_BOOL}) {
        for (i64 count : {0, 1, 3}) {
            const Value mine = Value(helper(JIT_HELPER_ARRAY_CREATE, u64(count), mask));
            const Value theirs = call("Array", "Create", {new_int(count), new_int(mask)});
            ASSERT_TRUE(is_array(mine)) << mask;
            EXPECT_EQ(as_cell(mine)->type, as_cell(theirs)->type);
            EXPECT_EQ(as_cell(mine)->flags & CELL_TYPED, as_cell(theirs)->flags & CELL_TYPED);
            EXPECT_EQ(as_cell(mine)->count, u32(count));
            EXPECT_EQ(as_cell(mine)->ref_count, 1u);
            EXPECT_TRUE(values_equal(mine, theirs)) << text_of(mine) << " vs " << text_of(theirs);
            release_value(mine);
            release_value(theirs);
        }
    }
    EXPECT_EQ(raised_code(fiber), NONE);
    for (u64 mask : {u64(TYPE_STRING), u64(0), u64(TYPE_INT | TYPE_FLOAT), u64(1) << 35 | TYPE_INT}) {
        EXPECT_TRUE(is_nil(Value(helper(JIT_HELPER_ARRAY_CREATE, 3, mask)))) << mask;
        EXPECT_EQ(take_raised(fiber), std::make_pair(i64(ERR_RUNTIME), std::string("Runtime-error")));
    }
}

TEST(JitHelpers, ValuesAreRetainedReleasedComparedAndAdded) {
    CurrentFiber fiber;
    const Value s = new_string_from("a string long enough for a buffer", 33);
    EXPECT_EQ(helper(JIT_HELPER_RETAIN, s, s), s);
    EXPECT_EQ(as_cell(s)->ref_count, 2u);
    EXPECT_EQ(helper(JIT_HELPER_RELEASE, s, s), 0u);
    EXPECT_EQ(as_cell(s)->ref_count, 1u);
    // Immediates and static cells are never counted.
    EXPECT_EQ(helper(JIT_HELPER_RETAIN, make_immediate_int(5), 0), make_immediate_int(5));
    helper(JIT_HELPER_RELEASE, nil_value(), 0);

    const Value words[] = {new_string("apple"), new_string("apples"), new_string("banana"), new_string("")};
    for (Value a : words) {
        for (Value b : words) {
            for (u32 kind = 0; kind <= 5; kind++) {
                EXPECT_EQ(helper(JIT_HELPER_ORDER_VALUES_TEST, a, b, kind), apply_comparison(a, b, kind) ? 1u : 0u)
                    << text_of(a) << " " << kind << " " << text_of(b);
            }
        }
    }
    EXPECT_EQ(helper(JIT_HELPER_ORDER_VALUES_TEST, words[0], words[2], 2), 1u);
    EXPECT_EQ(helper(JIT_HELPER_ORDER_VALUES_TEST, words[0], words[0], 1), 0u);

    const Value sum = Value(helper(JIT_HELPER_ADD_VALUES, words[0], words[2]));
    EXPECT_EQ(text_of(sum), "applebanana");
    EXPECT_EQ(as_cell(sum)->ref_count, 1u);
    EXPECT_EQ(as_cell(words[0])->ref_count, 1u);
    release_value(sum);
    EXPECT_EQ(raised_code(fiber), NONE);
    for (Value w : words) release_value(w);
    release_value(s);
}

namespace {

// class Point { var x = 1.5; var y = "origin"; var n = 0 }
Value make_point_class() {
    Value c = new_class();
    class_record(c)->name = new_string("Point");
    class_set_member(c, name_hash_const("x"), MEMBER_FIELD, new_float(1.5), new_string("x"));
    class_set_member(c, name_hash_const("y"), MEMBER_FIELD, new_string("origin"), new_string("y"));
    class_set_member(c, name_hash_const("n"), MEMBER_FIELD, make_immediate_int(0), new_string("n"));
    return c;
}

}  // namespace

TEST(JitHelpers, NewInstanceAndFieldStores) {
    CurrentFiber fiber;
    const Value cls = make_point_class();
    auto new_instance_fn = &jit_new_instance;
    auto store_float = &jit_store_field_float;
    auto store_value = &jit_store_field_value;

    const Value p = new_instance_fn(cls);
    ASSERT_TRUE(is_instance(p));
    EXPECT_EQ(as_cell(p)->ref_count, 1u);
    InstanceRecord* rec = instance_record(p);
    ASSERT_EQ(rec->field_count, 3u);
    EXPECT_EQ(rec->class_value, cls);
    ASSERT_TRUE(is_float(rec->fields[0]));
    EXPECT_EQ(float_of(rec->fields[0]), 1.5);

    // A float cell only the field holds is overwritten in place.
    const Value cell = rec->fields[0];
    store_float(p, 0, 2.5);
    EXPECT_EQ(rec->fields[0], cell);
    EXPECT_EQ(float_of(cell), 2.5);
    // A shared one is replaced, and the field's reference to it dropped.
    retain_value(cell);
    store_float(p, 0, 3.5);
    EXPECT_NE(rec->fields[0], cell);
    EXPECT_EQ(float_of(rec->fields[0]), 3.5);
    EXPECT_EQ(float_of(cell), 2.5);
    EXPECT_EQ(as_cell(cell)->ref_count, 1u);
    release_value(cell);
    // Over a field that holds something else (an int) the float replaces it.
    store_float(p, 2, -1.0);
    ASSERT_TRUE(is_float(rec->fields[2]));
    EXPECT_EQ(float_of(rec->fields[2]), -1.0);

    // A boxed store takes its own reference and releases the old value.
    const Value text = new_string_from("a longer string value", 21);
    const Value old = rec->fields[1];
    retain_value(old);
    store_value(p, 1, text);
    EXPECT_EQ(rec->fields[1], text);
    EXPECT_EQ(as_cell(text)->ref_count, 2u);
    EXPECT_EQ(as_cell(old)->ref_count, 1u);
    release_value(old);
    // A boxed scalar is copied, as an assignment copies it.
    const Value boxed = new_float(9.0);
    store_value(p, 1, boxed);
    EXPECT_NE(rec->fields[1], boxed);
    EXPECT_EQ(float_of(rec->fields[1]), 9.0);
    EXPECT_EQ(as_cell(boxed)->ref_count, 1u);
    EXPECT_EQ(as_cell(text)->ref_count, 1u);
    release_value(boxed);
    EXPECT_EQ(raised_code(fiber), NONE);

    // Refusals, each with the interpreter's error and nothing stored.
    const Value before = rec->fields[1];
    store_value(p, 3, text);
    EXPECT_EQ(raised_code(fiber), ERR_FIELD_UNDECLARED);
    store_float(p, 1000, 1.0);
    EXPECT_EQ(raised_code(fiber), ERR_FIELD_UNDECLARED);
    store_value(nil_value(), 0, text);
    EXPECT_EQ(take_raised(fiber), std::make_pair(i64(ERR_NULL_PTR), std::string("Cannot set property on non-object (got nil)")));
    store_float(make_immediate_int(3), 0, 1.0);
    EXPECT_EQ(raised_code(fiber), ERR_NULL_PTR);
    as_cell(p)->flags |= CELL_FROZEN;
    store_value(p, 1, text);
    EXPECT_EQ(take_raised(fiber), std::make_pair(i64(ERR_CONST_ASSIGN), std::string("Invalid assignment of const-object")));
    store_float(p, 0, 7.0);
    EXPECT_EQ(raised_code(fiber), ERR_CONST_ASSIGN);
    EXPECT_EQ(rec->fields[1], before);
    EXPECT_EQ(float_of(rec->fields[0]), 3.5);
    EXPECT_EQ(as_cell(text)->ref_count, 1u);
    as_cell(p)->flags &= ~u32(CELL_FROZEN);

    // NEW of something that is no class raises 6, as the interpreter's NEW.
    EXPECT_TRUE(is_nil(new_instance_fn(nil_value())));
    EXPECT_EQ(raised_code(fiber), ERR_RUNTIME);

    release_value(text);
    release_value(p);
    release_value(cls);
}

namespace {

// Natives for the trampolines: one gives back a value set by the test (a new reference).
Value native_result = 0;
u32 native_seen_argc = 0;
Value give_result(Value*, u32 argc) {
    native_seen_argc = argc;
    retain_value(native_result);
    return native_result;
}
Value sum_ints(Value* args, u32 argc) {
    i64 s = 0;
    for (u32 i = 0; i < argc; i++) s += is_float(args[i]) ? i64(float_of(args[i])) : int_of(args[i]);
    return new_int(s);
}
Value throws(Value*, u32) { throw std::runtime_error("out of memory"); }

}  // namespace

TEST(JitTrampolines, ConvertTheNativesResultAndReleaseFlaggedArguments) {
    CurrentFiber fiber;
    auto as_int = &jit_call_native_int;
    auto as_float = &jit_call_native_float;
    auto as_value = &jit_call_native_value;

    struct IntCase {
        Value result;
        i64 expected;
    } ints[] = {
        {make_immediate_int(-42), -42},
        {TRUE_VALUE, 1},
        {FALSE_VALUE, 0},
        {make_char(0x1F600), 0x1F600},
        {new_boxed_int(INT64_MIN), INT64_MIN},
        {new_float(2.9), 2},
        {new_float(-2.9), -2},
        {new_float(NAN), INT64_MIN},
        {new_float(1e300), INT64_MIN},
        {nil_value(), 0},
        {NULL_VALUE, 0},
        {new_string_from("not a number at all", 19), 0},
    };
    for (const IntCase& c : ints) {
        native_result = c.result;
        const u32 before = is_ptr(c.result) ? as_cell(c.result)->ref_count : 0;
        EXPECT_EQ(as_int(give_result, nullptr, 0, 0), c.expected) << text_of(c.result);
        if (is_counted(c.result)) {
            EXPECT_EQ(as_cell(c.result)->ref_count, before) << "the result was not released";
            release_value(c.result);
        }
    }

    struct FloatCase {
        Value result;
        f64 expected;
    } floats[] = {{new_float(0.5), 0.5}, {make_immediate_int(3), 3.0}, {nil_value(), 0.0}, {NULL_VALUE, 0.0},
                  {TRUE_VALUE, 1.0}};
    for (const FloatCase& c : floats) {
        native_result = c.result;
        EXPECT_EQ(as_float(give_result, nullptr, 0, 0), c.expected) << text_of(c.result);
        if (is_counted(c.result)) {
            EXPECT_EQ(as_cell(c.result)->ref_count, 1u);
            release_value(c.result);
        }
    }

    // A native declared to answer a number that answers nil: no register holds it, 22; a null
    // result (the native raised) stays as it was.
    native_result = nil_value();
    EXPECT_EQ(as_int(give_result, nullptr, 0, JIT_NATIVE_NUMBER_RESULT), 0);
    EXPECT_EQ(raised_code(fiber), ERR_TYPE_MISMATCH);
    EXPECT_EQ(as_float(give_result, nullptr, 0, JIT_NATIVE_NUMBER_RESULT), 0.0);
    EXPECT_EQ(raised_code(fiber), ERR_TYPE_MISMATCH);
    native_result = NULL_VALUE;
    EXPECT_EQ(as_int(give_result, nullptr, 0, JIT_NATIVE_NUMBER_RESULT), 0);
    EXPECT_EQ(raised_code(fiber), NONE);

    native_result = NULL_VALUE;
    EXPECT_EQ(as_value(give_result, nullptr, 0, 0), nil_value());
    native_result = make_char('x');
    EXPECT_EQ(as_value(give_result, nullptr, 0, 0), make_char('x'));
    native_result = new_string_from("handed over to the caller", 25);
    const Value got = as_value(give_result, nullptr, 0, 0);
    EXPECT_EQ(got, native_result);
    EXPECT_EQ(as_cell(got)->ref_count, 2u);  // the test's own and the caller's
    release_value(got);
    release_value(native_result);
    native_result = 0;

    // Arguments: the mask releases the float cells made for the call, and only those.
    Value args[3] = {new_float(1.0), make_immediate_int(2), new_float(3.0)};
    retain_value(args[0]);
    retain_value(args[2]);
    EXPECT_EQ(as_int(sum_ints, args, 3, 0b101), 6);
    EXPECT_EQ(as_cell(args[0])->ref_count, 1u);
    EXPECT_EQ(as_cell(args[2])->ref_count, 1u);
    EXPECT_EQ(as_float(sum_ints, args, 2, 0), 3.0);
    EXPECT_EQ(as_cell(args[0])->ref_count, 1u);
    release_value(args[0]);
    release_value(args[2]);
    EXPECT_EQ(raised_code(fiber), NONE);

    // argc reaches the native; a C++ exception out of a native becomes code 8.
    native_result = nil_value();
    as_int(give_result, args, 2, 0);
    EXPECT_EQ(native_seen_argc, 2u);
    EXPECT_EQ(as_value(throws, nullptr, 0, 0), nil_value());
    EXPECT_EQ(raised_code(fiber), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(as_int(throws, nullptr, 0, 0), 0);
    EXPECT_EQ(raised_code(fiber), ERR_OUT_OF_MEMORY);
}

TEST(JitHelpers, ErrorExitsRaiseTheirCodeAndMessage) {
    CurrentFiber fiber;
    struct Case {
        void(JIT_ABI* fn)() noexcept;
        i64 code;
        const char* message;
    } cases[] = {
        {jit_raise_division_by_zero, ERR_DIV_BY_ZERO, "Division by zero"},
        {jit_raise_modulo_by_zero, ERR_MOD_BY_ZERO, "Modulo by zero"},
        {jit_raise_index_out_of_bounds, ERR_OUT_OF_BOUNDS, "Index out of bounds"},
        {jit_raise_nesting_too_deep, ERR_NESTING, "Nesting-level too deep"},
    };
    for (const Case& c : cases) {
        c.fn();
        EXPECT_EQ(take_raised(fiber), std::make_pair(c.code, std::string(c.message)));
    }
}

TEST(JitHelpers, NumbersAreBoxedAndUnboxedAtTheBoundary) {
    CurrentFiber fiber;
    auto unbox = &jit_unbox_float;
    auto box_float = &jit_new_float;
    auto box_int = &jit_box_int;
    const Value d = box_float(-0.0);
    ASSERT_TRUE(is_float(d));
    EXPECT_TRUE(std::signbit(float_of(d)));
    retain_value(d);
    EXPECT_TRUE(std::signbit(unbox(d)));
    EXPECT_EQ(as_cell(d)->ref_count, 1u);  // the reference handed over was dropped
    EXPECT_EQ(unbox(d), -0.0);              // and now the last one
    EXPECT_EQ(raised_code(fiber), NONE);

    // What an interpreted callee returned unconverted has no double or int: 22, the value dropped.
    EXPECT_EQ(unbox(nil_value()), 0.0);
    EXPECT_EQ(raised_code(fiber), ERR_TYPE_MISMATCH);
    EXPECT_EQ(unbox(make_immediate_int(4)), 0.0);
    EXPECT_EQ(raised_code(fiber), ERR_TYPE_MISMATCH);
    const Value seven = box_int(IMMEDIATE_INT_MAX + 7);
    EXPECT_EQ(jit_unbox_scalar(seven, TYPE_INT), IMMEDIATE_INT_MAX + 7);  // a boxed int, released
    EXPECT_EQ(raised_code(fiber), NONE);
    const Value f = box_float(2.5);
    EXPECT_EQ(jit_unbox_scalar(f, TYPE_INT), 0);
    EXPECT_EQ(raised_code(fiber), ERR_TYPE_MISMATCH);
    EXPECT_EQ(jit_unbox_scalar(nil_value(), TYPE_BOOL), 0);
    EXPECT_EQ(raised_code(fiber), ERR_TYPE_MISMATCH);

    EXPECT_EQ(box_int(42), make_immediate_int(42));
    EXPECT_EQ(box_int(IMMEDIATE_INT_MIN), make_immediate_int(IMMEDIATE_INT_MIN));
    const Value big = box_int(IMMEDIATE_INT_MAX + 1);
    ASSERT_TRUE(is_cell_of(big, TYPE_INT));
    EXPECT_EQ(int_of(big), IMMEDIATE_INT_MAX + 1);
    release_value(big);
    EXPECT_EQ(raised_code(fiber), NONE);
}
