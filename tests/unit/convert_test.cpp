#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "runtime/kinds/array.h"
#include "runtime/kinds/class.h"
#include "runtime/semantics/convert.h"
#include "runtime/text/strbuf.h"
#include "runtime/errors/diag.h"
#include "runtime/kinds/function.h"
#include "runtime/text/hash.h"
#include "runtime/kinds/object_table.h"
#include "runtime/kinds/string.h"
#include "tests/unit/test_helpers.h"

using namespace tarvik;

namespace {

using test::str;
using test::boxed_char;
using test::make::A;
using test::make::T;

using Maker = std::function<Value()>;

Value num(f64 d) { return new_float(d); }
Value boxed_bool(u64 word) {
    static HeapCell cells[4];
    static int next = 0;
    HeapCell* c = &cells[next++ % 4];
    *c = HeapCell{CELL_STATIC, 1, TYPE_BOOL, 0, word, 0};
    return cell_value(c);
}
Value object_with(const char* key, Value value) {
    Value o = new_object();
    Value k = new_string(key);
    object_table_set(object_table_of(o), k, string_hash(k), value, 1);
    return o;
}
Value block_of(u32 count, u32 size, std::initializer_list<u8> bytes) {
    Value b = new_block(count, size);
    u32 i = 0;
    for (u8 x : bytes) block_data(b)[i++] = x;
    return b;
}
Value nested_arrays(int depth) {
    Value v = make_immediate_int(1);
    for (int i = 0; i < depth; i++) v = A({v});
    return v;
}

std::string cstring_of(Value v) {
    char buffer[64];
    return value_to_cstring(v, buffer, sizeof buffer);
}

std::string printed(const std::function<void()>& print) {
    testing::internal::CaptureStdout();
    print();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
std::string printed(Value v) {
    return printed([v] { print_value(v); });
}

constexpr f64 NaN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 Inf = std::numeric_limits<f64>::infinity();

}  // namespace

TEST(Convert, ValueToCstring) {
    struct Case {
        const char* what;
        Maker make;
        const char* text;
    };
    const Case cases[] = {
        {"null", [] { return NULL_VALUE; }, "null"},
        {"nil", [] { return NIL_VALUE; }, "null"},
        {"int", [] { return make_immediate_int(-42); }, "-42"},
        {"boxed int min", [] { return new_int(INT64_MIN); }, "-9223372036854775808"},
        {"boxed int max", [] { return new_int(INT64_MAX); }, "9223372036854775807"},
        {"true", [] { return TRUE_VALUE; }, "true"},
        {"false", [] { return FALSE_VALUE; }, "false"},
        {"boxed bool", [] { return boxed_bool(1); }, "true"},
        {"char", [] { return make_char('a'); }, "a"},
        {"char U+1F600", [] { return make_char(0x1F600); }, "\xF0\x9F\x98\x80"},
        {"char U+00E9", [] { return make_char(0xE9); }, "\xC3\xA9"},
        {"surrogate", [] { return make_char(0xD800); }, "?"},
        {"above U+10FFFF", [] { return make_char(0x110000); }, "?"},
        {"boxed char", [] { return boxed_char('Z'); }, "Z"},
        {"2.5", [] { return num(2.5); }, "2.5"},
        {"3.0", [] { return num(3.0); }, "3"},
        {"-0.0", [] { return num(-0.0); }, "0"},
        {"-7.0", [] { return num(-7.0); }, "-7"},
        {"1e15", [] { return num(1e15); }, "1000000000000000"},
        {"9e18", [] { return num(9e18); }, "9000000000000000000"},
        {"9.5e18", [] { return num(9.5e18); }, "9.5e+18"},
        {"1e20", [] { return num(1e20); }, "1e+20"},
        {"0.1", [] { return num(0.1); }, "0.1"},
        {"1/3", [] { return num(1.0 / 3.0); }, "0.333333"},
        {"inf", [] { return num(Inf); }, "inf"},
        {"-inf", [] { return num(-Inf); }, "-inf"},
        {"string", [] { return str("hello world, long"); }, "hello world, long"},
        {"inline string", [] { return str("abc"); }, "abc"},
        {"empty string", [] { return str(""); }, ""},
        {"object", [] { return new_object(); }, "[object]"},
        {"array", [] { return A({}); }, "[array]"},
        {"typed array", [] { return T({1.0}); }, "[array]"},
        {"block", [] { return new_block(2, 1); }, "[unknown]"},
        {"class", [] { return new_class(); }, "[unknown]"},
    };
    for (const Case& c : cases) EXPECT_EQ(cstring_of(c.make()), c.text) << c.what;
    // NaN: the sign is not pinned.
    EXPECT_NE(cstring_of(num(NaN)).find("nan"), std::string::npos);
    // The text of a string is the cell's own bytes.
    Value s = str("borrowed bytes");
    char buffer[64];
    EXPECT_EQ(value_to_cstring(s, buffer, sizeof buffer), string_chars(s));
}

TEST(Convert, FormatIntDigits) {
    const std::pair<i64, const char*> cases[] = {
        {0, "0"}, {7, "7"}, {-1, "-1"}, {1234567890123, "1234567890123"},
        {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto& [n, text] : cases) {
        char out[21];
        EXPECT_EQ(format_int_digits(n, out), strlen(text));
        EXPECT_STREQ(out, text);
    }
}

TEST(Convert, ValueToIntAndFloat) {
    struct Case {
        const char* what;
        Maker make;
        i64 as_int;
        i64 parsed;
        f64 as_float;
    };
    const Case cases[] = {
        {"null", [] { return NULL_VALUE; }, 0, 0, 0.0},
        {"nil", [] { return NIL_VALUE; }, 0, 0, 0.0},
        {"int", [] { return make_immediate_int(-5); }, -5, -5, -5.0},
        {"boxed int", [] { return new_int(i64(1) << 62); }, i64(1) << 62, i64(1) << 62, 4611686018427387904.0},
        {"char", [] { return make_char('A'); }, 65, 65, 65.0},
        {"boxed char", [] { return boxed_char(0x263A); }, 0x263A, 0x263A, 9786.0},
        {"true", [] { return TRUE_VALUE; }, 1, 1, 1.0},
        {"false", [] { return FALSE_VALUE; }, 0, 0, 0.0},
        {"2.9", [] { return num(2.9); }, 2, 2, 2.9},
        {"-2.9", [] { return num(-2.9); }, -2, -2, -2.9},
        {"9.2e18", [] { return num(9.2e18); }, 9200000000000000000, 9200000000000000000, 9.2e18},
        {"-2^63", [] { return num(-9223372036854775808.0); }, INT64_MIN, INT64_MIN, -9223372036854775808.0},
        {"2^63", [] { return num(9223372036854775808.0); }, INT64_MIN, INT64_MIN, 9223372036854775808.0},
        {"1e19", [] { return num(1e19); }, INT64_MIN, INT64_MIN, 1e19},
        {"-1e19", [] { return num(-1e19); }, INT64_MIN, INT64_MIN, -1e19},
        {"inf", [] { return num(Inf); }, INT64_MIN, INT64_MIN, Inf},
        {"-inf", [] { return num(-Inf); }, INT64_MIN, INT64_MIN, -Inf},
        {"string 12 after a blank", [] { return str(" 12abc"); }, 0, 12, 0.0},
        {"string with sign", [] { return str("\t-34"); }, 0, -34, 0.0},
        {"string plus", [] { return str("+7x"); }, 0, 7, 0.0},
        {"string without digits", [] { return str("abc"); }, 0, 0, 0.0},
        {"empty string", [] { return str(""); }, 0, 0, 0.0},
        {"array", [] { return A({make_immediate_int(3)}); }, 0, 0, 0.0},
        {"object", [] { return new_object(); }, 0, 0, 0.0},
    };
    for (const Case& c : cases) {
        Value v = c.make();
        EXPECT_EQ(value_to_int(v), c.as_int) << c.what;
        EXPECT_EQ(value_to_int_parse(v), c.parsed) << c.what;
        EXPECT_EQ(value_to_float(v), c.as_float) << c.what;
    }
    // NaN converts without undefined behaviour.
    EXPECT_EQ(value_to_int(num(NaN)), INT64_MIN);
    EXPECT_TRUE(std::isnan(value_to_float(num(NaN))));
}

TEST(Convert, Truthiness) {
    struct Case {
        const char* what;
        Maker make;
        bool truthy;
    };
    const Case cases[] = {
        {"null", [] { return NULL_VALUE; }, false},
        {"nil", [] { return NIL_VALUE; }, false},
        {"char 0", [] { return make_char(0); }, false},
        {"char a", [] { return make_char('a'); }, true},
        {"boxed char 0", [] { return boxed_char(0); }, false},
        {"0.0", [] { return num(0.0); }, false},
        {"-0.0", [] { return num(-0.0); }, false},
        {"NaN", [] { return num(NaN); }, true},
        {"0.5", [] { return num(0.5); }, true},
        {"0", [] { return make_immediate_int(0); }, false},
        {"-1", [] { return make_immediate_int(-1); }, true},
        {"boxed int", [] { return new_int(i64(1) << 61); }, true},
        {"false", [] { return FALSE_VALUE; }, false},
        {"true", [] { return TRUE_VALUE; }, true},
        {"boxed false", [] { return boxed_bool(0); }, false},
        {"empty string", [] { return str(""); }, false},
        {"string 0", [] { return str("0"); }, true},
        {"string starting with NUL", [] { return new_string_from("\0x", 2); }, false},
        {"empty object", [] { return new_object(); }, false},
        {"object with an entry", [] { return object_with("a", make_immediate_int(0)); }, true},
        {"empty array", [] { return A({}); }, false},
        {"array [0]", [] { return A({make_immediate_int(0)}); }, true},
        {"empty typed array", [] { return T({}); }, false},
        {"empty block", [] { return new_block(0, 1); }, true},
        {"class", [] { return new_class(); }, true},
    };
    for (const Case& c : cases) EXPECT_EQ(value_truthy(c.make()), c.truthy) << c.what;
}

TEST(Convert, TypeMaskText) {
    struct Case {
        u32 mask;
        const char* text;
    };
    const Case cases[] = {
        {0xFFFFFFFFu, "any"},
        {0, "none"},
        {TYPE_OPTIONAL, "none"},
        {TYPE_INT, "int"},
        {TYPE_INT | TYPE_STRING, "int|string"},
        {TYPE_ARRAY, "array"},
        {TYPE_ARRAY | TYPE_FLOAT, "[float]"},
        {TYPE_ARRAY | TYPE_INT | TYPE_STRING, "[int|string]"},
        {TYPE_ARRAY | TYPE_INT | TYPE_FUNCTION | TYPE_FIBER, "function|[int]|fiber"},
        {TYPE_ARRAY | TYPE_BLOCK | TYPE_OBJECT, "[object|block]"},
        {TYPE_NIL | TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_STRING | TYPE_BOOL,
         "nil|int|float|string|char|bool"},
        {TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION | TYPE_OBJECT | TYPE_INSTANCE | TYPE_CLASS |
             TYPE_MODULE | TYPE_BLOCK,
         "function|builtin_function|ffi_function|object|instance|class|module|block"},
        {TYPE_STREAM | TYPE_EXCEPTION | TYPE_POINTER | TYPE_FIBER, "fiber|pointer|exception|stream"},
        {TYPE_NIL | TYPE_OPTIONAL, "nil"},
        {TYPE_BOUND_METHOD, "none"},
    };
    for (const Case& c : cases) {
        char buffer[256];
        type_mask_text(c.mask, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.text) << std::hex << c.mask;
    }
    // Pieces are appended only as far as the buffer allows.
    char small[6];
    type_mask_text(TYPE_INT | TYPE_STRING, small, sizeof small);
    EXPECT_STREQ(small, "int|s");
}

TEST(Convert, ToStringText) {
    struct Case {
        const char* what;
        Maker make;
        const char* text;
    };
    static HeapCell fake_builtin = {CELL_STATIC, 0xFFFFFFFFu, TYPE_BUILTIN, 0, 0, 0};
    const Case cases[] = {
        {"nil", [] { return NIL_VALUE; }, "nil"},
        {"null", [] { return NULL_VALUE; }, "nil"},
        {"true", [] { return TRUE_VALUE; }, "true"},
        {"false", [] { return FALSE_VALUE; }, "false"},
        {"char", [] { return make_char('a'); }, "'a'"},
        {"surrogate char", [] { return make_char(0xDFFF); }, "'?'"},
        {"int", [] { return make_immediate_int(-12); }, "-12"},
        {"boxed int", [] { return new_int(INT64_MIN); }, "-9223372036854775808"},
        {"3.0", [] { return num(3.0); }, "3"},
        {"2.5", [] { return num(2.5); }, "2.5"},
        {"1e20", [] { return num(1e20); }, "1e+20"},
        {"string", [] { return str("text"); }, "text"},
        {"array", [] { return A({make_immediate_int(1), make_immediate_int(2)}); }, "<array[2]>"},
        {"object", [] { return new_object(); }, "<object>"},
        {"builtin outside the registry", [] { return cell_value(&fake_builtin); }, "<unknown builtin>"},
        {"class", [] { return new_class(); }, "<unknown type 16777216>"},
    };
    for (const Case& c : cases) {
        char buffer[128];
        to_string_text(c.make(), buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.text) << c.what;
    }
    char small[4];
    to_string_text(new_object(), small, sizeof small);
    EXPECT_STREQ(small, "<ob");
}

TEST(Print, PrintValue) {
    static HeapCell stream = {CELL_STATIC, 0xFFFFFFFFu, TYPE_STREAM, 0, 0, 5};
    static HeapCell destroyed = {CELL_STATIC, 0xFFFFFFFFu, TYPE_DESTROYED, 0, 0, 0};
    static HeapCell unnamed = {CELL_STATIC, 0xFFFFFFFFu, 0x200, 0, 0, 0};
    static HeapCell bound = {CELL_STATIC, 0xFFFFFFFFu, TYPE_BOUND_METHOD, 0, 0, 0};
    static HeapCell ffi = {CELL_STATIC, 0xFFFFFFFFu, TYPE_FFI_FUNCTION, 0, 0, 0};
    static HeapCell pointer = {CELL_STATIC, 0xFFFFFFFFu, TYPE_POINTER, 0, 0xABCDEF, 0};
    struct Case {
        const char* what;
        Maker make;
        const char* text;
    };
    const Case cases[] = {
        {"null", [] { return NULL_VALUE; }, ""},
        {"nil", [] { return NIL_VALUE; }, "nil"},
        {"int", [] { return make_immediate_int(-3); }, "-3"},
        {"boxed int", [] { return new_int(INT64_MAX); }, "9223372036854775807"},
        {"char", [] { return make_char(0xE9); }, "\xC3\xA9"},
        {"surrogate", [] { return make_char(0xD800); }, "?"},
        {"bool", [] { return TRUE_VALUE; }, "true"},
        {"2.5", [] { return num(2.5); }, "2.5"},
        {"3.0", [] { return num(3.0); }, "3"},
        {"1e15", [] { return num(1e15); }, "1e+15"},
        {"1/3", [] { return num(1.0 / 3.0); }, "0.333333333333333"},
        {"string", [] { return str("plain"); }, "plain"},
        {"backslash n r t", [] { return str("a\\nb\\rc\\td"); }, "a\nb\rc\td"},
        {"backslash backslash and quote", [] { return str("\\\\ \\\""); }, "\\ \""},
        {"other escape kept", [] { return str("C:\\dir"); }, "C:\\dir"},
        {"trailing backslash", [] { return str("end\\"); }, "end\\"},
        {"array", [] { return A({make_immediate_int(1), str("x"), num(2.5), NIL_VALUE}); }, "[1, x, 2.5, nil]"},
        {"empty array", [] { return A({}); }, "[]"},
        {"typed array", [] { return T({1.5, 2.0, 0.1}); }, "[1.5, 2, 0.1]"},
        {"object with one entry", [] { return object_with("a", make_immediate_int(1)); }, "{a: 1}"},
        {"empty object", [] { return new_object(); }, "{}"},
        {"bytes", [] { return block_of(3, 1, {0x01, 0xAB, 0xFF}); }, "[0x01, 0xAB, 0xFF]"},
        {"words", [] { return block_of(2, 2, {0x34, 0x12, 0xFF, 0x00}); }, "[0x1234, 0x00FF]"},
        {"dwords", [] { return block_of(1, 4, {0x78, 0x56, 0x34, 0x12}); }, "[0x12345678]"},
        {"qwords", [] { return block_of(1, 8, {1, 0, 0, 0, 0, 0, 0, 0x80}); }, "[0x8000000000000001]"},
        {"three-byte elements", [] { return block_of(3, 3, {}); }, "[, , ]"},
        {"stream", [] { return cell_value(&stream); }, "<stream FD: 5>"},
        {"destroyed", [] { return cell_value(&destroyed); }, "<unknown/unused>"},
        {"unnamed type", [] { return cell_value(&unnamed); }, "[Unknown 512]"},
        {"bound method", [] { return cell_value(&bound); }, "<bound method>"},
        {"ffi function", [] { return cell_value(&ffi); }, "<ffi-fn>"},
        {"pointer", [] { return cell_value(&pointer); }, "0000000000ABCDEF"},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(c.make()), c.text) << c.what;
}

TEST(Print, ClassesAndInstances) {
    Value point = new_class();
    class_record(point)->name = new_string("Point");
    class_set_member(point, hash_cstring("x"), MEMBER_FIELD, make_immediate_int(1), new_string("x"));
    class_set_member(point, hash_cstring("y"), MEMBER_FIELD, num(2.5), new_string("y"));
    EXPECT_EQ(printed(point), "Class: Point, {1, 2.5}");
    Value p = new_instance(point);
    ASSERT_TRUE(is_instance(p));
    EXPECT_EQ(printed(p), "Instance: Point, {1, 2.5}");
    Value anonymous = new_class();
    EXPECT_EQ(printed(anonymous), "{}");
}

TEST(Print, NestingStopsAtDepth64) {
    std::string out = printed(nested_arrays(70));
    size_t opening = 0;
    for (char ch : out) opening += ch == '[';
    EXPECT_EQ(opening, 64u);
    EXPECT_NE(out.find("[...]"), std::string::npos);
    EXPECT_EQ(print_depth, 0);
    // Objects nest the same way.
    Value o = make_immediate_int(1);
    for (int i = 0; i < 70; i++) o = object_with("k", o);
    out = printed(o);
    EXPECT_NE(out.find("{k: {...: ...}}"), std::string::npos) << out;
    EXPECT_EQ(print_depth, 0);
}

TEST(Print, TraceAndVerboseCounts) {
    const i32 saved_trace = trace_enabled, saved_verbose = verbose_enabled;
    trace_enabled = 1;
    EXPECT_EQ(printed(make_immediate_int(5)), "R:1 5");
    Value s = str("counted text");
    retain_value(s);
    EXPECT_EQ(printed(s), "R:2 counted text");
    trace_enabled = 0;
    verbose_enabled = 1;
    Value a = A({make_immediate_int(1), str("x")});
    EXPECT_EQ(printed([a] { print_array(a); }), " R:1 [ R:-12 1,  R:1 x]");
    verbose_enabled = 0;
    EXPECT_EQ(printed([] { print_array(make_immediate_int(1)); }), "<not-an-array>");
    trace_enabled = saved_trace;
    verbose_enabled = saved_verbose;
}

TEST(Print, PrintObjectTable) {
    EXPECT_EQ(printed([] { print_object_table(nullptr); }), "");
    ObjectTable* t = object_table_new();
    EXPECT_EQ(printed([t] { print_object_table(t); }), "{}");
    // Entries with a null key or value are skipped.
    object_table_set(t, 0, 1, make_immediate_int(1), 1);
    object_table_set(t, make_immediate_int(2), 2, make_immediate_int(20), 1);
    EXPECT_EQ(printed([t] { print_object_table(t); }), "{2: 20}");
    object_table_free(t);
}

TEST(Print, PrintValueDebug) {
    struct Case {
        const char* what;
        Maker make;
        const char* text;  // the address printed in brackets is masked as "@"
    };
    const Case cases[] = {
        {"null", [] { return NULL_VALUE; }, "Value is NULL\n"},
        {"int", [] { return make_immediate_int(7); }, "DBG-VAL: [@] type int <boxed>. Value:7\n"},
        {"bool", [] { return TRUE_VALUE; }, "DBG-VAL: [@] type bool. Value: true\n"},
        {"char", [] { return make_char('A'); }, "DBG-VAL: [@] type char. Value: 65\n"},
        {"string", [] { return str("debug text"); },
         "DBG-VAL: [@] type string. Refs 1 Static 0. Alloc: 1 Value:debug text\n"},
        {"nil", [] { return NIL_VALUE; }, "DBG-VAL: [@] type nil. Refs -1 Static 2. Alloc: 0 Value:nil\n"},
    };
    for (const Case& c : cases) {
        Value v = c.make();
        std::string out = printed([v] { print_value_debug(v); });
        // Addresses are 16 upper-case hexadecimal digits.
        size_t open = out.find('[');
        if (open != std::string::npos && out.compare(0, 9, "DBG-VAL: ") == 0) {
            ASSERT_GE(out.size(), open + 18) << c.what;
            EXPECT_EQ(out[open + 17], ']') << c.what;
            for (size_t i = open + 1; i < open + 17; i++)
                EXPECT_TRUE(isdigit(out[i]) || (out[i] >= 'A' && out[i] <= 'F')) << c.what << ": " << out;
            out.replace(open + 1, 16, "@");
        }
        EXPECT_EQ(out, c.text) << c.what;
    }
}

TEST(Print, Functions) {
    Value f = new_function("compute", 2, nullptr);
    function_record(f)->flags = FN_METHOD | FN_TYPED_PARAMS;
    char expected[64];
    snprintf(expected, sizeof expected, "<fn(2) Flags:102 Hash:%llX>",
             (unsigned long long)hash_cstring("compute"));
    EXPECT_EQ(printed(f), expected);
    EXPECT_EQ(cstring_of(f), "compute");
    char text[128];
    to_string_text(f, text, sizeof text);
    EXPECT_STREQ(text, "<fn>");
    EXPECT_TRUE(value_truthy(f));
    // A function without a name: its text is that of the null Value and its key 0.
    Value anonymous = new_function(nullptr, 0, nullptr);
    EXPECT_EQ(cstring_of(anonymous), "null");
    EXPECT_EQ(printed(anonymous), "<fn(0) Flags:0 Hash:0>");
}
