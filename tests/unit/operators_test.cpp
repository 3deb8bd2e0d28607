#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "runtime/kinds/array.h"
#include "runtime/semantics/compare.h"
#include "runtime/semantics/convert.h"
#include "runtime/errors/error.h"
#include "runtime/exec/invoke.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/object_table.h"
#include "runtime/semantics/operators.h"
#include "runtime/kinds/string.h"
#include "tests/unit/test_helpers.h"

using namespace tarvik;


namespace {

using namespace test::make;
using test::boxed_char;

enum : u32 { ADD = 0, SUB = 1, MUL = 2, DIV = 3, MOD = 4, POW = 5, AND = 6, OR = 7, XOR = 8, SHL = 9, SHR = 10 };

using Maker = std::function<Value()>;


constexpr i64 P60 = i64(1) << 60;
constexpr i64 P62 = i64(1) << 62;

// What an operator must give: an integer (immediate or boxed as noted), a float, a string,
// or an error code with the NilCell.
struct Expect {
    enum Kind { INT, FLOAT, STRING, ERROR } kind;
    i64 n = 0;
    f64 d = 0;
    const char* text = nullptr;
    u32 code = 0;
};
Expect Int(i64 n) { return {Expect::INT, n}; }
Expect Flt(f64 d) { return {Expect::FLOAT, 0, d}; }
Expect Str(const char* t) { return {Expect::STRING, 0, 0, t}; }
Expect Err(u32 code) { return {Expect::ERROR, 0, 0, nullptr, code}; }

struct Case {
    const char* what;
    Maker a;
    Maker b;
    u32 op;
    Expect expect;
};

void check(const Case& c) {
    Value a = c.a(), b = c.b();
    ScopedErrorTrap trap;
    Value r = apply_binary_operator(a, b, c.op);
    const Expect& e = c.expect;
    switch (e.kind) {
    case Expect::INT:
        EXPECT_FALSE(trap.raised()) << c.what;
        ASSERT_TRUE(is_int(r)) << c.what;
        EXPECT_EQ(int_of(r), e.n) << c.what;
        EXPECT_EQ(is_immediate_int(r), fits_immediate_int(e.n)) << c.what << ": immediate exactly in range";
        break;
    case Expect::FLOAT:
        EXPECT_FALSE(trap.raised()) << c.what;
        ASSERT_TRUE(is_float(r)) << c.what;
        if (std::isnan(e.d)) {
            EXPECT_TRUE(std::isnan(float_of(r))) << c.what;
        } else {
            EXPECT_EQ(float_of(r), e.d) << c.what;
            EXPECT_EQ(std::signbit(float_of(r)), std::signbit(e.d)) << c.what;
        }
        break;
    case Expect::STRING:
        EXPECT_FALSE(trap.raised()) << c.what;
        ASSERT_TRUE(is_string(r)) << c.what;
        EXPECT_EQ(std::string(string_chars(r), string_length(r)), e.text) << c.what;
        EXPECT_EQ(string_hash(r), hash_cstring(e.text)) << c.what;
        break;
    case Expect::ERROR:
        EXPECT_EQ(trap.code(), e.code) << c.what;
        EXPECT_TRUE(trap.raised()) << c.what;
        EXPECT_EQ(r, nil_value()) << c.what;
        break;
    }
    release_value(r);
    release_value(a);
    release_value(b);
}

}  // namespace

TEST(Operators, IntegerArithmetic) {
    const Case cases[] = {
        {"7 / -2", [] { return I(7); }, [] { return I(-2); }, DIV, Int(-3)},
        {"-7 / 2", [] { return I(-7); }, [] { return I(2); }, DIV, Int(-3)},
        {"7 % -2", [] { return I(7); }, [] { return I(-2); }, MOD, Int(1)},
        {"-7 % 2", [] { return I(-7); }, [] { return I(2); }, MOD, Int(-1)},
        {"-7 % 3", [] { return I(-7); }, [] { return I(3); }, MOD, Int(-1)},
        {"7 / 0", [] { return I(7); }, [] { return I(0); }, DIV, Err(ERR_DIV_BY_ZERO)},
        {"7 % 0", [] { return I(7); }, [] { return I(0); }, MOD, Err(ERR_MOD_BY_ZERO)},
        {"min / -1", [] { return I(INT64_MIN); }, [] { return I(-1); }, DIV, Int(INT64_MIN)},
        {"min % -1", [] { return I(INT64_MIN); }, [] { return I(-1); }, MOD, Int(0)},
        {"2^59 + 2^59 is boxed", [] { return I(P60 / 2); }, [] { return I(P60 / 2); }, ADD, Int(P60)},
        {"2^60 - 1 stays immediate", [] { return I(P60); }, [] { return I(1); }, SUB, Int(P60 - 1)},
        {"-2^60 stays immediate", [] { return I(-P60 + 1); }, [] { return I(1); }, SUB, Int(-P60)},
        {"-2^60 - 1 is boxed", [] { return I(-P60); }, [] { return I(1); }, SUB, Int(-P60 - 1)},
        {"max + 1 wraps", [] { return I(INT64_MAX); }, [] { return I(1); }, ADD, Int(INT64_MIN)},
        {"min - 1 wraps", [] { return I(INT64_MIN); }, [] { return I(1); }, SUB, Int(INT64_MAX)},
        {"2^62 * 4 wraps to 0", [] { return I(P62); }, [] { return I(4); }, MUL, Int(0)},
        {"max * max", [] { return I(INT64_MAX); }, [] { return I(INT64_MAX); }, MUL, Int(1)},
        {"'a' + 1", [] { return C('a'); }, [] { return I(1); }, ADD, Int(98)},
        {"boxed 'a' + 1", [] { return boxed_char('a'); }, [] { return I(1); }, ADD, Int(98)},
        {"true + true", [] { return B(true); }, [] { return B(true); }, ADD, Int(2)},
        {"'b' - 'a'", [] { return C('b'); }, [] { return C('a'); }, SUB, Int(1)},
        {"'a' * 'b'", [] { return C('a'); }, [] { return C('b'); }, MUL, Int(97 * 98)},
        // Power: computed in doubles, clamped, truncated.
        {"2 ^^ 10", [] { return I(2); }, [] { return I(10); }, POW, Int(1024)},
        {"2 ^^ -1", [] { return I(2); }, [] { return I(-1); }, POW, Int(0)},
        {"2 ^^ 63", [] { return I(2); }, [] { return I(63); }, POW, Int(INT64_MAX)},
        {"2 ^^ 62", [] { return I(2); }, [] { return I(62); }, POW, Int(P62)},
        {"-2 ^^ 63", [] { return I(-2); }, [] { return I(63); }, POW, Int(INT64_MIN)},
        {"-2 ^^ 65", [] { return I(-2); }, [] { return I(65); }, POW, Int(INT64_MIN)},
        {"0 ^^ -1", [] { return I(0); }, [] { return I(-1); }, POW, Int(INT64_MAX)},
        {"-1 ^^ 3", [] { return I(-1); }, [] { return I(3); }, POW, Int(-1)},
        {"10 ^^ 0", [] { return I(10); }, [] { return I(0); }, POW, Int(1)},
        // Bit operations and shifts by the count AND 63.
        {"12 & 10", [] { return I(12); }, [] { return I(10); }, AND, Int(8)},
        {"12 | 3", [] { return I(12); }, [] { return I(3); }, OR, Int(15)},
        {"12 ^ 10", [] { return I(12); }, [] { return I(10); }, XOR, Int(6)},
        {"-1 & max", [] { return I(-1); }, [] { return I(INT64_MAX); }, AND, Int(INT64_MAX)},
        {"true | 2", [] { return B(true); }, [] { return I(2); }, OR, Int(3)},
        {"true & false", [] { return B(true); }, [] { return B(false); }, AND, Int(0)},
        {"'a' ^ ' '", [] { return C('a'); }, [] { return C(' '); }, XOR, Int('A')},
        {"1 << 64", [] { return I(1); }, [] { return I(64); }, SHL, Int(1)},
        {"1 << 65", [] { return I(1); }, [] { return I(65); }, SHL, Int(2)},
        {"1 << 62 is boxed", [] { return I(1); }, [] { return I(62); }, SHL, Int(P62)},
        {"1 << 63", [] { return I(1); }, [] { return I(63); }, SHL, Int(INT64_MIN)},
        {"1 << -1", [] { return I(1); }, [] { return I(-1); }, SHL, Int(INT64_MIN)},
        {"-8 >> 1", [] { return I(-8); }, [] { return I(1); }, SHR, Int(-4)},
        {"-8 >> 65", [] { return I(-8); }, [] { return I(65); }, SHR, Int(-4)},
        {"min >> 63", [] { return I(INT64_MIN); }, [] { return I(63); }, SHR, Int(-1)},
        {"5 >> 64", [] { return I(5); }, [] { return I(64); }, SHR, Int(5)},
    };
    for (const Case& c : cases) check(c);
}

TEST(Operators, FloatArithmetic) {
    const Case cases[] = {
        {"1.5 + 1", [] { return F(1.5); }, [] { return I(1); }, ADD, Flt(2.5)},
        {"1 - 0.25", [] { return I(1); }, [] { return F(0.25); }, SUB, Flt(0.75)},
        {"'a' + 1.5", [] { return C('a'); }, [] { return F(1.5); }, ADD, Flt(98.5)},
        {"true * 2.5", [] { return B(true); }, [] { return F(2.5); }, MUL, Flt(2.5)},
        {"7.0 / 2", [] { return F(7.0); }, [] { return I(2); }, DIV, Flt(3.5)},
        {"7.0 / 0", [] { return F(7.0); }, [] { return I(0); }, DIV, Err(ERR_DIV_BY_ZERO)},
        {"7 / 0.0", [] { return I(7); }, [] { return F(0.0); }, DIV, Err(ERR_DIV_BY_ZERO)},
        {"7 / -0.0", [] { return I(7); }, [] { return F(-0.0); }, DIV, Err(ERR_DIV_BY_ZERO)},
        {"7 % 0.0", [] { return I(7); }, [] { return F(0.0); }, MOD, Err(ERR_MOD_BY_ZERO)},
        {"7.5 % 2", [] { return F(7.5); }, [] { return I(2); }, MOD, Flt(1.5)},
        {"-7.5 % 2", [] { return F(-7.5); }, [] { return I(2); }, MOD, Flt(-1.5)},
        {"2.0 ^^ 10", [] { return F(2.0); }, [] { return I(10); }, POW, Flt(1024.0)},
        {"2 ^^ 0.5", [] { return I(4); }, [] { return F(0.5); }, POW, Flt(2.0)},
        {"-0.0 * 1", [] { return F(-0.0); }, [] { return I(1); }, MUL, Flt(-0.0)},
        {"big boxed int + 0.5", [] { return I(P62); }, [] { return F(0.5); }, ADD, Flt(4611686018427387904.0)},
        {"1e308 * 10", [] { return F(1e308); }, [] { return I(10); }, MUL, Flt(INFINITY)},
        {"NaN + 1", [] { return F(NAN); }, [] { return I(1); }, ADD, Flt(NAN)},
    };
    for (const Case& c : cases) check(c);
}

TEST(Operators, Concatenation) {
    const Case cases[] = {
        {"'a' + 'b'", [] { return C('a'); }, [] { return C('b'); }, ADD, Str("ab")},
        {"'\u00e9' + U+1F600", [] { return C(0xE9); }, [] { return C(0x1F600); }, ADD, Str("\xC3\xA9\xF0\x9F\x98\x80")},
        {"surrogate + 'a'", [] { return C(0xD800); }, [] { return C('a'); }, ADD, Str("a")},
        {"boxed 'x' + 'y'", [] { return boxed_char('x'); }, [] { return C('y'); }, ADD, Str("xy")},
        {"\"a\" + 1", [] { return S("a"); }, [] { return I(1); }, ADD, Str("a1")},
        {"1 + \"a\"", [] { return I(1); }, [] { return S("a"); }, ADD, Str("1a")},
        {"\"a\" + nil", [] { return S("a"); }, [] { return NIL_VALUE; }, ADD, Str("anull")},
        {"nil + nil", [] { return NIL_VALUE; }, [] { return NIL_VALUE; }, ADD, Str("nullnull")},
        {"null + \"x\"", [] { return NULL_VALUE; }, [] { return S("x"); }, ADD, Str("nullx")},
        {"\"v\" + 2.5", [] { return S("v"); }, [] { return F(2.5); }, ADD, Str("v2.5")},
        {"\"v\" + 3.0", [] { return S("v"); }, [] { return F(3.0); }, ADD, Str("v3")},
        {"\"\" + true", [] { return S(""); }, [] { return B(true); }, ADD, Str("true")},
        {"\"c\" + 'd'", [] { return S("c"); }, [] { return C('d'); }, ADD, Str("cd")},
        {"\"s\" + {}", [] { return S("s"); }, [] { return O({}); }, ADD, Str("s[object]")},
        {"{} + 1", [] { return O({}); }, [] { return I(1); }, ADD, Str("[object]1")},
        {"2.5 + \"x\"", [] { return F(2.5); }, [] { return S("x"); }, ADD, Str("2.5x")},
        {"nil + 1", [] { return NIL_VALUE; }, [] { return I(1); }, ADD, Str("null1")},
        {"\"s\" + [1]", [] { return S("s"); }, [] { return A({I(1)}); }, ADD, Str("s[array]")},
        {"\"a\" + min", [] { return S("a"); }, [] { return I(INT64_MIN); }, ADD, Str("a-9223372036854775808")},
        {"long + long", [] { return S("0123456789"); }, [] { return S("abcdefghij"); }, ADD, Str("0123456789abcdefghij")},
    };
    for (const Case& c : cases) check(c);
    // + on text always gives an out-of-line string; char + char and CONCAT are inline when short.
    Value r = apply_binary_operator(S("a"), I(1), ADD);
    EXPECT_FALSE(as_cell(r)->flags & CELL_INLINE);
    Value chars = apply_binary_operator(C('a'), C('b'), ADD);
    EXPECT_TRUE(as_cell(chars)->flags & CELL_INLINE);
    const Value short_parts[3] = {S("ab"), I(12), C('c')};
    Value joined = concat_values(short_parts, 3, false);
    EXPECT_TRUE(as_cell(joined)->flags & CELL_INLINE);
    EXPECT_STREQ(string_chars(joined), "ab12c");
    EXPECT_EQ(string_hash(joined), hash_cstring("ab12c"));
    const Value long_parts[3] = {S("ab"), I(12), NIL_VALUE};
    joined = concat_values(long_parts, 3, false);
    EXPECT_FALSE(as_cell(joined)->flags & CELL_INLINE);
    EXPECT_STREQ(string_chars(joined), "ab12null");
    EXPECT_EQ(string_hash(joined), hash_cstring("ab12null"));
}

TEST(Operators, ConcatKeepsBytesAfterNul) {
    // A string's length is its count, not the text up to a NUL.
    Value a = new_string_from("x\0y", 3);
    Value r = apply_binary_operator(a, S("z"), ADD);
    ASSERT_TRUE(is_string(r));
    EXPECT_EQ(string_length(r), 4u);
    EXPECT_EQ(std::string(string_chars(r), 4), std::string("x\0yz", 4));
}

TEST(Operators, ErrorsAndTheirMessages) {
    const Case cases[] = {
        {"7 / \"x\"", [] { return I(7); }, [] { return S("x"); }, DIV, Err(ERR_INVALID_ARGUMENTS)},
        {"1.5 & 1", [] { return F(1.5); }, [] { return I(1); }, AND, Err(ERR_INVALID_ARGUMENTS)},
        {"\"a\" - 1", [] { return S("a"); }, [] { return I(1); }, SUB, Err(ERR_INVALID_ARGUMENTS)},
        {"nil * 2", [] { return NIL_VALUE; }, [] { return I(2); }, MUL, Err(ERR_INVALID_ARGUMENTS)},
        {"[1] - [1]", [] { return A({I(1)}); }, [] { return A({I(1)}); }, SUB, Err(ERR_INVALID_ARGUMENTS)},
        {"[1] * 2", [] { return A({I(1)}); }, [] { return I(2); }, MUL, Err(ERR_INVALID_ARGUMENTS)},
        {"\"a\" << 1", [] { return S("a"); }, [] { return I(1); }, SHL, Err(ERR_INVALID_ARGUMENTS)},
        {"nil % nil", [] { return NIL_VALUE; }, [] { return NIL_VALUE; }, MOD, Err(ERR_INVALID_ARGUMENTS)},
        {"{} / {}", [] { return O({}); }, [] { return O({}); }, DIV, Err(ERR_INVALID_ARGUMENTS)},
        {"2 op 11", [] { return I(2); }, [] { return I(3); }, 11, Err(ERR_INVALID_ARGUMENTS)},
    };
    for (const Case& c : cases) check(c);

    struct Message {
        Maker a;
        Maker b;
        u32 op;
        bool integer_required;
        const char* text;
    };
    const Message messages[] = {
        {[] { return I(7); }, [] { return S("x"); }, DIV, false, "Operator '/' is not supported between int and string"},
        {[] { return F(1.5); }, [] { return I(1); }, AND, true, "Operator '&' requires integer operands (got float and int)"},
        {[] { return I(1); }, [] { return NULL_VALUE; }, SHL, true, "Operator '<<' requires integer operands (got int and <unknown>)"},
        {[] { return NIL_VALUE; }, [] { return I(P62); }, MUL, false, "Operator '*' is not supported between nil and int"},
        {[] { return O({}); }, [] { return A({}); }, POW, false, "Operator '^^' is not supported between object and array"},
        {[] { return I(1); }, [] { return I(1); }, 11, false, "Operator '?' is not supported between int and int"},
        {[] { return I(1); }, [] { return I(1); }, SHR, true, "Operator '>>' requires integer operands (got int and int)"},
    };
    for (const Message& m : messages) {
        char out[200];
        format_operator_error(m.a(), m.b(), m.op, m.integer_required, out, sizeof out);
        EXPECT_STREQ(out, m.text);
    }
    // The message is cut to 160 bytes.
    char out[400];
    format_operator_error(I(1), I(1), ADD, true, out, sizeof out);
    EXPECT_LT(strlen(out), 160u);
    for (u32 op = 0; op < 11; op++) EXPECT_STREQ(operator_name(op), OPERATOR_NAMES[op]);
    EXPECT_STREQ(operator_name(11), "?");
    EXPECT_STREQ(OPERATOR_NAMES[5], "^^");
}

TEST(Operators, IntegerArithmeticHelper) {
    bool ok;
    EXPECT_EQ(integer_arithmetic(7, -2, DIV, &ok), -3);
    EXPECT_TRUE(ok);
    {
        ScopedErrorTrap trap;
        integer_arithmetic(1, 0, MOD, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(trap.code(), u32(ERR_MOD_BY_ZERO));
    }
}

TEST(Operators, ObjectMergeInto) {
    Value dst = O({{"a", I(1)}});
    Value src = O({{"a", I(2)}, {"b", S("three")}});
    object_merge_into(dst, src);
    ObjectTable* t = object_table_of(dst);
    EXPECT_EQ(t->count, 2u);
    Value a = S("a"), b = S("b");
    EXPECT_EQ(object_table_get(t, string_hash(a)), I(2));
    Value merged_b = object_table_get(t, string_hash(b));
    EXPECT_EQ(merged_b, object_table_get(object_table_of(src), string_hash(b)));  // shared, retained
    EXPECT_EQ(as_cell(merged_b)->ref_count, 2u);
    // The key of an existing entry is replaced by src's key.
    ObjectSlot* s = object_table_find(t, string_hash(a));
    EXPECT_EQ(s->key, object_table_find(object_table_of(src), string_hash(a))->key);
    // Only plain objects take part.
    Value arr = A({});
    object_merge_into(arr, src);
    object_merge_into(dst, arr);
    EXPECT_EQ(t->count, 2u);
}

TEST(Operators, ArraysAndObjectsWithPlus) {
    Value left = A({I(1), I(2)});
    Value r = apply_binary_operator(left, I(3), ADD);
    EXPECT_TRUE(values_equal(r, A({I(1), I(2), I(3)})));
    EXPECT_EQ(array_count(left), 2u);
    r = apply_binary_operator(A({I(1)}), A({I(2), I(3)}), ADD);
    EXPECT_TRUE(values_equal(r, A({I(1), I(2), I(3)})));
    r = apply_binary_operator(O({{"a", I(1)}}), O({{"a", I(2)}, {"b", I(3)}}), ADD);
    EXPECT_TRUE(values_equal(r, O({{"a", I(2)}, {"b", I(3)}})));
}

// `+=` on an array that only its place holds appends onto the array's own storage: the fused
// arithmetic gives the target itself back, and a run of appends grows the storage
// geometrically (a handful of reallocations, not one per append).
TEST(Operators, ArrayAppendAssignGrowsInPlace) {
    Value a = A({I(1)});
    u32 growths = 0;
    u32 capacity = array_capacity(a);
    for (i64 i = 0; i < 10000; i++) {
        Value operand = A({I(i)});
        Value r = fused_arith(a, operand, ADD);
        release_value(operand);
        ASSERT_EQ(r, a) << i;
        release_value(r);  // the reference the store would drop
        ASSERT_EQ(as_cell(a)->ref_count, 1u);
        if (array_capacity(a) != capacity) growths++, capacity = array_capacity(a);
    }
    EXPECT_EQ(array_count(a), 10001u);
    EXPECT_EQ(array_items(a)[10000], I(9999));
    EXPECT_LE(growths, 12u);
    // A second holder sees the array as it was: the operator copies.
    retain_value(a);
    Value r = fused_arith(a, I(7), ADD);
    EXPECT_NE(r, a);
    EXPECT_EQ(array_count(a), 10001u);
    EXPECT_EQ(array_count(r), 10002u);
    release_value(r);
    release_value(a);
    release_value(a);
}

TEST(Operators, ArrayAppendInPlaceRefusals) {
    Value shared = A({I(1)});
    retain_value(shared);
    Value frozen = A({I(1)});
    as_cell(frozen)->flags |= CELL_FROZEN;
    Value typed = T({1.0});
    struct Case {
        Value dst, src;
        const char* why;
    } cases[] = {
        {shared, A({I(2)}), "second owner"},
        {frozen, A({I(2)}), "frozen"},
        {typed, A({I(2), S("x")}), "typed target, an item that is no number"},
        {typed, S("x"), "typed target, an operand that is no number"},
        {S("text"), A({I(2)}), "not an array"},
        {I(3), A({I(2)}), "immediate"},
    };
    for (const Case& c : cases) {
        const u32 count = is_array(c.dst) ? array_count(c.dst) : 0;
        EXPECT_FALSE(array_append_in_place(c.dst, c.src)) << c.why;
        if (is_array(c.dst)) {
            EXPECT_EQ(array_count(c.dst), count) << c.why;
        }
    }
    // What is taken appends what `+` appends: b's items, typed items as floats, or b itself.
    Value plain = A({I(0)});
    ASSERT_TRUE(array_append_in_place(plain, T({1.5, 2.0})));
    ASSERT_TRUE(array_append_in_place(plain, S("s")));
    ASSERT_TRUE(array_append_in_place(plain, A({})));
    EXPECT_TRUE(values_equal(plain, A({I(0), F(1.5), F(2.0), S("s")})));
    ASSERT_TRUE(array_append_in_place(typed, A({I(2), F(3.5)})));
    ASSERT_TRUE(array_append_in_place(typed, I(4)));
    EXPECT_TRUE(values_equal(typed, T({1.0, 2.0, 3.5, 4.0})));
    release_value(shared);
}
