// Released cells that hold a buffer (a string's text, an array's, typed array's or block's
// items), however small, give it back when they are queued in the free-object FIFO; the cell
// itself still waits there (what a dead array or object holds is tested in
// heap_dead_containers_test.cpp). Each case runs in a process of its own, with a pristine heap.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/kinds/heap.h"
#include "tests/unit/fresh_heap.h"
#include "tests/unit/queued_bytes.h"
#include "runtime/kinds/string.h"
#include "runtime/values/memory.h"

using namespace tarvik;
using tarvik::test::buffer_bytes;
using tarvik::test::bytes_held_by_queued_cells;
using tarvik::test::float_array;
using tarvik::test::queued_and_destroyed;
using tarvik::test::text_of_size;

namespace {

Value int_array(u32 n) {
    Value a = new_array(i32(n));
    for (u32 i = 0; i < n; i++) array_push(a, make_immediate_int(i), 0);
    return a;
}



bool queued_intact(const HeapCell* c, u32 type) {
    return (c->flags & (CELL_QUEUED | CELL_LIVE | CELL_FREE)) == CELL_QUEUED && c->type == type;
}

}  // namespace

// Each kind, large and small, and empty ones that still have a buffer: the contents go when the
// cell is queued. A string short enough to lie in its cell has no buffer and stays as it is; a
// short text keeps its small buffer for a new text to take over.
TEST(HeapLargeBuffers, EachKindGivesBackItsBufferWhenQueued) {
    run_with_fresh_heap([] {
        ASSERT_TRUE(init_free_fifo(1024));
        struct Case {
            const char* what;
            Value (*make)();
            u32 type;
            bool shed;
        };
        const Case cases[] = {
            {"string of 1 MiB", [] { return text_of_size(1 << 20, 'a'); }, TYPE_STRING, true},
            {"string one byte over the kept size", [] { return text_of_size(KEPT_TEXT_BYTES + 1, 'e'); },
             TYPE_STRING, true},
            {"string of 100 bytes", [] { return text_of_size(100, 'd'); }, TYPE_STRING, false},
            {"string one byte too long for its cell", [] { return text_of_size(INLINE_STRING_MAX + 1, 'f'); },
             TYPE_STRING, false},
            {"string in its cell", [] { return text_of_size(INLINE_STRING_MAX, 'g'); }, TYPE_STRING, false},
            {"array of 10000 ints", [] { return int_array(10000); }, TYPE_ARRAY, true},
            {"array of 100 ints", [] { return int_array(100); }, TYPE_ARRAY, true},
            {"empty array with room for 16", [] { return new_array(16); }, TYPE_ARRAY, true},
            {"typed array of 10000 floats", [] { return float_array(10000); }, TYPE_ARRAY | TYPE_FLOAT, true},
            {"typed array of 100 floats", [] { return float_array(100); }, TYPE_ARRAY | TYPE_FLOAT, true},
            {"empty typed array with room for 16", [] { return new_typed_array(16); }, TYPE_ARRAY | TYPE_FLOAT, true},
            {"block of 100000 bytes", [] { return new_block(100000, 1); }, TYPE_BLOCK, true},
            {"block of 20000 four-byte elements", [] { return new_block(20000, 4); }, TYPE_BLOCK, true},
            {"block of 1000 bytes", [] { return new_block(1000, 1); }, TYPE_BLOCK, true},
        };
        for (const Case& k : cases) {
            Value v = k.make();
            HeapCell* c = as_cell(v);
            ASSERT_EQ(c->type, k.type) << k.what;
            const size_t bytes = buffer_bytes(c);
            if (k.shed) ASSERT_NE(bytes, 0u) << k.what;
            const u32 regions = block_region_registry.region_count;
            const i32 queued = free_fifo.count;
            const i32 live = live_cell_count;
            release_value(v);
            // The cell waits in the FIFO either way; only its contents differ.
            EXPECT_EQ(free_fifo.count, queued + 1) << k.what;
            EXPECT_EQ(free_fifo.entries[(free_fifo.head + u32(queued)) & (free_fifo.size - 1)], c) << k.what;
            EXPECT_EQ(live_cell_count, live - 1) << k.what;
            if (k.shed) {
                EXPECT_TRUE(queued_and_destroyed(c)) << k.what;
                EXPECT_EQ(buffer_bytes(c), 0u) << k.what;
                if (k.type == TYPE_BLOCK) {
                    EXPECT_EQ(block_region_registry.region_count, regions - 1) << k.what;
                }
            } else {
                EXPECT_TRUE(queued_intact(c, k.type)) << k.what << " flags " << c->flags;
            }
        }
        drain_free_fifo();
        EXPECT_EQ(free_fifo.count, 0);
    });
}

// An array holding a value that must wait for the array's cell to be reused (here an array
// that someone else holds too, which may be given anything later) keeps it until then, however
// large the array is; its large item buffer is cut to what it keeps.
TEST(HeapLargeBuffers, AnArrayKeepsWhatMustWaitInABufferCutToSize) {
    run_with_fresh_heap([] {
        ASSERT_TRUE(init_free_fifo(1024));
        Value a = int_array(10000);
        Value held = new_array(1);
        retain_value(held);
        array_push(a, held, 0);
        HeapCell* c = as_cell(a);
        EXPECT_GT(buffer_bytes(c), LARGE_CONTENTS_BYTES);
        release_value(a);
        EXPECT_TRUE(queued_intact(c, TYPE_ARRAY)) << c->flags;
        ASSERT_EQ(c->count, 1u);
        EXPECT_EQ(array_items(a)[0], held);
        EXPECT_LT(buffer_bytes(c), size_t(64));
        // The other holder lets go: the queued array still holds it.
        release_value(held);
        EXPECT_EQ(as_cell(held)->flags & CELL_LIVE, u32(CELL_LIVE));
        EXPECT_EQ(as_cell(held)->ref_count, 1u);
        // Reusing the array's cell releases it, as before.
        Value reuse = new_float(1.5);
        EXPECT_EQ(as_cell(reuse), c);
        EXPECT_EQ(as_cell(held)->flags & (CELL_LIVE | CELL_QUEUED), u32(CELL_QUEUED));
        release_value(reuse);
    });
}

// Many dead strings, as a server building ever longer partial lines or a reader of many short
// lines leaves them behind: the FIFO of 1,024 cells holds them all, and if they kept their
// texts it would hold every byte. Long texts and texts of 1,000 bytes give theirs back; texts
// just too long for a cell keep their small buffers for new texts to take over.
TEST(HeapLargeBuffers, DeadStringsHoldNoBytesInTheFifo) {
    run_with_fresh_heap([] {
        ASSERT_TRUE(init_free_fifo(1024));
        constexpr u32 COUNT = 200;
        for (const size_t base : {size_t(1) << 20, size_t(1000), size_t(INLINE_STRING_MAX + 1)}) {
            drain_free_fifo();
            u64 made = 0;
            std::vector<Value> strings;
            for (u32 i = 0; i < COUNT; i++) {
                const size_t n = base + (base > 4096 ? i * 4096 : i % 8);
                strings.push_back(text_of_size(n, char('a' + i % 26)));
                made += n;
            }
            for (Value v : strings) release_value(v);
            EXPECT_EQ(free_fifo.count, i32(COUNT)) << base;
            if (base > KEPT_TEXT_BYTES)
                EXPECT_EQ(bytes_held_by_queued_cells(), 0u) << "of " << made << " bytes made";
            else
                EXPECT_LE(bytes_held_by_queued_cells(), u64(COUNT) * (KEPT_TEXT_BYTES + 1));
            // The queued cells are handed out again in order, each one a hit.
            const i32 hits = free_fifo.fifo_hits;
            HeapCell* oldest = free_fifo.entries[free_fifo.head];
            Value reuse = text_of_size(base, 'r');
            EXPECT_EQ(as_cell(reuse), oldest) << base;
            EXPECT_EQ(free_fifo.fifo_hits, hits + 1) << base;
            EXPECT_EQ(string_length(reuse), u32(base));
            EXPECT_EQ(string_chars(reuse)[base - 1], 'r');
            release_value(reuse);
        }
        drain_free_fifo();
    });
}
