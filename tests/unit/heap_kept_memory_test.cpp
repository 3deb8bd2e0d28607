// The memory a dead array's contents give back when it is queued stays with the process for
// what is built next (no page is faulted in again), and compaction hands it back to the
// system. The case runs in a process of its own, with a pristine heap and allocator.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "runtime/kinds/array.h"
#include "runtime/kinds/heap.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/text/hash.h"
#include "tests/unit/fresh_heap.h"

using namespace tarvik;

namespace {

#ifdef TARVIK_HEAP_FROM_MALLOC
constexpr bool SANITIZER_ALLOCATOR = true;
#else
constexpr bool SANITIZER_ALLOCATOR = false;
#endif

long minor_faults() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Resident bytes of the process now.
long resident_bytes() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

void set(Value object, const char* name, Value v) {
    object_table_set(object_table_of(object), new_string(name), hash_cstring(name), v, 1);
}

// An array of n objects {k: i, s: a text of 40 bytes}: tables and texts of their own.
Value build(u32 n) {
    Value items = new_array(0);
    for (u32 i = 0; i < n; i++) {
        Value o = new_object();
        set(o, "k", make_immediate_int(i));
        const std::string text = "object number " + std::to_string(i) + std::string(40, '.');
        set(o, "s", new_string_from(text.data(), u32(text.size())));
        array_push(items, o, 0);
    }
    return items;
}

}  // namespace

// Under a sanitizer's allocator, which keeps freed memory in a quarantine of its own, the walk
// and the compaction run and the counts hold; the page faults and resident bytes are not
// looked at.
TEST(HeapKeptMemory, ADeadArraysContentsStayForTheNextBuildUntilCompaction) {
    run_with_fresh_heap([] {
        const bool pooled = platform_start_memory_give_back();
        if (!SANITIZER_ALLOCATOR) {
            ASSERT_TRUE(pooled);
        }
        ASSERT_TRUE(init_free_fifo(1024));
        constexpr u32 N = 40000;
        const long start = resident_bytes();
        long faults = minor_faults();
        Value items = build(N);
        const long first_faults = minor_faults() - faults;
        const long built = resident_bytes() - start;
        if (!SANITIZER_ALLOCATOR) {
            ASSERT_GT(built, 8l << 20) << "the structure is smaller than the test assumes";
        }

        // Queued, the array gives back its objects and their texts at once.
        release_value(items);
        EXPECT_EQ(live_cell_count, 0);

        // The same structure again reuses that memory: a small part of the first build's faults.
        faults = minor_faults();
        items = build(N);
        const long second_faults = minor_faults() - faults;
        EXPECT_EQ(live_cell_count, i32(4 * N + 1));  // objects, their texts and key strings, the array
        if (!SANITIZER_ALLOCATOR) {
            EXPECT_LT(second_faults, first_faults / 4) << "the first build took " << first_faults;
        }

        // Compaction gives the cells' slabs and the allocator's free memory back.
        release_value(items);
        compact_memory();
        EXPECT_EQ(live_cell_count, 0);
        EXPECT_EQ(slab_count, 0);
        if (!SANITIZER_ALLOCATOR) {
            EXPECT_LT(resident_bytes() - start, built / 4);
        }
    });
}
