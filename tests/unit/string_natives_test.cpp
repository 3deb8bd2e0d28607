// The String and Char natives, called through their registry entries on a fiber: a table of
// cases per area with expectations from Python's bytes/str methods and the module's own rules
// (failure values, the static empty string, NUL handling, limits and their errors), plus the
// callback native with a script kernel and callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/kinds/array.h"
#include "runtime/native_api.h"
#include "runtime/natives/builtin_modules.h"
#include "runtime/kinds/heap.h"
#include "runtime/kinds/vartable.h"
#include "runtime/text/hash.h"
#include "tests/unit/boundary_fixture.h"
#include "tests/unit/test_helpers.h"
#include "tests/unit/interp_fixture.h"
#include "tests/unit/method_fixture.h"

namespace tarvik::interp_test {
namespace {

enum StringFn : u32 {
    SUBSTR, TO_LOWER, TO_UPPER, TRIM, TRIM_LEFT, TRIM_RIGHT, REPLACE, SPLIT, JOIN, STARTS_WITH, ENDS_WITH, LEFT,
    RIGHT, CONTAINS, CHAR_AT, INDEX_OF, INDEX_OF_FROM, INDEX_OF_ANY_FROM, REPEAT, EQUALS_IGNORE_CASE, PAD_LEFT,
    PAD_RIGHT, SANITIZE, REVERSE, IS_NUMERIC, INSERT, FORMAT, IS_ALPHA, IS_ALNUM, IS_WHITESPACE, TRUNCATE,
    JSON_PRETTY, SPLIT_LINES, LENGTH, IS_UPPER, IS_LOWER, COUNT, FORMAT_ARRAY, UTF8_LENGTH, UTF8_BYTE_INDEX_OF,
    UTF8_GET_CHAR_AT, UTF8_SUBSTR, UTF8_CONCAT, TO_ASCII, UTF8_CP_AT, UTF8_CP_NEXT, CREATE, LEVENSHTEIN,
    NATURAL_COMPARE, PROCESS_CALLBACK, PROCESS_EVENT, LAST_INDEX_OF, LAST_INDEX_OF_ANY, FIELDS, UTF8_TO_LOWER,
    UTF8_TO_UPPER, EMPTY
};
static_assert(EMPTY == 56);

enum CharFn : u32 {
    IS_ALPHA_C, IS_DIGIT_C, IS_ALNUM_C, IS_UPPER_C, IS_LOWER_C, IS_SPACE_C, IS_PUNCT_C, IS_XDIGIT_C, IS_PRINT_C,
    IS_CONTROL_C, TO_UPPER_C, TO_LOWER_C, SWAP_CASE_C, IS_ASCII_C, IS_CASED_C, IS_NEWLINE_C, UTF8_LEN_C,
    DIGIT_VALUE_C, CODE_C, FROM_INT_C
};

// An argument as a case writes it.
struct A {
    enum Kind { STR, INT, CHR, FLT, NIL, ARR } kind;
    std::string s;
    i64 n = 0;
    f64 d = 0;
    std::vector<A> items;
    A(const char* text) : kind(STR), s(text) {}
    A(std::string text) : kind(STR), s(std::move(text)) {}
    static A i(i64 v) { A a(""); a.kind = INT; a.n = v; return a; }
    static A c(u32 cp) { A a(""); a.kind = CHR; a.n = cp; return a; }
    static A f(f64 v) { A a(""); a.kind = FLT; a.d = v; return a; }
    static A nil() { A a(""); a.kind = NIL; return a; }
    static A arr(std::vector<A> v) { A a(""); a.kind = ARR; a.items = std::move(v); return a; }
};
A I(i64 v) { return A::i(v); }
A C(u32 cp) { return A::c(cp); }
A F(f64 v) { return A::f(v); }
const A NIL = A::nil();
A ARR(std::vector<A> v) { return A::arr(std::move(v)); }
// Text with NUL bytes or other bytes a literal would end early.
A B(const char* bytes, size_t n) { return A(std::string(bytes, n)); }

Value make(const A& a) {
    switch (a.kind) {
    case A::STR: return new_string_from(std::string_view(a.s));
    case A::INT: return new_int(a.n);
    case A::CHR: return make_char(u32(a.n));
    case A::FLT: return new_float(a.d);
    case A::NIL: return nil_value();
    case A::ARR: {
        Value arr = new_array(8);
        for (const A& item : a.items) {
            Value v = make(item);
            array_push(arr, v, 1);
            release_value(v);
        }
        return arr;
    }
    }
    return nil_value();
}

// A value as the cases write it: "abc" quoted (other bytes as \xHH), ints as digits, chars as
// U+HHHH, arrays in brackets, nil, true/false, <none> for no result.
std::string show(Value v) {
    if (v == NULL_VALUE) return "<none>";
    if (is_nil(v)) return "nil";
    if (v == TRUE_VALUE) return "true";
    if (v == FALSE_VALUE) return "false";
    char buf[32];
    if (is_int(v)) return std::to_string(int_of(v));
    if (is_immediate_char(v)) {
        snprintf(buf, sizeof buf, "U+%04X", immediate_char(v));
        return buf;
    }
    if (is_string(v)) {
        std::string out = "\"";
        for (u32 i = 0; i < string_length(v); i++) {
            const u8 c = u8(string_chars(v)[i]);
            if (c >= 32 && c < 127 && c != '\\') {
                out += char(c);
            } else {
                snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            }
        }
        return out + "\"";
    }
    if (is_array(v)) {
        std::string out = "[";
        for (u32 i = 0; i < array_count(v); i++) {
            if (i) out += ", ";
            Value item = array_items(v)[i];
            out += show(item == 0 ? nil_value() : item);
        }
        return out + "]";
    }
    return "<other>";
}

Value call_entry(u32 module, u32 fn, std::vector<Value>& args) {
    NativeEntry* e = &BUILTIN_MODULE_TABLE[module]->entries[fn];
    return native_function(e)(args.data(), u32(args.size()));
}

std::string run(u32 module, u32 fn, const std::vector<A>& in) {
    std::vector<Value> args;
    for (const A& a : in) args.push_back(make(a));
    Value r = call_entry(module, fn, args);
    std::string out = show(r);
    if (r != NULL_VALUE) release_value(r);
    for (Value a : args) release_value(a);
    return out;
}

struct Case {
    u32 fn;
    std::vector<A> args;
    std::string expect;
};

class StringNativesTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        push_frame(assemble("RETURN_NIL\ncaught: RETURN_NIL"));
        install_handler(fiber_, 1, 1);
    }
    void clear_raise() {
        release_value(fiber_->pending_exception);
        fiber_->pending_exception = 0;
        fiber_->flags &= u8(~FIBER_RAISED);
    }
    bool raised() const { return (fiber_->flags & FIBER_RAISED) != 0; }
    i64 raised_code() const { return fiber_->pending_exception ? error_code(fiber_->pending_exception) : -1; }

    void check(u32 module, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            EXPECT_EQ(run(module, c.fn, c.args), c.expect) << "entry " << c.fn << " case " << (&c - cases.data());
            EXPECT_FALSE(raised()) << "entry " << c.fn << " case " << (&c - cases.data());
            clear_raise();
        }
    }
    void check(const std::vector<Case>& cases) { check(MODULE_NUMBER_STRING, cases); }
    // A case that must raise `code` (its result is still compared).
    void check_raises(u32 fn, const std::vector<A>& args, const std::string& expect, i64 code) {
        EXPECT_EQ(run(MODULE_NUMBER_STRING, fn, args), expect) << "entry " << fn;
        EXPECT_TRUE(raised()) << "entry " << fn;
        EXPECT_EQ(raised_code(), code) << "entry " << fn;
        clear_raise();
    }
};

TEST_F(StringNativesTest, BuildingAndSlicing) {
    check({
        {LENGTH, {"hello"}, "5"},
        {LENGTH, {NIL}, "0"},
        {LENGTH, {B("a\0b", 3)}, "3"},
        {SUBSTR, {"hello", I(-3), I(2)}, "\"he\""},
        {SUBSTR, {"hello", I(3)}, "\"lo\""},
        {SUBSTR, {"hello", I(9), I(1)}, "\"\""},
        {SUBSTR, {"hello", I(-3)}, "\"hello\""},       // length from the unclamped start, cut to the end
        {SUBSTR, {"hello", I(1), I(-2)}, "\"\""},
        {SUBSTR, {"hello", I(1), I(100)}, "\"ello\""},
        {SUBSTR, {"hello", I(INT64_MIN)}, "\"hello\""},
        {SUBSTR, {B("a\0bc", 4), I(1)}, "\"\\x00bc\""},  // every byte
        {SUBSTR, {NIL, I(0)}, "nil"},
        {LEFT, {"hello", I(2)}, "\"he\""},
        {LEFT, {"hello", I(-1)}, "\"\""},
        {LEFT, {"hello", I(99)}, "\"hello\""},
        {RIGHT, {"hello", I(3)}, "\"llo\""},
        {RIGHT, {"hello", I(0)}, "\"\""},
        {RIGHT, {B("ab\0cd", 5), I(4)}, "\"b\""},       // to the first NUL
        {INSERT, {"hello", I(2), "XY"}, "\"heXYllo\""},
        {INSERT, {"hello", I(-5), "<"}, "\"<hello\""},
        {INSERT, {"hello", I(50), ">"}, "\"hello>\""},
        {INSERT, {NIL, I(0), "x"}, "nil"},
        {INSERT, {"x", I(0), NIL}, "nil"},
        {REPEAT, {"ab", I(3)}, "\"ababab\""},
        {REPEAT, {"ab", I(0)}, "\"\""},
        {REPEAT, {"", I(5)}, "\"\""},
        {REPEAT, {"ab", "3"}, "\"\""},                   // a count that is no number
        {REPEAT, {"ab", F(2.9)}, "\"abab\""},
        {REPEAT, {"ab", I(0x08000000)}, "nil"},           // 2^28 bytes: too long, no error
        {REPEAT, {"ab", I(INT64_MAX)}, "nil"},
        {REPEAT, {NIL, I(2)}, "nil"},
        {CREATE, {I(3)}, "\"   \""},
        {CREATE, {I(3), C(0xE9)}, "\"\\xE9\\xE9\\xE9\""},
        {CREATE, {I(2), I(65)}, "\"AA\""},
        {CREATE, {I(3), I(0)}, "nil"},
        {CREATE, {I(3), I(256)}, "nil"},
        {CREATE, {I(3), NIL}, "nil"},
        {CREATE, {I(0)}, "\"\""},
        {CREATE, {I(0x10000000)}, "nil"},
        {PAD_LEFT, {"7", I(3), "0"}, "\"007\""},
        {PAD_LEFT, {"7", I(3)}, "\"  7\""},
        {PAD_LEFT, {"7", I(3), "xy"}, "\"xx7\""},
        {PAD_LEFT, {"7", I(3), ""}, "\"  7\""},
        {PAD_LEFT, {"7", I(3), C(0x141)}, "\"AA7\""},     // a char's low 8 bits
        {PAD_RIGHT, {"7", I(3), C('-')}, "\"7--\""},
        {PAD_RIGHT, {"abc", I(2)}, "\"abc\""},
        {PAD_RIGHT, {"abc", I(0x10000001)}, "nil"},
        {PAD_RIGHT, {NIL, I(3)}, "nil"},
        {TRUNCATE, {"abcdef", I(4)}, "\"a...\""},
        {TRUNCATE, {"abcdef", I(2)}, "\"...\""},
        {TRUNCATE, {"abc", I(3)}, "\"abc\""},
        {TRUNCATE, {"abcdef", I(-1)}, "\"...\""},
        {TRUNCATE, {B("ab\0cdef", 7), I(9)}, "\"ab\""},
        {TRUNCATE, {B("a\0cdefgh", 8), I(6)}, "\"a\""},       // the NUL cuts the "..." too
        {REVERSE, {"a\xc3\xa9"}, "\"\\xA9\\xC3a\""},
        {REVERSE, {""}, "\"\""},
        {TO_LOWER, {"HeLLo \xc3\x89!"}, "\"hello \\xC3\\x89!\""},   // only ASCII letters
        {TO_UPPER, {"hello \xc3\xa9!"}, "\"HELLO \\xC3\\xA9!\""},
        {TO_UPPER, {B("a\0b", 3)}, "\"A\\x00B\""},
        {SANITIZE, {"a-b_c 9!\xc3\xa9"}, "\"ab_c9\""},
        {SANITIZE, {B("ab\0cd", 5)}, "\"ab\""},
    });
}

TEST_F(StringNativesTest, TrimmingAndPredicates) {
    check({
        {TRIM, {"  hi \t\n"}, "\"hi\""},
        {TRIM, {"xxhixx", "x"}, "\"hi\""},
        {TRIM, {"xyhiyx", "xy"}, "\"hi\""},
        {TRIM, {"   "}, "\"\""},
        {TRIM, {"--a--", C('-')}, "\"a\""},
        {TRIM, {B("\0a\0", 3), "x"}, "\"a\""},          // NUL is in every given set
        {TRIM, {B("\0a\0", 3)}, "\"\\x00a\\x00\""},      // but not white space
        {TRIM, {"  hi ", NIL}, "\"hi\""},
        {TRIM_LEFT, {"  hi  "}, "\"hi  \""},
        {TRIM_LEFT, {"xxab\0c", "x"}, "\"ab\""},
        {TRIM_RIGHT, {"  hi  "}, "\"  hi\""},
        {TRIM_RIGHT, {B("ab\0", 3), "x"}, "\"ab\""},
        {TRIM_RIGHT, {"xxx", "x"}, "\"\""},
        {TRIM, {NIL}, "nil"},
        {CHAR_AT, {"abc", I(1)}, "U+0062"},
        {CHAR_AT, {"abc", I(5)}, "U+0000"},
        {CHAR_AT, {"abc", I(-1)}, "U+0000"},
        {CHAR_AT, {"\xc3\xa9", I(0)}, "U+00C3"},
        {CHAR_AT, {"abc"}, "U+0000"},
        {CHAR_AT, {NIL, I(0)}, "U+0000"},
        {EQUALS_IGNORE_CASE, {NIL, NIL}, "true"},
        {EQUALS_IGNORE_CASE, {NIL, ""}, "false"},
        {EQUALS_IGNORE_CASE, {"HeLLo", "hello"}, "true"},
        {EQUALS_IGNORE_CASE, {"\xc3\x84" "B", "\xc3\xa4" "b"}, "false"},
        {EQUALS_IGNORE_CASE, {"ab", "abc"}, "false"},
        {IS_NUMERIC, {"0123"}, "true"},
        {IS_NUMERIC, {"-1"}, "false"},
        {IS_NUMERIC, {""}, "false"},
        {IS_NUMERIC, {B("12\0x", 4)}, "true"},          // to the first NUL
        {IS_NUMERIC, {NIL}, "false"},
        {IS_ALPHA, {"abcXYZ"}, "true"},
        {IS_ALPHA, {"ab1"}, "false"},
        {IS_ALPHA, {"\xc3\xa9"}, "false"},
        {IS_ALNUM, {"ab12"}, "true"},
        {IS_ALNUM, {"ab_1"}, "false"},
        {IS_WHITESPACE, {" \t\r\n\v\f"}, "true"},
        {IS_WHITESPACE, {" x"}, "false"},
        {IS_UPPER, {"A1-B"}, "true"},
        {IS_UPPER, {"123"}, "false"},
        {IS_UPPER, {"AbC"}, "false"},
        {IS_LOWER, {"a1-b\xc3\x89"}, "true"},
        {IS_LOWER, {""}, "false"},
    });
}

TEST_F(StringNativesTest, SearchingAndCounting) {
    check({
        {CONTAINS, {"hello", "ell"}, "true"},
        {CONTAINS, {"hello", ""}, "true"},
        {CONTAINS, {"hello", "xyz"}, "false"},
        {CONTAINS, {B("ab\0cd", 5), "cd"}, "false"},
        {CONTAINS, {NIL, "a"}, "false"},
        {STARTS_WITH, {"abc", "ab"}, "true"},
        {STARTS_WITH, {"abc", "abcd"}, "false"},
        {STARTS_WITH, {"abc", ""}, "true"},
        {ENDS_WITH, {"abc", "bc"}, "true"},
        {ENDS_WITH, {"abc", ""}, "true"},
        {ENDS_WITH, {"bc", "abc"}, "false"},
        {ENDS_WITH, {"abc", NIL}, "false"},
        {INDEX_OF, {"hello", "l"}, "2"},
        {INDEX_OF, {"hello", ""}, "0"},
        {INDEX_OF, {"hello", "z"}, "-1"},
        {INDEX_OF, {B("a\0b", 3), "b"}, "-1"},
        {INDEX_OF, {NIL, "a"}, "-1"},
        {INDEX_OF_FROM, {"abcabc", "c", I(3)}, "5"},
        {INDEX_OF_FROM, {"abcabc", "c", I(-7)}, "2"},
        {INDEX_OF_FROM, {"abc", "", I(3)}, "-1"},
        {INDEX_OF_FROM, {"abc", "", I(1)}, "1"},
        {INDEX_OF_FROM, {"abc", "c"}, "-1"},
        {INDEX_OF_FROM, {B("a\0ab", 4), "b", I(2)}, "3"},
        {INDEX_OF_ANY_FROM, {"hello world", "ow", I(0)}, "4"},
        {INDEX_OF_ANY_FROM, {"hello world", "ow", I(5)}, "6"},
        {INDEX_OF_ANY_FROM, {"hello", "z", I(0)}, "-1"},
        {INDEX_OF_ANY_FROM, {B("ab\0cd", 5), "d", I(0)}, "2"},   // the NUL ends the search
        {INDEX_OF_ANY_FROM, {"hello", "h", I(5)}, "-1"},
        {INDEX_OF_ANY_FROM, {"hello", "h"}, "-1"},
        {LAST_INDEX_OF, {"abcabc", "bc"}, "4"},
        {LAST_INDEX_OF, {"abc", ""}, "3"},
        {LAST_INDEX_OF, {"abc", "abcd"}, "-1"},
        {LAST_INDEX_OF, {B("b\0b", 3), "b"}, "2"},        // full bytes
        {LAST_INDEX_OF, {"xabcdefghijklmnopqrstuvwxyz-abcdefghijklmnopqrstuvwxyz-", "abcdefghijklmnopqrstuvwxyz"}, "28"},
        {LAST_INDEX_OF, {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz"}, "0"},
        {LAST_INDEX_OF, {"abcdefghijklmnopqrstuvwxy!", "abcdefghijklmnopqrstuvwxy?"}, "-1"},
        {LAST_INDEX_OF_ANY, {"hello", "lo"}, "4"},
        {LAST_INDEX_OF_ANY, {"hello", ""}, "-1"},
        {LAST_INDEX_OF_ANY, {"hello", "z"}, "-1"},
        {LAST_INDEX_OF_ANY, {B("a\0b", 3), "a"}, "1"},    // a NUL of s counts
        {COUNT, {"aaaa", "aa"}, "2"},
        {COUNT, {"abcabc", "bc"}, "2"},
        {COUNT, {"abc", ""}, "0"},
        {COUNT, {NIL, "a"}, "0"},
    });
}

TEST_F(StringNativesTest, ReplacingSplittingJoining) {
    check({
        {REPLACE, {"aaa", "a", "b", I(2)}, "\"bba\""},
        {REPLACE, {"aaa", "a", "b"}, "\"bbb\""},
        {REPLACE, {"aaa", "a", "b", NIL}, "\"bbb\""},
        {REPLACE, {"aaa", "a", "b", I(-1)}, "\"bbb\""},
        {REPLACE, {"abc", "", "x"}, "\"abc\""},
        {REPLACE, {"abc", "b", "x", I(0)}, "\"abc\""},
        {REPLACE, {"a.b.c", ".", ""}, "\"abc\""},
        {REPLACE, {"aaaa", "aa", "a"}, "\"aa\""},
        {REPLACE, {B("ab\0b", 4), "b", "X"}, "\"aX\\x00b\""},   // searched to the NUL, rest copied
        {REPLACE, {"abc", NIL, "x"}, "nil"},
        {REPLACE, {"aaa", "aa", "X"}, "\"Xa\""},               // left to right, no overlaps
        {REPLACE, {"abab", "ab", "abab"}, "\"abababab\""},     // the output holds the pattern again
        {REPLACE, {"xaxax", "a", "<long replacement>", I(1)}, "\"x<long replacement>xax\""},
        {REPLACE, {"aXbXc", "X", "-+-+-+-+-+-+-+-+-+-+-"}, "\"a-+-+-+-+-+-+-+-+-+-+-b-+-+-+-+-+-+-+-+-+-+-c\""},
        {REPLACE, {"XX", "X", ""}, "\"\""},
        {REPLACE, {B("a\0b", 3), "z", "X"}, "\"a\\x00b\""},    // no match: every byte kept
        {SPLIT, {"a,b,", ","}, "[\"a\", \"b\", \"\"]"},
        {SPLIT, {",a", ","}, "[\"\", \"a\"]"},
        {SPLIT, {"a,b,c", ",", I(2)}, "[\"a\", \"b,c\"]"},
        {SPLIT, {"a,b,c", ",", I(1)}, "[\"a,b,c\"]"},
        {SPLIT, {"a,b,c", ",", I(0)}, "[\"a\", \"b\", \"c\"]"},
        {SPLIT, {"a--b--c", "--"}, "[\"a\", \"b\", \"c\"]"},
        {SPLIT, {"a\xc3\xa9" "b", C(0xE9)}, "[\"a\", \"b\"]"},
        {SPLIT, {"abc", ""}, "nil"},
        {SPLIT, {"abc"}, "nil"},
        {SPLIT, {"", ","}, "[\"\"]"},
        {SPLIT, {B("a,b\0,c", 6), ","}, "[\"a\", \"b\"]"},
        {SPLIT_LINES, {"a\r\nb\rc\n"}, "[\"a\", \"b\", \"c\"]"},
        {SPLIT_LINES, {"\n"}, "[\"\"]"},
        {SPLIT_LINES, {""}, "[]"},
        {SPLIT_LINES, {"a\n\nb"}, "[\"a\", \"\", \"b\"]"},
        {SPLIT_LINES, {"a\r\r\nb"}, "[\"a\", \"\", \"b\"]"},
        {FIELDS, {"  a  b "}, "[\"a\", \"b\"]"},
        {FIELDS, {" \t\n "}, "[]"},
        {FIELDS, {B("a\0b c", 5)}, "[\"a\\x00b\", \"c\"]"},
        {JOIN, {ARR({I(1), "x", A::nil()}), "-"}, "\"1-x-null\""},
        {JOIN, {ARR({"a", "b", "c"}), C(0xE9)}, "\"a\\xC3\\xA9b\\xC3\\xA9c\""},
        {JOIN, {ARR({"a", "b"}), ""}, "\"ab\""},
        {JOIN, {ARR({F(2.5), F(3.0)}), ", "}, "\"2.5, 3\""},
        {JOIN, {ARR({}), ","}, "\"\""},
        {JOIN, {NIL, ","}, "nil"},
        {JOIN, {ARR({"a"}), NIL}, "nil"},
    });
}

TEST_F(StringNativesTest, JoinTurnsBoolsIntoText) {
    std::vector<Value> args = {new_array(4), new_string("-")};
    array_push(args[0], new_int(1), 0);
    array_push(args[0], new_string("x"), 0);
    array_push(args[0], make_bool(true), 0);
    Value r = call_entry(MODULE_NUMBER_STRING, JOIN, args);
    EXPECT_EQ(show(r), "\"1-x-true\"");
    release_value(r);
    for (Value a : args) release_value(a);
}

TEST_F(StringNativesTest, EmptyResultsAreTheStaticEmptyString) {
    const Value empty = cell_value(&BUILTIN_MODULE_TABLE[MODULE_NUMBER_STRING]->entries[EMPTY]);
    EXPECT_EQ(string_length(empty), 0u);
    EXPECT_EQ(as_cell(empty)->word, 0xef46db3751d8e999ull);
    for (const Case& c : std::vector<Case>{
             {SUBSTR, {"hello", I(9), I(1)}, ""},
             {LEFT, {"hello", I(0)}, ""},
             {REPEAT, {"ab", I(0)}, ""},
             {TRIM, {"   "}, ""},
             {TRIM_RIGHT, {"xx", "x"}, ""},
             {JOIN, {ARR({}), ","}, ""},
         }) {
        std::vector<Value> args;
        for (const A& a : c.args) args.push_back(make(a));
        Value r = call_entry(MODULE_NUMBER_STRING, c.fn, args);
        EXPECT_EQ(r, empty) << "entry " << c.fn;
        for (Value a : args) release_value(a);
    }
    // An empty part of Split is that cell too.
    std::vector<Value> args = {new_string(",a"), new_string(",")};
    Value parts = call_entry(MODULE_NUMBER_STRING, SPLIT, args);
    ASSERT_TRUE(is_array(parts));
    EXPECT_EQ(array_items(parts)[0], empty);
    release_value(parts);
    for (Value a : args) release_value(a);
}

TEST_F(StringNativesTest, PadLeftReturnsTheSameValueWhenWideEnough) {
    std::vector<Value> args = {new_string("a long text"), new_int(3)};
    Value r = call_entry(MODULE_NUMBER_STRING, PAD_LEFT, args);
    EXPECT_EQ(r, args[0]);
    release_value(r);
    for (Value a : args) release_value(a);
}

TEST_F(StringNativesTest, LimitsRaiseOrGiveNil) {
    // Insert beyond MAX_STRING_BYTES raises 6.
    std::string big(0x08000000, 'a');
    check_raises(INSERT, {big, I(0), big + "b"}, "<none>", ERR_RUNTIME);
    // Replace that would grow past the limit gives nil without an error.
    check({{REPLACE, {std::string(16, 'a'), "a", std::string(0x01100000, 'x')}, "nil"}});
    check_raises(LEVENSHTEIN, {std::string(20000, 'a'), std::string(10000, 'b')}, "<none>", ERR_RUNTIME);
}

// Searches run over 64 KB windows: occurrences across a window's edge, at its end and past
// it are all found, with short and long needles.
TEST_F(StringNativesTest, SearchesFindNeedlesAcrossWindowEdges) {
    for (size_t at : {size_t(65530), size_t(65533), size_t(65535), size_t(65536), size_t(131070), size_t(262143)}) {
        for (const std::string& needle : {std::string("xyz"), std::string(70000, 'q') + "!"}) {
            std::string text(at, '.');
            text += needle + std::string(10, '.');
            SCOPED_TRACE("at " + std::to_string(at) + ", needle of " + std::to_string(needle.size()));
            EXPECT_EQ(run(MODULE_NUMBER_STRING, INDEX_OF, {text, needle}), std::to_string(at));
            EXPECT_EQ(run(MODULE_NUMBER_STRING, LAST_INDEX_OF, {text, needle}), std::to_string(at));
            EXPECT_EQ(run(MODULE_NUMBER_STRING, COUNT, {text + needle, needle}), "2");
            EXPECT_EQ(run(MODULE_NUMBER_STRING, CONTAINS, {text, needle}), "true");
            EXPECT_EQ(run(MODULE_NUMBER_STRING, INDEX_OF_FROM, {text, needle, I(i64(at) - 1)}), std::to_string(at));
            EXPECT_EQ(run(MODULE_NUMBER_STRING, INDEX_OF_FROM, {text, needle, I(i64(at) + 1)}), "-1");
            EXPECT_EQ(run(MODULE_NUMBER_STRING, CONTAINS, {std::string(at, '.') + needle.substr(1), needle}), "false");
        }
    }
}

TEST_F(StringNativesTest, SplitStopsAtTheItemLimit) {
    // 10,000,001 parts: one more than an array may hold.
    std::string text(10000000, ',');
    std::vector<Value> args = {new_string_from(std::string_view(text)), new_string(",")};
    Value r = call_entry(MODULE_NUMBER_STRING, SPLIT, args);
    EXPECT_EQ(r, NULL_VALUE);
    EXPECT_TRUE(raised());
    EXPECT_EQ(raised_code(), ERR_RUNTIME);
    clear_raise();
    for (Value a : args) release_value(a);
}

TEST_F(StringNativesTest, Utf8Natives) {
    const char* aeb = "a\xc3\xa9" "b";
    check({
        {UTF8_LENGTH, {aeb}, "3"},
        {UTF8_LENGTH, {"\xc3"}, "nil"},
        {UTF8_LENGTH, {"\xc0\x80"}, "nil"},
        {UTF8_LENGTH, {"\xed\xa0\x80"}, "nil"},
        {UTF8_LENGTH, {"\xf4\x90\x80\x80"}, "nil"},
        {UTF8_LENGTH, {NIL}, "0"},
        {UTF8_LENGTH, {"\xf0\x9f\x98\x80"}, "1"},
        {UTF8_BYTE_INDEX_OF, {aeb, I(1)}, "1"},
        {UTF8_BYTE_INDEX_OF, {aeb, I(2)}, "3"},
        {UTF8_BYTE_INDEX_OF, {aeb, I(3)}, "4"},
        {UTF8_BYTE_INDEX_OF, {aeb, I(4)}, "-1"},
        {UTF8_BYTE_INDEX_OF, {aeb, I(-1)}, "-1"},
        {UTF8_BYTE_INDEX_OF, {"a\xff" "b", I(2)}, "-1"},
        {UTF8_BYTE_INDEX_OF, {"a\xff" "b", I(1)}, "1"},
        {UTF8_GET_CHAR_AT, {aeb, I(1)}, "U+00E9"},
        {UTF8_GET_CHAR_AT, {aeb, I(3)}, "nil"},
        {UTF8_GET_CHAR_AT, {aeb, I(-1)}, "nil"},
        {UTF8_GET_CHAR_AT, {"a\xc3", I(1)}, "nil"},
        {UTF8_SUBSTR, {aeb, I(1), I(2)}, "\"\\xC3\\xA9b\""},
        {UTF8_SUBSTR, {aeb, I(3), I(0)}, "\"\""},
        {UTF8_SUBSTR, {aeb, I(2), I(2)}, "nil"},
        {UTF8_SUBSTR, {aeb, I(-1), I(1)}, "nil"},
        {UTF8_SUBSTR, {aeb, I(INT64_MAX), I(INT64_MAX)}, "nil"},
        {UTF8_SUBSTR, {NIL, I(0), I(0)}, "nil"},
        {UTF8_CP_AT, {aeb, I(2)}, "U+0062"},                 // a continuation byte moves on
        {UTF8_CP_AT, {aeb, I(1)}, "U+00E9"},
        {UTF8_CP_AT, {aeb, I(4)}, "nil"},
        {UTF8_CP_AT, {"a\xa9", I(1)}, "nil"},
        {UTF8_CP_AT, {"\xc0\x80", I(0)}, "nil"},
        {UTF8_CP_NEXT, {aeb, I(1)}, "3"},
        {UTF8_CP_NEXT, {aeb, I(2)}, "4"},
        {UTF8_CP_NEXT, {aeb, I(9)}, "4"},
        {UTF8_CP_NEXT, {aeb, I(-1)}, "nil"},
        {UTF8_CP_NEXT, {"a\xff", I(1)}, "nil"},
        {UTF8_CONCAT, {"a", I(0x1F600), "b"}, "\"a\\xF0\\x9F\\x98\\x80b\""},
        {UTF8_CONCAT, {"a", I(-1), "b"}, "\"ab\""},
        {UTF8_CONCAT, {"a", NIL, "b"}, "\"ab\""},
        {UTF8_CONCAT, {"a", C(0xD800), "b"}, "\"ab\""},
        {UTF8_CONCAT, {"a", I(0), "b"}, "\"a\""},
        {UTF8_CONCAT, {C(0xE9), C('x'), I(0x110000), "y", "z"}, "\"\\xC3\\xA9xyz\""},
        {TO_ASCII, {"a\xc3\xa9"}, "\"a?\""},
        {TO_ASCII, {"a\xc3\xa9", "*"}, "\"a*\""},
        {TO_ASCII, {"a\xc3\xa9", I(42)}, "\"a*\""},
        {TO_ASCII, {"a\xc3\xa9", C('#')}, "\"a#\""},
        {TO_ASCII, {"a\xc3\xa9", ""}, "nil"},
        {TO_ASCII, {"a\xc3\xa9", NIL}, "nil"},
        {TO_ASCII, {"a\xff"}, "nil"},
        {TO_ASCII, {""}, "\"\""},
        {UTF8_TO_UPPER, {"stra\xc3\x9f" "e"}, "\"STRA\\xC3\\x9FE\""},
        {UTF8_TO_LOWER, {"\xc4\xb0"}, "\"i\""},
        {UTF8_TO_UPPER, {"\xc3\xbf"}, "\"\\xC5\\xB8\""},
        {UTF8_TO_UPPER, {"\xc2\xb5"}, "\"\\xCE\\x9C\""},
        {UTF8_TO_LOWER, {"\xd0\x81\xd4\xb1\xef\xbc\xa1"}, "\"\\xD1\\x91\\xD5\\xA1\\xEF\\xBD\\x81\""},
        {UTF8_TO_LOWER, {"\xe1\x82\xa0"}, "\"\\xE1\\x82\\xA0\""},     // Georgian capital stays
        {UTF8_TO_LOWER, {"\xd3\x82"}, "\"\\xD3\\x82\""},               // U+04C2 is already small
        {UTF8_TO_UPPER, {"\xd3\x82\xd3\x8f"}, "\"\\xD3\\x81\\xD3\\x80\""},
        {UTF8_TO_LOWER, {"\xff"}, "nil"},
        {UTF8_TO_LOWER, {""}, "\"\""},
        {UTF8_TO_LOWER, {B("AB\0CD", 5)}, "\"ab\""},
        {UTF8_TO_LOWER, {NIL}, "nil"},
    });
}

TEST_F(StringNativesTest, TextAlgorithms) {
    check({
        {LEVENSHTEIN, {"flaw", "lawn"}, "2"},
        {LEVENSHTEIN, {"", "abc"}, "3"},
        {LEVENSHTEIN, {"kitten", "sitting"}, "3"},
        {LEVENSHTEIN, {"abc", NIL}, "nil"},
        {NATURAL_COMPARE, {"file2", "file10"}, "-1"},
        {NATURAL_COMPARE, {"File2", "file2"}, "-1"},
        {NATURAL_COMPARE, {"a01", "a1"}, "-1"},
        {NATURAL_COMPARE, {"abc", "ab"}, "1"},
        {NATURAL_COMPARE, {"", ""}, "0"},
        {NATURAL_COMPARE, {"x", "x"}, "0"},
        {NATURAL_COMPARE, {"a10b", "a9c"}, "1"},
        {NATURAL_COMPARE, {"", "a"}, "-1"},
        {NATURAL_COMPARE, {"a", NIL}, "nil"},
        {JSON_PRETTY, {"{\"a\":[1,2]}"}, R"("{\x0A  "a": [\x0A    1,\x0A    2\x0A  ]\x0A}")"},
        {JSON_PRETTY, {"{}"}, "\"{\\x0A  \\x0A}\""},
        {JSON_PRETTY, {"{\"a b\" : \"x,\\\"y\"}"}, R"("{\x0A  "a b": "x,\x5C"y"\x0A}")"},
        {JSON_PRETTY, {"]]"}, "\"\\x0A]\\x0A]\""},
        {JSON_PRETTY, {NIL}, "nil"},
    });
}

// A random Levenshtein cross-check against the textbook full-matrix algorithm.
TEST_F(StringNativesTest, LevenshteinAgreesWithTheFullMatrix) {
    auto reference = [](const std::string& a, const std::string& b) {
        std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); i++) d[i][0] = int(i);
        for (size_t j = 0; j <= b.size(); j++) d[0][j] = int(j);
        for (size_t i = 1; i <= a.size(); i++)
            for (size_t j = 1; j <= b.size(); j++)
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
        return d[a.size()][b.size()];
    };
    u32 seed = 12345;
    auto next = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int round = 0; round < 300; round++) {
        std::string a, b;
        for (u32 n = next() % 12; n > 0; n--) a += char('a' + next() % 3);
        for (u32 n = next() % 12; n > 0; n--) b += char('a' + next() % 3);
        EXPECT_EQ(run(MODULE_NUMBER_STRING, LEVENSHTEIN, {a, b}), std::to_string(reference(a, b))) << a << " / " << b;
    }
}

TEST_F(StringNativesTest, FormatNatives) {
    check({
        {FORMAT, {"{0}-{1}", I(1), "a"}, "\"1-a\""},
        {FORMAT, {"{0:D4}", I(42)}, "\"0042\""},
        {FORMAT, {"{0}", C(0xE9)}, "\"\\xC3\\xA9\""},
        {FORMAT, {"{0}", C(0xD800)}, "nil"},
        {FORMAT, {"{0}", ARR({I(1)})}, "\"<object>\""},
        {FORMAT, {"{0}", NIL}, "\"nil\""},
        {FORMAT, {"{1}", "a"}, "nil"},
        {FORMAT, {NIL, I(1)}, "nil"},
        {FORMAT, {"no placeholders"}, "\"no placeholders\""},
        {FORMAT_ARRAY, {"{0}+{1}", ARR({I(1), I(2)})}, "\"1+2\""},
        {FORMAT_ARRAY, {"{2}", ARR({I(1), I(2)})}, "nil"},
        {FORMAT_ARRAY, {"{0}", NIL}, "nil"},
    });
}

// ---- ProcessCallback --------------------------------------------------------------------------

TEST_F(StringNativesTest, ProcessCallbackComputesThenDelivers) {
    // kernel(s, n) = n * 10; callback(s, result) stores result into the global "got".
    const u64 got = hash_cstring("got");
    var_table_define(root_globals, got, nil_value());
    Value kernel = script_function("kernel", 2, "GET_LOCAL 1\nIMM8 10\nMUL\nRETURN");
    Value deliver = script_function("deliver", 2, ".string \"got\"\nGET_LOCAL 1\nSET_GLOBAL 0\nRETURN_NIL");
    Value text = new_string("hello");
    std::vector<Value> args = {kernel, text, new_int(1000), deliver};
    EXPECT_EQ(show(call_entry(MODULE_NUMBER_STRING, PROCESS_CALLBACK, args)), "nil");
    EXPECT_FALSE(raised());
    EXPECT_EQ(show(var_table_lookup(root_globals, got)), "50");  // n clamped to the length, 5
    EXPECT_EQ(depth(), 0u);
    // Not a string, or a callback that is no callable: nothing is called.
    var_table_define(root_globals, got, nil_value());
    std::vector<Value> not_text = {kernel, new_int(3), new_int(1), deliver};
    EXPECT_EQ(show(call_entry(MODULE_NUMBER_STRING, PROCESS_CALLBACK, not_text)), "nil");
    std::vector<Value> not_callable = {kernel, text, new_int(1), new_int(7)};
    EXPECT_EQ(show(call_entry(MODULE_NUMBER_STRING, PROCESS_CALLBACK, not_callable)), "nil");
    EXPECT_EQ(show(var_table_lookup(root_globals, got)), "nil");
    // A kernel that raises: the error stays pending and the callback is not called.
    Value failing = script_function("failing", 2, "GET_LOCAL 1\nTHROW\nRETURN_NIL");
    std::vector<Value> zero = {failing, text, new_int(0), deliver};
    EXPECT_EQ(call_entry(MODULE_NUMBER_STRING, PROCESS_CALLBACK, zero), NULL_VALUE);
    EXPECT_TRUE(raised());
    clear_raise();
    EXPECT_EQ(show(var_table_lookup(root_globals, got)), "nil");
    for (Value v : {kernel, deliver, text, failing}) release_value(v);
}

// With the operand stack full, no call is made: error 12 stays pending, the interrupted
// code's values are untouched and nothing made for the call is left behind.
TEST_F(StringNativesTest, ProcessCallbackOnAFullStackCallsNothing) {
    const u64 got = hash_cstring("got");
    var_table_define(root_globals, got, nil_value());
    Value kernel = script_function("kernel", 2, "GET_LOCAL 1\nRETURN");
    Value deliver = script_function("deliver", 2, ".string \"got\"\nGET_LOCAL 1\nSET_GLOBAL 0\nRETURN_NIL");
    Value text = new_string("a text of some length");
    while (operand_stack.depth < operand_stack.capacity - 2) {
        const u32 d = operand_stack.depth;
        operand_stack.base[d] = make_immediate_int(d);
        operand_stack.depth = d + 1;
    }
    const u32 before = operand_stack.depth;
    const i32 live = live_cell_count;
    std::vector<Value> args = {kernel, text, new_int(3), deliver};
    EXPECT_EQ(call_entry(MODULE_NUMBER_STRING, PROCESS_CALLBACK, args), NULL_VALUE);
    ASSERT_TRUE(raised());
    EXPECT_EQ(raised_code(), ERR_STACK);
    clear_raise();
    EXPECT_EQ(operand_stack.depth, before);
    for (u32 i = 0; i < operand_stack.depth; i++) EXPECT_EQ(operand_stack.base[i], make_immediate_int(i));
    EXPECT_EQ(fiber_->frame_count, 1);
    EXPECT_EQ(live_cell_count, live);
    EXPECT_EQ(show(var_table_lookup(root_globals, got)), "nil");
    operand_stack.depth = 0;
    for (Value v : {kernel, deliver, text}) release_value(v);
}

// ---- Char ---------------------------------------------------------------------------------

TEST_F(StringNativesTest, CharNatives) {
    check(MODULE_NUMBER_CHAR, {
        {IS_ALPHA_C, {C(0xD7)}, "false"},
        {IS_ALPHA_C, {C(0xE9)}, "true"},
        {IS_ALPHA_C, {C(0x966)}, "true"},
        {IS_ALPHA_C, {C(0x1FDB)}, "true"},
        {IS_ALPHA_C, {C(0x1FDC)}, "false"},
        {IS_ALPHA_C, {C('_')}, "false"},
        {IS_DIGIT_C, {C(0x966)}, "true"},
        {IS_DIGIT_C, {C('7')}, "true"},
        {IS_DIGIT_C, {C(0xB2)}, "false"},
        {IS_ALNUM_C, {C(0xFF19)}, "true"},
        {IS_ALNUM_C, {C('-')}, "false"},
        {DIGIT_VALUE_C, {C(0x669)}, "9"},
        {DIGIT_VALUE_C, {C('x')}, "-1"},
        {DIGIT_VALUE_C, {C(0xB2)}, "-1"},
        {DIGIT_VALUE_C, {C('4')}, "4"},
        {IS_SPACE_C, {C(0x85)}, "false"},
        {IS_NEWLINE_C, {C(0x85)}, "true"},
        {IS_SPACE_C, {C(0xFEFF)}, "true"},
        {IS_SPACE_C, {C('\v')}, "true"},
        {IS_PRINT_C, {C(0xA0)}, "true"},
        {IS_PRINT_C, {C(0x85)}, "false"},
        {IS_CONTROL_C, {C(0x85)}, "true"},
        {IS_CONTROL_C, {C(0xA0)}, "false"},
        {IS_PUNCT_C, {C('!')}, "true"},
        {IS_PUNCT_C, {C(0xA1)}, "false"},
        {IS_XDIGIT_C, {C('f')}, "true"},
        {IS_XDIGIT_C, {C('g')}, "false"},
        {SWAP_CASE_C, {C(0xDF)}, "U+00DF"},
        {SWAP_CASE_C, {C(0x10A0)}, "U+10A0"},
        {SWAP_CASE_C, {C('a')}, "U+0041"},
        {SWAP_CASE_C, {C(0x4C1)}, "U+04C2"},
        {SWAP_CASE_C, {C(0x4C2)}, "U+04C1"},
        {TO_UPPER_C, {C(0x3AC)}, "U+0386"},
        {TO_LOWER_C, {C(0x130)}, "U+0069"},
        {TO_LOWER_C, {C(0x4C0)}, "U+04CF"},
        {IS_UPPER_C, {C(0x4C2)}, "false"},
        {IS_LOWER_C, {C(0x4C1)}, "false"},
        {IS_CASED_C, {C(0x3C2)}, "false"},
        {IS_CASED_C, {C(0x10C7)}, "true"},
        {IS_ASCII_C, {C(127)}, "true"},
        {IS_ASCII_C, {C(128)}, "false"},
        {UTF8_LEN_C, {C(0xD800)}, "3"},
        {UTF8_LEN_C, {C(0x110000)}, "4"},
        {UTF8_LEN_C, {C(0x7FF)}, "2"},
        {CODE_C, {C(0x1F600)}, "128512"},
        {CODE_C, {C(0xFFFFFFFF)}, "4294967295"},
        {CODE_C, {NIL}, "0"},
        {FROM_INT_C, {I(-1)}, "U+FFFFFFFF"},
        {FROM_INT_C, {I(0x41)}, "U+0041"},
        {FROM_INT_C, {NIL}, "U+0000"},
    });
}

}  // namespace
}  // namespace tarvik::interp_test

namespace tarvik::interp_test {
namespace {

// Split, Join, Replace, IndexOf, Count and LastIndexOf take time in proportion to the length
// of the text. Each runs on a 10 MB text and on one sixteen times shorter, and the two CPU
// times (the shortest of three interleaved runs at each size) are compared: a linear native
// takes about 16 times as long on the long text, cache effects and a machine busy with other
// work can double that, and the long run may also pay for fresh pages from the operating
// system that the short one finds in memory already held (a fraction of a second). A
// quadratic step costs seconds on the short text already and hours on the long one. The
// figures are printed.
TEST_F(StringNativesTest, TenMegabyteTextsStayLinear) {
    constexpr size_t LONG = 10u << 20, SHORT = LONG / 16;
    constexpr double MAX_RATIO = 80.0, PAGES_MS = 1000.0;
    struct Texts {
        Value words, as;
    };
    auto make = [](size_t size) {
        std::string text;
        text.reserve(size + 16);
        for (u32 i = 0; text.size() < size; i++) text += "word" + std::to_string(i % 1000) + " ";
        text += "needle";
        return Texts{new_string_from(std::string_view(text)), new_string_from(std::string_view(std::string(size, 'a')))};
    };
    const Texts shorter = make(SHORT), longer = make(LONG);
    Value space = new_string(" "), word = new_string("word7"), other = new_string("WORD-SEVEN"),
          needle = new_string("needle"), comma = new_string(",");
    // A long needle that almost matches everywhere, searched from the right.
    Value near = new_string_from(std::string_view("b" + std::string(999, 'a')));
    // Runs one native on a text and checks its result; the time in milliseconds.
    auto timed = [&](u32 fn, const Texts& t, size_t size) {
        Value parts = 0;
        std::vector<Value> args;
        switch (fn) {
        case SPLIT: args = {t.words, space}; break;
        case REPLACE: args = {t.words, word, other}; break;
        case INDEX_OF: args = {t.words, needle}; break;
        case COUNT: args = {t.words, word}; break;
        case LAST_INDEX_OF: args = {t.as, near}; break;
        case JOIN: {
            std::vector<Value> split_args = {t.words, space};
            parts = call_entry(MODULE_NUMBER_STRING, SPLIT, split_args);
            args = {parts, comma};
            break;
        }
        }
        const double t0 = test::thread_cpu_ms();
        Value r = call_entry(MODULE_NUMBER_STRING, fn, args);
        const double ms = test::thread_cpu_ms() - t0;
        EXPECT_FALSE(raised());
        switch (fn) {
        case SPLIT: EXPECT_TRUE(is_array(r) && array_count(r) > size / 10); break;
        case JOIN: EXPECT_TRUE(is_string(r) && string_length(r) == string_length(t.words)); break;
        case REPLACE: EXPECT_TRUE(is_string(r)); break;
        case INDEX_OF: EXPECT_EQ(int_of(r), i64(string_length(t.words) - 6)); break;
        case COUNT: EXPECT_GT(int_of(r), i64(size / 1000)); break;
        case LAST_INDEX_OF: EXPECT_EQ(show(r), "-1"); break;
        }
        release_value(r);
        if (parts != 0) release_value(parts);
        return ms;
    };
    const std::pair<const char*, u32> natives[] = {{"Split", SPLIT},     {"Join", JOIN},   {"Replace", REPLACE},
                                                   {"IndexOf", INDEX_OF}, {"Count", COUNT}, {"LastIndexOf", LAST_INDEX_OF}};
    for (const auto& [what, fn] : natives) {
        double short_ms = 1e300, long_ms = 1e300;
        for (int run = 0; run < 3; run++) {
            short_ms = std::min(short_ms, timed(fn, shorter, SHORT));
            long_ms = std::min(long_ms, timed(fn, longer, LONG));
        }
        printf("[ 10 MB    ] %-12s %9.2f ms, %8.2f ms on 1/16 of it: ratio %.1f\n", what, long_ms, short_ms,
               long_ms / std::max(short_ms, 0.01));
        EXPECT_LT(long_ms, MAX_RATIO * short_ms + PAGES_MS) << what << " grows faster than the length of the text";
    }
    for (Value v : {shorter.words, shorter.as, longer.words, longer.as, space, word, other, needle, comma, near})
        release_value(v);
}

}  // namespace
}  // namespace tarvik::interp_test

namespace tarvik::interp_test {
namespace {

struct BytesRow {
    u32 fn;
    const char *s, *a, *b;
    i64 n;
    const char* expect;
};
const BytesRow BYTES_ROWS[] = {
#include "tests/unit/data/string_bytes_expected.inc"
};

// Random texts over a small alphabet against Python's bytes methods (split with maxsplit
// limit - 1, replace with a count, count, find, rfind, strip, splitlines, split()) and its
// strict UTF-8 decoder (Utf8Length, ToAscii); the generator keeps to inputs where the rules
// agree (no NUL bytes, no empty needles).
TEST_F(StringNativesTest, AgreesWithPythonBytesMethods) {
    for (const BytesRow& r : BYTES_ROWS) {
        std::vector<A> args;
        switch (r.fn) {
        case SPLIT:
        case INDEX_OF_FROM: args = {r.s, r.a, I(r.n)}; break;
        case REPLACE: args = {r.s, r.a, r.b, I(r.n)}; break;
        case SPLIT_LINES:
        case FIELDS:
        case UTF8_LENGTH:
        case TO_ASCII: args = {r.s}; break;
        default: args = {r.s, r.a}; break;
        }
        EXPECT_EQ(run(MODULE_NUMBER_STRING, r.fn, args), r.expect)
            << "entry " << r.fn << " s='" << r.s << "' a='" << r.a << "' b='" << r.b << "' n=" << r.n;
    }
    EXPECT_FALSE(raised());
}

}  // namespace
}  // namespace tarvik::interp_test
