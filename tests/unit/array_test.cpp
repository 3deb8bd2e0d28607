// Arrays, typed arrays and blocks.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "runtime/kinds/array.h"
#include "runtime/kinds/destroy.h"
#include "runtime/errors/error.h"
#include "runtime/kinds/heap.h"
#include "runtime/values/memory.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"

using namespace tarvik;

TEST(Array, NewArrayCapacities) {
    struct Case {
        i32 capacity;
        u32 code;         // 0xFFFFFFFF: none
        u32 result_capacity;
    } cases[] = {
        {0, 0xFFFFFFFF, 0},
        {5, 0xFFFFFFFF, 5},
        {-1, ERR_RUNTIME, 0},
        {0x10000000, ERR_RUNTIME, 0},
        {INT32_MIN, ERR_RUNTIME, 0},
    };
    for (const Case& c : cases) {
        ScopedErrorTrap trap;
        Value a = new_array(c.capacity);
        ASSERT_TRUE(is_array(a));
        EXPECT_EQ(trap.raised() ? trap.code() : 0xFFFFFFFF, c.code) << c.capacity;
        EXPECT_EQ(array_capacity(a), c.result_capacity) << c.capacity;
        EXPECT_EQ(array_count(a), 0u);
        EXPECT_EQ(as_cell(a)->type, u32(TYPE_ARRAY));
        if (c.result_capacity == 0) {
            EXPECT_EQ(as_cell(a)->payload, 0u);
        }
        for (u32 i = 0; i < c.result_capacity; i++) EXPECT_EQ(array_items(a)[i], NULL_VALUE);
        release_value(a);
    }
}

TEST(Array, GrowthIsEightThenDoubling) {
    Value a = new_array(0);
    u64 before = heap_allocated_total;
    array_push(a, make_immediate_int(0), 0);
    EXPECT_EQ(array_capacity(a), 8u);
    EXPECT_EQ(heap_allocated_total, before + 8 * sizeof(Value));
    for (int i = 1; i < 8; i++) array_push(a, make_immediate_int(i), 0);
    EXPECT_EQ(array_capacity(a), 8u);
    array_push(a, make_immediate_int(8), 0);
    EXPECT_EQ(array_capacity(a), 16u);
    EXPECT_EQ(array_count(a), 9u);
    for (u32 i = 0; i < 9; i++) EXPECT_EQ(array_items(a)[i], make_immediate_int(i));
    for (u32 i = 9; i < 16; i++) EXPECT_EQ(array_items(a)[i], NULL_VALUE);  // zeroed
    release_value(a);

    Value small = new_array(3);
    for (int i = 0; i < 4; i++) array_push(small, make_immediate_int(i), 0);
    EXPECT_EQ(array_capacity(small), 8u);  // below 8 grows to 8
    release_value(small);
}

TEST(Array, PushOwnershipAndCopies) {
    Value a = new_array(0);
    Value s = new_string("a shared string value");
    array_push(a, s, 1);  // the array takes its own reference
    EXPECT_EQ(as_cell(s)->ref_count, 2u);
    array_push(a, s, 0);  // the array takes over the caller's
    EXPECT_EQ(as_cell(s)->ref_count, 2u);
    EXPECT_EQ(array_items(a)[0], s);

    // Boxed scalars are never shared: a copy is stored.
    Value f = new_float(2.5);
    array_push(a, f, 1);
    Value stored = array_items(a)[2];
    EXPECT_NE(stored, f);
    EXPECT_EQ(float_of(stored), 2.5);
    EXPECT_EQ(as_cell(f)->ref_count, 1u);
    release_value(f);  // the caller's cell goes; the array's copy stays
    EXPECT_EQ(float_of(stored), 2.5);
    EXPECT_TRUE(as_cell(stored)->flags & CELL_LIVE);

    Value big = new_int(i64(1) << 62);
    array_push(a, big, 0);  // the caller's reference is dropped
    EXPECT_NE(array_items(a)[3], big);
    EXPECT_EQ(int_of(array_items(a)[3]), i64(1) << 62);

    array_push(a, NULL_VALUE, 0);
    array_push(a, TRUE_VALUE, 0);
    array_push(a, make_char('x'), 1);
    array_push(a, NIL_VALUE, 1);
    EXPECT_EQ(array_items(a)[4], NULL_VALUE);
    EXPECT_EQ(array_items(a)[5], TRUE_VALUE);
    EXPECT_EQ(array_items(a)[6], make_char('x'));
    EXPECT_EQ(array_items(a)[7], NIL_VALUE);
    EXPECT_EQ(array_count(a), 8u);

    // A target that is no array is ignored.
    Value not_array = new_float(1);
    array_push(not_array, make_immediate_int(1), 0);
    array_push(NULL_VALUE, make_immediate_int(1), 0);
    release_value(not_array);

    release_value(a);  // releases every item
    drain_free_fifo();
    EXPECT_EQ(as_cell(s)->type, u32(TYPE_DESTROYED));
}

TEST(Array, TypedArraysHoldFloats) {
    Value t = new_typed_array(0);
    EXPECT_EQ(as_cell(t)->type, u32(TYPE_ARRAY | TYPE_FLOAT));
    EXPECT_TRUE(as_cell(t)->flags & CELL_TYPED);
    EXPECT_TRUE(is_typed_array(t));
    Value f = new_float(2.5);
    Value big = new_int(i64(1) << 61);
    {
        ScopedErrorTrap trap;
        array_push(t, make_immediate_int(3), 0);
        array_push(t, f, 1);
        array_push(t, big, 0);
        EXPECT_FALSE(trap.raised());
    }
    EXPECT_EQ(as_cell(f)->ref_count, 1u);
    ASSERT_EQ(array_count(t), 3u);
    EXPECT_EQ(typed_array_items(t)[0], 3.0);
    EXPECT_EQ(typed_array_items(t)[1], 2.5);
    EXPECT_EQ(typed_array_items(t)[2], f64(i64(1) << 61));

    Value text = new_string("3");
    for (Value wrong : {text, TRUE_VALUE, make_char('3'), NULL_VALUE, NIL_VALUE}) {
        ScopedErrorTrap trap;
        array_push(t, wrong, 1);
        EXPECT_EQ(trap.code(), u32(ERR_TYPE_MISMATCH));
        EXPECT_EQ(array_count(t), 3u);
    }
    EXPECT_EQ(as_cell(text)->ref_count, 1u);
    release_value(text);
    release_value(f);

    // Items that look like cell addresses are never read as Values on destruction.
    Value tricky = new_typed_array(2);
    u64 bits = reinterpret_cast<u64>(as_cell(t));  // a live cell's address as f64 bits
    array_push(tricky, make_immediate_int(1), 0);
    memcpy(&typed_array_items(tricky)[0], &bits, sizeof bits);
    release_value(tricky);
    drain_free_fifo();
    EXPECT_EQ(as_cell(t)->ref_count, 1u);
    release_value(t);
}

TEST(Array, PushAtTheItemLimitRaisesCode10) {
    Value a = new_array(0);
    for (u32 i = 0; i < MAX_COLLECTION_ITEMS; i++) array_push(a, make_immediate_int(i), 0);
    EXPECT_EQ(array_count(a), MAX_COLLECTION_ITEMS);
    EXPECT_EQ(array_capacity(a), MAX_COLLECTION_ITEMS);
    ScopedErrorTrap trap;
    array_push(a, make_immediate_int(-1), 0);
    EXPECT_EQ(trap.code(), u32(ERR_SIZE_LIMIT));
    EXPECT_EQ(array_count(a), MAX_COLLECTION_ITEMS);
    Value s = new_string("not stored");
    array_push(a, s, 1);
    EXPECT_EQ(as_cell(s)->ref_count, 1u);
    release_value(s);
    release_value(a);
}

TEST(Array, ReserveGrowsAndCapsQuietly) {
    Value a = new_array(4);
    array_push(a, make_immediate_int(1), 0);
    {
        ScopedErrorTrap trap;
        EXPECT_TRUE(array_reserve(a, 3));
        EXPECT_EQ(array_capacity(a), 4u);
        EXPECT_TRUE(array_reserve(a, 100));
        EXPECT_EQ(array_capacity(a), 100u);
        EXPECT_EQ(array_items(a)[0], make_immediate_int(1));
        for (u32 i = 1; i < 100; i++) EXPECT_EQ(array_items(a)[i], NULL_VALUE);
        EXPECT_TRUE(array_reserve(a, 20000000));
        EXPECT_EQ(array_capacity(a), MAX_COLLECTION_ITEMS);
        EXPECT_TRUE(array_reserve(a, 20000000));
        EXPECT_FALSE(trap.raised());
    }
    EXPECT_EQ(array_count(a), 1u);
    release_value(a);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(ArrayFresh, ReserveReportsAFailedAllocation) {
    // With the address space limited, growing to ten million items cannot be allocated.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Value a = new_array(2);
            array_push(a, make_immediate_int(7), 0);
            unsigned long pages = 0;
            FILE* statm = fopen("/proc/self/statm", "r");
            if (!statm || fscanf(statm, "%lu", &pages) != 1) std::_Exit(2);
            fclose(statm);
            struct rlimit limit;  // the current size plus 16 MiB: far below 80 MB more
            limit.rlim_cur = limit.rlim_max = pages * u64(sysconf(_SC_PAGESIZE)) + (16u << 20);
            setrlimit(RLIMIT_AS, &limit);
            ScopedErrorTrap trap;
            bool grown = array_reserve(a, MAX_COLLECTION_ITEMS);
            bool unchanged = array_capacity(a) == 2 && array_count(a) == 1 &&
                             array_items(a)[0] == make_immediate_int(7);
            fprintf(stderr, "grown=%d code=%u raised=%d unchanged=%d\n", grown, trap.code(),
                    trap.raised(), unchanged);
            std::_Exit(!grown && trap.code() == ERR_OUT_OF_MEMORY && unchanged ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

TEST(Block, ElementSizesCountsAndRegistration) {
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(new_block(4, 0), NIL_VALUE);
        EXPECT_EQ(new_block(4, 256), NIL_VALUE);
        EXPECT_FALSE(trap.raised());
    }
    u32 regions = block_region_registry.region_count;
    u64 bytes = block_region_registry.total_bytes;
    Value empty = new_block(0, 1);
    ASSERT_TRUE(is_block(empty));
    EXPECT_EQ(block_count(empty), 0u);
    EXPECT_EQ(block_region_registry.region_count, regions + 1);
    EXPECT_EQ(block_region_registry.total_bytes, bytes + 1);  // one byte for an empty block

    Value b = new_block(4, 2);
    EXPECT_EQ(block_count(b), 4u);
    EXPECT_EQ(block_element_size(b), 2u);
    for (int i = 0; i < 8; i++) EXPECT_EQ(block_data(b)[i], 0);
    EXPECT_EQ(block_region_registry.total_bytes, bytes + 1 + 8);
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(mem_guard_check(block_data(b), 8), 1);
        EXPECT_EQ(mem_guard_check(block_data(b) + 1, 8), 0);
    }
    release_value(empty);
    release_value(b);
    drain_free_fifo();
    EXPECT_EQ(block_region_registry.region_count, regions);
    EXPECT_EQ(block_region_registry.total_bytes, bytes);
}

TEST(Block, SizeLimits) {
    {
        // 0x80000000 bytes or more raise 6; the block exists without data.
        ScopedErrorTrap trap;
        u32 regions = block_region_registry.region_count;
        Value b = new_block(0x80000000u, 1);
        EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
        ASSERT_TRUE(is_block(b));
        EXPECT_EQ(block_count(b), 0u);
        EXPECT_EQ(block_data(b), nullptr);
        EXPECT_EQ(block_region_registry.region_count, regions);
        release_value(b);
    }
    // All registered block bytes stay below 2^36: a stand-in region fills the budget.
    static char stand_in[1];
    u64 room = MAX_BLOCK_TOTAL_BYTES - block_region_registry.total_bytes;
    register_block_region(reinterpret_cast<u64>(stand_in), room - 4);
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(new_block(4, 1), NIL_VALUE);  // would reach 2^36
        Value fits = new_block(3, 1);
        EXPECT_TRUE(is_block(fits));
        EXPECT_FALSE(trap.raised());
        release_value(fits);
        drain_free_fifo();
    }
    unregister_block_region(reinterpret_cast<u64>(stand_in));
}

TEST(Block, DestroyingRemovesOneOfTwoEqualRegistrations) {
    Value b = new_block(16, 1);
    u64 data = reinterpret_cast<u64>(block_data(b));
    register_block_region(data, 16);
    u32 regions = block_region_registry.region_count;
    HeapCell* c = as_cell(b);
    release_value(b);
    drain_free_fifo();
    EXPECT_EQ(c->type, u32(TYPE_DESTROYED));
    EXPECT_EQ(c->word, 0u);
    EXPECT_EQ(c->payload, 0u);
    EXPECT_EQ(block_region_registry.region_count, regions - 1);
    EXPECT_EQ(is_registered_range(data, 16), 1);  // the second registration remains
    unregister_block_region(data);
}

TEST(Destroy, ContainersReleaseTheirChildren) {
    Value outer = new_array(0);
    Value inner = new_array(0);
    Value s = new_string("owned only by the inner array");
    array_push(inner, s, 0);
    array_push(outer, inner, 0);
    release_value(outer);
    drain_free_fifo();
    for (Value v : {outer, inner, s}) {
        EXPECT_EQ(as_cell(v)->type, u32(TYPE_DESTROYED));
        EXPECT_EQ(as_cell(v)->ref_count, 0u);
        EXPECT_TRUE(as_cell(v)->flags & CELL_FREE);
        EXPECT_FALSE(as_cell(v)->flags & (CELL_LIVE | CELL_QUEUED));
    }
    EXPECT_EQ(as_cell(outer)->count, 0u);
    EXPECT_EQ(as_cell(outer)->payload, 0u);

    // Nil is left alone; scalar and pointer cells only get the destroyed mark.
    HeapCell nil_copy = NilCell;
    destroy_cell_contents(&NilCell);
    EXPECT_EQ(memcmp(&nil_copy, &NilCell, sizeof NilCell), 0);
    destroy_cell_contents(nullptr);
    HeapCell pointer = {CELL_LIVE, 1, TYPE_POINTER, 0, 0x1234, 0};
    destroy_cell_contents(&pointer);
    EXPECT_EQ(pointer.type, u32(TYPE_DESTROYED));
    EXPECT_EQ(pointer.word, 0x1234u);
    EXPECT_EQ(pointer.flags, u32(CELL_FREE));
}

TEST(Destroy, AnObjectHoldingTheLastReferenceToAnotherFreesBoth) {
    Value outer = new_object();
    Value inner = new_object();
    Value key = new_string("inner key, out of line");
    Value name = new_string("a value owned by the inner object");
    object_table_set(reinterpret_cast<ObjectTable*>(as_cell(inner)->payload), name,
                     string_hash(name), name, 0);
    retain_value(name);  // the same string serves as the inner entry's key and value
    object_table_set(reinterpret_cast<ObjectTable*>(as_cell(outer)->payload), key,
                     string_hash(key), inner, 0);
    release_value(outer);
    drain_free_fifo();
    for (Value v : {outer, inner, key, name}) {
        EXPECT_EQ(as_cell(v)->type, u32(TYPE_DESTROYED));
        EXPECT_TRUE(as_cell(v)->flags & CELL_FREE);
    }
    EXPECT_EQ(as_cell(outer)->payload, 0u);
}
