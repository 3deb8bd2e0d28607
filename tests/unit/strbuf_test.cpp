// The growable text buffer: growth by doubling, the NUL after the data and its failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/errors/error.h"
#include "runtime/values/memory.h"
#include "runtime/text/strbuf.h"

namespace tarvik {
namespace {

TEST(StrbufTest, GrowsFrom16To32To64) {
    ScopedErrorTrap trap;
    StringBuffer b;
    const u64 total_before = heap_allocated_total;
    strbuf_init(&b, 0);
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.capacity, 16u);
    EXPECT_EQ(heap_allocated_total - total_before, 16u);  // a counted allocation
    EXPECT_EQ(b.length, 0u);
    EXPECT_STREQ(b.data, "");
    const std::string twenty(20, 'a'), forty(40, 'b');
    strbuf_append_bytes(&b, twenty.data(), twenty.size());
    EXPECT_EQ(b.capacity, 32u);
    strbuf_append_cstr(&b, forty.c_str());
    EXPECT_EQ(b.capacity, 64u);
    EXPECT_EQ(b.length, 60u);
    EXPECT_EQ(std::string(b.data), twenty + forty);
    EXPECT_EQ(heap_allocated_total - total_before, 16u);  // growth is not counted
    EXPECT_FALSE(trap.raised());
    strbuf_free(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(b.length, 0u);
}

TEST(StrbufTest, AppendsKeepTheNulAndGrowOnlyWhenNeeded) {
    ScopedErrorTrap trap;
    StringBuffer b;
    strbuf_init(&b, 0);
    strbuf_append_cstr(&b, "0123456789abcd");  // 14 bytes: two bytes left
    strbuf_append_char(&b, 'e');                // fits with its NUL
    EXPECT_EQ(b.capacity, 16u);
    EXPECT_EQ(b.length, 15u);
    strbuf_append_char(&b, 'f');  // the NUL would not fit
    EXPECT_EQ(b.capacity, 32u);
    strbuf_append_bytes(&b, "g\0h", 3);  // bytes may hold NULs
    strbuf_append_bytes(&b, nullptr, 0);
    EXPECT_EQ(b.length, 19u);
    EXPECT_EQ(memcmp(b.data, "0123456789abcdefg\0h", 20), 0);
    EXPECT_FALSE(trap.raised());
    strbuf_free(&b);

    // An odd starting capacity doubles from itself.
    strbuf_init(&b, 5);
    EXPECT_EQ(b.capacity, 5u);
    strbuf_append_cstr(&b, "hello");
    EXPECT_EQ(b.capacity, 10u);
    EXPECT_STREQ(b.data, "hello");
    EXPECT_TRUE(strbuf_reserve(&b, 4));  // 5 + 4 + 1 = 10: room already
    EXPECT_EQ(b.capacity, 10u);
    strbuf_free(&b);
}

TEST(StrbufTest, Failures) {
    StringBuffer b;
    {
        ScopedErrorTrap trap;
        strbuf_init(&b, u64(1) << 31);
        EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.capacity, 0u);
        EXPECT_EQ(b.length, 0u);
    }
    {
        // A buffer without data takes no appends and raises nothing more.
        ScopedErrorTrap trap;
        EXPECT_FALSE(strbuf_reserve(&b, 1));
        strbuf_append_char(&b, 'x');
        strbuf_append_cstr(&b, "abc");
        strbuf_append_bytes(&b, "abc", 3);
        EXPECT_FALSE(trap.raised());
        EXPECT_EQ(b.data, nullptr);
        strbuf_free(&b);
    }
    strbuf_init(&b, 0);
    strbuf_append_cstr(&b, "keep");
    struct Case {
        u64 n;
        u32 code;
    } cases[] = {
        {~u64(0), ERR_OUT_OF_MEMORY},            // length + n + 1 wraps
        {~u64(0) - 4, ERR_OUT_OF_MEMORY},        // exactly wraps to 0
        {(u64(1) << 63) + 1, ERR_OUT_OF_MEMORY}, // doubling would pass 2^63
        {u64(1) << 31, ERR_OUT_OF_MEMORY},       // capacity would reach 2^31
        {(u64(1) << 31) - 5, ERR_OUT_OF_MEMORY}, // needs exactly 2^31
    };
    for (const Case& c : cases) {
        ScopedErrorTrap trap;
        EXPECT_FALSE(strbuf_reserve(&b, c.n)) << c.n;
        EXPECT_EQ(trap.code(), c.code) << c.n;
        EXPECT_EQ(b.capacity, 16u);
        EXPECT_STREQ(b.data, "keep");
    }
    {
        ScopedErrorTrap trap;
        strbuf_append_cstr(&b, nullptr);
        EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
        EXPECT_STREQ(b.data, "keep");
    }
    {
        ScopedErrorTrap trap;
        strbuf_append_bytes(&b, nullptr, 3);
        EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
        EXPECT_EQ(b.length, 4u);
    }
    strbuf_free(&b);
}

}  // namespace
}  // namespace tarvik
