// The order of values across kinds, and sorts that stay inside their arrays whatever the
// comparison answers: a comparison that is not transitive (ints and floats above 2^53, arrays
// compared element-wise, a comparator answering at random) gives a permutation, never a read
// or write outside the items.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <cstring>
#include <vector>

#include "runtime/semantics/compare.h"
#include "lib/core/array_sort.h"
#include "runtime/errors/error.h"

namespace tarvik {
namespace {

Value str(const char* s) { return new_string(s); }

TEST(ArraySort, CompareValuesAcrossKinds) {
    const f64 nan = std::nan("");
    struct Case {
        Value a, b;
        int expected;
    } cases[] = {
        {nil_value(), FALSE_VALUE, -1},
        {FALSE_VALUE, TRUE_VALUE, -1},
        {TRUE_VALUE, make_immediate_int(-100), -1},
        {make_immediate_int(2), new_float(1.5), 1},
        {new_float(2.0), make_immediate_int(2), 0},
        {new_float(nan), new_float(1e308), 1},
        {new_float(nan), new_float(nan), 0},
        {new_float(-0.0), new_float(0.0), 0},
        {make_immediate_int(1000), make_char('a'), -1},   // chars come after numbers
        {make_char('a'), make_char('b'), -1},
        {make_char('z'), str("a"), -1},                   // strings after chars
        {str("B"), str("a"), -1},
        {str("ab"), str("a"), 1},
        {str("a"), new_array(0), -1},                     // every other kind last
        {new_int(INT64_MIN), new_int(INT64_MAX), -1},
        {NULL_VALUE, nil_value(), 0},
        {NULL_VALUE, make_immediate_int(0), -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sort_compare_values(c.a, c.b), c.expected);
        EXPECT_EQ(sort_compare_values(c.b, c.a), -c.expected);
        release_value(c.a);
        release_value(c.b);
    }
}

// The multiset of words in items, for comparing before and after a sort.
std::vector<Value> sorted_words(const Value* items, u32 n) {
    std::vector<Value> v(items, items + n);
    std::sort(v.begin(), v.end());
    return v;
}

TEST(ArraySort, RandomComparatorStaysInsideAndPermutes) {
    std::mt19937 rng(99);
    for (u32 n : {0u, 1u, 2u, 15u, 16u, 17u, 33u, 100u, 1000u, 4097u}) {
        std::vector<Value> items(n);
        for (u32 i = 0; i < n; i++) items[i] = make_immediate_int(i64(rng() % 50));
        const std::vector<Value> before = sorted_words(items.data(), n);
        // Exactly sized buffers: a sanitizer build reports any step outside them.
        std::vector<Value> data(items), scratch(n);
        merge_sort_by(data.data(), n, scratch.data(), [&](Value, Value) { return (rng() & 1) != 0; });
        EXPECT_EQ(sorted_words(data.data(), n), before) << n;
    }
}

TEST(ArraySort, NonTransitiveValuesGiveAPermutation) {
    // Ints and floats above 2^53: int 2^53 == float 2^53 == int 2^53 + 1, but the two ints
    // differ. Arrays compare element by element and skip what they cannot compare.
    std::vector<Value> items;
    const i64 big = i64(1) << 53;
    for (int r = 0; r < 200; r++) {
        items.push_back(new_int(big + (r % 3)));
        items.push_back(new_float(f64(big)));
        Value a = new_array(2);
        array_push(a, r % 2 ? str("x") : make_immediate_int(r), 0);
        array_push(a, make_immediate_int(r % 5), 0);
        items.push_back(a);
        items.push_back(make_immediate_int(r % 7));
    }
    const std::vector<Value> before = sorted_words(items.data(), u32(items.size()));
    ASSERT_TRUE(sort_values(items.data(), u32(items.size())));
    EXPECT_EQ(sorted_words(items.data(), u32(items.size())), before);
    // Kinds still come in class order: numbers before arrays.
    size_t first_array = items.size();
    for (size_t i = 0; i < items.size(); i++)
        if (is_array(items[i])) first_array = std::min(first_array, i);
    for (size_t i = first_array; i < items.size(); i++) EXPECT_TRUE(is_array(items[i])) << i;
    for (Value v : items) release_value(v);
}

TEST(ArraySort, IntsAndFloats) {
    std::vector<Value> ints;
    std::mt19937_64 rng(5);
    for (int i = 0; i < 10000; i++) ints.push_back(make_immediate_int(i64(rng() % 2000001) - 1000000));
    ASSERT_TRUE(sort_values(ints.data(), u32(ints.size())));
    for (size_t i = 1; i < ints.size(); i++) ASSERT_LE(immediate_int(ints[i - 1]), immediate_int(ints[i]));

    std::vector<f64> d = {2.0, std::nan(""), -0.0, 1.0, std::nan(""), -5.0, 0.0};
    sort_floats(d.data(), u32(d.size()));
    EXPECT_EQ(d[0], -5.0);
    EXPECT_EQ(d[1], 0.0);
    EXPECT_EQ(d[2], 0.0);
    EXPECT_EQ(d[3], 1.0);
    EXPECT_EQ(d[4], 2.0);
    EXPECT_TRUE(std::isnan(d[5]) && std::isnan(d[6]));
}

TEST(ArraySort, MergeSortIsStable) {
    struct Rec {
        int key, order;
    };
    std::vector<Rec> recs, scratch(1000);
    std::mt19937 rng(3);
    for (int i = 0; i < 1000; i++) recs.push_back({int(rng() % 10), i});
    merge_sort_by(recs.data(), u32(recs.size()), scratch.data(), [](const Rec& a, const Rec& b) { return a.key < b.key; });
    for (size_t i = 1; i < recs.size(); i++) {
        ASSERT_LE(recs[i - 1].key, recs[i].key);
        if (recs[i - 1].key == recs[i].key) {
            ASSERT_LT(recs[i - 1].order, recs[i].order);
        }
    }
}

// Arrays that hold themselves nest without end: the first comparison of two of them raises
// 15 and every later comparison of the sort answers at once, so the sort ends after one
// raise with its items permuted.
TEST(ArraySort, SortStopsComparingAfterARaise) {
    Value p = new_array(1), q = new_array(1);
    array_push(p, p, 1);
    array_push(q, q, 1);
    std::vector<Value> items;
    for (int i = 0; i < 40; i++) items.push_back(i % 2 ? p : q);
    const std::vector<Value> before = sorted_words(items.data(), u32(items.size()));
    {
        ScopedErrorTrap trap;
        ASSERT_TRUE(sort_values(items.data(), u32(items.size())));
        EXPECT_EQ(trap.code(), u32(ERR_NESTING));
        EXPECT_EQ(error_trap.count, 1u);
    }
    EXPECT_EQ(sorted_words(items.data(), u32(items.size())), before);
    {
        ScopedErrorTrap trap;
        EXPECT_EQ(sort_compare_values(p, q), 0);
        EXPECT_EQ(error_trap.count, 1u);
        EXPECT_EQ(sort_compare_values(q, p), 0);  // an error is pending: no second walk
        EXPECT_EQ(error_trap.count, 1u);
    }
    EXPECT_EQ(compare_depth, 0);
}

}  // namespace
// Sorts of strings only give the order of strcmp (bytes unsigned, a prefix first), whatever
// the lengths around the 7 bytes a cell holds and the 8-byte words compared first, and keep
// equal strings in their input order. Strings with NUL bytes take the general comparison,
// which reads them to their first NUL.
TEST(ArraySort, StringsSortAsStrcmpOrdersThem) {
    struct Case {
        const char* what;
        std::vector<std::string> items;
    } cases[] = {
        {"lengths around the inline and word sizes",
         {"abcdefgh", "abcdefg", "abcdefghi", "abcdefgh", "abcdef", "abcdefgha", "a", "", "abcdefgi"}},
        {"long shared prefixes", {"prefix-shared-0002x", "prefix-shared-0001", "prefix-shared-0002",
                                  "prefix-shared-00011", "prefix-shared-0001"}},
        {"bytes above 0x7F order after ASCII", {"\xC3\xA9t\xC3\xA9", "zeta", "\xFF", "z\x80", "z", "\x01"}},
        {"decimal texts", {"k10", "k9", "k100", "k1", "k19", "k2147483647", "k214748364"}},
        {"NUL bytes inside", {std::string("ab\0z", 4), std::string("ab\0a", 4), "ab", "aa", std::string("a\0", 2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Value> items;
        for (const std::string& s : c.items) items.push_back(new_string_from(s.data(), u32(s.size())));
        const std::vector<Value> input = items;
        ASSERT_TRUE(sort_values(items.data(), u32(items.size())));
        std::vector<Value> want = input;
        std::stable_sort(want.begin(), want.end(), [](Value a, Value b) {
            return strcmp(string_chars(a), string_chars(b)) < 0;
        });
        EXPECT_EQ(items, want);  // the same cells in the same order: stable among equals
        for (Value v : input) release_value(v);
    }
}

TEST(ArraySort, ManyStringsMatchAStableStrcmpSort) {
    std::mt19937 rng(40);
    std::vector<Value> items;
    for (int i = 0; i < 5000; i++) {
        std::string s = "item";
        const int extra = int(rng() % 12);
        for (int k = 0; k < extra; k++) s.push_back(char('0' + rng() % 3));
        items.push_back(new_string_from(s.data(), u32(s.size())));
    }
    std::vector<Value> want = items;
    std::stable_sort(want.begin(), want.end(),
                     [](Value a, Value b) { return strcmp(string_chars(a), string_chars(b)) < 0; });
    const std::vector<Value> input = items;
    ASSERT_TRUE(sort_values(items.data(), u32(items.size())));
    EXPECT_EQ(items, want);
    for (Value v : input) release_value(v);
}

}  // namespace tarvik
