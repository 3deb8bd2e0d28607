// Counted allocation, the block-region registry, the memory guard and the clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include "platform/platform.h"
#include "runtime/errors/error.h"
#include "runtime/values/memory.h"

using namespace tarvik;

namespace {

constexpr u32 NO_ERROR = 0xFFFFFFFF;

u32 raised_code(const ScopedErrorTrap& trap) { return trap.raised() ? trap.code() : NO_ERROR; }

}  // namespace

TEST(CountedAlloc, SizeRangeAndRunningTotal) {
    struct Case {
        i64 n;
        u32 code;
    } refused[] = {{0, ERR_RUNTIME}, {-1, ERR_RUNTIME}, {0x80000000ll, ERR_RUNTIME}, {INT64_MIN, ERR_RUNTIME}};
    for (const Case& c : refused) {
        ScopedErrorTrap trap;
        u64 before = heap_allocated_total;
        EXPECT_EQ(counted_calloc(c.n), nullptr) << c.n;
        EXPECT_EQ(raised_code(trap), c.code) << c.n;
        EXPECT_EQ(heap_allocated_total, before);
    }

    ScopedErrorTrap trap;
    u64 before = heap_allocated_total;
    u8* p = static_cast<u8*>(counted_calloc(100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++) EXPECT_EQ(p[i], 0);
    EXPECT_EQ(heap_allocated_total, before + 100);
    counted_free(p);
    EXPECT_EQ(heap_allocated_total, before + 100);  // freeing subtracts nothing

    p = static_cast<u8*>(counted_calloc(10));
    memset(p, 7, 10);
    p = static_cast<u8*>(counted_realloc(p, 4000));  // the whole new size is added
    EXPECT_EQ(heap_allocated_total, before + 100 + 10 + 4000);
    EXPECT_EQ(p[9], 7);
    EXPECT_EQ(raised_code(trap), NO_ERROR);

    // A refused reallocation raises 6 and hands back the old, still valid pointer.
    u8* same = static_cast<u8*>(counted_realloc(p, 0));
    EXPECT_EQ(same, p);
    EXPECT_EQ(raised_code(trap), u32(ERR_RUNTIME));
    EXPECT_EQ(same[9], 7);
    counted_free(same);
}

TEST(CountedAlloc, TheLargestSizeIsAttempted) {
    // 0x7FFFFFFF bytes is in range: it is either allocated or fails with "Out of memory",
    // never refused as a size error.
    ScopedErrorTrap trap;
    void* p = counted_calloc(0x7FFFFFFF);
    if (p) {
        EXPECT_FALSE(trap.raised());
        counted_free(p);
    } else {
        EXPECT_EQ(trap.code(), u32(ERR_OUT_OF_MEMORY));
    }
}

TEST(CountedAlloc, ArrayProductLimits) {
    struct Case {
        u64 count, size;
    } refused[] = {
        {0, 8},
        {8, 0},
        {1, 0x80000001ull},
        {0x10000000, 8},                 // exactly 0x80000000 bytes
        {u64(1) << 33, u64(1) << 33},    // the product wraps to 0 in 64 bits
        {UINT64_MAX, 2},
    };
    for (const Case& c : refused) {
        ScopedErrorTrap trap;
        EXPECT_EQ(counted_calloc_array(c.count, c.size), nullptr) << c.count << " x " << c.size;
        EXPECT_EQ(raised_code(trap), u32(ERR_RUNTIME));
    }
    ScopedErrorTrap trap;
    u64 before = heap_allocated_total;
    void* p = counted_calloc_array(3, 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap_allocated_total, before + 15);
    EXPECT_FALSE(trap.raised());
    counted_free(p);
}

TEST(CountedAlloc, TextCopies) {
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(checked_strlen(nullptr), 0u);
        EXPECT_EQ(raised_code(trap), u32(ERR_RUNTIME));
    }
    {
        ScopedErrorTrap trap;
        char* empty = counted_strdup(nullptr);  // still a usable empty string
        ASSERT_NE(empty, nullptr);
        EXPECT_STREQ(empty, "");
        EXPECT_EQ(raised_code(trap), u32(ERR_RUNTIME));
        counted_free(empty);
    }
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(counted_strndup(nullptr, 4), nullptr);
        EXPECT_EQ(raised_code(trap), u32(ERR_RUNTIME));
    }
    ScopedErrorTrap trap;
    u64 before = heap_allocated_total;
    char* copy = counted_strdup("hello");
    EXPECT_STREQ(copy, "hello");
    EXPECT_EQ(heap_allocated_total, before + 6);
    char* part = counted_strndup("hello", 3);
    EXPECT_STREQ(part, "hel");
    char* whole = counted_strndup("hi", 10);
    EXPECT_STREQ(whole, "hi");
    char* none = counted_strndup("hi", 0);
    EXPECT_STREQ(none, "");
    EXPECT_EQ(checked_strlen("four"), 4u);
    EXPECT_FALSE(trap.raised());
    for (char* p : {copy, part, whole, none}) counted_free(p);
}

TEST(CountedAlloc, TextsAtAndAboveTheStringLimit) {
    const size_t limit = MAX_STRING_BYTES;
    char* text = static_cast<char*>(malloc(limit + 2));
    ASSERT_NE(text, nullptr);
    memset(text, 'a', limit + 1);
    text[limit + 1] = 0;
    {
        ScopedErrorTrap trap;
        text[limit] = 0;  // exactly MAX_STRING_BYTES bytes
        EXPECT_EQ(checked_strlen(text), u64(limit));
        EXPECT_FALSE(trap.raised());
        text[limit] = 'a';
    }
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(checked_strlen(text), u64(limit));
        EXPECT_EQ(raised_code(trap), u32(ERR_RUNTIME));
    }
    {
        ScopedErrorTrap trap;
        char* cut = counted_strdup(text);
        EXPECT_EQ(raised_code(trap), u32(ERR_RUNTIME));
        ASSERT_NE(cut, nullptr);
        EXPECT_EQ(strlen(cut), limit);
        counted_free(cut);
    }
    free(text);
}

class BlockRegions : public ::testing::Test {
protected:
    // Regions are only addresses to the registry; these buffers are never touched through it.
    alignas(16) char a_[64];
    alignas(16) char b_[64];
    u64 a() const { return reinterpret_cast<u64>(a_); }
    u64 b() const { return reinterpret_cast<u64>(b_); }
    void TearDown() override {
        while (is_registered_range(a(), 1)) unregister_block_region(a());
        while (is_registered_range(b(), 1)) unregister_block_region(b());
    }
};

TEST_F(BlockRegions, GuardChecksRangesAgainstRegisteredRegions) {
    u32 regions = block_region_registry.region_count;
    u64 bytes = block_region_registry.total_bytes;
    register_block_region(a(), 16);
    register_block_region(0, 16);  // ignored
    EXPECT_EQ(block_region_registry.region_count, regions + 1);
    EXPECT_EQ(block_region_registry.total_bytes, bytes + 16);

    struct Case {
        u64 addr;
        u32 len;
        u32 code;  // NO_ERROR when the range is inside
    } cases[] = {
        {a(), 16, NO_ERROR},
        {a() + 15, 1, NO_ERROR},
        {a() + 4, 8, NO_ERROR},
        {a() + 1, 16, ERR_INVALID_MEMORY_ACCESS},
        {a(), 17, ERR_INVALID_MEMORY_ACCESS},
        {a(), 0, ERR_INVALID_MEMORY_ACCESS},
        {a(), 0x80000000u, ERR_INVALID_MEMORY_ACCESS},  // negative as i32
        {0, 4, ERR_NULL_PTR},
        {~u64(0) - 3, 8, ERR_INVALID_MEMORY_ACCESS},  // wraps around
        {b(), 4, ERR_INVALID_MEMORY_ACCESS},
    };
    for (const Case& c : cases) {
        ScopedErrorTrap trap;
        int inside = mem_guard_check(reinterpret_cast<void*>(c.addr), c.len);
        EXPECT_EQ(inside, c.code == NO_ERROR ? 1 : 0) << std::hex << c.addr << " " << c.len;
        EXPECT_EQ(raised_code(trap), c.code) << std::hex << c.addr << " " << c.len;
        ScopedErrorTrap quiet;
        EXPECT_EQ(is_registered_range(c.addr, i32(c.len)), inside);
        EXPECT_FALSE(quiet.raised());
    }
    unregister_block_region(a());
    EXPECT_EQ(block_region_registry.region_count, regions);
    EXPECT_EQ(block_region_registry.total_bytes, bytes);
    unregister_block_region(a());  // not registered: no error, nothing changes
    EXPECT_EQ(block_region_registry.region_count, regions);
}

TEST_F(BlockRegions, EqualStartsAreKeptInOrderAndRemovedFirstFirst) {
    u32 regions = block_region_registry.region_count;
    u64 bytes = block_region_registry.total_bytes;
    register_block_region(b(), 64);
    register_block_region(a(), 16);
    register_block_region(a(), 32);
    // Sorted by start, equal starts in registration order.
    const BlockRegionRegistry& r = block_region_registry;
    for (u32 i = 1; i < r.entry_count; i++) EXPECT_LE(r.entries[i - 1].start, r.entries[i].start);
    u32 first = 0;
    while (r.entries[first].start != a()) first++;
    EXPECT_EQ(r.entries[first].size, 16u);
    EXPECT_EQ(r.entries[first + 1].size, 32u);
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(mem_guard_check(a_, 32), 1);  // found through the second entry
        EXPECT_EQ(mem_guard_check(a_, 16), 1);
        EXPECT_FALSE(trap.raised());
    }
    unregister_block_region(a());  // removes the first, the 16-byte one
    EXPECT_EQ(block_region_registry.total_bytes, bytes + 64 + 32);
    EXPECT_EQ(is_registered_range(a(), 32), 1);
    unregister_block_region(a());
    EXPECT_EQ(is_registered_range(a(), 1), 0);
    unregister_block_region(b());
    EXPECT_EQ(block_region_registry.region_count, regions);
}

TEST_F(BlockRegions, TheRegistryGrowsPastItsFirstCapacity) {
    u32 regions = block_region_registry.region_count;
    std::vector<char*> buffers;
    for (int i = 0; i < 200; i++) {
        buffers.push_back(static_cast<char*>(malloc(8)));
        register_block_region(reinterpret_cast<u64>(buffers.back()), 8);
    }
    EXPECT_GE(block_region_registry.capacity, regions + 200);
    for (char* p : buffers) EXPECT_EQ(is_registered_range(reinterpret_cast<u64>(p), 8), 1);
    for (char* p : buffers) {
        unregister_block_region(reinterpret_cast<u64>(p));
        free(p);
    }
    EXPECT_EQ(block_region_registry.region_count, regions);
}

TEST_F(BlockRegions, TheWatchedAddressIsReportedOnceAndThenCleared) {
    register_block_region(a(), 16);
    // The pause for Enter happens only on a terminal; keep standard input off the terminal.
    int saved_in = dup(STDIN_FILENO);
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, STDIN_FILENO);
    close(null_in);

    mem_guard_address = a() + 4;
    testing::internal::CaptureStdout();
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(mem_guard_check(a_ + 4, 4), 1);
        EXPECT_EQ(mem_guard_check(a_ + 4, 4), 1);  // the watch is gone
        EXPECT_FALSE(trap.raised());
    }
    std::string out = testing::internal::GetCapturedStdout();
    dup2(saved_in, STDIN_FILENO);
    close(saved_in);
    EXPECT_EQ(std::regex_replace(out, std::regex("[0-9A-F]{16}"), "<addr>"),
              "[Mem-guard] R/W-operation on memory address <addr> in function <anon>, line 0\n");
    EXPECT_EQ(mem_guard_address, ~u64(0));

    // The watch also reports a null access before refusing it.
    mem_guard_address = 0;
    testing::internal::CaptureStdout();
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(mem_guard_check(nullptr, 4), 0);
        EXPECT_EQ(trap.code(), u32(ERR_NULL_PTR));
    }
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Mem-guard] R/W-operation on memory address 0000000000000000"),
              std::string::npos);
    EXPECT_EQ(mem_guard_address, ~u64(0));
}

// The clock keeps the fraction of a millisecond (the "[Time]" report and the wake times
// rest on it): readings lie between the nanosecond counter read just before and just after.
TEST(Clock, NowMillisecondsKeepsTheFractionAndIsMonotonic) {
    f64 previous = now_milliseconds();
    int fractional = 0;
    for (int i = 0; i < 1000; i++) {
        const u64 before = platform_monotonic_ns();
        f64 now = now_milliseconds();
        const u64 after = platform_monotonic_ns();
        if (now != f64(u64(now))) fractional++;
        EXPECT_GE(now, f64(before / 1000000ull) + f64(before % 1000000ull) / 1e6 - 1e-6);
        EXPECT_LE(now, f64(after / 1000000ull) + f64(after % 1000000ull) / 1e6 + 1e-6);
        EXPECT_GE(now, previous);
        previous = now;
    }
    EXPECT_GT(fractional, 0) << "every reading was a whole number of milliseconds";
    const f64 reference = f64(platform_monotonic_ns() / 1000000ull);
    const f64 reading = now_milliseconds();
    const f64 after = f64(platform_monotonic_ns()) / 1e6;
    EXPECT_GE(reading, reference);
    EXPECT_LE(reading, after + 1e-6);
    platform_sleep_ms(20);
    EXPECT_GE(now_milliseconds() - previous, 19.0);
}
