// String cells: inline and separate storage, cached hashes, limits and in-place appends.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/errors/error.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/heap.h"
#include "runtime/values/memory.h"
#include "runtime/kinds/string.h"
#include "tests/unit/test_helpers.h"

using namespace tarvik;

namespace {

using test::text_of;


}  // namespace

TEST(String, InlineUpToSevenBytesWithTheCachedHash) {
    struct Case {
        const char* text;
        bool inline_;
    } cases[] = {
        {"", true}, {"a", true}, {"abcdefg", true}, {"abcdefgh", false},
        {"a text well beyond the inline room", false},
    };
    for (const Case& c : cases) {
        ScopedErrorTrap trap;
        Value s = new_string(c.text);
        ASSERT_TRUE(is_string(s)) << c.text;
        HeapCell* cell = as_cell(s);
        EXPECT_EQ(bool(cell->flags & CELL_INLINE), c.inline_) << c.text;
        // The hash is not computed until it is first asked for.
        EXPECT_EQ(cell->flags & ~u32(CELL_INLINE), u32(CELL_LIVE | CELL_HASH_STALE)) << c.text;
        u64 known = 0;
        EXPECT_FALSE(string_known_hash(cell, &known)) << c.text;
        EXPECT_EQ(cell->count, strlen(c.text));
        EXPECT_STREQ(string_chars(s), c.text);
        EXPECT_EQ(string_chars(s)[cell->count], 0);
        EXPECT_EQ(string_hash(s), xxhash64(c.text, strlen(c.text), 0)) << c.text;
        EXPECT_EQ(cell->flags & ~u32(CELL_INLINE), u32(CELL_LIVE)) << c.text;
        EXPECT_EQ(cell->word, hash_cstring(c.text)) << c.text;
        EXPECT_TRUE(string_known_hash(cell, &known)) << c.text;
        EXPECT_EQ(known, cell->word);
        EXPECT_EQ(string_hash(s), cell->word);
        EXPECT_EQ(cell->ref_count, 1u);
        EXPECT_FALSE(trap.raised());
        release_value(s);
    }
    Value empty = new_string("");
    EXPECT_EQ(name_key(empty), xxhash64(nullptr, 0, 0));
    EXPECT_EQ(as_cell(empty)->word, xxhash64(nullptr, 0, 0));
    release_value(empty);
}

TEST(String, BytesCopyExactlyTheGivenCount) {
    const u8 bytes[] = {'a', 0, 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    u64 hash = xxhash64(bytes, sizeof bytes, 0);
    Value s = new_string_bytes(bytes, sizeof bytes, hash);
    EXPECT_EQ(string_length(s), sizeof bytes);
    EXPECT_EQ(memcmp(string_chars(s), bytes, sizeof bytes), 0);
    EXPECT_EQ(string_hash(s), hash);
    release_value(s);

    Value short_one = new_string_bytes(bytes, 3, 1234);  // the caller's hash is stored unchecked
    EXPECT_TRUE(as_cell(short_one)->flags & CELL_INLINE);
    EXPECT_EQ(string_hash(short_one), 1234u);
    release_value(short_one);

    Value computed = new_string_from("abcdefghij", 4);
    EXPECT_EQ(text_of(computed), "abcd");
    EXPECT_EQ(string_hash(computed), hash_cstring("abcd"));
    release_value(computed);

    // A NUL-terminated text stops at its first NUL.
    Value cut = new_string("ab\0cd");
    EXPECT_EQ(string_length(cut), 2u);
    release_value(cut);
}

TEST(String, NullAndOverlongInputs) {
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(new_string(nullptr), NIL_VALUE);
        EXPECT_EQ(new_string_bytes(nullptr, 3, 0), NIL_VALUE);
        EXPECT_FALSE(trap.raised());
    }
    {
        ScopedErrorTrap trap;
        static const u8 some[1] = {'x'};
        EXPECT_EQ(new_string_bytes(some, MAX_STRING_BYTES + 1, 0), NIL_VALUE);
        EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
    }
    // A text of 0x10000001 bytes raises 6 and is cut to 0x10000000 bytes.
    const size_t limit = MAX_STRING_BYTES;
    char* text = static_cast<char*>(malloc(limit + 2));
    ASSERT_NE(text, nullptr);
    memset(text, 'z', limit + 1);
    text[limit + 1] = 0;
    text[limit - 1] = 'y';
    ScopedErrorTrap trap;
    Value s = new_string(text);
    EXPECT_EQ(trap.code(), u32(ERR_RUNTIME));
    ASSERT_TRUE(is_string(s));
    EXPECT_EQ(string_length(s), limit);
    EXPECT_EQ(string_chars(s)[limit - 1], 'y');
    EXPECT_EQ(string_chars(s)[limit], 0);
    EXPECT_EQ(string_hash(s), xxhash64(text, limit, 0));
    release_value(s);
    drain_free_fifo();
    free(text);
}

TEST(String, AppendInPlaceMarksTheHashStale) {
    Value s = new_string("hello world!");
    Value tail = new_string(" and more");
    ASSERT_TRUE(string_append_in_place(s, tail));
    EXPECT_EQ(text_of(s), "hello world! and more");
    EXPECT_TRUE(as_cell(s)->flags & CELL_HASH_STALE);
    Value same = new_string("hello world! and more");
    EXPECT_EQ(string_hash(s), string_hash(same));  // recomputed on first use
    EXPECT_FALSE(as_cell(s)->flags & CELL_HASH_STALE);
    EXPECT_EQ(as_cell(s)->word, hash_cstring("hello world! and more"));

    // Many appends grow the buffer; the bytes stay right.
    std::string expected = text_of(s);
    for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(string_append_in_place(s, tail));
        expected += " and more";
    }
    EXPECT_EQ(text_of(s), expected);
    EXPECT_EQ(string_rehash(as_cell(s)), xxhash64(expected.data(), expected.size(), 0));

    // An empty source changes nothing, not even the hash flag.
    Value empty = new_string("");
    u64 before = as_cell(s)->word;
    EXPECT_TRUE(string_append_in_place(s, empty));
    EXPECT_FALSE(as_cell(s)->flags & CELL_HASH_STALE);
    EXPECT_EQ(as_cell(s)->word, before);

    // Appending a string to itself reads the bytes from the grown buffer.
    Value twice = new_string("abcdefgh");
    ASSERT_TRUE(string_append_in_place(twice, twice));
    EXPECT_EQ(text_of(twice), "abcdefghabcdefgh");
    for (Value v : {s, tail, same, empty, twice}) release_value(v);
}

TEST(String, AppendInPlaceRefusals) {
    Value shared = new_string("a string with two owners");
    retain_value(shared);
    Value inline_one = new_string("short");
    Value frozen = new_string("a frozen string value");
    as_cell(frozen)->flags |= CELL_FROZEN;
    Value src = new_string("++");
    Value owner = new_string("an unshared string");
    struct Case {
        Value dst, src;
        const char* why;
        bool target_refused;  // the integer append is refused too
    } cases[] = {
        {shared, src, "second owner", true},
        {inline_one, src, "inline", true},
        {frozen, src, "frozen", true},
        {owner, make_immediate_int(3), "source not a string", false},
        {make_immediate_int(3), src, "target not a string", true},
        {NIL_VALUE, src, "nil", true},
    };
    for (const Case& c : cases) {
        std::string before = is_string(c.dst) ? text_of(c.dst) : "";
        if (is_string(c.dst)) string_hash(c.dst);  // known before, so a refusal must keep it so
        EXPECT_FALSE(string_append_in_place(c.dst, c.src)) << c.why;
        if (c.target_refused) {
            EXPECT_FALSE(string_append_int_in_place(c.dst, 5)) << c.why;
        }
        if (is_string(c.dst)) {
            EXPECT_EQ(text_of(c.dst), before) << c.why;
            EXPECT_FALSE(as_cell(c.dst)->flags & CELL_HASH_STALE) << c.why;
        }
    }
    release_value(shared);
    for (Value v : {shared, inline_one, frozen, src, owner}) release_value(v);
}

TEST(String, AppendIntInPlace) {
    Value s = new_string("count is ");
    struct Case {
        i64 n;
        const char* text;
    } cases[] = {{0, "0"}, {42, "42"}, {-7, "-7"}, {INT64_MIN, "-9223372036854775808"},
                 {INT64_MAX, "9223372036854775807"}};
    std::string expected = text_of(s);
    for (const Case& c : cases) {
        ASSERT_TRUE(string_append_int_in_place(s, c.n));
        expected += c.text;
        EXPECT_EQ(text_of(s), expected);
    }
    EXPECT_EQ(string_hash(s), xxhash64(expected.data(), expected.size(), 0));
    release_value(s);
}

TEST(String, HashOfImmediatesIsTheirKey) {
    EXPECT_EQ(string_hash(make_immediate_int(5)), 5u);
    EXPECT_EQ(string_hash(make_immediate_int(-1)), ~u64(0));
    EXPECT_EQ(string_hash(make_char('A')), 65u);
    EXPECT_EQ(string_hash(TRUE_VALUE), 1u);
    EXPECT_EQ(string_hash(FALSE_VALUE), 0u);
    EXPECT_EQ(string_hash(NULL_VALUE), 0u);
}

TEST(String, DestroyingFreesSeparateBytesOnce) {
    // Run through destruction directly: the sanitizer build reports a double or missing free.
    Value inline_one = new_string("tiny");
    Value separate = new_string("a string with its own buffer");
    release_value(inline_one);
    release_value(separate);
    drain_free_fifo();
    EXPECT_EQ(as_cell(separate)->type, u32(TYPE_DESTROYED));
    EXPECT_EQ(as_cell(separate)->payload, 0u);
    EXPECT_TRUE(as_cell(separate)->flags & CELL_FREE);
}
