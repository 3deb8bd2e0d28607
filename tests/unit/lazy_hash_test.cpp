// Hashes computed on first use give the same keys as hashes computed on creation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "runtime/kinds/vartable.h"
#include "runtime/semantics/compare.h"
#include "runtime/text/hash.h"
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
