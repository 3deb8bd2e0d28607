#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/semantics/compare.h"
#include "runtime/errors/error.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "tests/unit/test_helpers.h"

using namespace tarvik;

namespace {

using namespace test::make;

enum : u32 { EQ = 0, NE = 1, LT = 2, GT = 3, LE = 4, GE = 5 };

using Maker = std::function<Value()>;

Value Blk(u32 size, std::initializer_list<u8> bytes) {
    Value b = new_block(u32(bytes.size()) / size, size);
    u32 i = 0;
    for (u8 x : bytes) block_data(b)[i++] = x;
    return b;
}
Value stream_cell(u64 fd) {
    static HeapCell cells[4];
    static int next = 0;
    HeapCell* c = &cells[next++ % 4];
    *c = HeapCell{CELL_STATIC, 0xFFFFFFFFu, TYPE_STREAM, 0, 0, fd};
    return cell_value(c);
}
Value nested(int depth) {
    Value v = I(1);
    for (int i = 0; i < depth; i++) v = A({v});
    return v;
}

constexpr f64 NaN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 Inf = std::numeric_limits<f64>::infinity();

// The six comparison results for one pair, in CompareKind order (== != < > <= >=).
struct Row {
    const char* what;
    Maker a;
    Maker b;
    const char* results;  // six '1'/'0' characters
    bool deep_equal;      // values_equal
};

}  // namespace

TEST(Compare, ComparisonTable) {
    const Row rows[] = {
        // Numbers: promotion across char, int, bool and float.
        {"1 vs 1.0", [] { return I(1); }, [] { return F(1.0); }, "100011", false},
        {"1 vs 1", [] { return I(1); }, [] { return I(1); }, "100011", true},
        {"'A' vs 66", [] { return C('A'); }, [] { return I(66); }, "011010", false},
        {"true vs false", [] { return B(true); }, [] { return B(false); }, "010101", false},
        {"true vs 1", [] { return B(true); }, [] { return I(1); }, "100011", false},
        {"3 vs 3.5", [] { return I(3); }, [] { return F(3.5); }, "011010", false},
        {"'a' vs 'b'", [] { return C('a'); }, [] { return C('b'); }, "011010", false},
        {"-1 vs 2^62", [] { return I(-1); }, [] { return I(i64(1) << 62); }, "011010", false},
        // Compared as integers, not doubles: 2^62 + 1 and 2^62 are the same double.
        {"2^62+1 vs 2^62", [] { return I((i64(1) << 62) + 1); }, [] { return I(i64(1) << 62); }, "010101", false},
        {"max vs min", [] { return I(INT64_MAX); }, [] { return I(INT64_MIN); }, "010101", false},
        {"0.0 vs -0.0", [] { return F(0.0); }, [] { return F(-0.0); }, "100011", true},
        {"NaN vs NaN", [] { return F(NaN); }, [] { return F(NaN); }, "010000", false},
        {"NaN vs 1", [] { return F(NaN); }, [] { return I(1); }, "010000", false},
        {"inf vs max", [] { return F(Inf); }, [] { return I(INT64_MAX); }, "010101", false},
        // Strings: bytes, unsigned, then lengths.
        {"ab vs abc", [] { return S("ab"); }, [] { return S("abc"); }, "011010", false},
        {"equal texts in two cells", [] { return S("some longer text"); }, [] { return S("some longer text"); }, "100011", true},
        {"b vs abc", [] { return S("b"); }, [] { return S("abc"); }, "010101", false},
        {"bytes above 0x7F are large", [] { return S("\xC3\xA9"); }, [] { return S("z"); }, "010101", false},
        {"empty vs a", [] { return S(""); }, [] { return S("a"); }, "011010", false},
        {"string vs int", [] { return S("1"); }, [] { return I(1); }, "010000", false},
        // Arrays: element-wise, incomparable pairs skipped, then counts.
        {"[1,2] vs [1,3]", [] { return A({I(1), I(2)}); }, [] { return A({I(1), I(3)}); }, "011010", false},
        {"[1,2] vs [1,2,0]", [] { return A({I(1), I(2)}); }, [] { return A({I(1), I(2), I(0)}); }, "011010", false},
        {"[1,2] vs [1,2]", [] { return A({I(1), I(2)}); }, [] { return A({I(1), I(2)}); }, "100011", true},
        {"[1,'x'] vs [1,2]", [] { return A({I(1), S("x")}); }, [] { return A({I(1), I(2)}); }, "010011", false},
        {"[2] vs [1,5]", [] { return A({I(2)}); }, [] { return A({I(1), I(5)}); }, "010101", false},
        {"[1] vs [1.0]", [] { return A({I(1)}); }, [] { return A({F(1.0)}); }, "010011", false},
        {"typed [1,2] vs [1.0,2.0]", [] { return T({1, 2}); }, [] { return A({F(1), F(2)}); }, "100011", true},
        {"typed [1] vs [1]", [] { return T({1}); }, [] { return A({I(1)}); }, "010011", false},
        {"typed [1,2] vs typed [1,3]", [] { return T({1, 2}); }, [] { return T({1, 3}); }, "011010", false},
        {"typed [NaN] vs typed [NaN]", [] { return T({NaN}); }, [] { return T({NaN}); }, "010011", false},
        {"[nil] vs [nil]", [] { return A({NIL_VALUE}); }, [] { return A({NIL_VALUE}); }, "100011", true},
        // Objects: identity for the operators, structure for values_equal.
        {"{} vs {}", [] { return O({}); }, [] { return O({}); }, "010000", true},
        {"{a:1} vs {a:1}", [] { return O({{"a", I(1)}}); }, [] { return O({{"a", I(1)}}); }, "010000", true},
        {"{a:1} vs {a:2}", [] { return O({{"a", I(1)}}); }, [] { return O({{"a", I(2)}}); }, "010000", false},
        {"{a:1} vs {b:1}", [] { return O({{"a", I(1)}}); }, [] { return O({{"b", I(1)}}); }, "010000", false},
        {"{a:1} vs {a:1,b:2}", [] { return O({{"a", I(1)}}); }, [] { return O({{"a", I(1)}, {"b", I(2)}}); }, "010000", false},
        {"{a:[1]} vs {a:[1]}", [] { return O({{"a", A({I(1)})}}); }, [] { return O({{"a", A({I(1)})}}); }, "010000", true},
        // Blocks: bytes.
        {"block == block", [] { return Blk(1, {1, 2}); }, [] { return Blk(1, {1, 2}); }, "100011", false},
        {"block < block", [] { return Blk(1, {1, 2}); }, [] { return Blk(1, {1, 3}); }, "011010", false},
        {"shorter block", [] { return Blk(1, {1}); }, [] { return Blk(1, {1, 0}); }, "011010", false},
        {"element sizes differ", [] { return Blk(2, {1, 2}); }, [] { return Blk(1, {1, 2}); }, "010011", false},
        // nil, null and mixed kinds.
        {"nil vs 0", [] { return NIL_VALUE; }, [] { return I(0); }, "010000", false},
        {"nil vs null", [] { return NIL_VALUE; }, [] { return NULL_VALUE; }, "010000", false},
        {"null vs 0", [] { return NULL_VALUE; }, [] { return I(0); }, "010000", false},
        {"array vs object", [] { return A({}); }, [] { return O({}); }, "010000", false},
        // Streams: the same descriptor is deep-equal; the operators compare identity.
        {"streams with one fd", [] { return stream_cell(4); }, [] { return stream_cell(4); }, "010000", true},
        {"streams with two fds", [] { return stream_cell(4); }, [] { return stream_cell(5); }, "010000", false},
    };
    for (const Row& r : rows) {
        Value a = r.a(), b = r.b();
        for (u32 kind = 0; kind < 6; kind++)
            EXPECT_EQ(apply_comparison(a, b, kind), r.results[kind] == '1') << r.what << ", kind " << kind;
        EXPECT_EQ(values_equal(a, b), r.deep_equal) << r.what;
        EXPECT_EQ(values_equal(b, a), r.deep_equal) << r.what << " (swapped)";
        EXPECT_FALSE(apply_comparison(a, b, 6)) << r.what;
        // The three-way order answers every ordering at once, and its mirror image.
        const bool lt = r.results[LT] == '1', gt = r.results[GT] == '1';
        const bool le = r.results[LE] == '1', ge = r.results[GE] == '1';
        const ValueOrder expected = lt ? ORDER_LESS : gt ? ORDER_GREATER : le && ge ? ORDER_EQUAL : ORDER_UNORDERED;
        EXPECT_EQ(order_values(a, b), expected) << r.what;
        const ValueOrder mirrored = expected == ORDER_LESS ? ORDER_GREATER : expected == ORDER_GREATER ? ORDER_LESS : expected;
        EXPECT_EQ(order_values(b, a), mirrored) << r.what << " (swapped)";
    }
    EXPECT_EQ(compare_depth, 0);
}

TEST(Compare, SameWord) {
    const Maker makers[] = {
        [] { return I(5); }, [] { return S("same cell"); }, [] { return O({}); },
        [] { return A({I(1)}); }, [] { return NIL_VALUE; }, [] { return NULL_VALUE; },
        [] { return F(1.5); }, [] { return new_class(); },
    };
    for (const Maker& make : makers) {
        Value v = make();
        EXPECT_TRUE(values_equal(v, v));
        EXPECT_TRUE(apply_comparison(v, v, EQ));
        EXPECT_FALSE(apply_comparison(v, v, NE));
        EXPECT_FALSE(apply_comparison(v, v, LT));
        EXPECT_FALSE(apply_comparison(v, v, GT));
        EXPECT_TRUE(apply_comparison(v, v, LE));
        EXPECT_TRUE(apply_comparison(v, v, GE));
        EXPECT_FALSE(apply_comparison(v, v, 7));
    }
}

// One NaN cell compared with itself is unequal (x != x is the NaN test); the identity
// shortcut must not make it equal.
TEST(Compare, NaNIsNotEqualToItself) {
    Value nan = F(NaN);
    EXPECT_FALSE(values_equal(nan, nan));
    EXPECT_FALSE(apply_comparison(nan, nan, EQ));
    EXPECT_TRUE(apply_comparison(nan, nan, NE));
    EXPECT_FALSE(apply_comparison(nan, nan, LE));
    EXPECT_FALSE(apply_comparison(nan, nan, GE));
    EXPECT_FALSE(values_equal(A({F(NaN)}), A({F(NaN)})));
    Value inf = F(Inf);
    EXPECT_TRUE(values_equal(inf, inf));
    EXPECT_TRUE(apply_comparison(inf, inf, EQ));
}

TEST(Compare, StaleStringHashIsRecomputed) {
    Value grown = S("abcdefgh");  // out of line, so it can grow in place
    ASSERT_TRUE(string_append_in_place(grown, S("ij")));
    ASSERT_TRUE(as_cell(grown)->flags & CELL_HASH_STALE);
    Value fresh = S("abcdefghij");
    EXPECT_TRUE(values_equal(grown, fresh));
    EXPECT_TRUE(apply_comparison(grown, fresh, EQ));
    EXPECT_FALSE(apply_comparison(fresh, grown, NE));
}

TEST(Compare, Instances) {
    Value k = new_class();
    class_set_member(k, hash_cstring("x"), MEMBER_FIELD, I(1), S("x"));
    Value other = new_class();
    class_set_member(other, hash_cstring("x"), MEMBER_FIELD, I(1), S("x"));
    Value p = new_instance(k), q = new_instance(k), r = new_instance(other);
    EXPECT_TRUE(values_equal(p, q));
    EXPECT_FALSE(values_equal(p, r));  // another class
    instance_set_field(q, hash_cstring("x"), I(2));
    EXPECT_FALSE(values_equal(p, q));
    EXPECT_FALSE(apply_comparison(p, p, NE));
    EXPECT_TRUE(apply_comparison(p, q, NE));
    EXPECT_FALSE(apply_comparison(p, q, LT));
}

TEST(Compare, NestingLimitRaisesCode15) {
    Value a = nested(1100), b = nested(1100);
    {
        ScopedErrorTrap trap;
        EXPECT_FALSE(values_equal(a, b));
        EXPECT_EQ(trap.code(), u32(ERR_NESTING));
    }
    EXPECT_EQ(compare_depth, 0);
    {
        ScopedErrorTrap trap;
        EXPECT_FALSE(apply_comparison(a, b, EQ));
        EXPECT_EQ(trap.code(), u32(ERR_NESTING));
    }
    EXPECT_EQ(compare_depth, 0);
    // Well inside the limit nothing is raised.
    ScopedErrorTrap trap;
    EXPECT_TRUE(values_equal(nested(1000), nested(1000)));
    EXPECT_FALSE(trap.raised());
}

// Arrays nested far inside the limit are ordered with one walk: each pair of items is compared
// once, so 200 levels of distinct cells cost 200 steps (asking < both ways at every level
// would double the work per level).
TEST(Compare, DeepArraysAreOrderedInOneWalk) {
    Value a = nested(200), b = nested(200);
    Value c = I(2);
    for (int i = 0; i < 200; i++) c = A({c});
    const u32 expected[] = {1, 0, 0, 0, 1, 1};
    for (u32 kind = 0; kind < 6; kind++) EXPECT_EQ(apply_comparison(a, b, kind), expected[kind] == 1) << kind;
    EXPECT_TRUE(apply_comparison(a, c, LT));
    EXPECT_TRUE(apply_comparison(c, a, GE));
    EXPECT_EQ(order_values(a, b), ORDER_EQUAL);
    EXPECT_EQ(order_values(c, a), ORDER_GREATER);
    EXPECT_EQ(compare_depth, 0);
}

// Past the nesting limit an ordering raises 15 once and gives false for every kind; the walks
// above the raise stop instead of comparing on.
TEST(Compare, OrderingStopsAtTheFirstRaise) {
    Value a = nested(1100), b = nested(1100);
    for (u32 kind = LT; kind <= GE; kind++) {
        ScopedErrorTrap trap;
        EXPECT_FALSE(apply_comparison(a, b, kind)) << kind;
        EXPECT_EQ(trap.code(), u32(ERR_NESTING));
        EXPECT_EQ(error_trap.count, 1u) << kind;
        EXPECT_EQ(compare_depth, 0);
    }
    ScopedErrorTrap trap;
    EXPECT_EQ(order_values(a, b), ORDER_UNORDERED);
    EXPECT_EQ(error_trap.count, 1u);
    // Arrays that hold themselves nest without end.
    Value p = A({}), q = A({});
    array_push(p, p, 1);
    array_push(q, q, 1);
    for (u32 kind = LT; kind <= GE; kind++) {
        ScopedErrorTrap inner;
        EXPECT_FALSE(apply_comparison(p, q, kind)) << kind;
        EXPECT_EQ(error_trap.count, 1u) << kind;
    }
    EXPECT_EQ(compare_depth, 0);
}
