// Hashes computed on first use give the same keys as hashes computed on creation, and a new
// string may take over the cell and text buffer of a released string waiting in the FIFO.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <string>

#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/semantics/compare.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/heap.h"
#include "runtime/values/memory.h"
#include "tests/unit/test_helpers.h"

using namespace tarvik;

namespace {

using test::text_of;

// A string whose hash was given at creation (as the bytecode loader makes names).
Value eager(const std::string& text) {
    return new_string_bytes(reinterpret_cast<const u8*>(text.data()), u32(text.size()),
                            xxhash64(text.data(), text.size(), 0));
}

bool stale(Value v) { return as_cell(v)->flags & CELL_HASH_STALE; }

// A deferred-free queue for one test, gone again at its end: with a queue in place every
// release waits in it, which tests that run later in the same process do not expect.
struct FifoForThisTest {
    bool had_queue = free_fifo.entries != nullptr;
    FifoForThisTest() {
        if (!had_queue) init_free_fifo(64);
        drain_free_fifo();
    }
    ~FifoForThisTest() {
        drain_free_fifo();
        if (had_queue) return;
        free(free_fifo.entries);
        free_fifo.entries = nullptr;
        free_fifo.size = 0;
        free_fifo.head = 0;
        free_fifo.count = 0;
    }
};

}  // namespace

TEST(LazyHash, KeysMadeEitherWayFindEachOther) {
    // Inline, just past inline, one xxHash stripe (32 bytes) and several stripes.
    const std::string texts[] = {"", "k", "seven77", "eight888", std::string(31, 'x'),
                                 std::string(32, 'y'), std::string(200, 'z') + "tail"};
    ObjectTable* by_lazy = object_table_new();
    ObjectTable* by_eager = object_table_new();
    ASSERT_NE(by_lazy, nullptr);
    ASSERT_NE(by_eager, nullptr);
    i64 n = 0;
    for (const std::string& t : texts) {
        Value lazy = new_string_from(t.data(), u32(t.size()));
        Value known = eager(t);
        ASSERT_TRUE(stale(lazy)) << t;
        ASSERT_FALSE(stale(known)) << t;
        // Equal strings compare equal whether or not their hashes are known yet, and the
        // comparison computes nothing.
        EXPECT_TRUE(values_equal(lazy, known)) << t;
        EXPECT_TRUE(stale(lazy)) << t;
        // Stored under the lazily computed key, found with the eager one, and the other way.
        object_table_set(by_lazy, lazy, name_key(lazy), make_immediate_int(n), 1);
        EXPECT_FALSE(stale(lazy)) << t;
        EXPECT_EQ(object_table_get(by_lazy, string_hash(known)), make_immediate_int(n)) << t;
        Value lazy2 = new_string(t.c_str());
        object_table_set(by_eager, known, name_key(known), make_immediate_int(n), 1);
        EXPECT_EQ(object_table_get(by_eager, name_key(lazy2)), make_immediate_int(n)) << t;
        EXPECT_EQ(name_key(lazy2), name_hash_const(t)) << t;
        release_value(lazy2);
        n++;
    }
    EXPECT_EQ(by_lazy->count, u32(n));
    object_table_clear(by_lazy, 1);
    object_table_clear(by_eager, 1);
    object_table_free(by_lazy);
    object_table_free(by_eager);
}

TEST(LazyHash, NamesDefinedAndLookedUpThroughEitherForm) {
    VarTable* table = var_table_new(nullptr);
    ASSERT_NE(table, nullptr);
    Value lazy_name = new_string("counterName");
    var_table_define(table, name_key(lazy_name), make_immediate_int(7));
    Value eager_name = eager("counterName");
    EXPECT_EQ(var_table_lookup(table, name_key(eager_name)), make_immediate_int(7));
    EXPECT_EQ(name_key(eager_name), name_hash_const("counterName"));
    release_value(lazy_name);
    release_value(eager_name);
    var_table_free(table);
}

TEST(LazyHash, UnequalStringsStayUnequal) {
    // Same length, different bytes: known hashes differ, unknown ones fall back to the bytes.
    Value a = new_string("abcdefghij");
    Value b = new_string("abcdefghiJ");
    EXPECT_FALSE(values_equal(a, b));
    string_hash(a);
    EXPECT_FALSE(values_equal(a, b));
    string_hash(b);
    EXPECT_FALSE(values_equal(a, b));
    release_value(a);
    release_value(b);
}

TEST(LazyHash, NewStringTakesOverAQueuedStringsBuffer) {
    FifoForThisTest fifo;
    ASSERT_NE(free_fifo.entries, nullptr);
    const i32 live_before = live_cell_count;
    Value old = new_string("a line of text that lives in its own buffer");
    HeapCell* old_cell = as_cell(old);
    void* old_buffer = reinterpret_cast<void*>(old_cell->payload);
    release_value(old);
    ASSERT_EQ(free_fifo.count, 1);

    // A text of about the same size takes the cell and the buffer, fully rewritten.
    Value next = new_string_from("another line, a little shorter", 30);
    EXPECT_EQ(as_cell(next), old_cell);
    EXPECT_EQ(reinterpret_cast<void*>(as_cell(next)->payload), old_buffer);
    EXPECT_EQ(text_of(next), "another line, a little shorter");
    EXPECT_EQ(string_chars(next)[30], 0);
    EXPECT_EQ(as_cell(next)->flags, u32(CELL_LIVE | CELL_HASH_STALE));
    EXPECT_EQ(as_cell(next)->ref_count, 1u);
    EXPECT_EQ(string_hash(next), hash_cstring("another line, a little shorter"));
    EXPECT_EQ(free_fifo.count, 0);
    EXPECT_EQ(live_cell_count, live_before + 1);
    release_value(next);

    // A text that does not fit gets a buffer of its own (allocated while the queued one still
    // exists, so at another address).
    drain_free_fifo();
    Value shorter = new_string(std::string(120, 'b').c_str());
    const u64 shorter_buffer = as_cell(shorter)->payload;
    release_value(shorter);
    ASSERT_EQ(free_fifo.count, 1);
    Value longer = new_string(std::string(400, 'L').c_str());
    EXPECT_EQ(text_of(longer), std::string(400, 'L'));
    EXPECT_NE(as_cell(longer)->payload, shorter_buffer);
    release_value(longer);

    // A queued text longer than the kept size gives its buffer back at once: its cell waits
    // destroyed, with nothing for a new text to take over.
    drain_free_fifo();
    Value big = new_string(std::string(KEPT_TEXT_BYTES + 1, 'B').c_str());
    HeapCell* big_cell = as_cell(big);
    release_value(big);
    ASSERT_EQ(free_fifo.count, 1);
    EXPECT_EQ(big_cell->type, u32(TYPE_DESTROYED));
    EXPECT_EQ(big_cell->payload, 0u);
    Value after = new_string(std::string(300, 's').c_str());
    EXPECT_EQ(text_of(after), std::string(300, 's'));
    release_value(after);

    // A small buffer serves texts of any length it holds: lines of varying length take turns in
    // it, and its size, not the last text's length, decides what fits.
    drain_free_fifo();
    Value first = new_string(std::string(200, 'f').c_str());
    const u64 small_buffer = as_cell(first)->payload;
    release_value(first);
    for (const size_t length : {9, 150, 40, 200, 12}) {
        const std::string text(length, char('a' + length % 26));
        Value line = new_string(text.c_str());
        EXPECT_EQ(as_cell(line)->payload, small_buffer) << length;
        EXPECT_EQ(text_of(line), text);
        release_value(line);
    }
    // Copying from the queued string's own bytes (still readable while it waits in the FIFO)
    // must not hand its buffer to the copy.
    drain_free_fifo();
    Value source = new_string("a line of text that lives in its own buffer");
    const char* source_bytes = string_chars(source);
    const u64 source_buffer = as_cell(source)->payload;
    release_value(source);
    ASSERT_EQ(free_fifo.count, 1);
    Value part = new_string_from(source_bytes + 2, 30);
    EXPECT_EQ(text_of(part), "line of text that lives in its");
    EXPECT_NE(as_cell(part)->payload, source_buffer);
    release_value(part);

    // A queued inline string has no buffer to give.
    drain_free_fifo();
    Value small = new_string("inline");
    release_value(small);
    Value s = new_string("a text that needs a buffer");
    EXPECT_FALSE(as_cell(s)->flags & CELL_INLINE);
    EXPECT_EQ(text_of(s), "a text that needs a buffer");
    release_value(s);
    drain_free_fifo();
    EXPECT_EQ(live_cell_count, live_before);
}
